// SPDX-License-Identifier: MIT
// store.h - a download's bytes: every byte that arrives is stored
// unchanged, each line (bytes up to LF) is shown as it completes, with a
// note on its checksum, and counted; at the end the bytes go to the --save
// file exactly as they arrived.
#pragma once

#include "text.h"

constexpr long store_size = 4L * 1024 * 1024; // received bytes kept

struct store {
    unsigned char bytes[store_size];
    long length;
    unsigned long lost; // arrived while the store was full
    long line_start;    // offset of the line being received
    line_counts counts;
};

// Store what arrived, showing each line it completes.  Once the store is
// full, what arrives is counted in `lost` (and told once).
void store_bytes(store* s, const unsigned char* bytes, long count);

// A last line without its line end is shown and counted too.
void store_end_line(store* s);

// The summary of lines and bytes; the bytes lost, if any.
void store_summary(const store& s);

// ---------------------------------------------------------------------------
// The --save file
// ---------------------------------------------------------------------------

// Opened at the start, so that one that cannot be written is told before
// the session rather than after it.  Nothing in an existing file changes
// until there is something to save.
struct save_file {
    const char* path = nullptr;
    int fd = -1;
    bool created = false; // vreceiver made it
};

// Open (or make) `path` for writing.  Complains and returns false when it
// cannot be written.
bool save_open(save_file* f, const char* path);

// The setup failed after save_open: a file vreceiver made for a session
// that never was is removed again, if it is still that empty file; an
// existing one was never touched.
void save_abandon(save_file* f);

// The stored bytes replace what the file held.  Complains and returns
// false when they could not all be written.
bool save_write(save_file* f, const store& s);

// Open `path` for writing as a file of vreceiver's own (--save, --pace-log):
// a regular file, made when it is not there (*created is set then).  Never
// through a symbolic link (one planted in a folder that others can write
// would send the bytes into someone else's file), never anything but a
// regular file (a FIFO would hold the open, a device keeps nothing), and
// the open itself never waits.  The descriptor, or -1 with *why saying
// what is wrong, in a few plain words.
int open_own_file(const char* path, bool* created, const char** why);
