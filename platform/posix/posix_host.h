// SPDX-License-Identifier: MIT
// posix_host.h - the rooms of the POSIX host and how they meet (private to
// them).
//
// The host gives the programs the services of platform.h that are not the
// PC model's (platform/pc): files, the console, breaks and program end, and
// a host line behind each UART.  Its rooms, from the top down:
//
//   process.cpp    start-up, in one place and order (before main); the
//                  keyboard's services (pc_kbhit, pc_getch, pc_clrscr);
//                  breaks as the program sees them; the way back after a
//                  stop; the orderly exit.
//   console.cpp    the terminal: its modes, the keys, the screen's form.
//   files.cpp      every raw handle of the text streams, the standard
//                  streams' writes (rendered for a terminal) and the writes
//                  that never wait.
//   idle_wait.cpp  the one idle wait and every rule of waiting: the poll,
//                  the line-pace read, the keys' signal, SIGIO, and what
//                  must happen before any other blocking call.
//   tty_line.cpp   the model's line backend (pc_line.h): opening and
//                  setting a line, the held sent bytes and their pacing,
//                  each look's start, the close.
//   tty_receive.cpp the received side: the chunk and its budget, the
//                  marks, the idle wait's watch and line-pace read, a
//                  device gone away.  The two share tty_line.h.
//   tty_device.cpp the tty itself: opening and refusing it, termios, the
//                  exclusive mark and the lock, the modem lines, the
//                  output queue, the drain, the settings given back.
//   tty_open.cpp   why a device cannot be opened, told in one line.
//   wake.cpp       what ends a wait: the break and continue signals, the
//                  wake pipe, and the cut of a read that waits.
//
// Calls go down this list only, never up, and the model is called through
// platform.h and pc_line.h; it calls the host only through its line backend.
// What flows up is a flag (a break, a mark of input), never a call.
//
// Words used throughout:
//   look       the span from one idle wait of the program's to the next; a
//              line hands its UART at most half a ring in one look (the
//              budget), so that a program that empties its ring before it
//              idles never sees it lap.
//   chunk      what one read took from a device, handed to the UART a byte
//              at a time.
//   held       bytes the UART handed over that the line has not yet
//              written to the device; they go out together, within a
//              character time.
//   line pace  one byte every character time (480 a second at 4800 baud).
//   the cut    a signal handler's way to end a read that waits: the
//              reading description is made non-blocking.
//   quiet      a device watched by the idle wait sends no SIGIO.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

#include "backend.h"
#include "pc_line.h"
#include "port_failure.h"

// The longest one idle wait sleeps while a stream holds output not yet
// written (so that the program comes back to write it), and so also the
// longest the line-pace read waits for a byte: the idle wait's tick, which
// ends such a read, comes this often.
constexpr int host_idle_bound_ms = 500;

// How long one idle wait may sleep while no key is part-way: the idle
// bound while a stream holds output not yet written, so that the program
// comes back to write it (a file's buffer now and then, what a held screen
// did not take) while the line is quiet; with nothing held, until
// something happens (-1).  The wait ends by itself for a key, data on a
// line, a break or a continue.
inline int host_idle_ms()
{
    return streams_hold_output() ? host_idle_bound_ms : -1;
}

// Whether descriptors `a` and `b` are open on the same file (a second open
// by name may reach another one, should the name have changed meanwhile).
inline bool host_same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

inline long long host_monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A signal may cut the sleep short: callers look again.
inline void host_sleep_ns(long ns)
{
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    nanosleep(&ts, nullptr);
}

// ---- console (console.cpp) ----

// Start-up: the screen's character set, the keyboard's modes.
void console_start();
// The terminal's modes again, after a continue.
void console_resume();
// Give the terminal back as it was found, for good.
void console_restore();

// What pc_kbhit needs of the keys.  Before its idle wait: whether a key
// code (or the end of the keys, not told yet) is there now, after taking
// what standard input holds when the caller cannot idle (a job in the
// background of its terminal neither reads nor watches it); when none is,
// how long the idle wait may sleep (-1: until something happens) and
// whether it is to watch standard input.  After the wait: whether one is
// there now, standard input read when the wait saw it (`look`).
struct console_wait {
    int ms;
    bool watch_stdin;
};
bool console_keys_before_wait(bool can_idle, console_wait* wait);
bool console_keys_after_wait(bool look);
// pc_kbhit's quick look: while console_quiet_looks is above 0, a look for
// keys would find none and none part-way, would have standard input
// watched for the wait, and would change nothing here but its count of
// looks since the foreground was asked.  pc_kbhit may then take the look
// by itself, counting this down: it sleeps as host_idle_ms says, and hands
// the look to console_keys_after_wait only when the wait saw standard
// input.  Set by console.cpp at each of its looks, and to 0 whenever its
// state changes otherwise.
extern int console_quiet_looks;
// The next key code, or -1 when none is queued.
int console_next_key();
// Whether no key will come any more (redirected input ended, the terminal
// hung up); once it has said so, console_keys_before_wait tells the end
// again only after an idle wait.
bool console_tell_keys_ended();

// ---- files (files.cpp) ----

// Whether standard output (1) / standard error (2) is a terminal.
bool files_is_terminal(int handle);
// Write all of `buf` to descriptor `fd` as it is, not rendered: 0, or -1.
// Once a break is requested, output that does not move on soon is given up.
int files_write_all(int fd, const unsigned char* buf, int count);

// ---- the idle wait (idle_wait.cpp) ----

// Start-up: SIGIO (each device's signal that data has come, the UARTs'
// interrupt) and the keys' signal.
void idle_start();

// Sleep until a key on standard input (when `watch_stdin`), data on a
// line, a break, a continue after a stop, or `ms` milliseconds (no
// time-out when `ms` is negative).  First the model takes what the lines
// hold; it does not sleep when the model took bytes since the last wait
// ended, which the caller may not have seen.  False when standard input was
// watched and nothing came on it.
bool host_idle(int ms, bool watch_stdin);

// The lines are about to close: the line-pace read's tick stops.
void idle_end();

// Before any wait that is not the idle wait (a file's read or write, which
// a slow disk or a FIFO may hold): what is held is written, the devices
// signal again, and what came while they did not goes to the model now, so
// that the UARTs' interrupts are taken during the wait, as on the PC.
void host_before_blocking();

// ---- serial lines (tty_line.cpp, tty_receive.cpp) ----

// The backend the model's UARTs use.
const pc_line_backend* tty_lines();

// New data may be waiting on the device (SIGIO, or the idle wait saw it):
// marks the line's input for the model.  Safe in a signal handler.
void tty_line_notify_all();

// The idle wait begins a new look: what the lines hold of the bytes their
// UARTs handed over is written, as far as the devices take it now; each
// device may hand its UART up to half a receive ring again, and what the
// last look left in it is marked for the model.
// True when it marked a line.
bool tty_line_new_look();

// Write what the lines hold of the bytes their UARTs handed over, as far
// as the devices take them now.
void tty_line_push_held();

// Every usable device signals again; what came while it did not is marked
// for the model.  True when one did not signal before.
bool tty_line_signal_again();

// For the idle wait: the devices to watch, written to `fds` (room for
// pc_com_count); returns how many.  A watched device is quiet: the poll
// wakes for it, at less cost than a signal, and the program, busy only
// with what came until it idles again, takes the next bytes there.  After
// a poll that saw something, tty_line_poll_saw(fds) marks
// for the model what the poll saw and no SIGIO did: a device that hung up
// sends no more SIGIO, and this is how the UART finds out.
int tty_line_watch(pollfd* fds);
void tty_line_poll_saw(const pollfd* fds, bool signalled);

// The line-pace read, for the idle wait while its tick runs (the tick ends
// a read that outlives the bound): when the watch holds one device alone,
// its blocking description, if this look's budget allows a read and the
// device's settings still return a read as soon as a byte has come;
// otherwise -1.  The settings are asked before the first such read and
// after any that brought nothing.  tty_line_read_waiting reads a chunk
// through it for the watched line and marks it: how many bytes came (0:
// none in the time, a hang-up, or the read was cut).
int tty_line_wait_fd();
int tty_line_read_waiting(int fd);

// The line-pace read once more, through `fd`, in place of a new look, the
// watch and tty_line_wait_fd: when the line the watch held alone is as the
// last of those left it (its settings seen right, quiet, nothing held, no
// mark, its chunk taken, no other line in use), its look begins and it is
// read as tty_line_read_waiting reads it: 1 when bytes came, 0 when none;
// otherwise -1, with nothing done.
int tty_line_read_again(int fd);

// Bytes handed to the UARTs so far (written by tty_receive.cpp only):
// host_idle compares them, to know whether something came since the last
// wait.
extern unsigned long tty_line_taken;

// Put the devices back in the program's modes after a stop, when anyone
// may have changed them.
void tty_line_resume();

// Close every device, its settings as they were found, once what was
// written to it has gone out (within bounds).
void tty_line_close_all();

// ---- the device (tty_device.cpp) ----

// A tty behind a UART.  Written by tty_device.cpp only.
struct tty_device {
    bool tried;        // opened, or refused, at the first look
    bool usable;       // open and in use
    bool is_pty;       // no transmitter to pace, no modem lines
    int fd;            // non-blocking, O_ASYNC
    int wait_fd;       // a blocking description for the line-pace read, or -1
    long char_ns;      // time on the wire of one character
    char path[4096];
};
extern tty_device tty_devices[pc_com_count];

// Open the device of port `com` (WP_COM1 / WP_COM2), exclusively, in raw
// mode with no flow control, at 4800 baud 8N1; what waits on it is
// discarded.  A name that is empty or too long, or a device that is the
// program's own terminal, is refused before anything is changed, with one
// line on standard error.  A second call gives the first one's answer.
bool tty_device_open(int com);
void tty_device_set_format(int com, std::uint32_t baud, pc_line_format format);
void tty_device_set_modem(int com, bool dtr, bool rts);
// SIGIO from the device on (its owner the process) or off.
void tty_device_signal(int com, bool on);
// Characters waiting in the device's output queue (0 when not known).
int tty_device_output_queue(int com);
// Whether the device's read settings are still the program's (a read of
// wait_fd returns as soon as a byte has come): they live in the device,
// where another opener may change them.
bool tty_device_read_settings_kept(int com);
// The program's modes again, after a stop.
void tty_device_resume(int com);
// Closing, in two steps: the device stops signalling and its blocking
// description goes (the line then sends what it holds); then, unless the
// device is `gone`, what it queued goes out, within bounds (when the line
// sent everything it held: `held_sent`), and its settings are given back.
void tty_device_close_begin(int com);
void tty_device_close(int com, bool gone, bool held_sent);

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
void tty_report(const tty_device_name& d, port_failure cause, const char* hint);

// The name is too long to open: shown by its beginning only (cut short in
// its buffer).
void tty_report_name_too_long(const tty_device_name& d);

// The open failed with `err`: why, and what would help.
void tty_report_errno(const tty_device_name& d, int err);

// Whether the device open on `fd` is the terminal the program runs on: its
// controlling terminal, or that of standard input, output or error.
bool tty_is_own_terminal(int fd);

// ---- what ends a wait (wake.cpp) ----

// Start-up: the wake pipe, the breaks' and SIGCONT's handlers.
void wake_start();

// What wake.cpp's handlers note, for the rooms above to read (written by
// wake.cpp only, but for the taking of a continue).
extern volatile std::sig_atomic_t wake_break_status;
extern volatile std::sig_atomic_t wake_continued;
extern volatile std::sig_atomic_t wake_noted;
extern volatile std::sig_atomic_t wake_wakes;
extern int wake_pipe_fd;

// 0 while no break has been requested; else the exit status of the
// orderly way out (128 + the signal).  Safe anywhere.
inline int host_break_status()
{
    return wake_break_status;
}

// Whether the program is on its way out (pc_exit_begin): its lines are
// closed, and output that does not move on soon is given up, as after a
// break.  wake_leave says so.
extern bool wake_leaving;
inline bool host_leaving()
{
    return wake_leaving;
}
void wake_leave();

// Whether a SIGCONT came since the last call (the modes are to be taken
// again).
inline bool host_take_continue()
{
    if (!wake_continued)
        return false;
    wake_noted = wake_break_status != 0;
    wake_continued = 0;
    return true;
}

// Whether a break was requested or a continue is still to be taken: one
// look that says neither.
inline bool host_noted()
{
    return wake_noted != 0;
}

// Catch `sig` with `handler`, system calls restarted after it.
void host_catch_signal(int sig, void (*handler)(int));

// End the wait now: for signal handlers (`why` is a letter for the reader
// of a trace).  Writes the wake pipe and cuts a read that waits.  Leaves
// errno as it was.
void host_wake(char why);

// The wake pipe's reading end (-1 without one), the count of wakes so far,
// and the emptying of the pipe, for the idle wait.
inline int wake_fd()
{
    return wake_pipe_fd;
}
inline int wake_count()
{
    return wake_wakes;
}
void wake_drain();

// A read that waits on `fd` is about to begin: until wake_read_end, a
// wake or wake_cut makes `fd` non-blocking, which ends the read, begun or
// about to be, and so does a timer's second tick during it.  The
// description the read waits on, whether a handler made it non-blocking,
// and whether a timer ticked since the read began, are shared with the
// handlers.  wake_read_begin_blocking where `fd` is known to be blocking
// (not cut since it last was made so).
extern volatile std::sig_atomic_t wake_waiting_fd;
extern volatile std::sig_atomic_t wake_was_cut;
extern volatile std::sig_atomic_t wake_ticked;
void wake_unblock(int fd); // blocking again after a cut
inline void wake_read_begin_blocking(int fd)
{
    wake_ticked = 0;
    wake_waiting_fd = fd;
}
inline void wake_read_begin(int fd)
{
    if (wake_was_cut)
        wake_unblock(fd);
    wake_read_begin_blocking(fd);
}
inline void wake_read_end()
{
    wake_waiting_fd = -1;
}
void wake_cut(); // async-signal-safe

// A timer whose ticks are SIGALRM as SI_TIMER, no break: each cuts short
// the wait it comes in (EINTR) and a read that waited at the tick before.
// False without the process's handler for SIGALRM, or without a timer.
bool wake_timer_create(timer_t* timer);
// Whether the ticks reach the program at all: SIGALRM is not blocked (a
// mask the parent left holds every tick back).
bool wake_ticks_arrive();
// Tick after `first_ns`, then every `every_ns` (0: once); both 0: no more.
bool wake_timer_set(timer_t timer, long first_ns, long every_ns);

// Whether host_idle can sleep (the wake pipe exists); without it standard
// input is looked at by the caller itself.
inline bool host_can_idle()
{
    return wake_fd() >= 0;
}
