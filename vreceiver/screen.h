// SPDX-License-Identifier: MIT
// screen.h - vreceiver's standard output and standard error: its messages,
// how they behave once a stop signal has come, and the command's output
// passed on, so that each of vreceiver's own lines starts a line.
//
// There is one screen per process, as there is one standard output, so its
// state is this unit's own and these are free functions.
//
// Until a stop signal, writes wait for room as any program's do.  From the
// signal on (screen_stop_waiting), standard output and standard error do
// not block: each message waits a moment for room, and once one such wait
// has run out, none does; what finds no room is dropped.
//
// With a command, what it writes where vreceiver's standard output goes
// comes through a descriptor (screen_pass_on) and is passed on unchanged.
// Before each of vreceiver's own lines, what the command has written so far
// is shown, and a line it left open (ending in CR alone, a prompt) is ended.
#pragma once

#include <cstdio>

// Make ready the standard streams' way of not waiting (descriptions of
// vreceiver's own, so that the shell's stay as they are); before any signal
// handler that may call screen_stop_waiting is installed.
void screen_init();

// From a stop signal's handler (async-signal-safe): writes to standard
// output and standard error stop waiting for room.
void screen_stop_waiting();

// Whether a stop signal has come.
bool screen_stopping();

// Once nothing more is written: the streams flushed (what cannot go is
// dropped) and any status flag that was changed as it was found.
void screen_restore();

// "vreceiver: " and the message, on standard output or standard error.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a line written in pieces: before the first piece, the line's start
// (the command's output first, an open line ended); then the pieces with
// stdio on stdout, the last ending with LF, then std::fflush(stdout).
void screen_begin_line();

// Bytes as show_byte shows them (text.h), on standard output.
void screen_show_bytes(const unsigned char* bytes, long count);

// ---------------------------------------------------------------------------
// The command's output
// ---------------------------------------------------------------------------

// From now on, what arrives on `fd` (non-blocking: a pty's master side
// when `is_pty`, or a pipe's reading end) is the command's output to show.
// `with_stderr`: standard error is the same file as standard output, so
// complaints follow the same rule.  The screen owns `fd` from here.
void screen_pass_on(int fd, bool is_pty, bool with_stderr);

// The descriptor to wait on for the command's output, or -1 once it has
// ended (or there is none).
int screen_command_output();

// Show what the command has written so far, up to 64 KiB at a time so that
// a command that never stops writing still leaves time for the port.  At
// its end (a pipe's end of file, EIO once nobody has the pty's device side
// open) the descriptor is closed.
void screen_forward();

// The terminal's size onto the command's pty: when passing on starts, and
// after each SIGWINCH.
void screen_copy_window_size();

// Stop passing on: show what is there now and close the descriptor.
void screen_end_pass_on();
