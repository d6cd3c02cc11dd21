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
// model asks for it (accept_input).  The device is read with VMIN=1 and O_NONBLOCK, so that "nothing yet" is
// EAGAIN and a read of 0 or EIO means the device hung up.
//
// Transmit readiness is measured on the device's output queue (TIOCOUTQ):
// the UART's THR is empty only while a few characters at most wait there,
// which keeps the driver's polling in step with the real line.  A pty always
// reports an empty queue; its writes stop with EAGAIN when it is full.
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
#include <termios.h>
#include <unistd.h>

extern char* program_invocation_short_name; // glibc

namespace {

// Characters the device may hold queued while THR still reads as empty.
constexpr int tx_queue_threshold = 16;
constexpr int rx_chunk = 256;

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
    char path[PATH_MAX];
    termios saved;
    bool saved_ok;
    long char_ns; // time on the wire of one character
    unsigned char rx[rx_chunk];
    int rx_next;
    int rx_count;
    volatile std::sig_atomic_t maybe_data;
    volatile std::sig_atomic_t lost;
};

host_line ports[pc_com_count] = {{}, {}};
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

void read_chunk(int com)
{
    host_line& l = ports[com];
    l.maybe_data = 0;
    ssize_t n = read(l.fd, l.rx, sizeof l.rx);
    if (n > 0) {
        l.rx_next = 0;
        l.rx_count = static_cast<int>(n);
        if (n == static_cast<ssize_t>(sizeof l.rx))
            l.maybe_data = 1; // there may be more behind it
    } else if (n == 0) {
        mark_lost(com, 0);
    } else if (errno == EINTR) {
        l.maybe_data = 1;
    } else if (errno != EAGAIN) {
        mark_lost(com, errno);
    }
}

int output_queue(int com)
{
    int queued = 0;
    if (ioctl(ports[com].fd, TIOCOUTQ, &queued) != 0)
        return 0;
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
    return false;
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

bool line_open(int com)
{
    host_line& l = ports[com];
    if (l.tried)
        return l.usable;
    l.tried = true;
    l.fd = -1;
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
    ioctl(fd, TIOCEXCL);
    l.saved_ok = tcgetattr(fd, &l.saved) == 0;

    termios t = l.saved;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1; // with O_NONBLOCK: EAGAIN when empty, 0 only at hang-up
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    keep_mode(com, t);

    fcntl(fd, F_SETOWN, getpid());
    fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK | O_ASYNC);

    l.fd = fd;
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

// Write one byte: 1 sent, 0 the device cannot take it now, -1 gone.
int put_byte(int com, std::uint8_t byte)
{
    host_line& l = ports[com];
    for (;;) {
        ssize_t n = write(l.fd, &byte, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        mark_lost(com, n < 0 ? errno : 0);
        return -1;
    }
}

// Wait until the device could take a byte, at most one character time:
// false when it still could not after that time.  A wait cut short by a
// signal counts as ready: the write that follows finds out.
bool wait_writable(int com)
{
    host_line& l = ports[com];
    pollfd p{l.fd, POLLOUT, 0};
    int ms = static_cast<int>(l.char_ns / 1000000L) + 1;
    int ready = poll(&p, 1, ms);
    if (p.revents & (POLLHUP | POLLERR))
        tty_line_notify(com); // the read that follows tells what happened
    return ready != 0;
}

// Whether waits are to be cut short: a break was requested, or a line is
// gone (the program is on its way out).
bool hurry()
{
    return host_break_status() != 0 || ports[0].lost || ports[1].lost;
}

// The UART's THR is empty only while a few characters at most wait in the
// device's output queue.  With `may_wait`, a queue too long is given about
// one character time to fall below the threshold.
bool has_room(int com, bool may_wait)
{
    if (output_queue(com) < tx_queue_threshold)
        return true;
    if (!may_wait)
        return false;
    sleep_ns(ports[com].char_ns);
    return output_queue(com) < tx_queue_threshold;
}

// One call of the transmitter, waiting about one character time at most.
// A byte offered by a status read was refused before (the device's buffer
// was full): the wait comes first, for the device to take it, and is the
// call's only one.
pc_line_tx line_transmit(int com, int byte, pc_tx_call call)
{
    host_line& l = ports[com];
    if (!l.usable || l.lost)
        return {true, true}; // a gone device takes everything, into nowhere
    bool may_wait = call == pc_tx_call::wait && !hurry();
    if (byte >= 0) {
        if (may_wait && !wait_writable(com))
            return {false, false}; // still full after a character time: a write could only fail again
        int sent = put_byte(com, static_cast<std::uint8_t>(byte));
        if (sent < 0)
            return {true, true};
        if (sent == 0)
            return {false, false};
        may_wait = false;
    }
    if (call == pc_tx_call::write)
        return {true, false};
    return {true, has_room(com, may_wait)};
}

void line_accept_input(int com)
{
    host_line& l = ports[com];
    if (!l.usable)
        return;
    if (l.rx_count == 0 && l.maybe_data && !l.lost)
        read_chunk(com);
    if (l.rx_count == 0)
        return;
    if (uart_receive(com, l.rx[l.rx_next])) {
        ++l.rx_next;
        --l.rx_count;
    }
}

const char* line_lost_reason(int com)
{
    return ports[com].lost ? lost_text[com] : nullptr;
}

constexpr pc_line_backend backend = {
    line_open, line_is_open, line_set_format, line_set_modem, line_transmit, line_accept_input, line_lost_reason,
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
    if (l.usable && !l.lost && program_mode_set[com])
        tcsetattr(l.fd, TCSANOW, &program_mode[com]);
}

namespace {

volatile std::sig_atomic_t sigio_count; // SIGIOs handled so far
std::sig_atomic_t sigio_before_poll;
int watched[pc_com_count]; // the line in each slot of the idle wait's descriptors

void on_sigio(int)
{
    int saved = errno;
    sigio_count = sigio_count + 1;
    for (int com = 0; com < pc_com_count; ++com)
        tty_line_notify(com);
    pc_model_poll();
    host_wake('i');
    errno = saved;
}

} // namespace

void tty_line_start()
{
    host_catch_signal(SIGIO, on_sigio);
}

// A line is watched only while it holds nothing and has not been told of
// new data: otherwise the model takes it without a wait.
int tty_line_watch(pollfd* fds)
{
    int n = 0;
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (!l.usable || l.lost || l.rx_count > 0 || l.maybe_data)
            continue;
        watched[n] = com;
        fds[n++] = {l.fd, POLLIN, 0};
    }
    for (int slot = n; slot < pc_com_count; ++slot)
        watched[slot] = -1;
    sigio_before_poll = sigio_count;
    return n;
}

// Data that raised SIGIO during the poll has been taken by its handler
// already; anything else the poll saw (a hang-up, an error, data whose
// SIGIO never came) is told to the model here.
void tty_line_seen(const pollfd* fds)
{
    bool told = false;
    for (int slot = 0; slot < pc_com_count && watched[slot] >= 0; ++slot) {
        short events = fds[slot].revents;
        if (events != 0 && (sigio_count == sigio_before_poll || (events & ~POLLIN) != 0)) {
            tty_line_notify(watched[slot]);
            told = true;
        }
    }
    if (told)
        pc_model_poll();
}

void tty_line_close_all()
{
    for (int com = 0; com < pc_com_count; ++com) {
        host_line& l = ports[com];
        if (!l.usable)
            continue;
        l.usable = false; // from here on the UART is not fitted: nothing reaches the device
        int fd = l.fd;
        fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK);
        if (!l.lost) {
            bool empty = drain_queue(com);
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
