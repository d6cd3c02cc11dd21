// SPDX-License-Identifier: MIT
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
// The console reads standard input only; it never touches a serial line,
// and it does not wait: pc_kbhit (process.cpp) sleeps in the idle wait
// for as long as console_keys_before_wait says.  While no key is there or
// part-way and the foreground need not be asked, it says so once for a run
// of looks (console_quiet_looks), which pc_kbhit then takes by itself.
#include "backend.h"
#include "cp437.h"
#include "keys.h"
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <climits>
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

bool stdin_is_tty;
bool stdin_at_end;
termios stdin_saved;   // the terminal's modes as found
bool stdin_saved_ok;
bool stdin_changed;    // the program's modes are in force
bool stdin_given_back; // restored for good: never taken again
bool end_told;         // pc_getch has said that no key will come
bool seen_in_background; // pc_kbhit last found the program a background job
// The foreground as last asked (in_background), and the looks for keys
// that may still pass before it is asked again; never asked yet while 0.
bool background_answer;
int looks_left;
bool can_idle_here; // the idle wait can sleep (as console_keys_before_wait was told)
int quiet_given;    // console_quiet_looks as last set here

key_decoder decoder;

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

// How often, in looks for keys, the foreground is asked while the program
// takes itself for the foreground's (at the line's pace, about every tenth
// of a second): a safety net only, for another process of the session that
// takes the terminal while the program runs and no key comes meanwhile.
constexpr int foreground_recheck_looks = 64;

// A job in the background of the terminal on standard input: that terminal
// is our controlling terminal and another process group has its
// foreground.  A terminal that is not our controlling terminal has no
// foreground for us (tcgetpgrp fails), and is ours to use.
bool in_background()
{
    // The process group is the program's own from its exec on: only the
    // program itself could change it, and it does not.
    static const pid_t own_group = getpgrp();
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    background_answer = foreground > 0 && foreground != own_group;
    looks_left = foreground_recheck_looks;
    return background_answer;
}

// The foreground as far as it can have changed since it was last asked.
// Only the foreground's owner moves it (the shell's fg and bg, another
// process of the session): in the background it is asked at every look
// for keys, since fg need not send a continue to a job that runs; in the
// foreground after a continue (take_keyboard), before standard input is
// read (read_keys), and every foreground_recheck_looks.  A key that comes in
// the meantime ends the wait and is not read before the foreground is
// asked, so a stale answer never reads the terminal.
bool background_as_known()
{
    if (background_answer || looks_left <= 0)
        return in_background();
    --looks_left;
    return false;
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

// Take what standard input holds now, without waiting.  A terminal is
// read only by its foreground.
void take_waiting_keys()
{
    bool asked = !stdin_is_tty;
    while (!stdin_at_end && key_count <= key_queue_size - 2) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        if (p.revents & POLLNVAL) {
            stdin_at_end = true; // no standard input at all
            break;
        }
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
            break;
        if (!asked && in_background())
            break; // the keys are the foreground's
        asked = true;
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
}

// The keys now; with `look` false standard input is known to be quiet, and
// only a lone Esc is timed out.
void read_keys(bool look)
{
    if (look)
        take_waiting_keys();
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
        return host_idle_ms();
    long long left = escape_deadline_ms - now_ms();
    return left < 0 ? 0 : static_cast<int>(left < host_idle_bound_ms ? left : host_idle_bound_ms);
}

// The looks pc_kbhit took by itself since console_quiet_looks was set:
// each a look for keys that found none, counted as such.
void count_quick_looks()
{
    if (stdin_is_tty)
        looks_left -= quiet_given - console_quiet_looks;
    quiet_given = console_quiet_looks = 0;
}

// How many looks for keys from now on would find none and none part-way,
// watch standard input, and change nothing but the count of looks before
// the foreground is asked (which only a terminal's keys need).
void let_quick_looks()
{
    bool quiet = can_idle_here && !seen_in_background && !(stdin_is_tty && background_answer) && !stdin_at_end &&
                 key_count == 0 && !keys_pending(decoder);
    int looks = !quiet ? 0 : stdin_is_tty ? looks_left : INT_MAX;
    quiet_given = console_quiet_looks = looks;
}

} // namespace

void console_start()
{
    choose_screen_form();
    stdin_is_tty = isatty(STDIN_FILENO) != 0;
    take_keyboard();
}

void console_resume()
{
    count_quick_looks();
    take_keyboard();
}

void console_restore()
{
    count_quick_looks();
    stdin_given_back = true;
    if (stdin_changed) {
        // In the background the foreground's owner has set the modes it
        // wants, and a change from here would stop the program (SIGTTOU).
        if (!in_background())
            tcsetattr(STDIN_FILENO, TCSANOW, &stdin_saved);
        stdin_changed = false;
    }
}

bool console_keys_before_wait(bool can_idle, console_wait* wait)
{
    // A job in the background of its terminal neither reads nor watches
    // it: a read would stop the job (SIGTTIN) while the line goes on.
    // Keys are the foreground's; such a job waits for a break, or for a
    // continue in the foreground.
    count_quick_looks();
    can_idle_here = can_idle;
    bool keys_ours = !stdin_is_tty || !background_as_known();
    // Brought to the foreground (`fg` need not send a continue to a job
    // that runs): the keyboard's modes are taken now.
    if (keys_ours && seen_in_background)
        take_keyboard();
    seen_in_background = !keys_ours;
    // Standard input is watched by the idle wait too, whose poll returns at
    // once when a key is there; it needs a look of its own only without one.
    read_keys(keys_ours && !can_idle);
    // Once the caller has been told that the keys ended, it is told again
    // only after an idle wait, so that a loop around pc_kbhit still rests.
    if (key_count > 0 || (no_more_keys() && !end_told))
        return true; // pc_getch will not wait
    wait->ms = idle_ms();
    wait->watch_stdin = keys_ours && !stdin_at_end;
    let_quick_looks();
    return false;
}

bool console_keys_after_wait(bool look)
{
    count_quick_looks();
    read_keys(look);
    let_quick_looks();
    return key_count > 0 || no_more_keys();
}

int console_quiet_looks;

int console_next_key()
{
    if (key_count == 0)
        return -1;
    int code = key_queue[key_head];
    key_head = (key_head + 1) % key_queue_size;
    --key_count;
    return code;
}

bool console_tell_keys_ended()
{
    if (!stdin_at_end || keys_pending(decoder))
        return false;
    end_told = true;
    return true;
}
