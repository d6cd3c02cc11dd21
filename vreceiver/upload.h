// SPDX-License-Identifier: MIT
// upload.h - an upload, receiver to PC: the --upload file, or the lines
// received so far, framed line by line with CR LF (text.h) and handed to
// the port at the pace of a 4800-baud line: at least 2084 microseconds
// between bytes, so that no second holds more than 480.  Each line is
// shown when it has gone.  With --pace-log, one line per byte: its number,
// when it was handed over (microseconds since the start), its value in hex.
#pragma once

#include <cstdint>
#include <cstdio>

#include "port.h"
#include "store.h"

constexpr long file_size_limit = 4L * 1024 * 1024; // largest --upload file
constexpr long upload_size = 2 * store_size + 2;   // LF -> CR LF may double it

struct upload {
    const char* source;                          // what is sent, as told: the --upload file,
                                                 // the walk of fixes, or nullptr: the lines received
    unsigned char file[file_size_limit + 1];     // the file as read
    unsigned char bytes[upload_size];            // framed
    long length;
    long pos;                // the next byte to send
    long line_start;         // where the line being sent begins
    bool active;
    bool waiting_shown;      // "waits for a program" told once
    std::int64_t next_byte_us; // earliest time for the next byte
    bool have_sent_byte;
    unsigned long sent_total; // over every upload: the pace log's numbering
    FILE* pace_log;
    const char* pace_log_path;
    std::int64_t start_us;    // the pace log's time 0
};

// The monotonic clock, in microseconds, that the pace is kept by.
std::int64_t now_us();

// Read and frame the --upload file.  Complains and returns false when it
// cannot be read or is too large.
bool upload_load_file(upload* u, const char* path);

// Frame the walk of fixes (text.h) as what an upload sends.
void upload_load_fixes(upload* u);

// Open the pace log (truncated), with time 0 at `start_us`.  Complains and
// returns false when it cannot be written.
bool upload_open_pace_log(upload* u, const char* path, std::int64_t start_us);

// Close the pace log, if open: false (after complaining) when what it was
// given could not all be written.
bool upload_close_pace_log(upload* u);

// Start an upload: of the file, or else of the complete lines in `received`.
void upload_start(upload* u, const store& received);

// End the upload in progress, saying `how` ("done", "stopped", ...).
void upload_end(upload* u, const char* how);

// One step: send the next byte if its time has come.
struct upload_wait {
    std::int64_t wake;  // when to step again, or -1: nothing to wait for
    bool want_writable; // the pty is full: step again once it has room
    bool port_gone;     // a write found nobody holding the device side
};
upload_wait upload_step(upload* u, const port& p);
