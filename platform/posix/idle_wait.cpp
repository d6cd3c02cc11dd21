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
//   the next bytes itself, for the idle bound at most (the tick).  Whatever
//   ended it otherwise (the time, a hang-up, the cut), a poll that does not
//   sleep tells.
// - At line pace each such read brings a byte or two, and nothing else
//   happens before the program idles again: then the next wait is the same
//   read at once (wait_again), the new look, the wake pipe, the watch and
//   the look at the settings passed over.  It is taken only while nothing
//   has come or happened since the last wait that a wait would have to
//   look at first (bytes taken, a wake, a line a SIGIO marked, the tick
//   stopped, a cut read's description), and while the line is as the last
//   wait left it; otherwise the wait is made anew, as it would have been.
// - That bound is the program's own: the device's settings return a read
//   as soon as a byte has come and give it no time of its own (so that the
//   kernel arms no timer for each read), and while the line-pace read is in
//   use a timer ticks every idle bound: a read still waiting at a tick ends
//   there (or at the next, when it began just after one).  Without such a
//   timer there is no line-pace read.  The tick starts with the first such
//   read and stops before any other wait that sleeps, so an idle program is
//   not woken by it.  Another opener may change the settings: they are
//   asked before the first such read and again after any that brought
//   nothing.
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

#include <atomic>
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

// The wait's watch, kept from one wait to the next: the wake pipe,
// standard input when watched (its slot, or -1), then the lines from
// lines_at on.  A wait that finds nothing changed watches the same.
pollfd watch[watch_most];
int watch_size;
int stdin_slot = -1;
int lines_at;
int pace_fd = -1;    // the line-pace read's description in the last wait, or -1
int watched_at;      // sigios when the lines were last put in the watch
int wakes_at_start;  // wake_count when the wait began to watch
int sigios_at_again; // sigios when the last wait_again began
// Whether the last wait ended with bytes from the line-pace read, with its
// tick on, no cut read's description to make blocking again, and standard
// input (when watched) known to hold no key: then the next wait, when it
// would sleep the idle bound on the same watch, may be that read again at
// once.  -1 when not; else whether that watch holds standard input.
int again = -1;

timer_t tick_timer;
int tick_made;  // 0: not yet, 1: made, -1: none to be had
bool ticking;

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

// The line-pace read's tick: every idle bound while it is in use.
bool tick_start()
{
    if (ticking)
        return true;
    if (tick_made == 0)
        tick_made = wake_ticks_arrive() && wake_timer_create(&tick_timer) ? 1 : -1;
    constexpr long every_ns = host_idle_bound_ms * 1000000L;
    ticking = tick_made > 0 && wake_timer_set(tick_timer, every_ns, every_ns);
    return ticking;
}

void tick_stop()
{
    again = -1;
    if (ticking) {
        wake_timer_set(tick_timer, 0, 0);
        ticking = false;
    }
}

// The device behind the line-pace read, when it can be taken now: only
// while the tick bounds it, the device's settings ending no read by
// themselves.
int line_pace_fd()
{
    if (tick_made < 0)
        return -1;
    int fd = tty_line_wait_fd();
    return fd >= 0 && tick_start() ? fd : -1;
}

// What every other wait does before it watches: a new look for the lines
// (what a device still holds goes to the ring first), the wake pipe
// emptied, the watch made anew.  The time to sleep: `ms`, or none when
// something came or happened that the caller may not have seen.
int prepare(int ms, bool watch_stdin, int signals)
{
    if (tty_line_new_look())
        pc_model_poll();
    // Bytes the model took since the last wait ended may not have been
    // seen by the caller yet, and a wake since then (a break, a continue, a
    // key) is the caller's to look at: no sleep then.
    bool taken_since = tty_line_taken != taken_at_end;
    int wakes = wake_count();
    wakes_at_start = wakes;
    if (wakes != wakes_drained) {
        wake_drain();
        wakes_drained = wakes;
    }
    int n = 0;
    watch[n++] = {wake_fd(), POLLIN, 0};
    stdin_slot = -1;
    if (watch_stdin) {
        stdin_slot = n;
        watch[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    lines_at = n;
    watch_size = n + tty_line_watch(watch + n);
    watched_at = sigios;
    // A SIGIO since the lines were marked may concern a line left out of
    // the watch (marked already): look, but do not sleep.
    if (taken_since || wakes != wakes_at_end || wake_count() != wakes || sigios != signals)
        return 0;
    return ms;
}

// The end of every wait: unless the line-pace read brought bytes (`got`),
// the poll, for `ms`; then the bytes go to the model.  What the caller is
// told: whether standard input (when watched) has something.
bool wait_ends(int got, int ms)
{
    int ready = 0;
    if (got == 0) {
        if (ms != 0)
            tick_stop(); // a poll that sleeps has its own time
        int signals_before = key_signals;
        ready = poll(watch, static_cast<nfds_t>(watch_size), ms);
        if (stdin_slot >= 0 && ready >= 0 && watch[stdin_slot].revents == 0)
            keys_none_at = signals_before;
    }
    armed = 0;
    if (ready > 0)
        tty_line_poll_saw(watch + lines_at, sigios != watched_at);
    pc_model_poll(); // what SIGIO (or the line-pace read) marked during the wait
    taken_at_end = tty_line_taken;
    wakes_at_end = wake_count();
    again = got > 0 && ticking && !wake_was_cut && (stdin_slot < 0 || keys_quiet()) ? stdin_slot >= 0 : -1;
    if (ready == 0)
        return stdin_slot < 0;
    if (ready < 0)
        return true;
    return stdin_slot < 0 || watch[stdin_slot].revents != 0;
}

// A wait that sees to everything first, the watch made anew; at line pace
// the line-pace read in place of the poll, when it may be taken.
bool wait_anew(int ms, bool watch_stdin, int signals)
{
    // The first of these may shorten the wait, to none.
    ms = prepare(ms, watch_stdin, signals);
    pace_fd = ms >= host_idle_bound_ms && (stdin_slot < 0 || keys_quiet()) ? line_pace_fd() : -1;
    int got = 0;
    if (pace_fd >= 0) {
        wake_read_begin(pace_fd);
        if (wake_count() == wakes_at_start) // a wake came first: its byte is in the pipe
            got = tty_line_read_waiting(pace_fd);
        wake_read_end();
        ms = 0; // what ended it otherwise, the poll tells now
    }
    return wait_ends(got, ms);
}

// The line-pace read once more, for a wait of the idle bound with the same
// watch behind it, when nothing has come or happened since the last wait
// ended that a new one would have to look at (bytes taken, a wake, a line
// a SIGIO marked; a key comes with a wake) and the line too is as the last
// wait left it; otherwise the wait anew, as asked.
bool wait_again(bool watch_stdin)
{
    armed = 1;
    // What a SIGIO handler does is looked at only from here on (the
    // handler, no longer free to take bytes, would take none unseen).  One
    // that came since the last wait marked the line it announced, which
    // tty_line_read_again looks at, or took its bytes.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    sigios_at_again = sigios;
    if (tty_line_taken != taken_at_end)
        return wait_anew(host_idle_bound_ms, watch_stdin, sigios_at_again);
    // The description is blocking: a cut comes only while a read waits, and
    // the last wait, had it been cut, would have ended the run.  A wake
    // since the pipe was emptied, before the read begins or as it does,
    // leaves its byte in the pipe: the wait anew sees to it.
    wake_read_begin_blocking(pace_fd);
    int got = wake_count() == wakes_drained ? tty_line_read_again(pace_fd) : -1;
    wake_read_end();
    if (got == 0) {
        watched_at = sigios_at_again; // as it was before the read
        return wait_ends(0, 0);       // what ended it, the poll tells now
    }
    if (got < 0)
        return wait_anew(host_idle_bound_ms, stdin_slot >= 0, sigios_at_again); // as asked
    // The bytes go to the model.  A wake meanwhile is the next wait's to
    // see to, and so is a cut; nothing else can have changed for it.
    armed = 0;
    pc_model_poll();
    taken_at_end = tty_line_taken;
    wakes_at_end = wake_count();
    if (wake_was_cut)
        again = -1;
    return stdin_slot < 0;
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

void idle_end()
{
    tick_stop();
}

void host_before_blocking()
{
    tick_stop();
    tty_line_push_held();
    if (tty_line_signal_again())
        pc_model_poll();
}

bool host_idle(int ms, bool watch_stdin)
{
    if (again == static_cast<int>(watch_stdin) && ms == host_idle_bound_ms)
        return wait_again(watch_stdin);
    if (wake_fd() < 0) {
        pc_model_poll();
        return true;
    }
    // From here SIGIO only marks the lines: what it announces stays in the
    // device, where the poll below sees it, and is taken after the poll.
    armed = 1;
    return wait_anew(ms, watch_stdin, sigios);
}
