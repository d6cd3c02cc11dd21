// process.cpp - the process on a POSIX host: start-up, signals, the idle
// wait and the orderly exit.
//
// Start-up happens in one place, host_start, run once before main (from the
// static initialiser at the end of this file, so before any service is
// used), in this order: the standard descriptors the program was started
// without are opened on /dev/null, so that neither the wake pipe nor a
// serial device can take their numbers and receive the program's messages;
// the wake pipe; the signal handlers; the console; the lines, attached to
// the PC model (their devices are opened only when the program first looks
// for its port).
//
// Breaks (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and every other signal whose
// default action would end the process) never end the program by
// themselves: they are noted, waits inside the host are cut short, and the
// program sees the break through pc_break_requested and takes its orderly
// way out.  The exit status reflects the signal, as a shell expects.  A file
// size limit (SIGXFSZ) is not a break: the write fails, as on a full disk.
//
// The idle wait sleeps in one wait on the wake pipe, standard input and the
// serial devices (epoll, which keeps them registered from one wait to the
// next; poll where epoll refuses one), with no time-out of its own beyond
// what the caller asks.
// A break or a continue writes to the pipe, so that one that comes just
// before the poll still ends it at once (one that comes during the poll
// ends it anyway).  A byte that arrives while the program idles needs no
// pipe: while the wait is armed, SIGIO (the UART's interrupt, handled in
// tty_line.cpp) only marks the line and leaves the bytes in the device,
// whose readiness the poll watches; they go to the model as the wait ends.
//
// The orderly exit closes the lines (pc_exit_begin, or raw_exit after the
// text streams are flushed and closed at the latest), then gives the
// terminal back.
#include "backend.h"
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t break_status;
volatile std::sig_atomic_t continued; // SIGCONT since the modes were last taken

int wake_pipe[2] = {-1, -1};
volatile std::sig_atomic_t wake_written; // the pipe may hold bytes
volatile std::sig_atomic_t idle_armed;   // host_idle is about to sleep, or sleeps
unsigned long taken_after_idle;          // tty_line_taken when the last wait ended

void on_break(int sig, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_code == SI_TIMER)
        return; // the host line's bound on a wait: it only cuts the wait short
    if (break_status == 0)
        break_status = 128 + sig;
    host_wake('b');
}

void on_continue(int)
{
    continued = 1;
    host_wake('c');
}

// Signals whose default action ends the process, each taken as a break.
// SIGKILL and SIGSTOP cannot be caught.  The faults of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are left to
// end it: nothing can go on soundly after one.  SIGPIPE is ignored, and
// SIGIO is the UART's interrupt (tty_line.cpp).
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

// ---- the idle wait's readiness ----
//
// Each idle wait watches nearly the same descriptors as the last (the pipe,
// standard input, a line), so they stay registered with an epoll instance
// and a wait costs one epoll_wait, where a poll would look at every
// descriptor and register with it anew at each call.  The set is brought to
// what the caller asks, which changes rarely.  A descriptor that epoll
// refuses (standard input on a regular file or /dev/null) sends the waits
// that watch it to poll.

constexpr int watch_most = 2 + pc_com_count;

int epoll_fd = -1;
pollfd registered[watch_most]; // what the epoll instance watches now
int registered_count;
int refused[watch_most]; // descriptors epoll would not take
int refused_count;

bool is_refused(int fd)
{
    for (int i = 0; i < refused_count; ++i)
        if (refused[i] == fd)
            return true;
    return false;
}

int find(const pollfd* set, int n, int fd)
{
    for (int i = 0; i < n; ++i)
        if (set[i].fd == fd)
            return i;
    return -1;
}

epoll_event event_for(const pollfd& p)
{
    epoll_event ev{};
    ev.events = static_cast<std::uint32_t>(p.events); // epoll's bits are poll's
    ev.data.fd = p.fd;
    return ev;
}

// The epoll instance watches exactly `fds`; false when one of them cannot
// be watched so.
bool register_exactly(const pollfd* fds, int n)
{
    for (int k = 0; k < n; ++k)
        if (is_refused(fds[k].fd))
            return false;
    for (int i = 0; i < registered_count;) {
        if (find(fds, n, registered[i].fd) < 0) {
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, registered[i].fd, nullptr);
            registered[i] = registered[--registered_count];
        } else {
            ++i;
        }
    }
    for (int k = 0; k < n; ++k) {
        epoll_event ev = event_for(fds[k]);
        int at = find(registered, registered_count, fds[k].fd);
        if (at >= 0 && registered[at].events == fds[k].events)
            continue;
        if (at >= 0 && epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fds[k].fd, &ev) == 0) {
            registered[at].events = fds[k].events;
            continue;
        }
        if (at >= 0) // no longer known to the instance
            registered[at] = registered[--registered_count];
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fds[k].fd, &ev) != 0) {
            if (errno == EPERM && refused_count < watch_most)
                refused[refused_count++] = fds[k].fd;
            return false;
        }
        registered[registered_count++] = fds[k];
    }
    return true;
}

// poll(fds, n, ms), answered by the epoll instance where it can be (n is
// watch_most at most).
int wait_ready(pollfd* fds, int n, int ms)
{
    if (epoll_fd < 0 || !register_exactly(fds, n))
        return poll(fds, static_cast<nfds_t>(n), ms);
    epoll_event ev[watch_most];
    int got = epoll_wait(epoll_fd, ev, watch_most, ms);
    for (int k = 0; k < n; ++k)
        fds[k].revents = 0;
    for (int i = 0; i < got; ++i) {
        int k = find(fds, n, ev[i].data.fd);
        if (k >= 0)
            fds[k].revents = static_cast<short>(ev[i].events);
    }
    return got;
}

void drain_wake_pipe()
{
    char sink[64];
    while (read(wake_pipe[0], sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
}

// The tick's clock: the coarse monotonic clock, read from memory the
// kernel keeps, with no counter to read; its few milliseconds of
// resolution are far finer than a tick.
std::uint64_t tick_clock_ns()
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void host_start()
{
    fill_standard_descriptors();
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    catch_breaks();
    tty_line_start();
    signal(SIGPIPE, SIG_IGN); // a closed pipe shows as a failed write
    signal(SIGXFSZ, SIG_IGN); // past a file size limit, the write fails (EFBIG)
    host_catch_signal(SIGCONT, on_continue);
    console_start();
    std::atexit(console_restore);
    pc_model_set_clock(tick_clock_ns);
    pc_model_attach(tty_lines());
}

} // namespace

void host_catch_signal(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void host_wake(char why)
{
    int saved = errno;
    if (wake_pipe[1] >= 0) {
        wake_written = 1;
        (void)!write(wake_pipe[1], &why, 1);
    }
    tty_line_cut_wait();
    errno = saved;
}

int host_break_status()
{
    return break_status;
}

bool host_can_idle()
{
    return wake_pipe[0] >= 0;
}

void host_resume_after_stop()
{
    if (!continued)
        return;
    continued = 0;
    console_resume();
    for (int com = 0; com < pc_com_count; ++com)
        tty_line_resume(com);
}

bool host_idle_armed()
{
    return idle_armed != 0;
}

bool host_idle(int ms, bool watch_stdin)
{
    if (wake_pipe[0] < 0) {
        pc_model_poll();
        return true;
    }
    // From here SIGIO only marks the lines: what it announces stays in the
    // device, where the poll below sees it, and is taken after the poll.
    tty_line_push_held();
    idle_armed = 1;
    int signals = tty_line_signals();
    tty_line_new_look();
    pc_model_poll(); // anything a device holds goes to the ring first
    // Bytes the model took since the last wait ended may not have been
    // seen by the caller yet: no sleep then.
    bool fresh = tty_line_taken() != taken_after_idle;
    if (wake_written) {
        wake_written = 0;
        drain_wake_pipe();
    }
    pollfd fds[watch_most];
    int n = 0;
    fds[n++] = {wake_pipe[0], POLLIN, 0};
    int stdin_slot = -1;
    if (watch_stdin) {
        stdin_slot = n;
        fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    pollfd* lines = fds + n;
    n += tty_line_watch(lines);
    // A SIGIO since the lines were marked may concern a line left out of
    // the watch (marked already), and a break or a continue may have come
    // while the pipe was drained: look, but do not sleep.
    if (fresh || tty_line_signals() != signals || break_status != 0 || continued != 0)
        ms = 0;
    // The short way: one line alone, and standard input quiet or not
    // watched.  Bytes it read are the line's news, as a poll's would be.
    bool short_way = ms >= tty_line_wait_read_ms && tty_line_can_wait_read() &&
                     (stdin_slot < 0 || console_keys_quiet());
    int ready = 0;
    if (!short_way || tty_line_wait_read(&wake_written) == 0) {
        if (short_way)
            ms = 0; // what ended it, the poll tells now
        int news = console_key_news();
        ready = wait_ready(fds, n, ms);
        if (stdin_slot >= 0 && ready >= 0 && fds[stdin_slot].revents == 0)
            console_keys_seen_none(news);
    }
    idle_armed = 0;
    tty_line_seen(ready > 0 ? lines : nullptr);
    pc_model_poll(); // what SIGIO (or the short way) marked during the wait
    taken_after_idle = tty_line_taken();
    if (ready == 0)
        return stdin_slot < 0;
    if (ready < 0)
        return true;
    return stdin_slot < 0 || fds[stdin_slot].revents != 0;
}

int pc_break_requested()
{
    host_resume_after_stop();
    return break_status;
}

namespace {
bool leaving; // pc_exit_begin was called: the lines are closed
} // namespace

void pc_exit_begin()
{
    leaving = true;
    tty_line_close_all();
}

bool host_leaving()
{
    return leaving;
}

[[noreturn]] void raw_exit(int status)
{
    tty_line_close_all();
    console_restore();
    std::exit(status);
}

// Before main, and so before anything else is opened or used.
static const bool host_started = (host_start(), true);
