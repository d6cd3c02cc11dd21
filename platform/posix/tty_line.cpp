// SPDX-License-Identifier: MIT
// tty_line.cpp - the PC model's line backend on a POSIX host: what each UART
// takes from and gives to the tty behind it (tty_device.cpp).
//
// Received bytes are read a chunk at a time once SIGIO or the idle wait
// has said new data may be there, and given to the UART a byte at a time
// as the model asks (receive), within the look's budget.  Transmit
// readiness follows the device's output queue (TIOCOUTQ), asked only when
// what was written since could have filled it: THR reads empty while a few
// characters at most wait there.  A pty's queue always reads empty, and
// its writes stop with EAGAIN when it is full.  The held bytes are written
// together within a character time.
#include "posix_host.h"
#include "serial.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Characters the device may hold queued while THR still reads as empty.
constexpr int tx_queue_threshold = 16;
// A pty has no transmitter and its queue always reads empty: its bytes are
// held and written in runs of up to this many, within a character time.
constexpr int pty_batch = 256;
constexpr int rx_chunk = 256;
// The budget: at most this many bytes go from a device to its UART in one
// look; the rest waits in the device for the next.  A device can hold many
// kilobytes at once (after a stop, or from a peer far faster than a line),
// which in one go would lap a program's ring before it could run.
constexpr int look_most = com_ring_size / 2;
// How long, in character times, a device that refused bytes for being full
// is left before it is offered them again: the least, twice as long at each
// refusal up to the most (about a second at 4800 baud), the least again
// once it takes some.  A pty whose reader is slow frees room in runs.
constexpr long refused_wait_least_chars = 32;
constexpr long refused_wait_most_chars = 512;
// At close, held bytes that the device has not taken any of for this long
// belong to a line that stopped taking bytes: they are dropped.
constexpr long drain_still_ns = 3000000000L;

struct host_line {
    bool usable; // the device is open and the UART's
    // At least as many characters as the output queue holds: what it held
    // when last asked and every byte written since (the queue only shrinks
    // by itself); -1 when not known.  Below the threshold it need not be
    // asked.
    int queued_at_most;
    // The held bytes: written to the device together, at most one
    // character time after the first of them was handed over, or as soon
    // as they and the queue reach tx_limit.  They count as queued for the
    // UART's THR.
    unsigned char tx[pty_batch];
    int tx_count;
    int tx_limit; // tx_queue_threshold, or pty_batch for a pty
    long refused_wait_chars; // the next wait_for_room, in character times
    long long tx_since_ns;   // when the first of them was handed over
    // The chunk.
    unsigned char rx[rx_chunk];
    int rx_next;
    int rx_count;
    volatile std::sig_atomic_t look_read; // bytes read from the device in this look
    volatile std::sig_atomic_t maybe_data;
    volatile std::sig_atomic_t lost;
    // The device sends SIGIO: its owner is the process.  The idle wait
    // quiets a device it watches and leaves it so until the program next
    // waits anywhere else (tty_line_signal_again).
    bool signalling;
    // The device's settings were seen to end the line-pace read by
    // themselves, and every such read since brought bytes: another opener
    // who changed them since would have left a read waiting past its
    // bound, which the idle wait's own tick ends with nothing.
    bool bounded_seen;
};

host_line ports[pc_com_count];
char lost_text[pc_com_count][PATH_MAX + 64];
int watched[pc_com_count]; // the line in each slot of the idle wait's watch, or -1

void notify(int com)
{
    if (ports[com].usable) {
        ports[com].maybe_data = 1;
        uart_input(com);
    }
}

void mark_lost(int com, int err)
{
    host_line& l = ports[com];
    if (l.lost)
        return;
    std::snprintf(lost_text[com], sizeof lost_text[com], "COM%d (%s): the device has gone away (%s)", com + 1,
                  tty_devices[com].path, err != 0 ? std::strerror(err) : "hung up");
    l.lost = 1;
}

// A chunk from the device through `fd`, within what this look's budget
// still allows: what read gave.
ssize_t read_into_rx(host_line& l, int fd)
{
    int room = look_most - l.look_read;
    ssize_t want = room < rx_chunk ? room : rx_chunk;
    ssize_t n = read(fd, l.rx, static_cast<size_t>(want));
    if (n > 0) {
        l.rx_next = 0;
        l.rx_count = static_cast<int>(n);
        l.look_read = l.look_read + static_cast<int>(n);
        if (n == want)
            l.maybe_data = 1; // there may be more behind it
    }
    return n;
}

void read_chunk(int com)
{
    host_line& l = ports[com];
    l.maybe_data = 0;
    ssize_t n = read_into_rx(l, tty_devices[com].fd);
    if (n == 0)
        mark_lost(com, 0);
    else if (n < 0 && errno == EINTR)
        l.maybe_data = 1;
    else if (n < 0 && errno != EAGAIN)
        mark_lost(com, errno);
}

int output_queue(int com)
{
    int queued = tty_device_output_queue(com);
    ports[com].queued_at_most = queued;
    return queued;
}

// The device signals again.  What came while it did not is marked for the
// model, as a SIGIO would have marked it.
bool signal_again(int com)
{
    host_line& l = ports[com];
    if (l.signalling || !l.usable || l.lost)
        return false;
    tty_device_signal(com, true);
    l.signalling = true;
    notify(com);
    return true;
}

// Write the held bytes: 1 once none is held, 0 while the device cannot take
// (all of) them now, -1 when it has gone.
int push_held(int com)
{
    host_line& l = ports[com];
    while (l.tx_count > 0) {
        ssize_t n = write(tty_devices[com].fd, l.tx, static_cast<size_t>(l.tx_count));
        if (n > 0) {
            std::memmove(l.tx, l.tx + n, static_cast<size_t>(l.tx_count - n));
            l.tx_count -= static_cast<int>(n);
            l.refused_wait_chars = refused_wait_least_chars;
            if (l.queued_at_most >= 0)
                l.queued_at_most += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        mark_lost(com, n < 0 ? errno : 0);
        l.tx_count = 0;
        return -1;
    }
    return 1;
}

// The device refused the held bytes: it is full (a pty whose reader is
// slow, a line stopped by flow control).  The line is given the time to
// take a run of bytes before they are offered again; a hang-up or a signal
// ends the wait early.  Like any other wait of the program's, the devices
// signal during it.  Returns how long it was allowed to be, in ns.
long wait_for_room(int com)
{
    host_line& l = ports[com];
    if (l.refused_wait_chars < refused_wait_least_chars)
        l.refused_wait_chars = refused_wait_least_chars;
    long wait_ns = l.refused_wait_chars * tty_devices[com].char_ns;
    long next = l.refused_wait_chars * 2;
    l.refused_wait_chars = next < refused_wait_most_chars ? next : refused_wait_most_chars;
    tty_line_signal_again(); // the bytes that come meanwhile go to the ring as they come
    pollfd p{tty_devices[com].fd, 0, 0}; // no events: only a hang-up or an error is heard
    poll(&p, 1, static_cast<int>(wait_ns / 1000000L) + 1);
    if (p.revents & (POLLHUP | POLLERR))
        notify(com); // the read that follows tells what happened
    return wait_ns;
}

// At close: the held bytes go to the device first, as long as it takes
// them: one that takes none of them for drain_still_ns has stopped, and
// they are dropped.  False then.
bool drain_held(int com)
{
    host_line& l = ports[com];
    long still_ns = 0;
    while (l.tx_count > 0 && still_ns < drain_still_ns) {
        int before = l.tx_count;
        int pushed = push_held(com);
        if (pushed != 0)
            return pushed > 0;
        long waited = wait_for_room(com);
        still_ns = l.tx_count < before ? 0 : still_ns + waited;
    }
    bool empty = l.tx_count == 0;
    l.tx_count = 0; // what the device already has is the queue's matter
    return empty;
}

// Whether waits are to be cut short: a break was requested, or a line is
// gone (the program is on its way out).
bool on_way_out()
{
    return host_break_status() != 0 || ports[0].lost || ports[1].lost;
}

// The UART's THR is empty only while a few characters at most wait in the
// device's output queue, the held bytes counted in.  With `may_wait`, a
// queue too long is given about one character time to fall below the
// threshold, what is held being written first.
bool thr_empty(int com, bool may_wait)
{
    host_line& l = ports[com];
    int known = l.queued_at_most;
    if ((known >= 0 && known + l.tx_count < l.tx_limit) || output_queue(com) + l.tx_count < l.tx_limit)
        return true;
    if (!may_wait)
        return false;
    if (push_held(com) == 0)
        return false; // the device is full: the next status read waits for it
    host_sleep_ns(tty_devices[com].char_ns);
    return output_queue(com) + l.tx_count < l.tx_limit;
}

// Whether the held bytes are to be written now: with the queue they reach
// the limit, or the first has waited a character time.
bool time_to_write_held(int com)
{
    const host_line& l = ports[com];
    if (l.tx_count == 0)
        return false;
    int queued = l.queued_at_most > 0 ? l.queued_at_most : 0;
    return l.tx_count + queued >= l.tx_limit || host_monotonic_ns() - l.tx_since_ns >= tty_devices[com].char_ns;
}

// ---- the backend ----

bool line_open(int com)
{
    host_line& l = ports[com];
    if (l.usable)
        return true;
    if (!tty_device_open(com))
        return false;
    l.signalling = true;
    l.queued_at_most = -1;
    l.tx_limit = tty_devices[com].is_pty ? pty_batch : tx_queue_threshold;
    l.usable = true;
    notify(com); // whatever waits already
    return true;
}

void line_set_format(int com, std::uint32_t baud, pc_line_format format)
{
    if (ports[com].usable && !ports[com].lost)
        tty_device_set_format(com, baud, format);
}

void line_set_modem(int com, bool dtr, bool rts)
{
    if (ports[com].usable && !ports[com].lost)
        tty_device_set_modem(com, dtr, rts);
}

// One call of the transmitter.  A byte written to THR is held with the
// ones before it (THR reads empty only while they have room, so there is
// room for it).  A status read writes them out once they are due; when the
// device is full (it refused them), a waiting read waits for it as long
// as wait_for_room gives, and that is the call's only wait.  Otherwise the
// call waits one character time at most, for the output queue.
pc_line_tx line_transmit(int com, int byte, pc_tx_call call)
{
    host_line& l = ports[com];
    if (!l.usable || l.lost)
        return {true, true}; // a gone device takes everything, into nowhere
    // A program that sends never idles, and the receive side is not held
    // back for it: each call of the transmitter begins a new look, so that
    // what the far end sends meanwhile goes on reaching the UART (and the
    // program lets it go) all through the send, as on the PC.
    if (l.look_read >= look_most) {
        l.look_read = 0;
        if (l.maybe_data)
            uart_input(com);
    }
    bool may_wait = call == pc_tx_call::wait && !on_way_out();
    if (byte >= 0) {
        if (l.tx_count >= l.tx_limit) {
            // Written while THR read full: room only once the device takes some.
            if (may_wait)
                wait_for_room(com);
            int pushed = push_held(com);
            if (pushed < 0)
                return {true, true};
            if (l.tx_count >= l.tx_limit)
                return {false, false};
            may_wait = false;
        }
        if (l.tx_count == 0)
            l.tx_since_ns = host_monotonic_ns();
        l.tx[l.tx_count++] = static_cast<std::uint8_t>(byte);
        if (call == pc_tx_call::write)
            return {true, false};
    }
    if (time_to_write_held(com)) {
        int pushed = push_held(com);
        if (pushed < 0)
            return {true, true};
        if (pushed == 0) {
            if (!may_wait)
                return {true, false};
            wait_for_room(com);
            pushed = push_held(com);
            if (pushed < 0)
                return {true, true};
            if (pushed == 0)
                return {true, false};
            may_wait = false;
        }
    }
    return {true, thr_empty(com, may_wait)};
}

int line_receive(int com)
{
    host_line& l = ports[com];
    if (!l.usable)
        return -1;
    if (l.rx_count == 0 && l.maybe_data && !l.lost && l.look_read < look_most)
        read_chunk(com);
    if (l.rx_count == 0)
        return -1;
    int byte = l.rx[l.rx_next];
    ++tty_line_taken;
    ++l.rx_next;
    --l.rx_count;
    bool more = l.rx_count > 0 || (l.maybe_data && !l.lost && l.look_read < look_most);
    return more ? byte | pc_rx_more : byte;
}

const char* line_lost_reason(int com)
{
    return ports[com].lost ? lost_text[com] : nullptr;
}

int line_unsent(int com)
{
    const host_line& l = ports[com];
    return l.usable && !l.lost ? l.tx_count : 0;
}

constexpr pc_line_backend backend = {
    line_open, line_set_format, line_set_modem, line_transmit, line_receive, line_lost_reason, line_unsent,
};

} // namespace

unsigned long tty_line_taken; // to the UARTs, on the program's thread or in SIGIO

const pc_line_backend* tty_lines()
{
    return &backend;
}

void tty_line_notify_all()
{
    for (int com = 0; com < pc_com_count; ++com)
        notify(com);
}

bool tty_line_new_look()
{
    bool marked = false;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (l.usable && !l.lost && l.tx_count > 0)
            push_held(com);
        l.look_read = 0;
        if (l.usable && l.maybe_data) {
            uart_input(com); // what the last look left in the device
            marked = true;
        }
    }
    return marked;
}

void tty_line_push_held()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (l.usable && !l.lost && l.tx_count > 0)
            push_held(com);
    }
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
    int n = 0;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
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
            notify(watched[slot]);
    }
}

// Another opener (root's stty, a pty's master side) may change the
// settings, and the idle wait polls then.  They are looked at before a read
// unless the wait's tick bounds it and they were seen right, with bytes
// from every read since.
int tty_line_wait_fd(bool ticking)
{
    if (watched[0] < 0 || watched[1] >= 0)
        return -1; // not one line alone
    int com = watched[0];
    host_line& l = ports[com];
    const tty_device& d = tty_devices[com];
    if (d.wait_fd < 0 || l.look_read >= look_most)
        return -1;
    if (!ticking || !l.bounded_seen) {
        if (!tty_device_read_is_bounded(com))
            return -1;
        l.bounded_seen = ticking;
    }
    return d.wait_fd;
}

// 0 when the read was cut short, the time passed with nothing, or a
// hang-up: the poll that follows tells, and the settings are looked at
// before the next such read.
int tty_line_read_waiting(int fd)
{
    host_line& l = ports[watched[0]];
    ssize_t n = read_into_rx(l, fd);
    if (n <= 0) {
        l.bounded_seen = false;
        return 0;
    }
    uart_input(watched[0]);
    return static_cast<int>(n);
}

void tty_line_resume()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (l.usable && !l.lost) {
            tty_device_resume(com);
            l.queued_at_most = -1; // anything may have happened to it meanwhile
            l.bounded_seen = false;
        }
    }
}

void tty_line_close_all()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (!l.usable)
            continue;
        l.usable = false; // from here on the UART is not fitted: nothing reaches the device
        tty_device_close_begin(com);
        bool held_sent = !l.lost && drain_held(com);
        tty_device_close(com, l.lost, held_sent);
    }
}
