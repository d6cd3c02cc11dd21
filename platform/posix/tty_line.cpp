// SPDX-License-Identifier: MIT
// tty_line.cpp - the PC model's line backend on a POSIX host: what each
// UART gives to the tty behind it (tty_device.cpp), and each look's start;
// what it takes from it is tty_receive.cpp's.
//
// Transmit readiness follows the device's output queue (TIOCOUTQ), asked
// only when what was written since could have filled it: THR reads empty
// while a few characters at most wait there.  A pty's queue always reads
// empty, and its writes stop with EAGAIN when it is full.  The held bytes
// are written together within a character time.
#include "tty_line.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Characters the device may hold queued while THR still reads as empty.
constexpr int tx_queue_threshold = 16;
// How long, in character times, a device that refused bytes for being full
// is left before it is offered them again: the least, twice as long at each
// refusal up to the most (about a second at 4800 baud), the least again
// once it takes some.  A pty whose reader is slow frees room in runs.
constexpr long refused_wait_least_chars = 32;
constexpr long refused_wait_most_chars = 512;
// At close, held bytes that the device has not taken any of for this long
// belong to a line that stopped taking bytes: they are dropped.
constexpr long drain_still_ns = 3000000000L;

int output_queue(int com)
{
    int queued = tty_device_output_queue(com);
    tty_ports[com].queued_at_most = queued;
    return queued;
}

// Write the held bytes: 1 once none is held, 0 while the device cannot take
// (all of) them now, -1 when it has gone.
int push_held(int com)
{
    host_line& l = tty_ports[com];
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
        tty_mark_lost(com, n < 0 ? errno : 0);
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
    host_line& l = tty_ports[com];
    if (l.refused_wait_chars < refused_wait_least_chars)
        l.refused_wait_chars = refused_wait_least_chars;
    long wait_ns = l.refused_wait_chars * tty_devices[com].char_ns;
    long next = l.refused_wait_chars * 2;
    l.refused_wait_chars = next < refused_wait_most_chars ? next : refused_wait_most_chars;
    tty_line_signal_again(); // the bytes that come meanwhile go to the ring as they come
    pollfd p{tty_devices[com].fd, 0, 0}; // no events: only a hang-up or an error is heard
    poll(&p, 1, static_cast<int>(wait_ns / 1000000L) + 1);
    if (p.revents & (POLLHUP | POLLERR))
        tty_notify(com); // the read that follows tells what happened
    return wait_ns;
}

// At close: the held bytes go to the device first, as long as it takes
// them: one that takes none of them for drain_still_ns has stopped, and
// they are dropped.  False then.
bool drain_held(int com)
{
    host_line& l = tty_ports[com];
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
    return host_break_status() != 0 || tty_ports[0].lost || tty_ports[1].lost;
}

// The UART's THR is empty only while a few characters at most wait in the
// device's output queue, the held bytes counted in.  With `may_wait`, a
// queue too long is given about one character time to fall below the
// threshold, what is held being written first.
bool thr_empty(int com, bool may_wait)
{
    host_line& l = tty_ports[com];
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
    const host_line& l = tty_ports[com];
    if (l.tx_count == 0)
        return false;
    int queued = l.queued_at_most > 0 ? l.queued_at_most : 0;
    return l.tx_count + queued >= l.tx_limit || host_monotonic_ns() - l.tx_since_ns >= tty_devices[com].char_ns;
}

// ---- the backend ----

bool line_open(int com)
{
    host_line& l = tty_ports[com];
    if (l.usable)
        return true;
    if (!tty_device_open(com))
        return false;
    l.com = static_cast<std::int8_t>(com);
    l.signalling = true;
    l.queued_at_most = -1;
    l.tx_limit = tty_devices[com].is_pty ? pty_batch : tx_queue_threshold;
    tty_paced_line = nullptr; // the idle wait watches this one too from now on
    l.usable = true;
    tty_notify(com); // whatever waits already
    return true;
}

void line_set_format(int com, std::uint32_t baud, pc_line_format format)
{
    if (tty_ports[com].usable && !tty_ports[com].lost)
        tty_device_set_format(com, baud, format);
}

void line_set_modem(int com, bool dtr, bool rts)
{
    if (tty_ports[com].usable && !tty_ports[com].lost)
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
    host_line& l = tty_ports[com];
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
        if (l.tx_count == 0) {
            l.tx_since_ns = host_monotonic_ns();
            tty_paced_line = nullptr; // the next idle wait writes it first
        }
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

int line_unsent(int com)
{
    const host_line& l = tty_ports[com];
    return l.usable && !l.lost ? l.tx_count : 0;
}

constexpr pc_line_backend backend = {
    line_open, line_set_format, line_set_modem, line_transmit, tty_receive_byte, tty_lost_reason, line_unsent,
};

} // namespace

const pc_line_backend* tty_lines()
{
    return &backend;
}

bool tty_line_new_look()
{
    bool marked = false;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = tty_ports[com];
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
        host_line& l = tty_ports[com];
        if (l.usable && !l.lost && l.tx_count > 0)
            push_held(com);
    }
}

void tty_line_resume()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = tty_ports[com];
        if (l.usable && !l.lost) {
            tty_device_resume(com);
            l.queued_at_most = -1; // anything may have happened to it meanwhile
            l.settings_seen = false;
            tty_paced_line = nullptr;
        }
    }
}

void tty_line_close_all()
{
    tty_paced_line = nullptr;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = tty_ports[com];
        if (!l.usable)
            continue;
        l.usable = false; // from here on the UART is not fitted: nothing reaches the device
        l.rx_count = 0;   // nor reaches the UART from it
        tty_device_close_begin(com);
        bool held_sent = !l.lost && drain_held(com);
        tty_device_close(com, l.lost, held_sent);
    }
}
