// SPDX-License-Identifier: MIT
// wpconv.h - what wpconv's commands share: exit statuses, messages, the
// input, the output and the lines of a waypoint file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;  // usage, or a file that cannot be read or written
constexpr int exit_faults = 2; // faults in the input: told, and left out
constexpr std::size_t line_limit = 4096;
constexpr std::size_t read_piece = 64 * 1024;

// How much a command says about what it changed: nothing, a line for each
// kind of change (the default), or a line for each point.
enum verbosity { verbosity_quiet, verbosity_summary, verbosity_every };

// ---------------------------------------------------------------------------
// Messages (messages.cpp)
// ---------------------------------------------------------------------------

// "wpconv: " and the message, on standard error.
#ifdef __MINGW_PRINTF_FORMAT // Windows: the C runtime's printf as the C standard has it
void say(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
#else
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

// Text from a file as it may be shown on a terminal: printable UTF-8 as it
// is; control bytes (C0, DEL, C1), bytes that are not UTF-8 and the
// characters that turn or break text (bidirectional controls, line and
// paragraph separators) as \xHH or \uHHHH; "\" as "\\"; at most `limit`
// bytes, then "...".
std::string shown(const std::string& text, std::size_t limit = 60);

// ---------------------------------------------------------------------------
// Input and output (files.cpp)
// ---------------------------------------------------------------------------

struct input {
    std::FILE* file;
    std::string name; // for messages
    bool is_stdin;
};

// 0, or -1 after telling why the file cannot be opened.
int open_input(input* in, const std::string& path);
void close_input(input* in);

// A piece of the input: its length, 0 at the end, -1 after a read error
// (told).
long read_input(input* in, char* buffer, std::size_t size);
// The same, told later: -1 with the errno in *error, to be told by
// tell_unreadable.
long read_input_untold(input* in, char* buffer, std::size_t size, int* error);
void tell_unreadable(const input* in, int error);

// Where a command writes.  Nothing is given out until the command is done
// and keeps what it wrote: a regular file given with -o (or one that does
// not exist yet) is written beside it and renamed over it; standard output,
// a FIFO or a terminal is written to a spool file first and copied there
// at the end.
enum output_way { output_replace, output_spool };

struct output {
    std::FILE* file;     // what the command writes to
    output_way way;
    std::string name;    // for messages: the path given, or "standard output"
    bool is_stdout;
    std::string target;  // output_replace: the file replaced
    std::string temp;    // output_replace: the file beside it
    int destination;     // output_spool: where the spool goes at the end
    long long sent;      // output_replace: bytes whose writing out has begun
    std::vector<char> buffer; // the C library's buffer for `file`: what goes out at a time
};

// The buffer given to an output's file once it is open (output_buffered).
constexpr std::size_t write_buffer = 64 * 1024;
void output_buffered(output* out);

// 0, or -1 after telling why `path` (empty or "-" for standard output)
// cannot be written: a directory or a device other than a terminal is
// refused.
int open_output(output* out, const std::string& path);

// Finish the output: give it out when `keep`, else drop it (what was
// there is left as it was, and said so for a file).  0, or -1 after
// telling that it could not be written.
int close_output(output* out, bool keep);

// Now and then while a long output is made: what is written of a file so
// far starts on its way to the disk, so that less is left to wait for at
// the end.
void output_under_way(output* out);

// The output held in a scratch file, given to the file descriptor
// `destination` (standard output, a FIFO, a terminal) at the end: 0, or
// -1 after telling that there is no scratch file.
int open_spool(output* out, int destination);

// An unnamed file in the temporary folder ($TMPDIR, else /tmp), for
// output held back; nullptr after telling that there is none.
std::FILE* scratch_file(const char* what_for);

// All of `from`, from its start, to the file descriptor `destination`
// (after the C library's buffer of `destination` is flushed, if any): 0,
// or an errno.
int copy_file(std::FILE* from, int destination);

// A line and CR LF.
void write_line(output* out, const std::string& line);

// ---------------------------------------------------------------------------
// The lines of a waypoint file (files.cpp)
// ---------------------------------------------------------------------------

// A line read as wpsend reads it: every CR dropped, the first Ctrl-Z ends
// the file.  Without its LF; a line longer than line_limit comes cut, with
// `cut` set.
struct line_event {
    long number;
    const std::string* text;
    bool cut;
};

// What a waypoint file plainly is not: GPX, KML or other XML ("" when it
// may be a waypoint file).  From the first piece of it.
const char* markup_kind(const char* data, std::size_t length);

// Every line of the input to `take`; *ctrl_z_line is the line of the
// Ctrl-Z that ended it (0 when none).  0, -1 after a read error (told), or
// -2 when the input is plainly XML, which is told with a hint at to-lines
// and not read.
int read_lines(input* in, long* ctrl_z_line, void (*take)(void* context, const line_event& e), void* context);

// ---------------------------------------------------------------------------
// The commands (to_lines.cpp, to_gpx.cpp, check.cpp)
// ---------------------------------------------------------------------------

struct to_lines_options {
    std::string talker;
    int name_length;
    verbosity told;
};

// Each returns the exit status; *keep says whether the output is to be
// given out.
int run_to_lines(input* in, output* out, const to_lines_options& options, bool* keep);
int run_to_gpx(input* in, output* out, verbosity told, bool* keep);
int run_check(input* in, output* out, bool* keep);
