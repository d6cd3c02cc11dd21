// SPDX-License-Identifier: MIT
// com_port.h - a COM port's state, shared by the two rooms of the COM line
// (private to them).
//
// com_line.cpp opens a port, sets it, says why it cannot be used or when it
// has gone away, and closes it with its own settings given back;
// com_io.cpp moves its bytes: the reader thread and the batched writes.
// The two meet here: the port's state, and the few calls each makes of the
// other (the close lets what is held go out first; the reader and the
// writes say when the port has gone away).
#pragma once

#include "win_host.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// Characters the driver may hold queued while THR still reads as empty,
// and the bytes held to be written together on a line (tx_batch) and on a
// device that takes whatever it is given at once (tx_batch_fast).
constexpr DWORD tx_queue_threshold = 16;
constexpr int tx_batch = 16;
constexpr int tx_batch_fast = 256;
constexpr int name_size = MAX_PATH; // a device interface path can be long

struct com_port {
    bool tried;
    std::atomic<bool> usable; // read by the reader's client too
    HANDLE handle;
    char name[name_size];   // as the user gave it: "COM7", "\\.\COM12"
    DCB saved;
    COMMTIMEOUTS saved_timeouts;
    bool saved_ok;
    DWORD char_us;          // time on the wire of one character
    win_line_client client;
    HANDLE reader;          // the reader thread
    HANDLE stop;            // set: the reader ends
    OVERLAPPED write;
    bool write_pending;
    std::uint8_t writing[tx_batch_fast]; // the bytes of the write that is out
    int writing_count;
    std::uint8_t held[2 * tx_batch_fast]; // taken, not yet written (a refused write's rest in front)
    int held_count;
    LONGLONG held_since;    // when the first of them was taken
    bool fast;              // the last write was taken at once, with nothing queued
    bool queue_long;        // the driver's queue was long when a write ended
    CRITICAL_SECTION lost_lock;
    std::atomic<bool> lost; // set once lost_text is written
    char lost_text[name_size + 160];
};

extern com_port com_ports[2];

// ---- com_line.cpp ----

// Time on the wire of one character, in whole milliseconds.
DWORD com_char_time_ms(const com_port& p);

// The port has gone away (`err` says how): its reason is written and the
// client told, once, by whoever finds out first.
void com_mark_lost(int com, DWORD err);

// ---- com_io.cpp ----

// The reader thread of port `arg` (its number), until the port's stop
// event is set or a read fails.
DWORD WINAPI com_reader_main(void* arg);

// Written, not yet sent: what the driver holds of the port's writes.
DWORD com_output_queue(const com_port& p);

// Whether the write that is out has ended (its end then taken in), asking
// the system nothing while it has not.
bool com_write_done(int com);

// Send what is held, a batch at most, unless a write is out already.
void com_push(int com);
