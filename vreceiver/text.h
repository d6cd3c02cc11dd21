// SPDX-License-Identifier: MIT
// text.h - vreceiver's text handling, with no system call in it: the
// command line and its durations, an upload's framing, and how a received
// line is shown and counted.  Everything works on buffers the caller gives;
// nothing here allocates memory or keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sentence.h"

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------

struct options {
    const char* link_path;     // --link PATH, or nullptr
    const char* save_path;     // --save FILE
    const char* upload_path;   // --upload FILE
    const char* pace_log_path; // --pace-log FILE
    bool delay_given;          // --delay SECONDS ...
    std::int64_t delay_us;     // ... in microseconds
    bool once;                 // --once
    bool fixes;                // --fixes
    char** command;            // argv of the command after "--", or nullptr
};

enum args_result {
    args_run,          // go on with the options
    args_help,         // -h or --help: show the usage text
    args_version,      // --version
    args_no_command,   // "--" with nothing after it
    args_bad_delay,    // the culprit is --delay's value
    args_needs_value,  // the culprit is the option, as given ("--save", "--link=")
    args_unknown,      // the culprit is the argument
    args_two_uploads,  // --fixes and --upload both given
};

// Read argv[1..argc-1] into *opt (cleared first), from the left; the first
// argument that decides (help, version, a refusal) ends the reading.
// Options take their value as "--name VALUE" or "--name=VALUE"; an empty
// value is refused.  Everything after "--" is the command.  For a refusal
// *culprit is the argument to name in the message.
args_result parse_arguments(int argc, char** argv, options* opt, const char** culprit);

// Seconds as "12", "0.5" or "2.25" to microseconds, decimals past the
// sixth dropped; false for anything else (a sign, an exponent, a unit, no
// digit on either side of the point) and for more than a year.
bool parse_seconds(const char* text, std::int64_t* result);

// What -h and --help show.
extern const char usage_text[];

// ---------------------------------------------------------------------------
// Upload framing
// ---------------------------------------------------------------------------

// The lines of `src` into `out`, each ending CR LF: a line ends at LF, CR
// bytes just before the LF belong to the old line end and are dropped, and
// a last line without LF gets CR LF too (nothing after a last LF makes no
// line).  With `stop_at_ctrl_z` (a file, being DOS text) the first Ctrl-Z
// ends the input.  Returns the length written, or -1 when it does not fit
// in `size` bytes; 2 * length + 2 always fits.
long frame_upload(const unsigned char* src, long length, bool stop_at_ctrl_z, unsigned char* out, long size);

// ---------------------------------------------------------------------------
// A walk of fixes
// ---------------------------------------------------------------------------

// What a receiver streams while it is not transferring: its position once a
// second as NMEA 0183 fix sentences.  A short walk uphill (12 fixes, on
// 3 May 2025 from 10:15:00 UTC): each fix a $GPGGA (with the elevation), a
// $GPGLL and a $GPRMC (with the date) of the same time, each line ending
// CR LF.  The first fix comes before the receiver has a position (its
// fields empty); one on the way is a stray position the receiver marks
// invalid (RMC and GLL status V, GGA quality 0).  Returns the length
// written, or -1 when it does not fit in `size` bytes.
long make_fix_walk(unsigned char* out, long size);

// ---------------------------------------------------------------------------
// Received lines
// ---------------------------------------------------------------------------

// How a byte is shown, so that no control byte reaches the terminal:
// printable ASCII as itself, a backslash doubled, anything else as \xHH
// (upper-case hex).  Writes 1, 2 or 4 characters, no NUL; returns how many.
int show_byte(unsigned char byte, char out[4]);

// One received line, by its bytes.
struct received_line {
    long length;        // the text: the line without its line end
    bool ended;         // it ended with LF ...
    bool had_cr;        // ... with a CR before the LF
    sentence_kind kind; // by its checksum (sentence.h)
    int computed;       // the checksum its bytes give, for a good or damaged one
};

// The line of `count` bytes at `bytes`; when `ended`, the last of them is
// its LF.  Only one CR before the LF is part of the line end.
received_line describe_line(const unsigned char* bytes, long count, bool ended);

// The summary's counts.  Every line is one of good, damaged, empty or
// other (a "$" line without a checksum is other).
struct line_counts {
    unsigned long total;
    unsigned long good;
    unsigned long damaged;
    unsigned long other;
    unsigned long empty;
};

void count_line(line_counts* counts, const received_line& line);
