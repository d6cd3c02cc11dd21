// SPDX-License-Identifier: MIT
// screen.cpp - vreceiver's standard output and standard error; see screen.h.
#include "screen.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "text.h"

namespace {

constexpr int stop_output_wait_ms = 200; // for a message once stopping
constexpr int forward_pieces = 16;       // of 4 KiB, at one time

// How standard output or standard error stops waiting once stopping.
struct nowait_stream {
    int fd;        // STDOUT_FILENO or STDERR_FILENO
    int own = -1;  // a non-blocking description of our own, or -1
    int flags = -1; // without one: the shared flags as found, changed and put back
};

struct screen_state {
    nowait_stream out = {STDOUT_FILENO};
    nowait_stream err = {STDERR_FILENO};
    bool output_stuck = false; // a message could not go once stopping: no more waits

    // Whether the last byte on standard output ended a line.
    bool at_line_start = true;

    // The command's output, or -1.
    int command_output = -1;
    bool command_output_is_pty = false;
    bool stderr_on_screen = false;
};

screen_state screen;
volatile std::sig_atomic_t stopping;

// Before writing to `stream`: once stopping, wait a moment for room, and
// after one such wait has run out, no more.  The stream's writes do not
// block then, so what finds no room is dropped.
void before_output(FILE* stream)
{
    if (!stopping || screen.output_stuck)
        return;
    pollfd p = {fileno(stream), POLLOUT, 0};
    if (poll(&p, 1, stop_output_wait_ms) <= 0 || (p.revents & POLLOUT) == 0)
        screen.output_stuck = true;
}

// Before one of vreceiver's own lines on `stream`: what the command has
// written so far is shown first, and a line it left open is ended.  Every
// line of vreceiver's ends with LF.
void begin_own_line(FILE* stream)
{
    if (stream == stdout || screen.stderr_on_screen) {
        screen_forward();
        before_output(stdout);
        if (!screen.at_line_start) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        screen.at_line_start = true;
    }
    before_output(stream);
}

// O_NONBLOCK set on standard output itself would change the open file
// that the shell and the rest of a pipeline share, and stay set should
// vreceiver be killed before it puts the flag back ("sh: turning off NDELAY
// mode").  So the device or pipe is opened once more, through /proc, as a
// description of vreceiver's own that never waits; from a stop signal on it
// takes the place of the standard stream.  A regular file never holds a
// write for long and needs none.  Only where no such description can be
// had (a socket, no /proc) is the shared flag changed, and put back at the
// end.
void prepare_nowait(nowait_stream* stream)
{
    struct stat st;
    if (fstat(stream->fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", stream->fd);
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat own;
    // The same device or pipe, not some other file of that name.
    if (fd >= 0 && fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
        stream->own = fd;
        return;
    }
    if (fd >= 0)
        close(fd);
    stream->flags = fcntl(stream->fd, F_GETFL);
}

// From the signal handler: only dup2 and fcntl, both async-signal-safe.
void stop_waiting(const nowait_stream& stream)
{
    if (stream.own >= 0)
        dup2(stream.own, stream.fd);
    else if (stream.flags >= 0)
        fcntl(stream.fd, F_SETFL, stream.flags | O_NONBLOCK);
}

void restore_flags(const nowait_stream& stream)
{
    if (stream.own < 0 && stream.flags >= 0)
        fcntl(stream.fd, F_SETFL, stream.flags);
}

} // namespace

void screen_init()
{
    prepare_nowait(&screen.out);
    prepare_nowait(&screen.err);
}

void screen_stop_waiting()
{
    // A write that waits for room is cut short by the signal itself (its
    // handler has no SA_RESTART); one not yet started must not wait either.
    stopping = 1;
    stop_waiting(screen.out);
    stop_waiting(screen.err);
}

bool screen_stopping()
{
    return stopping != 0;
}

void screen_restore()
{
    std::fflush(stdout);
    std::fflush(stderr);
    if (stopping) {
        restore_flags(screen.out);
        restore_flags(screen.err);
    }
}

void say(const char* format, ...)
{
    begin_own_line(stdout);
    std::fputs("vreceiver: ", stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void complain(const char* format, ...)
{
    std::fflush(stdout);
    begin_own_line(stderr);
    std::fputs("vreceiver: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void screen_begin_line()
{
    begin_own_line(stdout);
}

void screen_show_bytes(const unsigned char* bytes, long count)
{
    for (long i = 0; i < count; ++i) {
        char shown[4];
        std::fwrite(shown, 1, static_cast<std::size_t>(show_byte(bytes[i], shown)), stdout);
    }
}

void screen_pass_on(int fd, bool is_pty, bool with_stderr)
{
    screen.command_output = fd;
    screen.command_output_is_pty = is_pty;
    screen.stderr_on_screen = with_stderr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    screen_copy_window_size();
}

int screen_command_output()
{
    return screen.command_output;
}

void screen_forward()
{
    if (screen.command_output < 0)
        return;
    unsigned char buf[4096];
    for (int pieces = 0; pieces < forward_pieces; ++pieces) {
        ssize_t n = read(screen.command_output, buf, sizeof buf);
        if (n > 0) {
            before_output(stdout);
            std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
            std::fflush(stdout);
            screen.at_line_start = buf[n - 1] == '\n';
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        close(screen.command_output);
        screen.command_output = -1;
        return;
    }
}

void screen_copy_window_size()
{
    winsize size;
    if (screen.command_output >= 0 && screen.command_output_is_pty
        && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        ioctl(screen.command_output, TIOCSWINSZ, &size);
}

void screen_end_pass_on()
{
    screen_forward();
    if (screen.command_output >= 0)
        close(screen.command_output);
    screen.command_output = -1;
}
