// SPDX-License-Identifier: MIT
// process.cpp - the process on a POSIX host: start-up, the keyboard's
// services, breaks as the program sees them, the way back after a stop,
// and the orderly exit.
//
// Start-up happens in one place, host_start, run once before main (from the
// static initialiser at the end of this file, so before any service is
// used), in this order: the standard descriptors the program was started
// without are opened on /dev/null, so that neither the wake pipe nor a
// serial device can take their numbers and receive the program's messages;
// the wake pipe and the breaks' handlers; SIGIO and the keys' signal; the
// console; the lines, attached to the PC model (their devices are opened
// only when the program first looks for its port).
//
// pc_kbhit takes what standard input holds and, while no key is there,
// sleeps in the idle wait (idle_wait.cpp) for as long as the console says;
// while the console has said that its looks would find nothing, the look
// is pc_kbhit's own, and the console hears only of a wait that saw
// standard input.
//
// The orderly exit closes the lines (pc_exit_begin, or raw_exit after the
// text streams are flushed and closed at the latest), then gives the
// terminal back.
#include "backend.h"
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Every standard descriptor the program was started without is opened on
// /dev/null, lowest first, so that each open takes the number wanted.
void fill_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// The tick's clock: the coarse monotonic clock, read from memory the
// kernel keeps, with no counter to read; its few milliseconds of
// resolution are far finer than a tick.  A kernel without it has the
// monotonic clock.
clockid_t tick_clock = CLOCK_MONOTONIC_COARSE;

std::uint64_t tick_clock_ns()
{
    timespec ts;
    clock_gettime(tick_clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void choose_tick_clock()
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        tick_clock = CLOCK_MONOTONIC;
}

void host_start()
{
    fill_standard_descriptors();
    wake_start();
    idle_start();
    console_start();
    std::atexit(console_restore);
    choose_tick_clock();
    pc_model_set_clock(tick_clock_ns);
    pc_model_attach(tty_lines());
}

// After a stop and SIGCONT: the terminal and the lines get the program's
// modes again, since the shell puts its own back while a job is stopped.
// Looked at whenever the program looks for keys or a break.
void resume_after_stop()
{
    if (!host_take_continue())
        return;
    console_resume();
    tty_line_resume();
}

} // namespace

const char* pc_help_switch()
{
    return nullptr;
}

const char* pc_manual_place()
{
    return nullptr; // the manual pages
}

int pc_break_requested()
{
    resume_after_stop();
    return host_break_status();
}

bool pc_end_of_keys_ends_wait()
{
    return false;
}

bool pc_kbhit()
{
    if (console_quiet_looks > 0 && !host_noted()) {
        // A look the console need not see: no key is there or part-way,
        // no break, and no continue to take (which ends such a run).
        --console_quiet_looks;
        return host_idle(host_idle_ms(), true) && console_keys_after_wait(true);
    }
    resume_after_stop();
    console_wait wait;
    if (console_keys_before_wait(host_can_idle(), &wait))
        return true; // pc_getch will not wait
    if (host_break_status() != 0)
        return false;
    if (host_idle(wait.ms, wait.watch_stdin) && wait.watch_stdin)
        return console_keys_after_wait(true); // standard input to look at
    if (console_quiet_looks > 0)
        return false; // as quiet after the wait as before it
    return console_keys_after_wait(false);
}

int pc_getch()
{
    for (;;) {
        int code = console_next_key();
        if (code >= 0)
            return code;
        if (host_break_status() != 0)
            return -1;
        if (console_tell_keys_ended())
            return -1; // no key will ever come
        pc_kbhit();
    }
}

void pc_clrscr()
{
    pc_fflush(pc_stdout());
    // Only a terminal has a screen to clear; a file or pipe gets nothing.
    if (files_is_terminal(STDOUT_FILENO)) {
        static const unsigned char clear[] = "\x1b[H\x1b[2J";
        files_write_all(STDOUT_FILENO, clear, sizeof clear - 1);
    }
}

void pc_exit_begin()
{
    wake_leave();
    idle_end();
    tty_line_close_all();
}

[[noreturn]] void raw_exit(int status)
{
    idle_end();
    tty_line_close_all();
    console_restore();
    std::exit(status);
}

// Before main, and so before anything else is opened or used.
static const bool host_started = (host_start(), true);
