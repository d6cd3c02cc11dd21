// SPDX-License-Identifier: MIT
// port.h - the receiver's port: a pty set to 4800 baud 8N1 raw, held by
// its master side, whose device side ("/dev/pts/N") the programs open as
// their serial line; and the --link, a symlink to that device at a path
// the user chose.
//
// A program has the port open while any descriptor of the device side is
// open.  The master side cannot be told of an open as it happens; it sees
// a hangup while nobody has it open, so the port is looked at again and
// again (port_look), and a program quick enough to open, send and close
// between two looks is known by the bytes it left.
#pragma once

struct port {
    int master = -1;     // non-blocking, close-on-exec
    char path[128] = {}; // the device side
    bool in_use = false; // a program had it open at the last look
};

// Make the pty and set its line.  Complains and returns false on failure.
bool port_make(port* p);

// What the master shows now, without waiting.
struct port_state {
    bool looked;   // false when even looking failed
    bool hung_up;  // nobody has the device side open
    bool readable; // bytes are waiting
};
port_state port_look(const port& p);

// Read what is waiting, up to `size` bytes: their count, 0 when nothing
// waits now, or -1 once nobody has the device side open and nothing more
// is waiting.
long port_read(const port& p, unsigned char* buf, long size);

// Hand one byte to the pty.
enum port_write_result {
    port_written,
    port_full,   // the pty holds all it can: its reader is behind
    port_gone,   // nobody has the device side open
    port_failed, // anything else; errno says what
};
port_write_result port_write_byte(const port& p, unsigned char byte);

// ---------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------

struct port_link {
    const char* path = nullptr;
    bool made = false;
};

// A symlink at `path` to the port's device.  An old link of ours (a
// symlink to a /dev/pts device that no longer exists) is replaced;
// anything else at `path` is refused and left as it is.  Complains and
// returns false when no link was made.
bool link_make(port_link* link, const char* path, const port& p);

// Remove the link, if it still leads to the port (the user may have put
// something else there meanwhile).
void link_remove(port_link* link, const port& p);
