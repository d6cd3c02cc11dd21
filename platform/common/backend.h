// SPDX-License-Identifier: MIT
// backend.h - what each platform backend gives the shared text-stream code:
// raw byte I/O on numbered handles, as DOS handle calls and POSIX descriptors
// both have.  Handle 1 is standard output and handle 2 standard error.
#pragma once

// Open for reading; a handle (>= 0) or -1.  Directories are refused.
int raw_open_read(const char* name);

// Create or truncate for writing; a handle or -1.  A read-only file and a
// directory are refused, and left as they are.
int raw_open_write(const char* name);

// Read up to `count` bytes: the number read, 0 at end of file, -1 on error.
int raw_read(int handle, unsigned char* buf, int count);

// Write all `count` bytes: 0, or -1 when they could not all be written.
// Writes to a console handle pass through the console's rendering.
int raw_write(int handle, const unsigned char* buf, int count);

// Write text the user gave (a file name from the command line), all
// `count` bytes: on a console as the user's own characters, where raw_write
// shows each byte as the PC's glyph; elsewhere the bytes as they are.
int raw_write_typed(int handle, const unsigned char* buf, int count);

int raw_close(int handle);

// Write what the handle takes at once, never waiting for it to take more:
// the number of leading bytes of `buf` taken (0..count), or -1 on failure.
// Bytes taken are the backend's to deliver: a console may hold the rest of
// a glyph its device took only in part, and sends it before anything else
// written to the handle.  A call with count 0 only moves that rest on.
int raw_write_nowait(int handle, const unsigned char* buf, int count);

// Whether raw_write_nowait holds bytes of the handle not yet written.
bool raw_write_held(int handle);

// Why the raw call that failed last failed: a code for raw_error_text
// (errno on a host, the DOS error code under DOS).
int raw_last_error();

// A short reason for an error code, such as "Input/output error".
const char* raw_error_text(int code);

// Whether the handle is the console (so its stream stays unbuffered).
bool raw_is_console(int handle);

// Whether the host's own text ends a line with LF alone (a POSIX host)
// rather than with CR LF (DOS, Windows).
bool raw_lines_end_lf();

// Called once by pc_exit after every stream is flushed and closed: give the
// console back as it was found and end the process.
[[noreturn]] void raw_exit(int status);

// ---- what the shared stream code gives a backend ----

// Whether a stream holds bytes not yet written: a buffer not flushed, or
// what a write that does not wait left over.  Until none does, the caller
// has work of its own time to come back to (a console's idle wait is
// bounded then).
bool streams_hold_output();
