// posix_host.h - the rooms of the POSIX host and how they meet (private to
// them).
//
// The host gives the programs the services of platform.h that are not the
// PC model's (platform/pc): files, the console, breaks and program end, and
// a host line behind each UART.  Its rooms:
//
//   process.cpp   start-up, in one place and order (host_start, before main);
//                 the signals (breaks, SIGCONT); the wake pipe and the idle
//                 wait; the orderly exit.
//   tty_line.cpp  the tty behind each UART: the model's line backend
//                 (pc_line.h), termios, exclusive use, SIGIO, the drain at
//                 close.
//   tty_open.cpp  why a device cannot be opened, told in one line.
//   console.cpp   the terminal: its modes, the keys, the screen's form.
//   files.cpp     every raw handle of the text streams, the standard
//                 streams' writes (rendered for a terminal) and the writes
//                 that never wait.
//
// Who calls whom: process calls the others at start, after a continue and
// at exit, and watches the lines in its idle wait; the console and files
// ask process about breaks and for the idle wait; tty_line tells the model
// of input (from SIGIO and from the idle wait) and hands it the bytes.  The console never reads a line, and the
// model never calls the host except through its line backend.
#pragma once

#include <csignal>
#include <cstdint>
#include <poll.h>

#include "pc_line.h"

// ---- process (process.cpp) ----

// 0 while no break has been requested; else the exit status of the
// orderly way out (128 + the signal).  Safe anywhere.
int host_break_status();

// Catch `sig` with `handler`, system calls restarted after it.
void host_catch_signal(int sig, void (*handler)(int));

// End the idle wait now: for signal handlers (`why` is a letter for the
// reader of a trace).  Leaves errno as it was.
void host_wake(char why);

// Sleep until a key on standard input (when `watch_stdin`), news from a
// line, a break, a continue after a stop, or `ms` milliseconds (no
// time-out when `ms` is negative).  First the
// model takes what the lines hold; it does not sleep when the model took
// bytes since the last wait ended, which the caller may not have seen.  False when standard input was watched
// and nothing came on it.
bool host_idle(int ms, bool watch_stdin);

// Whether the program is on its way out (pc_exit_begin): its lines are
// closed, and output that does not move on soon is given up, as after a
// break.
bool host_leaving();

// Whether host_idle is about to sleep or sleeping: SIGIO then only marks
// the lines, and host_idle hands their bytes to the model when it wakes.
bool host_idle_armed();

// Whether host_idle can sleep (the wake pipe exists); without it standard
// input is looked at by the caller itself.
bool host_can_idle();

// After a stop and SIGCONT: the terminal and the lines get the program's
// modes again.  Called at each look for keys or a break.
void host_resume_after_stop();

// ---- serial lines (tty_line.cpp) ----

// The backend the model's UARTs use.
const pc_line_backend* tty_lines();

// Start-up: SIGIO, each device's signal that data has come, is the UARTs'
// interrupt: its handler marks the lines' input for the model and lets the
// model take it at once, unless the idle wait is armed (host_idle_armed),
// whose poll sees the device ready and hands the bytes over as it ends.
void tty_line_start();

// New data may be waiting on the device (SIGIO, or the idle wait saw it):
// marks the line's input for the model.
void tty_line_notify(int com);

// For the idle wait: the devices to watch, written to `fds` (room for
// pc_com_count); returns how many.  A watched device sends no SIGIO: the
// poll wakes for it, at less cost than a signal, and the program, busy
// only with what came until it idles again, takes the next bytes there.
// After the poll, tty_line_seen(fds) (nullptr when the poll saw nothing)
// marks for the model what the poll saw and SIGIO did not, for the model
// poll that follows: a device that hung up sends no more SIGIO, and this is
// how the UART finds out.
int tty_line_watch(pollfd* fds);
void tty_line_seen(const pollfd* fds);

// The idle wait's short way, in place of its poll when it would sleep
// this long at least and tty_line_can_wait_read (after tty_line_watch: one
// device watched alone, and readable so): a read that waits itself for
// that device's next bytes, up to this long, and hands them to the model as
// the poll's notice would.  Returns how many came; 0 when none did (the
// time passed, a hang-up, or the read was cut short), and the caller then
// looks with its poll, not sleeping.  The read does not begin once `*woken`
// is set, and every handler that sets it, or that would cut the poll short
// (SIGIO), calls tty_line_cut_wait too, which ends the read, begun or about
// to be.
constexpr int tty_line_wait_read_ms = 500;
bool tty_line_can_wait_read();
int tty_line_wait_read(const volatile std::sig_atomic_t* woken);
void tty_line_cut_wait(); // async-signal-safe

// Write what the lines hold of the bytes their UARTs handed over, as far
// as the devices take them now: before the program may wait for something
// else (a read, a write elsewhere, the idle wait), so that no byte waits
// for a batch longer than it must.
void tty_line_push_held();

// Before a wait that is not the idle wait (a file's read or write, which
// a slow disk or a FIFO may hold): what is held is written, the devices
// signal again, and what came while they did not goes to the model now,
// so that the UARTs' interrupts are taken during the wait, as on the PC
// (within what the look still allows: tty_line_new_look).
void tty_line_before_wait();

// A new look of the program's at the devices, at each idle wait: each
// device may hand its UART up to half a receive ring again.
void tty_line_new_look();

// SIGIOs handled so far, and bytes handed to the UARTs so far: counts
// that host_idle compares, to know whether something came meanwhile.
int tty_line_signals();
unsigned long tty_line_taken();

// Put the device back in the program's modes (speed, frame, raw), as they
// were last set: after a stop, when anyone may have changed them.
void tty_line_resume(int com);

// Close every device, its settings as they were found, once what was
// written to it has gone out (within bounds).
void tty_line_close_all();

// ---- why a device cannot be opened (tty_open.cpp) ----

// The device of port `com` as messages name it: `path`, a buffer of `size`
// bytes, named by the variable `env_name`.
struct tty_device_name {
    int com;
    char* path;
    int size;
    const char* env_name;
};

// One line on standard error: "PROGRAM: COMn (PATH): CAUSE; HINT".
void tty_report(const tty_device_name& d, const char* cause, const char* hint);

// The name is too long to open: shown by its beginning only (cut short in
// its buffer).
void tty_report_name_too_long(const tty_device_name& d);

// The open failed with `err`: why, and what would help.
void tty_report_errno(const tty_device_name& d, int err);

// Whether the device open on `fd` is the terminal the program runs on: its
// controlling terminal, or that of standard input, output or error.
bool tty_is_own_terminal(int fd);

// ---- console (console.cpp) ----

// Start-up: the screen's character set, the keyboard's modes, SIGCONT.
void console_start();

// The terminal's modes again, after a continue.
void console_resume();

// Give the terminal back as it was found, for good.
void console_restore();

// Whether standard output (1) / standard error (2) is a terminal.
bool console_is_terminal(int handle);

// Whether standard input is known to hold no key now: it was seen empty,
// and has signalled no input since.  Always false where it cannot signal
// (a file, a socket, or no second description of it could be opened).  The
// idle wait may then leave standard input out of its wait; a key's signal
// ends that wait.
bool console_keys_quiet();

// For the idle wait, whose poll also watches standard input: the count of
// its signals before the poll (console_key_news), and after the poll, when
// it saw nothing on standard input, console_keys_seen_none(that count).
int console_key_news();
void console_keys_seen_none(int news);

// ---- files (files.cpp) ----

// Whether descriptors `a` and `b` are open on the same file (a second open
// by name may reach another one, should the name have changed meanwhile).
bool files_same(int a, int b);

// Write all of `buf` to descriptor `fd` as it is, not rendered: 0, or -1.
// Once a break is requested, output that does not move on soon is given up.
int files_write_all(int fd, const unsigned char* buf, int count);
