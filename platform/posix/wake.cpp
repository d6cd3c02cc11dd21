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
#include "posix_host.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

volatile std::sig_atomic_t wake_break_status;
volatile std::sig_atomic_t wake_continued; // SIGCONT since the modes were last taken
volatile std::sig_atomic_t wake_wakes;     // host_wake calls so far
int wake_pipe_fd = -1;
bool wake_leaving;
volatile std::sig_atomic_t wake_waiting_fd = -1; // the description a read waits on now
volatile std::sig_atomic_t wake_was_cut;         // a handler made it non-blocking

namespace {

int wake_pipe[2] = {-1, -1};

void on_break(int sig, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_code == SI_TIMER)
        return; // the device's bound on a wait: it only cuts the wait short
    if (wake_break_status == 0)
        wake_break_status = 128 + sig;
    host_wake('b');
}

void on_continue(int)
{
    wake_continued = 1;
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
