// SPDX-License-Identifier: MIT
// wake.cpp - what ends a wait: the breaks, a continue after a stop, the wake
// pipe and the cut of a read that waits.
//
// Breaks (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and every other signal whose
// default action would end the process) never end the program by
// themselves: they are noted, waits inside the host are cut short, and the
// program sees the break through pc_break_requested and takes its orderly
// way out.  The exit status reflects the signal, as a shell expects.  A file
// size limit (SIGXFSZ) is not a break: the write fails, as on a full disk.
//
// A break, a continue or a key's signal writes to the wake pipe, so that one
// that comes just before the idle wait's poll still ends it at once (one
// that comes during the poll ends it anyway), and makes the description a
// read waits on non-blocking (the cut), which ends a read that waits or
// keeps one about to begin from waiting.
//
// Timers tick on SIGALRM as SI_TIMER, which is no break: a tick only cuts
// a wait short (EINTR, the break handler having no SA_RESTART), and cuts a
// read that was already waiting at the tick before (one that began just
// after a tick, before it entered the kernel).
#include "posix_host.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

volatile std::sig_atomic_t wake_break_status;
volatile std::sig_atomic_t wake_continued; // SIGCONT since the modes were last taken
volatile std::sig_atomic_t wake_noted;     // a break, or a continue not yet taken
volatile std::sig_atomic_t wake_wakes;     // host_wake calls so far
int wake_pipe_fd = -1;
bool wake_leaving;
volatile std::sig_atomic_t wake_waiting_fd = -1; // the description a read waits on now
volatile std::sig_atomic_t wake_was_cut;         // a handler made it non-blocking
volatile std::sig_atomic_t wake_ticked;          // a timer ticked since the last such read began

namespace {

int wake_pipe[2] = {-1, -1};

// A timer's tick: the wait it interrupts ends (EINTR); a read that was
// waiting already at the tick before (no read began since) has outlived a
// tick, and is cut.
void on_tick()
{
    if (wake_waiting_fd >= 0 && wake_ticked)
        wake_cut();
    wake_ticked = 1;
}

void on_break(int sig, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_code == SI_TIMER) {
        on_tick(); // a bound on a wait, not a break
        return;
    }
    if (wake_break_status == 0)
        wake_break_status = 128 + sig;
    wake_noted = 1;
    host_wake('b');
}

void on_continue(int)
{
    wake_continued = 1;
    wake_noted = 1;
    host_wake('c');
}

// Signals whose default action ends the process, each taken as a break.
// SIGKILL and SIGSTOP cannot be caught.  The faults of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are left to
// end it: nothing can go on soundly after one.  SIGPIPE is ignored, SIGIO
// is the UARTs' interrupt and SIGURG the keys' signal (idle_wait.cpp).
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

} // namespace

void wake_start()
{
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    wake_pipe_fd = wake_pipe[0];
    for (int sig : break_signals)
        catch_break(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        catch_break(sig);
    signal(SIGPIPE, SIG_IGN); // a closed pipe shows as a failed write
    signal(SIGXFSZ, SIG_IGN); // past a file size limit, the write fails (EFBIG)
    host_catch_signal(SIGCONT, on_continue);
}

void wake_leave()
{
    wake_leaving = true;
}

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
    wake_wakes = wake_wakes + 1;
    if (wake_pipe[1] >= 0)
        (void)!write(wake_pipe[1], &why, 1);
    wake_cut();
    errno = saved;
}

void wake_drain()
{
    char sink[64];
    while (read(wake_pipe[0], sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
}

void wake_unblock(int fd)
{
    wake_was_cut = 0;
    fcntl(fd, F_SETFL, O_RDONLY);
}

bool wake_timer_create(timer_t* timer)
{
    struct sigaction current;
    if (sigaction(SIGALRM, nullptr, &current) != 0 || !(current.sa_flags & SA_SIGINFO))
        return false;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    return timer_create(CLOCK_MONOTONIC, &ev, timer) == 0;
}

bool wake_ticks_arrive()
{
    sigset_t blocked;
    return sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && !sigismember(&blocked, SIGALRM);
}

bool wake_timer_set(timer_t timer, long first_ns, long every_ns)
{
    itimerspec when{};
    when.it_value.tv_sec = first_ns / 1000000000L;
    when.it_value.tv_nsec = first_ns % 1000000000L;
    when.it_interval.tv_sec = every_ns / 1000000000L;
    when.it_interval.tv_nsec = every_ns % 1000000000L;
    return timer_settime(timer, 0, &when, nullptr) == 0;
}

void wake_cut()
{
    int fd = wake_waiting_fd;
    if (fd >= 0) {
        int saved = errno;
        fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK);
        wake_was_cut = 1;
        errno = saved;
    }
}
