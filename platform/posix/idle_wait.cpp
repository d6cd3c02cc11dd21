// SPDX-License-Identifier: MIT
// idle_wait.cpp - the one idle wait of the POSIX host, and every rule of
// waiting.
//
// The program idles in pc_kbhit.  The wait sleeps in one poll on the wake
// pipe, standard input and the serial devices, with no time-out of its own
// beyond what the caller asks.  A byte that arrives while the program idles
// needs no signal: while the wait is armed, SIGIO (the UARTs' interrupt)
// only marks the lines and leaves the bytes in the device, whose readiness
// the poll watches, and a watched device is quiet (it sends no SIGIO at all,
// so a byte at line pace costs no fcntl either); the bytes go to the model
// as the wait ends.  The devices stay quiet while the program works on what
// came and comes back to idle.
//
// The rules, each kept here:
// - Before any other wait of the program's (a file's read or write, a full
//   line's wait), host_before_blocking: what is held is written, the
//   devices signal again, and what came while they did not goes to the
//   model, so that the UARTs' interrupts are taken during that wait.
// - At line pace even the poll is one call a byte too many: when the wait
//   would sleep the idle bound, watches one device alone, and standard
//   input is known to hold no key, the line-pace read takes the poll's
//   place: a read of that device's blocking description, which waits for
//   the next bytes itself, for VTIME (the idle bound) at most.  Whatever
//   ended it otherwise (the time, a hang-up, the cut), a poll that does not
//   sleep tells.
// - The keys' signal: a second description of standard input (a terminal
//   reopened by its name, a pipe through /proc), never read, raises SIGURG
//   when input comes, so that a wait that leaves standard input out still
//   ends for a key.  It is the program's own description: its O_ASYNC never
//   reaches the one the shell shares, and it ends with the program.
// - The cut: every handler that must end the wait (a break, a continue, a
//   key, SIGIO) writes the wake pipe or makes the read's description
//   non-blocking (wake.cpp), so that no wake is missed, however close
//   before the wait it comes.
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int watch_most = 2 + pc_com_count;

volatile std::sig_atomic_t armed;   // the wait is about to sleep, or sleeps
volatile std::sig_atomic_t sigios;  // SIGIOs handled so far
unsigned long taken_at_end;         // tty_line_taken when the last wait ended
int wakes_at_end;                   // wake_count then
int wakes_drained;                  // wake_count when the pipe was last emptied

int key_signal_fd = -1;               // standard input's second description, or -1
volatile std::sig_atomic_t key_signals;  // its SIGURGs so far
int keys_none_at = -1;                // key_signals when standard input was last seen empty

// While the wait is armed the bytes are left where its poll sees them, and
// taken when it ends; otherwise now, as the PC takes an interrupt.
void on_sigio(int)
{
    int saved = errno;
    wake_cut(); // as it cuts the poll short (EINTR)
    sigios = sigios + 1;
    tty_line_notify_all();
    if (!armed)
        pc_model_poll();
    errno = saved;
}

void on_key_signal(int)
{
    key_signals = key_signals + 1;
    host_wake('k');
}

// A terminal is opened again by its name, a pipe through /proc; a file or
// a socket has no second description to signal from.
void start_key_signal()
{
    struct stat in;
    if (fstat(STDIN_FILENO, &in) != 0)
        return;
    const char* name = isatty(STDIN_FILENO) ? ttyname(STDIN_FILENO)
                       : S_ISFIFO(in.st_mode) ? "/proc/self/fd/0"
                                              : nullptr;
    if (name == nullptr)
        return;
    int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    host_catch_signal(SIGURG, on_key_signal);
    if (!host_same_file(STDIN_FILENO, fd) || fcntl(fd, F_SETOWN, getpid()) != 0 ||
        fcntl(fd, F_SETSIG, SIGURG) != 0 || fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK | O_ASYNC) != 0) {
        close(fd); // not the same terminal or pipe after all, or it cannot signal
        return;
    }
    key_signal_fd = fd;
}

// Standard input is known to hold no key now: it was seen empty, and has
// signalled no input since.  Never where it cannot signal.
bool keys_quiet()
{
    return key_signal_fd >= 0 && keys_none_at >= 0 && keys_none_at == key_signals;
}

void stop_key_signal()
{
    if (key_signal_fd >= 0) {
        close(key_signal_fd);
        key_signal_fd = -1;
    }
}

} // namespace

void idle_start()
{
    host_catch_signal(SIGIO, on_sigio);
    start_key_signal();
    std::atexit(stop_key_signal);
}

void host_before_blocking()
{
    tty_line_push_held();
    if (tty_line_signal_again())
        pc_model_poll();
}

bool host_idle(int ms, bool watch_stdin)
{
    if (wake_fd() < 0) {
        pc_model_poll();
        return true;
    }
    // From here SIGIO only marks the lines: what it announces stays in the
    // device, where the poll below sees it, and is taken after the poll.
    armed = 1;
    int signals = sigios;
    if (tty_line_new_look())
        pc_model_poll(); // what a device still holds goes to the ring first
    // Bytes the model took since the last wait ended may not have been
    // seen by the caller yet, and a wake since then (a break, a continue, a
    // key) is the caller's to look at: no sleep then.
    bool taken_since = tty_line_taken != taken_at_end;
    int wakes = wake_count();
    if (wakes != wakes_drained) {
        wake_drain();
        wakes_drained = wakes;
    }
    pollfd fds[watch_most];
    int n = 0;
    fds[n++] = {wake_fd(), POLLIN, 0};
    int stdin_slot = -1;
    if (watch_stdin) {
        stdin_slot = n;
        fds[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    pollfd* lines = fds + n;
    n += tty_line_watch(lines);
    int watched_at = sigios;
    // A SIGIO since the lines were marked may concern a line left out of
    // the watch (marked already): look, but do not sleep.
    if (taken_since || wakes != wakes_at_end || wake_count() != wakes || sigios != signals)
        ms = 0;
    int wait_fd = ms >= host_idle_bound_ms && (stdin_slot < 0 || keys_quiet()) ? tty_line_wait_fd() : -1;
    int got = 0;
    if (wait_fd >= 0) {
        wake_read_begin(wait_fd);
        if (wake_count() == wakes) // a wake came first: its byte is in the pipe
            got = tty_line_read_waiting(wait_fd);
        wake_read_end();
        ms = 0; // what ended it otherwise, the poll tells now
    }
    int ready = 0;
    if (got == 0) {
        int signals_before = key_signals;
        ready = poll(fds, static_cast<nfds_t>(n), ms);
        if (stdin_slot >= 0 && ready >= 0 && fds[stdin_slot].revents == 0)
            keys_none_at = signals_before;
    }
    armed = 0;
    if (ready > 0)
        tty_line_poll_saw(lines, sigios != watched_at);
    pc_model_poll(); // what SIGIO (or the line-pace read) marked during the wait
    taken_at_end = tty_line_taken;
    wakes_at_end = wake_count();
    if (ready == 0)
        return stdin_slot < 0;
    if (ready < 0)
        return true;
    return stdin_slot < 0 || fds[stdin_slot].revents != 0;
}
