// console.cpp - the keyboard, the screen, breaks and program end on a host.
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
// once it ends, no key will come, and pc_kbhit says so.
//
// The screen shows received bytes as the PC's glyphs, in the terminal's own
// character set: UTF-8, or a plain ASCII stand-in where the locale's
// character set is another.
//
// Breaks (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and every other signal whose
// default action would end the process) never end the program by
// themselves: they are noted, waits inside the model are cut short, and the
// program sees the break through pc_break_requested and takes its orderly
// way out.  The exit status reflects the signal, as a shell expects.  A file
// size limit (SIGXFSZ) is not a break: the write fails, as on a full disk.
//
// A program started with a standard descriptor closed gets /dev/null there
// before anything else is opened, so that neither the wake pipe nor a
// serial device can take its number and receive the program's messages.
//
// SIGIO from a serial device is the UART's interrupt: its handler lets the
// processor model take it at once.  It also wakes the idle wait of
// pc_kbhit through a pipe, so a byte that arrives while the program idles
// is on screen within milliseconds.
#include "backend.h"
#include "cp437.h"
#include "host.h"
#include "keys.h"
#include "platform.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int key_wait_ms = 50;   // how long Esc waits for the rest of a sequence
constexpr int idle_wait_ms = 50;  // longest sleep of one pc_kbhit
// Once a break is requested, output that cannot move on within this long (a
// terminal that stopped reading, a FIFO nobody empties) is given up, so that
// the program can still take its way out.
constexpr int break_write_wait_ms = 200;
constexpr int break_write_chunk = 64;

bool initialised;
volatile std::sig_atomic_t break_status;

bool stdin_is_tty;
bool stdin_at_end;
termios stdin_saved;     // the terminal's modes as found
bool stdin_saved_ok;
bool stdin_changed;      // the program's modes are in force
bool stdin_given_back;   // restored for good: never taken again
volatile std::sig_atomic_t continued; // SIGCONT since the modes were last taken

int wake_pipe[2] = {-1, -1};
volatile std::sig_atomic_t sigio_count; // SIGIOs handled so far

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

// A job in the background of the terminal on standard input: that terminal
// is our controlling terminal and another process group has its
// foreground.  A terminal that is not our controlling terminal has no
// foreground for us (tcgetpgrp fails), and is ours to use.
bool in_background()
{
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground > 0 && foreground != getpgrp();
}

void restore_terminal()
{
    stdin_given_back = true;
    if (stdin_changed) {
        // In the background the foreground's owner has set the modes it
        // wants, and a change from here would stop the program (SIGTTOU).
        if (!in_background())
            tcsetattr(STDIN_FILENO, TCSANOW, &stdin_saved);
        stdin_changed = false;
    }
}

void on_break(int sig, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_code == SI_TIMER)
        return; // the host line's bound on a wait: it only cuts the wait short
    if (break_status == 0)
        break_status = 128 + sig;
    int saved = errno;
    if (wake_pipe[1] >= 0) {
        char c = 'b';
        (void)!write(wake_pipe[1], &c, 1);
    }
    errno = saved;
}

void on_sigio(int)
{
    int saved = errno;
    sigio_count = sigio_count + 1;
    line_notify(0);
    line_notify(1);
    cpu_update();
    if (wake_pipe[1] >= 0) {
        char c = 'i';
        (void)!write(wake_pipe[1], &c, 1);
    }
    errno = saved;
}

// Signals whose default action ends the process, each taken as a break.
// SIGKILL and SIGSTOP cannot be caught.  The faults of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are left to
// end it: nothing can go on soundly after one.  SIGPIPE is ignored, and
// SIGIO is the UART's interrupt.
constexpr int break_signals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void catch_break(int sig)
{
    struct sigaction sa {};
    sa.sa_sigaction = on_break;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a break cuts short a read or write that waits (EINTR),
    // so that a stream that stopped moving cannot hold the program past it.
    sa.sa_flags = SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
}

void catch_breaks()
{
    for (int sig : break_signals)
        catch_break(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        catch_break(sig);
}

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

// Before main, and so before anything else is opened.
const bool standard_descriptors_filled = (fill_standard_descriptors(), true);

void catch_signal(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

void on_continue(int)
{
    int saved = errno;
    continued = 1;
    if (wake_pipe[1] >= 0) {
        char c = 'c';
        (void)!write(wake_pipe[1], &c, 1);
    }
    errno = saved;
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

// After a stop (SIGSTOP, SIGTSTP) and SIGCONT the shell has put its own
// modes on the terminal, and anyone may have changed the line's: both get
// the program's modes again.
void resume_after_stop()
{
    if (!continued)
        return;
    continued = 0;
    take_keyboard();
    line_resume(0);
    line_resume(1);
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

// The terminal: the screen's character set, the keyboard's modes, and
// those modes again whenever the program is continued after a stop.
void setup_keyboard()
{
    choose_screen_form();
    catch_signal(SIGCONT, on_continue, SA_RESTART);
    stdin_is_tty = isatty(STDIN_FILENO) != 0;
    take_keyboard();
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

void drain_wake_pipe()
{
    char sink[64];
    while (read(wake_pipe[0], sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
}

// Sleep until a key, a serial interrupt, a break, or the time-out.  False
// when standard input was watched and nothing came on it.
bool idle_wait()
{
    pollfd fds[4];
    int n = 0;
    fds[n++] = {wake_pipe[0], POLLIN, 0};
    int stdin_slot = -1;
    if (!stdin_at_end) {
        stdin_slot = n;
        fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    int line_slot[2] = {-1, -1};
    for (int com = 0; com < 2; ++com) {
        int fd = line_idle_fd(com);
        if (fd >= 0) {
            line_slot[com] = n;
            fds[n++] = {fd, POLLIN, 0};
        }
    }
    int ms = idle_wait_ms;
    if (keys_pending(decoder)) {
        long long left = escape_deadline_ms - now_ms();
        ms = left < 0 ? 0 : static_cast<int>(left < ms ? left : ms);
    }
    std::sig_atomic_t sigio_before = sigio_count;
    int ready = poll(fds, static_cast<nfds_t>(n), ms);
    if (ready == 0)
        return stdin_slot < 0;
    if (ready < 0)
        return true;
    // A device that hung up sends no more SIGIO: seeing it here is what
    // lets the UART find out.  Data that raised SIGIO meanwhile has been
    // taken by its handler already.
    bool line_event = false;
    for (int com = 0; com < 2; ++com) {
        if (line_slot[com] < 0)
            continue;
        short events = fds[line_slot[com]].revents;
        if (events != 0 && (sigio_count == sigio_before || (events & ~POLLIN) != 0)) {
            line_notify(com);
            line_event = true;
        }
    }
    if (line_event)
        cpu_update();
    return stdin_slot < 0 || fds[stdin_slot].revents != 0;
}

} // namespace

void host_init()
{
    if (initialised)
        return;
    initialised = true;
    fill_standard_descriptors();
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    catch_breaks();
    catch_signal(SIGIO, on_sigio, SA_RESTART);
    signal(SIGPIPE, SIG_IGN); // a closed pipe shows as a failed write
    signal(SIGXFSZ, SIG_IGN); // past a file size limit, the write fails (EFBIG)
    setup_keyboard();
    std::atexit(restore_terminal);
}

bool host_hurry()
{
    return break_status != 0 || line_lost(0) || line_lost(1);
}

int pc_break_requested()
{
    host_init();
    resume_after_stop();
    return break_status;
}

bool pc_kbhit()
{
    host_init();
    resume_after_stop();
    // Standard input is watched by the idle wait too, whose poll returns at
    // once when a key is there; it needs a look of its own only without one.
    read_keys(wake_pipe[0] < 0);
    if (key_count > 0 || no_more_keys())
        return true; // pc_getch will not wait
    if (break_status != 0)
        return false;
    cpu_update(); // anything the device holds goes to the ring first
    bool look = true;
    if (wake_pipe[0] >= 0) {
        drain_wake_pipe();
        look = idle_wait();
    }
    read_keys(look);
    return key_count > 0 || no_more_keys();
}

int pc_getch()
{
    host_init();
    while (key_count == 0) {
        if (break_status != 0)
            return -1;
        if (stdin_at_end && !keys_pending(decoder))
            return -1; // no key will ever come
        pc_kbhit();
    }
    int code = key_queue[key_head];
    key_head = (key_head + 1) % key_queue_size;
    --key_count;
    return code;
}

// Whether standard output / standard error is a terminal: asked once.
static bool is_terminal(int handle)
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
    host_init();
    pc_fflush(pc_stdout());
    // Only a terminal has a screen to clear; a file or pipe gets nothing.
    if (is_terminal(STDOUT_FILENO)) {
        static const char clear[] = "\x1b[H\x1b[2J";
        (void)!write(STDOUT_FILENO, clear, sizeof clear - 1);
    }
}

// ---- raw handles of the standard streams ----

static int write_all(int fd, const unsigned char* buf, int count)
{
    while (count > 0) {
        int chunk = count;
        if (break_status != 0) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, break_write_wait_ms) <= 0 || !(p.revents & POLLOUT))
                return -1;
            if (chunk > break_write_chunk)
                chunk = break_write_chunk;
        }
        ssize_t n = write(fd, buf, static_cast<size_t>(chunk));
        if (n > 0) {
            buf += n;
            count -= static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return -1;
        }
    }
    return 0;
}

bool raw_is_console(int handle)
{
    host_init();
    return is_terminal(handle);
}

// ---- output that never waits ----
//
// A terminal or pipe that stops taking output would hold a blocking write.
// Setting O_NONBLOCK on standard output itself would change the open file
// that the shell and the rest of a pipeline share, so the device is opened
// once more, through /proc, as a file of the program's own.  A socket takes
// MSG_DONTWAIT instead, and a regular file never holds a write up for long.
// Where the device cannot be opened again (a terminal of another user, no
// /proc), a write goes ahead only while poll says it can, a byte at a time.

namespace {

enum class nowait_kind : unsigned char { unknown, file, own_fd, socket, polled };

struct nowait_target {
    nowait_kind kind;
    int fd;
    unsigned char held[3]; // the rest of a glyph the device took in part
    int held_count;
};

// Standard output and standard error, found out at their first use; any
// other handle is a file of the program's, written as it stands.
nowait_target nowait_targets[3];
nowait_target other_file;

nowait_target& nowait_for(int handle)
{
    if (handle != STDOUT_FILENO && handle != STDERR_FILENO) {
        other_file = nowait_target{nowait_kind::file, handle, {}, 0};
        return other_file;
    }
    nowait_target& t = nowait_targets[handle];
    if (t.kind != nowait_kind::unknown)
        return t;
    t.fd = handle;
    struct stat st;
    if (fstat(handle, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        t.kind = nowait_kind::file;
    } else if (S_ISSOCK(st.st_mode)) {
        t.kind = nowait_kind::socket;
    } else {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat own;
        // The same device or pipe, not some other file of that name.
        if (fd >= 0 && fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
            t.kind = nowait_kind::own_fd;
            t.fd = fd;
        } else {
            if (fd >= 0)
                close(fd);
            t.kind = nowait_kind::polled;
        }
    }
    return t;
}

// What the device takes now of `count` bytes: 0..count, or -1 on failure.
int write_some(nowait_target& t, const unsigned char* buf, int count)
{
    if (count == 0)
        return 0;
    if (t.kind == nowait_kind::file)
        return write_all(t.fd, buf, count) == 0 ? count : -1;
    int done = 0;
    while (done < count) {
        ssize_t n;
        if (t.kind == nowait_kind::socket) {
            n = send(t.fd, buf + done, static_cast<size_t>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (t.kind == nowait_kind::own_fd) {
            n = write(t.fd, buf + done, static_cast<size_t>(count - done));
        } else {
            pollfd p{t.fd, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT))
                break;
            if (p.revents & (POLLERR | POLLHUP))
                return -1;
            n = write(t.fd, buf + done, 1);
        }
        if (n > 0)
            done += static_cast<int>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return -1;
    }
    return done;
}

// The rest of a glyph, before anything else: true once nothing is held.
bool send_held(nowait_target& t, bool wait)
{
    if (t.held_count == 0)
        return true;
    int n = wait ? (write_all(t.fd, t.held, t.held_count) == 0 ? t.held_count : -1)
                 : write_some(t, t.held, t.held_count);
    if (n < 0) {
        t.held_count = 0;
        return false;
    }
    for (int i = n; i < t.held_count; ++i)
        t.held[i - n] = t.held[i];
    t.held_count -= n;
    return t.held_count == 0;
}

} // namespace

int raw_write_nowait(int handle, const unsigned char* buf, int count)
{
    host_init();
    nowait_target& t = nowait_for(handle);
    if (t.held_count > 0 && !send_held(t, false))
        return t.held_count > 0 ? 0 : -1;
    if (!is_terminal(handle))
        return write_some(t, buf, count);
    // The console shows bytes as the PC's screen does; a glyph cut short
    // by a full device has its rest held.
    int taken = 0;
    while (taken < count) {
        unsigned char out[768];
        int used = 0;
        int first = taken;
        while (taken < count && used <= static_cast<int>(sizeof out) - 3)
            used += cp437_render(buf[taken++], reinterpret_cast<char*>(out + used));
        int n = write_some(t, out, used);
        if (n < 0)
            return -1;
        if (n == used)
            continue;
        int at = 0;
        int i = first;
        for (;; ++i) {
            char glyph[3];
            int length = cp437_render(buf[i], glyph);
            if (at + length > n) {
                if (at < n) { // this byte's glyph went out in part
                    for (int k = n - at; k < length; ++k)
                        t.held[t.held_count++] = static_cast<unsigned char>(glyph[k]);
                    ++i;
                }
                break;
            }
            at += length;
        }
        return i;
    }
    return taken;
}

bool raw_write_held(int handle)
{
    return nowait_for(handle).held_count > 0;
}

int raw_write(int handle, const unsigned char* buf, int count)
{
    if (handle == STDOUT_FILENO || handle == STDERR_FILENO) {
        nowait_target& t = nowait_targets[handle];
        if (t.held_count > 0 && !send_held(t, true))
            return -1;
    }
    if (!is_terminal(handle))
        return write_all(handle, buf, count);
    // The console shows bytes as the PC's screen does.
    unsigned char out[768];
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (used > static_cast<int>(sizeof out) - 3) {
            if (write_all(handle, out, used) != 0)
                return -1;
            used = 0;
        }
        used += cp437_render(buf[i], reinterpret_cast<char*>(out + used));
    }
    return write_all(handle, out, used);
}

[[noreturn]] void raw_exit(int status)
{
    line_close_all();
    restore_terminal();
    std::exit(status);
}
