// SPDX-License-Identifier: MIT
// tty_receive.cpp - the received side of a POSIX host's line: what each
// UART takes from the tty behind it (tty_device.cpp).
//
// Received bytes are read a chunk at a time once SIGIO or the idle wait
// has said new data may be there, and given to the UART a byte at a time
// as the model asks, within the look's budget.  The idle wait watches the
// devices here (quiet while watched), and at line pace reads the one it
// watches through its blocking description, which waits for the next bytes
// itself.  A read that ends the device (it hung up, or failed) marks the
// line gone, with its reason.
#include "tty_line.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

host_line tty_ports[pc_com_count];
unsigned long tty_line_taken; // to the UARTs, on the program's thread or in SIGIO
std::atomic<host_line*> tty_paced_line;

namespace {

char lost_text[pc_com_count][PATH_MAX + 64];
// Each line's lost_text once it is written (the line is lost), else null.
const char* volatile lost_reasons[pc_com_count];
int watched[pc_com_count]; // the line in each slot of the idle wait's watch, or -1

// The `n` bytes a read of `want` brought are the chunk now, `look_before`
// read before them in this look.
void keep_chunk(host_line& l, ssize_t n, ssize_t want, int look_before)
{
    l.rx_next = 0;
    l.rx_count = static_cast<int>(n);
    l.look_read = look_before + static_cast<int>(n);
    if (n == want) {
        l.maybe_data = 1; // there may be more behind it
        tty_paced_line = nullptr;
    }
}

// How much of a chunk this look's budget still allows.
ssize_t chunk_room(const host_line& l)
{
    int room = look_most - l.look_read;
    return room < rx_chunk ? room : rx_chunk;
}

// A chunk from the device through `fd`, within what this look's budget
// still allows: what read gave.
ssize_t read_into_rx(host_line& l, int fd)
{
    ssize_t want = chunk_room(l);
    ssize_t n = read(fd, l.rx, static_cast<size_t>(want));
    if (n > 0)
        keep_chunk(l, n, want, l.look_read);
    return n;
}

void read_chunk(int com)
{
    host_line& l = tty_ports[com];
    l.maybe_data = 0;
    ssize_t n = read_into_rx(l, tty_devices[com].fd);
    if (n == 0)
        tty_mark_lost(com, 0);
    else if (n < 0 && errno == EINTR) {
        l.maybe_data = 1;
        tty_paced_line = nullptr;
    }
    else if (n < 0 && errno != EAGAIN)
        tty_mark_lost(com, errno);
}

// The next byte of the chunk, which holds one: with pc_rx_more while more
// wait, in the chunk or (as far as is known) in the device.
int take_byte(host_line& l)
{
    int byte = l.rx[l.rx_next];
    ++tty_line_taken;
    ++l.rx_next;
    --l.rx_count;
    bool more = l.rx_count > 0 || (l.maybe_data && !l.lost && l.look_read < look_most);
    return more ? byte | pc_rx_more : byte;
}

// The device signals again.  What came while it did not is marked for the
// model, as a SIGIO would have marked it.
bool signal_again(int com)
{
    host_line& l = tty_ports[com];
    if (l.signalling || !l.usable || l.lost)
        return false;
    tty_paced_line = nullptr;
    tty_device_signal(com, true);
    l.signalling = true;
    tty_notify(com);
    return true;
}

// The line-pace read of line `l` brought nothing: it was cut short, the
// time passed with nothing, or the device hung up.  The poll that follows
// tells, and the settings are looked at before the next such read.
int paced_read_empty(host_line& l)
{
    l.settings_seen = false;
    tty_paced_line = nullptr;
    return 0;
}

// What the line-pace read of line `l` brought (`n` of `want`, `look_before`
// read before it in this look) is its chunk, marked for the model.
void paced_read_chunk(host_line& l, ssize_t n, ssize_t want, int look_before)
{
    keep_chunk(l, n, want, look_before);
    uart_input(l.com);
}

// Whether line `com` is the only one in use.
bool alone_in_use(int com)
{
    for (int other = 0; other < pc_com_count; ++other) {
        if (other != com && tty_ports[other].usable)
            return false;
    }
    return true;
}

} // namespace

void tty_notify(int com)
{
    if (tty_ports[com].usable) {
        tty_ports[com].maybe_data = 1;
        tty_paced_line = nullptr;
        uart_input(com);
    }
}

void tty_mark_lost(int com, int err)
{
    host_line& l = tty_ports[com];
    if (l.lost)
        return;
    std::snprintf(lost_text[com], sizeof lost_text[com], "COM%d (%s): the device has gone away (%s)", com + 1,
                  tty_devices[com].path, err != 0 ? std::strerror(err) : "hung up");
    l.lost = 1;
    tty_paced_line = nullptr;
    lost_reasons[com] = lost_text[com];
}

int tty_receive_byte(int com)
{
    host_line& l = tty_ports[com];
    if (l.rx_count > 0) // only a line in use holds a chunk
        return take_byte(l);
    return tty_receive_chunk(com);
}

int tty_receive_chunk(int com)
{
    host_line& l = tty_ports[com];
    if (!l.usable)
        return -1;
    if (l.maybe_data && !l.lost && l.look_read < look_most)
        read_chunk(com);
    return l.rx_count > 0 ? take_byte(l) : -1;
}

const char* tty_lost_reason(int com)
{
    return lost_reasons[com];
}

void tty_line_notify_all()
{
    for (int com = 0; com < pc_com_count; ++com)
        tty_notify(com);
}

bool tty_line_signal_again()
{
    bool any = false;
    for (int com = 0; com < pc_com_count; ++com)
        any = signal_again(com) || any;
    return any;
}

// A line is watched only while it holds nothing and has not been told of
// new data: otherwise the model takes it without a wait.
int tty_line_watch(pollfd* fds)
{
    tty_paced_line = nullptr; // until a line-pace read of the new watch ends
    int n = 0;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = tty_ports[com];
        if (!l.usable || l.lost || l.rx_count > 0 || l.maybe_data) {
            signal_again(com); // left out of the watch, it is heard only through its SIGIO
            continue;
        }
        watched[n] = com;
        fds[n++] = {tty_devices[com].fd, POLLIN, 0};
        // The poll watches this device: it is quiet meanwhile, and after
        // the poll while the program only works on what came and comes
        // back here; it signals again when the program waits anywhere else.
        if (l.signalling) {
            tty_device_signal(com, false);
            l.signalling = false;
        }
    }
    for (int slot = n; slot < pc_com_count; ++slot)
        watched[slot] = -1;
    return n;
}

// Data that raised SIGIO during the poll was marked by its handler; what
// else the poll saw (a hang-up, an error, data whose SIGIO never came) is
// marked here.
void tty_line_poll_saw(const pollfd* fds, bool signalled)
{
    for (int slot = 0; slot < pc_com_count && watched[slot] >= 0; ++slot) {
        short events = fds[slot].revents;
        if (events != 0 && (!signalled || (events & ~POLLIN) != 0))
            tty_notify(watched[slot]);
    }
}

// Another opener (root's stty, a pty's master side) may change the
// settings, and the idle wait polls then.  They are looked at before a read
// unless they were seen right, with bytes from every read since.
int tty_line_wait_fd()
{
    if (watched[0] < 0 || watched[1] >= 0)
        return -1; // not one line alone
    int com = watched[0];
    host_line& l = tty_ports[com];
    const tty_device& d = tty_devices[com];
    if (d.wait_fd < 0 || l.look_read >= look_most)
        return -1;
    if (!l.settings_seen) {
        if (!tty_device_read_settings_kept(com))
            return -1;
        l.settings_seen = true;
    }
    return d.wait_fd;
}

int tty_line_read_waiting(int fd)
{
    int com = watched[0];
    host_line& l = tty_ports[com];
    ssize_t want = chunk_room(l);
    ssize_t n = read(fd, l.rx, static_cast<size_t>(want));
    if (n <= 0)
        return paced_read_empty(l);
    paced_read_chunk(l, n, want, l.look_read);
    // Whether the next wait may be this read again at once: nothing is held
    // to send, and no other line's look or place in the watch is the idle
    // wait's to see to.
    if (l.tx_count == 0 && alone_in_use(com)) {
        tty_paced_line = &l;
        // A handler that marked the line or found it gone before this, did
        // not know to say so here.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if ((l.maybe_data | l.lost) != 0)
            tty_paced_line = nullptr;
    }
    return static_cast<int>(n);
}

// At line pace each read brings a byte or two, the model takes them all
// before the program idles again, and nothing else happens to the line in
// between: the new look, the watch and the look at the settings would each
// find nothing to do, and are passed over while the line shows so
// (tty_paced_line, and its chunk taken).  The look begins with the read: a
// whole chunk is within its budget, and the other lines are not in use.
int tty_line_read_again(int fd)
{
    host_line* l = tty_paced_line;
    if (l == nullptr || l->rx_count != 0)
        return -1;
    static_assert(look_most >= rx_chunk, "a look's budget holds a chunk");
    ssize_t n = read(fd, l->rx, rx_chunk);
    if (n <= 0)
        return paced_read_empty(*l);
    paced_read_chunk(*l, n, rx_chunk, 0);
    return 1;
}
