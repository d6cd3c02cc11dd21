// tty_line.cpp - the host tty device at the far side of each UART: the
// PC model's line backend on a POSIX host.
//
// COM1 and COM2 are bound to the devices named by WP_COM1 and WP_COM2
// (/dev/ttyS0 and /dev/ttyS1, the PC's own ports under Linux, when unset).
// A device is opened exclusively, put in raw mode with no flow control, and
// given back with its settings as they were found, once what was written to
// it has gone out.  A name that is empty or too long, or a device that is
// the program's own terminal, is refused before anything is changed.
//
// SIGIO is the UARTs' interrupt.  Received bytes are read in small chunks
// only after SIGIO (or the idle wait) has said new data may be there
// (tty_line_notify), and pushed to the UART one at a time, each when the
// model asks for it (accept_input).  The device is read with O_NONBLOCK, so
// that "nothing yet" is EAGAIN and a read of 0 or EIO means the device hung
// up.
//
// At line pace a byte comes every character time, and a readiness wait
// followed by a read would cost two system calls for each.  So a second,
// blocking description of the device is kept, and when the idle wait has
// this one line to watch and nothing else to fear, it reads from that
// description instead (tty_line_wait_read): the read itself waits for the
// next bytes, for VTIME's half second at most (the settings looked at
// before each such read, since others can change them).  Every signal handler that
// must end the idle wait cuts such a read short by making that description
// non-blocking (tty_line_cut_wait), which also turns a read about to begin
// into one that returns at once; so no wake can be missed.
//
// Transmit readiness is measured on the device's output queue (TIOCOUTQ):
// the UART's THR is empty only while a few characters at most wait there,
// which keeps the driver's polling in step with the real line.  The queue
// is asked only when what was written since it was last asked could have
// filled it.  A pty always reports an empty queue; its writes stop with
// EAGAIN when it is full.  The bytes the UART hands over are held and
// written together, within a character time: up to the threshold on a
// line, in longer runs on a pty, where nothing is paced by the queue.
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

extern char* program_invocation_short_name; // glibc

namespace {

// Characters the device may hold queued while THR still reads as empty.
constexpr int tx_queue_threshold = 16;
// A pty has no transmitter: what it takes is with its reader at once, and
// its output queue always reads empty, so the threshold paces nothing
// there.  Its bytes are held and written in runs of up to this many (still
// within a character time of the first).
constexpr int pty_batch = 256;
// The major device numbers of the pty slaves (Linux's Unix 98 ptys).
constexpr unsigned pty_slave_major_first = 136;
constexpr unsigned pty_slave_major_last = 143;
constexpr int rx_chunk = 256;
// At most this many bytes go from a device to its UART from one idle wait
// of the program's to the next (a look); the rest stays in the device,
// whose kernel buffer holds far more, for the next look.  A real line
// brings a byte each character time, but a device can hold many kilobytes
// at once (after the process was stopped, or from a peer far faster than
// any baud rate): handed over in one go they would lap a program's receive
// ring before it could run, where a program that empties its ring before
// it idles is given them half a ring at a time and never sees it lap.
// Half the programs' 8192-byte ring.
constexpr int look_most = 4096;
// How long, in character times, a device that refused a byte for being
// full is left before it is offered the byte again: the first time the
// least, then twice as long each time it still refuses, up to the most
// (about a second at 4800 baud), and the least again once it takes some.
// A pty whose reader is slow frees its room in runs; the waits grow to
// about the time one run takes.
constexpr long refused_wait_least_chars = 32;
constexpr long refused_wait_most_chars = 512;

// At close, once the kernel's queue is empty, the last characters may still
// wait in the UART's FIFO (16 on a 16550) or in a USB adapter's own buffer
// (a few hundred on the common chips): the drain waits at most this many
// character times for them.
constexpr long drain_slack_chars = 1024;
// At close, a kernel queue that has not shrunk for this long belongs to a
// line that stopped taking bytes: what it holds is dropped.
constexpr long drain_still_ns = 3000000000L;

struct host_line {
    bool tried;
    bool usable;
    int fd;
    int wait_fd; // the blocking description for the idle wait's reads, or -1
    char path[PATH_MAX];
    termios saved;
    bool saved_ok;
    long char_ns; // time on the wire of one character
    // At least as many characters as the device's output queue holds: what
    // it held when last asked, and every byte written since (only this
    // program writes to the device, and the queue only shrinks by itself).
    // -1 when not known.  While it is below the threshold the queue need
    // not be asked.
    int queued_at_most;
    // Bytes the UART handed over, written to the device together: at
    // most one character time after the first of them was handed over, or
    // as soon as they and the queue reach tx_limit.  They count as queued
    // for the UART's THR.
    unsigned char tx[pty_batch];
    int tx_count;
    int tx_limit; // tx_queue_threshold, or pty_batch for a pty
    long refused_wait_chars; // the next wait_for_room, in character times
    long long tx_since_ns; // when the first of them was handed over
    unsigned char rx[rx_chunk];
    int rx_next;
    int rx_count;
    volatile std::sig_atomic_t look_read; // bytes read from the device at this look
    volatile std::sig_atomic_t maybe_data;
    volatile std::sig_atomic_t lost;
    // The device sends SIGIO: its owner is the process.  The idle wait
    // clears the owner while it watches the device and leaves it cleared
    // until the program next waits anywhere else (signal_again).
    bool signalling;
};

host_line ports[pc_com_count] = {{}, {}};
unsigned long bytes_handed; // to the UARTs, on the program's thread or in SIGIO
char lost_text[2][PATH_MAX + 64];

// The modes the program last gave each device, to be put back by
// line_resume.
termios program_mode[2];
bool program_mode_set[2];

void keep_mode(int com, const termios& t)
{
    program_mode[com] = t;
    program_mode_set[com] = true;
}

const char* const default_path[2] = {"/dev/ttyS0", "/dev/ttyS1"};
const char* const env_name[2] = {"WP_COM1", "WP_COM2"};

void sleep_ns(long ns)
{
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    nanosleep(&ts, nullptr); // a signal may cut it short: callers recheck
}

long char_time_ns(std::uint32_t baud, pc_line_format f)
{
    if (baud == 0)
        baud = 1;
    long bits = 1 + f.data_bits + (f.parity != uart_parity::none ? 1 : 0) + f.stop_bits;
    return bits * 1000000000L / static_cast<long>(baud);
}

speed_t speed_for(std::uint32_t baud)
{
    struct entry {
        std::uint32_t baud;
        speed_t code;
    };
    static constexpr entry table[] = {
        {50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
        {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200},
    };
    // The nearest standard speed: 115200 / divisor rarely lands on one
    // exactly (divisor 7 gives 16457).
    const entry* best = &table[0];
    for (const entry& e : table) {
        long d = static_cast<long>(e.baud) - static_cast<long>(baud);
        long bd = static_cast<long>(best->baud) - static_cast<long>(baud);
        if ((d < 0 ? -d : d) < (bd < 0 ? -bd : bd))
            best = &e;
    }
    return best->code;
}

void mark_lost(int com, int err)
{
    host_line& l = ports[com];
    if (l.lost)
        return;
    std::snprintf(lost_text[com], sizeof lost_text[com], "COM%d (%s): the device has gone away (%s)", com + 1,
                  l.path, err != 0 ? std::strerror(err) : "hung up");
    l.lost = 1;
}

// A chunk from the device through `fd`, within what this look still
// allows, for the UART: what read gave.
ssize_t read_into_rx(host_line& l, int fd)
{
    int room = look_most - l.look_read;
    ssize_t want = room < rx_chunk ? room : rx_chunk;
    ssize_t n = read(fd, l.rx, static_cast<size_t>(want));
    if (n > 0) {
        l.rx_next = 0;
        l.rx_count = static_cast<int>(n);
        l.look_read = l.look_read + static_cast<int>(n);
        if (n == want)
            l.maybe_data = 1; // there may be more behind it
    }
    return n;
}

void read_chunk(int com)
{
    host_line& l = ports[com];
    l.maybe_data = 0;
    ssize_t n = read_into_rx(l, l.fd);
    if (n == 0)
        mark_lost(com, 0);
    else if (n < 0 && errno == EINTR)
        l.maybe_data = 1;
    else if (n < 0 && errno != EAGAIN)
        mark_lost(com, errno);
}

int output_queue(int com)
{
    int queued = 0;
    if (ioctl(ports[com].fd, TIOCOUTQ, &queued) != 0)
        queued = 0;
    ports[com].queued_at_most = queued;
    return queued;
}

long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

constexpr long drain_margin_ns = 100000000L;
constexpr long drain_tick_ns = 50000000L;

// A bound on waits inside the device driver (tcdrain, close), which no
// flag of ours can cut short: a timer raises SIGALRM as SI_TIMER, which the
// break handler passes over, at the deadline and every tick after it, so
// that a wait entered just after one signal is still cut short by the next.
// Without the process's handler for SIGALRM (process.cpp) there is no
// bound, and the waits that need one are left out.
struct wait_bound {
    timer_t timer;
    bool armed;
    long long deadline_ns;
};

void bound_arm(wait_bound& b, long ns)
{
    b.armed = false;
    b.deadline_ns = monotonic_ns() + ns;
    struct sigaction current;
    if (sigaction(SIGALRM, nullptr, &current) != 0 || !(current.sa_flags & SA_SIGINFO))
        return;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &ev, &b.timer) != 0)
        return;
    itimerspec when{};
    when.it_value.tv_sec = ns / 1000000000L;
    when.it_value.tv_nsec = ns % 1000000000L;
    when.it_interval.tv_nsec = drain_tick_ns;
    b.armed = timer_settime(b.timer, 0, &when, nullptr) == 0;
    if (!b.armed)
        timer_delete(b.timer);
}

bool bound_expired(const wait_bound& b)
{
    return monotonic_ns() >= b.deadline_ns;
}

void bound_disarm(wait_bound& b)
{
    if (b.armed)
        timer_delete(b.timer); // a tick still pending is passed over
    b.armed = false;
}

// Let what was written go out at the line's own speed before its settings
// change back.  The kernel's queue is watched first, for as long as it
// still shrinks; a line that takes nothing from it for a while is stuck,
// and what it holds is discarded rather than sent later at the restored
// speed.  False then.
bool drain_queue(int com)
{
    host_line& l = ports[com];
    // A line that moves is waited for, however unevenly it takes bytes (a
    // USB adapter or a virtual port may pause for a second or two); one
    // that has taken nothing for drain_still_ns is stuck.
    int queued = output_queue(com);
    long still_ns = 0;
    while (queued > 0 && still_ns < drain_still_ns) {
        sleep_ns(l.char_ns);
        int now = output_queue(com);
        still_ns = now < queued ? 0 : still_ns + l.char_ns;
        queued = now;
    }
    if (output_queue(com) == 0)
        return true;
    tcflush(l.fd, TCOFLUSH);
    l.queued_at_most = -1;
    return false;
}

int push_held(int com);
long wait_for_room(int com);
bool signal_again_all();

// The bytes still held go to the device first, as long as it takes them:
// one that takes none of them for drain_still_ns has stopped, and they are
// dropped.  False then.
bool drain_held(int com)
{
    host_line& l = ports[com];
    long still_ns = 0;
    while (l.tx_count > 0 && still_ns < drain_still_ns) {
        int before = l.tx_count;
        int pushed = push_held(com);
        if (pushed != 0)
            return pushed > 0;
        long waited = wait_for_room(com);
        still_ns = l.tx_count < before ? 0 : still_ns + waited;
    }
    bool empty = l.tx_count == 0;
    l.tx_count = 0; // what the device already has is the queue's matter
    return empty;
}

// With the queue empty, the last characters may still be in the UART's
// FIFO or the adapter: tcdrain waits until the transmitter is empty (on a
// pty it returns at once), within the bound.
void drain_transmitter(int fd, const wait_bound& bound)
{
    if (!bound.armed)
        return;
    while (tcdrain(fd) != 0 && errno == EINTR && !bound_expired(bound)) {
        // SIGIO, or a break: wait on until the bound
    }
}

// The device's name as messages give it.
tty_device_name name_of(int com)
{
    host_line& l = ports[com];
    return {com, l.path, static_cast<int>(sizeof l.path), env_name[com]};
}

bool is_pty(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned m = major(st.st_rdev);
    return m >= pty_slave_major_first && m <= pty_slave_major_last;
}

bool line_open(int com)
{
    host_line& l = ports[com];
    if (l.tried)
        return l.usable;
    l.tried = true;
    l.fd = -1;
    l.wait_fd = -1;
    const char* path = std::getenv(env_name[com]);
    if (path != nullptr && path[0] == '\0') {
        // Set but empty is a mistake, not a wish for the default device.
        pc_eprintf("%s: COM%d: %s is empty; set it to the serial device to use, or unset it for %s\n",
                   program_invocation_short_name, com + 1, env_name[com], default_path[com]);
        return false;
    }
    if (path == nullptr)
        path = default_path[com];
    std::snprintf(l.path, sizeof l.path, "%s", path);
    tty_device_name name = name_of(com);
    if (std::strlen(path) >= sizeof l.path) {
        tty_report_name_too_long(name); // cut short, the name could be another device's
        return false;
    }

    struct stat st;
    if (stat(l.path, &st) == 0 && !S_ISCHR(st.st_mode)) {
        tty_report(name, "not a terminal device", ""); // never open (or truncate) a file or FIFO
        return false;
    }
    int fd = open(l.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        tty_report_errno(name, errno);
        return false;
    }
    if (!isatty(fd)) {
        tty_report(name, "not a terminal device", "");
        close(fd);
        return false;
    }
    // Checked before anything on the device is changed.
    if (tty_is_own_terminal(fd)) {
        char hint[64];
        std::snprintf(hint, sizeof hint, "set %s to the serial device to use", env_name[com]);
        tty_report(name, "the terminal this program runs on", hint);
        close(fd);
        return false;
    }
    // TIOCEXCL keeps other users out, but not root; the lock keeps out
    // every program that takes it too, and dies with its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            tty_report(name, "in use by another program", "");
        else
            tty_report_errno(name, errno);
        close(fd);
        return false;
    }
    // Before TIOCEXCL, which would refuse it; opened without waiting for a
    // carrier, and blocking once CLOCAL is set below.
    int wait_fd = open(l.path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ioctl(fd, TIOCEXCL);
    l.saved_ok = tcgetattr(fd, &l.saved) == 0;

    termios t = l.saved;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With O_NONBLOCK: EAGAIN when empty, 0 only at hang-up.  A blocking
    // read returns what has come as soon as there is any, or 0 once VTIME
    // has passed with nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = tty_line_wait_read_ms / 100;
    tcsetattr(fd, TCSANOW, &t);
    keep_mode(com, t);
    // What waits on the device from before the program set it up is
    // discarded with the ring at setup, however much it is: the device's
    // own queue goes now, not a look's worth at a time after the flush.
    tcflush(fd, TCIFLUSH);
    if (wait_fd >= 0 && (!files_same(fd, wait_fd) || fcntl(wait_fd, F_SETFL, O_RDONLY) != 0)) {
        close(wait_fd); // the name led elsewhere meanwhile, or it cannot block: no short way
        wait_fd = -1;
    }
    l.wait_fd = wait_fd;

    fcntl(fd, F_SETOWN, getpid());
    fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK | O_ASYNC);
    l.signalling = true;

    l.fd = fd;
    l.queued_at_most = -1;
    l.tx_limit = is_pty(fd) ? pty_batch : tx_queue_threshold;
    l.usable = true;
    l.char_ns = char_time_ns(4800, {8, uart_parity::none, 1});
    tty_line_notify(com); // whatever waits already
    return true;
}

bool line_is_open(int com)
{
    return ports[com].usable;
}

void line_set_format(int com, std::uint32_t baud, pc_line_format format)
{
    host_line& l = ports[com];
    if (!l.usable || l.lost)
        return;
    termios t;
    if (tcgetattr(l.fd, &t) != 0)
        return;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    static constexpr tcflag_t size_bits[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= size_bits[format.data_bits - 5];
    switch (format.parity) {
    case uart_parity::odd: t.c_cflag |= PARENB | PARODD; break;
    case uart_parity::even: t.c_cflag |= PARENB; break;
    case uart_parity::mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case uart_parity::space: t.c_cflag |= PARENB | CMSPAR; break;
    case uart_parity::none: break;
    }
    if (format.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    speed_t s = speed_for(baud);
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(l.fd, TCSANOW, &t);
    keep_mode(com, t);
    l.char_ns = char_time_ns(baud, format);
}

void line_set_modem(int com, bool dtr, bool rts)
{
    host_line& l = ports[com];
    if (!l.usable || l.lost)
        return;
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    // A pty has no modem lines: ENOTTY / EINVAL, and nothing to do.
    if (on)
        ioctl(l.fd, TIOCMBIS, &on);
    if (off)
        ioctl(l.fd, TIOCMBIC, &off);
}

// Write the bytes held for the device: 1 once none is held, 0 while the
// device cannot take (all of) them now, -1 when it has gone.
int push_held(int com)
{
    host_line& l = ports[com];
    while (l.tx_count > 0) {
        ssize_t n = write(l.fd, l.tx, static_cast<size_t>(l.tx_count));
        if (n > 0) {
            for (int i = static_cast<int>(n); i < l.tx_count; ++i)
                l.tx[i - n] = l.tx[i];
            l.tx_count -= static_cast<int>(n);
            l.refused_wait_chars = refused_wait_least_chars;
            if (l.queued_at_most >= 0)
                l.queued_at_most += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        mark_lost(com, n < 0 ? errno : 0);
        l.tx_count = 0;
        return -1;
    }
    return 1;
}

// The device refused the held bytes: its buffer is full (a pty whose reader
// is slow, a line stopped by flow control).  Rather than try again at each
// byte the reader frees, the line is given the time to take a run of
// bytes first; a hang-up ends the wait early.  A signal cuts it short.
// Returns how long the wait was allowed to be, in nanoseconds.
long wait_for_room(int com)
{
    host_line& l = ports[com];
    if (l.refused_wait_chars < refused_wait_least_chars)
        l.refused_wait_chars = refused_wait_least_chars;
    long wait_ns = l.refused_wait_chars * l.char_ns;
    long next = l.refused_wait_chars * 2;
    l.refused_wait_chars = next < refused_wait_most_chars ? next : refused_wait_most_chars;
    signal_again_all(); // the bytes that come meanwhile go to the ring as they come
    pollfd p{l.fd, 0, 0}; // no events: only a hang-up or an error is heard
    poll(&p, 1, static_cast<int>(wait_ns / 1000000L) + 1);
    if (p.revents & (POLLHUP | POLLERR))
        tty_line_notify(com); // the read that follows tells what happened
    return wait_ns;
}

// Whether waits are to be cut short: a break was requested, or a line is
// gone (the program is on its way out).
bool hurry()
{
    return host_break_status() != 0 || ports[0].lost || ports[1].lost;
}

// The UART's THR is empty only while a few characters at most wait in the
// device's output queue, the bytes held for it counted in.  With
// `may_wait`, a queue too long is given about one character time to fall
// below the threshold, what is held being written first.
bool has_room(int com, bool may_wait)
{
    host_line& l = ports[com];
    int known = l.queued_at_most;
    if ((known >= 0 && known + l.tx_count < l.tx_limit) || output_queue(com) + l.tx_count < l.tx_limit)
        return true;
    if (!may_wait)
        return false;
    if (push_held(com) == 0)
        return false; // the device is full: the next status read waits for it
    sleep_ns(l.char_ns);
    return output_queue(com) + l.tx_count < l.tx_limit;
}

// Whether the held bytes are to be written now: with the queue they reach
// the limit, or the first has waited a character time.
bool held_due(const host_line& l)
{
    if (l.tx_count == 0)
        return false;
    int queued = l.queued_at_most > 0 ? l.queued_at_most : 0;
    return l.tx_count + queued >= l.tx_limit || monotonic_ns() - l.tx_since_ns >= l.char_ns;
}

// One call of the transmitter.  A byte written to THR is held with the
// ones before it (THR reads empty only while they have room, so there is
// room for it).  A status read writes them out once they are due; when the
// device is full (it refused them), a waiting read waits for it as long
// as wait_for_room gives, and that is the call's only wait.  Otherwise the
// call waits one character time at most, for the output queue.
pc_line_tx line_transmit(int com, int byte, pc_tx_call call)
{
    host_line& l = ports[com];
    if (!l.usable || l.lost)
        return {true, true}; // a gone device takes everything, into nowhere
    // A program that sends never idles, and the receive side is not held
    // back for it: each call of the transmitter begins a new look, so that
    // what the far end sends meanwhile goes on reaching the UART (and the
    // program lets it go) all through the send, as on the PC.
    if (l.look_read >= look_most) {
        l.look_read = 0;
        if (l.maybe_data)
            uart_input(com);
    }
    bool may_wait = call == pc_tx_call::wait && !hurry();
    if (byte >= 0) {
        if (l.tx_count >= l.tx_limit) {
            // Written while THR read full: room only once the device takes some.
            if (may_wait)
                wait_for_room(com);
            int pushed = push_held(com);
            if (pushed < 0)
                return {true, true};
            if (l.tx_count >= l.tx_limit)
                return {false, false};
            may_wait = false;
        }
        if (l.tx_count == 0)
            l.tx_since_ns = monotonic_ns();
        l.tx[l.tx_count++] = static_cast<std::uint8_t>(byte);
        if (call == pc_tx_call::write)
            return {true, false};
    }
    if (held_due(l)) {
        int pushed = push_held(com);
        if (pushed < 0)
            return {true, true};
        if (pushed == 0) {
            if (!may_wait)
                return {true, false};
            wait_for_room(com);
            pushed = push_held(com);
            if (pushed < 0)
                return {true, true};
            if (pushed == 0)
                return {true, false};
            may_wait = false;
        }
    }
    return {true, has_room(com, may_wait)};
}

void line_accept_input(int com)
{
    host_line& l = ports[com];
    if (!l.usable)
        return;
    if (l.rx_count == 0 && l.maybe_data && !l.lost && l.look_read < look_most)
        read_chunk(com);
    if (l.rx_count == 0)
        return;
    if (uart_receive(com, l.rx[l.rx_next])) {
        ++bytes_handed;
        ++l.rx_next;
        --l.rx_count;
    }
}

const char* line_lost_reason(int com)
{
    return ports[com].lost ? lost_text[com] : nullptr;
}

int line_unsent(int com)
{
    const host_line& l = ports[com];
    return l.usable && !l.lost ? l.tx_count : 0;
}

constexpr pc_line_backend backend = {
    line_open,         line_is_open,       line_set_format, line_set_modem, line_transmit, line_accept_input,
    line_lost_reason,  line_unsent,
};

} // namespace

const pc_line_backend* tty_lines()
{
    return &backend;
}

const char* pc_port_description(int index)
{
    static char text[2][PATH_MAX + 80];
    int com = index == 1 ? 1 : 0;
    const char* path = std::getenv(env_name[com]);
    if (path != nullptr && path[0] != '\0')
        std::snprintf(text[com], sizeof text[com], "the device in %s, now %s (default %s)", env_name[com], path,
                      default_path[com]);
    else
        std::snprintf(text[com], sizeof text[com], "the device in %s (default %s)", env_name[com],
                      default_path[com]);
    return text[com];
}

void tty_line_notify(int com)
{
    if (ports[com].usable) {
        ports[com].maybe_data = 1;
        uart_input(com);
    }
}

void tty_line_resume(int com)
{
    host_line& l = ports[com];
    if (l.usable && !l.lost && program_mode_set[com]) {
        tcsetattr(l.fd, TCSANOW, &program_mode[com]);
        l.queued_at_most = -1; // anything may have happened to it meanwhile
    }
}

namespace {

volatile std::sig_atomic_t sigio_count; // SIGIOs handled so far
volatile std::sig_atomic_t waiting_fd = -1; // the description a read waits on now
volatile std::sig_atomic_t wait_cut;        // a handler made it non-blocking
std::sig_atomic_t sigio_before_poll;
pid_t owner_pid;

// The device signals again.  What came while it did not is marked for the
// model, as a SIGIO would have marked it.
bool signal_again(int com)
{
    host_line& l = ports[com];
    if (l.signalling || !l.usable || l.lost)
        return false;
    fcntl(l.fd, F_SETOWN, owner_pid);
    l.signalling = true;
    tty_line_notify(com);
    return true;
}

bool signal_again_all()
{
    bool any = false;
    for (int com = 0; com < pc_com_count; ++com)
        any = signal_again(com) || any;
    return any;
}

int watched[pc_com_count]; // the line in each slot of the idle wait's descriptors

// Whether a blocking read of the device ends by itself within the short
// way's time: raw, VMIN 0 and VTIME as the program set them.  They live in
// the device, where another opener (root's stty, a pty's master side) may
// change them, so they are looked at before each such read; with others
// in force the idle wait polls, with its own time-out.  (The kernel takes
// them as a read begins: a change during the read does not hold it.)
bool read_is_bounded(int fd)
{
    termios t;
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON) && t.c_cc[VMIN] == 0 &&
           t.c_cc[VTIME] == tty_line_wait_read_ms / 100;
}

// While the idle wait is armed, the bytes are left where its poll sees
// them, and taken when it ends; otherwise now, as the PC takes an
// interrupt.
void on_sigio(int)
{
    int saved = errno;
    tty_line_cut_wait(); // as it cuts the idle wait's poll short (EINTR)
    sigio_count = sigio_count + 1;
    for (int com = 0; com < pc_com_count; ++com)
        tty_line_notify(com);
    if (!host_idle_armed())
        pc_model_poll();
    errno = saved;
}

} // namespace

void tty_line_push_held()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (l.usable && !l.lost && l.tx_count > 0)
            push_held(com);
    }
}

void tty_line_before_wait()
{
    tty_line_push_held();
    if (signal_again_all())
        pc_model_poll();
}

void tty_line_new_look()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        l.look_read = 0;
        if (l.usable && l.maybe_data)
            uart_input(com); // what the last look left in the device
    }
}

int tty_line_signals()
{
    return sigio_count;
}

unsigned long tty_line_taken()
{
    return bytes_handed;
}

void tty_line_start()
{
    owner_pid = getpid();
    host_catch_signal(SIGIO, on_sigio);
}

// A line is watched only while it holds nothing and has not been told of
// new data: otherwise the model takes it without a wait.
int tty_line_watch(pollfd* fds)
{
    int n = 0;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (!l.usable || l.lost || l.rx_count > 0 || l.maybe_data) {
            signal_again(com); // left out of the watch, it is heard only through its SIGIO
            continue;
        }
        watched[n] = com;
        fds[n++] = {l.fd, POLLIN, 0};
        // The poll watches this device: it need not signal meanwhile, nor
        // after the poll while the program only works on what came and
        // comes back here; it signals again when the program waits
        // anywhere else (tty_line_before_wait).  So a byte at line pace
        // costs no fcntl.
        if (l.signalling) {
            fcntl(l.fd, F_SETOWN, 0);
            l.signalling = false;
        }
    }
    for (int slot = n; slot < pc_com_count; ++slot)
        watched[slot] = -1;
    sigio_before_poll = sigio_count;
    return n;
}

// Data that raised SIGIO during the poll has been marked by its handler
// already; anything else the poll saw (a hang-up, an error, data whose
// SIGIO never came) is marked here, for the model poll that ends the idle
// wait.
void tty_line_seen(const pollfd* fds)
{
    if (fds == nullptr)
        return;
    for (int slot = 0; slot < pc_com_count && watched[slot] >= 0; ++slot) {
        short events = fds[slot].revents;
        if (events != 0 && (sigio_count == sigio_before_poll || (events & ~POLLIN) != 0))
            tty_line_notify(watched[slot]);
    }
}

void tty_line_cut_wait()
{
    int fd = waiting_fd;
    if (fd >= 0) {
        int saved = errno;
        fcntl(fd, F_SETFL, O_RDONLY | O_NONBLOCK);
        wait_cut = 1;
        errno = saved;
    }
}

bool tty_line_can_wait_read()
{
    if (watched[0] < 0 || (pc_com_count > 1 && watched[1] >= 0))
        return false; // not one line alone
    const host_line& l = ports[watched[0]];
    return l.wait_fd >= 0 && l.look_read < look_most && read_is_bounded(l.fd);
}

int tty_line_wait_read(const volatile std::sig_atomic_t* woken)
{
    int com = watched[0];
    host_line& l = ports[com];
    if (wait_cut) {
        wait_cut = 0;
        fcntl(l.wait_fd, F_SETFL, O_RDONLY); // blocking again
    }
    waiting_fd = l.wait_fd;
    if (*woken) {
        waiting_fd = -1; // a handler came first: its news is in the pipe
        return 0;
    }
    ssize_t n = read_into_rx(l, l.wait_fd);
    waiting_fd = -1;
    if (n <= 0)
        return 0; // cut short, half a second with nothing, or a hang-up: a look tells
    uart_input(com);
    return static_cast<int>(n);
}

void tty_line_close_all()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (!l.usable)
            continue;
        l.usable = false; // from here on the UART is not fitted: nothing reaches the device
        if (l.wait_fd >= 0) {
            close(l.wait_fd);
            l.wait_fd = -1;
        }
        int fd = l.fd;
        fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK);
        if (!l.lost) {
            bool empty = drain_held(com) && drain_queue(com);
            // The close may wait for the transmitter too: the same bound
            // holds it.
            wait_bound bound;
            bound_arm(bound, drain_slack_chars * l.char_ns + drain_margin_ns);
            if (empty)
                drain_transmitter(fd, bound);
            if (l.saved_ok)
                tcsetattr(fd, TCSANOW, &l.saved);
            ioctl(fd, TIOCNXCL);
            close(fd);
            bound_disarm(bound);
        } else {
            close(fd);
        }
        l.fd = -1;
    }
}
