// console.cpp - the keyboard and the screen on a POSIX host.
//
// While standard input is a terminal it is put in non-canonical mode without
// echo, so keys arrive one at a time as on the PC; Ctrl-C still raises
// SIGINT.  That terminal need not be the process's controlling terminal (a
// program started with setsid, or by a service or script that hands it a
// pty): only a job in the background of its own controlling terminal leaves
// the mode alone.  The mode is restored on every way out, and taken again
// after the program was stopped and continued in the foreground, since the
// shell puts its own modes back while a job is stopped.  When standard input
// is a pipe or a file its bytes are the key codes, as under DOS redirection;
// once it ends, no key will come, and pc_kbhit says so.  A job in the
// background of its terminal leaves the terminal alone: no read, no watch.
//
// The screen shows received bytes as the PC's glyphs, in the terminal's own
// character set: UTF-8, or a plain ASCII stand-in where the locale's
// character set is another.  The writes themselves are files.cpp's.
//
// The console reads standard input only; it never touches a serial line.
// Its idle wait is the process's (host_idle), which also lets the model
// take what the lines hold.  While standard input is a terminal or a pipe,
// a second description of it, never read, raises SIGURG when input comes,
// so that a wait that leaves standard input out (the idle wait's short
// way) still ends for a key.  It is the program's own description: the
// setting never reaches the one the shell shares, and ends with the
// program however it ends.
#include "backend.h"
#include "cp437.h"
#include "keys.h"
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int key_wait_ms = 50;  // how long Esc waits for the rest of a sequence
// Longest sleep of one pc_kbhit while a stream holds output not yet
// written.  The idle wait ends by itself for a key, a line's news, a break
// or a continue; this bound is for what a caller does on its own time with
// that output, such as writing out a file's buffer now and then, or
// showing what a held screen did not take, while the line is quiet.  With
// nothing held, the wait has no time-out.
constexpr int idle_wait_ms = 500;

bool stdin_is_tty;
bool stdin_at_end;
termios stdin_saved;   // the terminal's modes as found
bool stdin_saved_ok;
bool stdin_changed;    // the program's modes are in force
bool stdin_given_back; // restored for good: never taken again
bool end_told;         // pc_getch has said that no key will come
bool seen_in_background; // pc_kbhit last found the program a background job

key_decoder decoder;

int key_signal_fd = -1;                // standard input's second description, or -1
volatile std::sig_atomic_t key_news;   // its SIGURGs so far
int keys_none_at = -1;                 // key_news when standard input was last seen empty

void on_key_news(int)
{
    key_news = key_news + 1;
    host_wake('k');
}

// A terminal is opened again by its name, a pipe through /proc; a file
// or a socket has no second description to signal from.
void start_key_signal()
{
    struct stat in;
    if (fstat(STDIN_FILENO, &in) != 0)
        return;
    const char* name = stdin_is_tty ? ttyname(STDIN_FILENO) : S_ISFIFO(in.st_mode) ? "/proc/self/fd/0" : nullptr;
    if (name == nullptr)
        return;
    int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    host_catch_signal(SIGURG, on_key_news);
    if (!files_same(STDIN_FILENO, fd) || fcntl(fd, F_SETOWN, getpid()) != 0 || fcntl(fd, F_SETSIG, SIGURG) != 0 ||
        fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK | O_ASYNC) != 0) {
        close(fd); // not the same terminal or pipe after all, or it cannot signal
        return;
    }
    key_signal_fd = fd;
}
long long escape_deadline_ms; // when a pending Esc stands alone

constexpr int key_queue_size = 16;
int key_queue[key_queue_size];
int key_head;
int key_count;

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A job in the background of the terminal on standard input: that terminal
// is our controlling terminal and another process group has its
// foreground.  A terminal that is not our controlling terminal has no
// foreground for us (tcgetpgrp fails), and is ours to use.
bool in_background()
{
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != getpgrp();
}

// Put the terminal on standard input in the program's modes, unless the
// program is a background job there.
void take_keyboard()
{
    if (!stdin_is_tty || stdin_given_back)
        return;
    // A program in the background must not take the terminal's mode.
    if (in_background())
        return;
    if (!stdin_saved_ok) {
        if (tcgetattr(STDIN_FILENO, &stdin_saved) != 0)
            return;
        stdin_saved_ok = true;
    }
    termios t = stdin_saved;
    t.c_lflag &= ~(ICANON | ECHO | IEXTEN);
    t.c_lflag |= ISIG;
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Ctrl-Z would stop the program with the port and terminal held.
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0)
        stdin_changed = true;
}

// The screen's character set is the locale's (LC_ALL, LC_CTYPE, LANG).
// The locale is looked at only for that: the programs themselves run in
// the C locale.
void choose_screen_form()
{
    bool utf8 = false;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    }
    std::setlocale(LC_CTYPE, "C");
    cp437_use(utf8 ? cp437_form::utf8 : cp437_form::ascii);
}

// Redirected input has ended, or the terminal has hung up: no key will
// come any more.
bool no_more_keys()
{
    return stdin_at_end && !keys_pending(decoder) && key_count == 0;
}

void push_keys(const int* codes, int n)
{
    for (int i = 0; i < n && key_count < key_queue_size; ++i) {
        key_queue[(key_head + key_count) % key_queue_size] = codes[i];
        ++key_count;
    }
}

// Take what standard input holds now, without waiting; with `look` false
// standard input is known to be quiet, and only a lone Esc is timed out.
void read_keys(bool look)
{
    while (look && !stdin_at_end && key_count <= key_queue_size - 2) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        if (p.revents & POLLNVAL) {
            stdin_at_end = true; // no standard input at all
            break;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            break;
        unsigned char byte;
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            stdin_at_end = true; // no more keys will come
            break;
        }
        if (!stdin_is_tty) {
            int code = byte;
            push_keys(&code, 1);
            continue;
        }
        int out[2];
        push_keys(out, keys_feed(decoder, byte, out));
        if (keys_pending(decoder))
            escape_deadline_ms = now_ms() + key_wait_ms;
    }
    if (keys_pending(decoder) && (now_ms() >= escape_deadline_ms || stdin_at_end)) {
        int out[2];
        push_keys(out, keys_expire(decoder, out));
    }
}

// How long one idle wait may sleep (-1: until something happens): less
// while a lone Esc is timed out.
int idle_ms()
{
    if (!keys_pending(decoder))
        return streams_hold_output() ? idle_wait_ms : -1;
    long long left = escape_deadline_ms - now_ms();
    return left < 0 ? 0 : static_cast<int>(left < idle_wait_ms ? left : idle_wait_ms);
}

} // namespace

void console_start()
{
    choose_screen_form();
    stdin_is_tty = isatty(STDIN_FILENO) != 0;
    take_keyboard();
    start_key_signal();
}

void console_resume()
{
    take_keyboard();
}

void console_restore()
{
    stdin_given_back = true;
    if (key_signal_fd >= 0) {
        close(key_signal_fd);
        key_signal_fd = -1;
    }
    if (stdin_changed) {
        // In the background the foreground's owner has set the modes it
        // wants, and a change from here would stop the program (SIGTTOU).
        if (!in_background())
            tcsetattr(STDIN_FILENO, TCSANOW, &stdin_saved);
        stdin_changed = false;
    }
}

bool pc_end_of_keys_ends_wait()
{
    return false;
}

bool pc_kbhit()
{
    host_resume_after_stop();
    // A job in the background of its terminal neither reads nor watches
    // it: a read would stop the job (SIGTTIN) while the line goes on.
    // Keys are the foreground's; such a job waits for a break, or for a
    // continue in the foreground.
    bool keys_ours = !stdin_is_tty || !in_background();
    // Brought to the foreground (`fg` need not send a continue to a job
    // that runs): the keyboard's modes are taken now.
    if (keys_ours && seen_in_background)
        take_keyboard();
    seen_in_background = !keys_ours;
    // Standard input is watched by the idle wait too, whose poll returns at
    // once when a key is there; it needs a look of its own only without one.
    read_keys(keys_ours && !host_can_idle());
    // Once the caller has been told that the keys ended, it is told again
    // only after an idle wait, so that a loop around this call still rests.
    if (key_count > 0 || (no_more_keys() && !end_told))
        return true; // pc_getch will not wait
    if (host_break_status() != 0)
        return false;
    bool watch = keys_ours && !stdin_at_end;
    bool look = host_idle(idle_ms(), watch);
    read_keys(watch && look);
    return key_count > 0 || no_more_keys();
}

int pc_getch()
{
    while (key_count == 0) {
        if (host_break_status() != 0)
            return -1;
        if (stdin_at_end && !keys_pending(decoder)) {
            end_told = true;
            return -1; // no key will ever come
        }
        pc_kbhit();
    }
    int code = key_queue[key_head];
    key_head = (key_head + 1) % key_queue_size;
    --key_count;
    return code;
}

// Asked once for each.
bool console_is_terminal(int handle)
{
    static int known[3] = {-1, -1, -1};
    if (handle != STDOUT_FILENO && handle != STDERR_FILENO)
        return false;
    if (known[handle] < 0)
        known[handle] = isatty(handle) ? 1 : 0;
    return known[handle] == 1;
}

void pc_clrscr()
{
    pc_fflush(pc_stdout());
    // Only a terminal has a screen to clear; a file or pipe gets nothing.
    if (console_is_terminal(STDOUT_FILENO)) {
        static const unsigned char clear[] = "\x1b[H\x1b[2J";
        files_write_all(STDOUT_FILENO, clear, sizeof clear - 1);
    }
}

bool console_keys_quiet()
{
    return key_signal_fd >= 0 && keys_none_at >= 0 && keys_none_at == key_news;
}

int console_key_news()
{
    return key_news;
}

void console_keys_seen_none(int news)
{
    keys_none_at = news;
}
