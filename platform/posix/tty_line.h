// SPDX-License-Identifier: MIT
// tty_line.h - a host line's state, shared by the two rooms of the tty line
// (private to them).
//
// tty_line.cpp is the model's line backend: it opens a line, sets it,
// holds and writes the bytes its UART sends and paces them, begins each
// look and closes the line; tty_receive.cpp takes the received bytes: the
// chunk and its budget, the marks for the model, the idle wait's watch and
// line-pace read, and a device gone away.  The two meet here: the lines'
// state, and the few calls the backend makes of the receive side.  The
// receive side calls nothing of the backend's.
#pragma once

#include "posix_host.h"
#include "serial.h"

#include <atomic>
#include <csignal>

// A pty has no transmitter and its queue always reads empty: its bytes are
// held and written in runs of up to this many, within a character time.
constexpr int pty_batch = 256;
constexpr int rx_chunk = 256;
// The budget: at most this many bytes go from a device to its UART in one
// look; the rest waits in the device for the next.  A device can hold many
// kilobytes at once (after a stop, or from a peer far faster than a line),
// which in one go would lap a program's ring before it could run.
constexpr int look_most = com_ring_size / 2;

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
    // The chunk; none while the line is not in use.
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
    // The device's read settings were seen to be the program's, and every
    // line-pace read since brought bytes: another opener who changed them
    // since would have left a read waiting past its bound, which the idle
    // wait's own tick ends with nothing.
    bool settings_seen;
    std::int8_t com; // its port: 0 for COM1, 1 for COM2
};

// Written by both rooms, on the program's thread or in SIGIO.
extern host_line tty_ports[pc_com_count];

// The line the last line-pace read left as the next one needs it, or null:
// the one line in use, alone in the idle wait's watch and quiet, its
// settings seen right, nothing held to send, no mark, not gone.  Set as
// that read ends, and null again as soon as any of that changes, also in a
// signal handler (a mark, the device gone).  The chunk is looked at by the
// next read itself.
extern std::atomic<host_line*> tty_paced_line;
static_assert(std::atomic<host_line*>::is_always_lock_free, "a signal handler clears it");

// ---- tty_receive.cpp ----

// New data may be waiting on the device of a usable line: its input is
// marked for the model.  Safe in a signal handler.
void tty_notify(int com);

// The device has gone away (`err` says how, 0: it hung up): its reason is
// written, once, by whoever finds out first.
void tty_mark_lost(int com, int err);

// The model's receive and lost reason (pc_line.h).  tty_receive_byte
// hands over the next byte of the chunk; once the chunk is used up,
// tty_receive_chunk reads the next one from the device (when the line is
// marked and the look's budget allows) and hands over its first byte.  A
// function of its own, so that the byte at hand, the common case, costs
// no more than its few loads and stores.
int tty_receive_byte(int com);
int tty_receive_chunk(int com);
const char* tty_lost_reason(int com);
