// SPDX-License-Identifier: MIT
// tty_device.cpp - the host tty device behind each UART: everything a tty
// is, and nothing of the model's.
//
// COM1 and COM2 are bound to the devices named by WP_COM1 and WP_COM2
// (/dev/ttyS0 and /dev/ttyS1, the PC's own ports under Linux, when unset).
// A device is opened exclusively, put in raw mode with no flow control, and
// given back with its settings as they were found, once what was written to
// it has gone out.  A name that is empty or too long, or a device that is
// the program's own terminal, is refused before anything is changed.
//
// The device is read with O_NONBLOCK, so that "nothing yet" is EAGAIN and a
// read of 0 or EIO means the device hung up.  A second, blocking
// description of it is kept for the idle wait's line-pace read, which
// returns as soon as a byte has come, and whose wait the idle wait's own
// tick ends.
#include "platform.h"
#include "port_failure.h"
#include "posix_host.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

extern char* program_invocation_short_name; // glibc

tty_device tty_devices[pc_com_count];

namespace {

// The device's read settings: a read returns as soon as a byte has come,
// and with nothing there waits with no time of its own (VMIN 1, VTIME 0),
// so that the kernel arms no timer for each read; the idle wait's tick
// bounds the line-pace read.  With O_NONBLOCK a read of nothing is EAGAIN,
// and 0 only at a hang-up.
struct read_settings {
    cc_t vmin, vtime;
};
constexpr read_settings program_reads = {1, 0};

static_assert(sizeof tty_devices[0].path >= PATH_MAX, "a device's path fits");

// The major device numbers of the pty slaves (Linux's Unix 98 ptys).
constexpr unsigned pty_slave_major_first = 136;
constexpr unsigned pty_slave_major_last = 143;

// At close, once the kernel's queue is empty, the last characters may still
// wait in the UART's FIFO (16 on a 16550) or in a USB adapter's own buffer
// (a few hundred on the common chips): the drain waits at most this many
// character times for them.
constexpr long drain_slack_chars = 1024;
// At close, a kernel queue that has not shrunk for this long belongs to a
// line that stopped taking bytes: what it holds is dropped.
constexpr long drain_still_ns = 3000000000L;
constexpr long drain_margin_ns = 100000000L;
constexpr long drain_tick_ns = 50000000L;

const char* const default_path[2] = {"/dev/ttyS0", "/dev/ttyS1"};
const char* const env_name[2] = {"WP_COM1", "WP_COM2"};

// The settings as found, given back at close; the program's own, put back
// after a stop.
termios saved[pc_com_count];
bool saved_ok[pc_com_count];
termios program_mode[pc_com_count];
bool program_mode_set[pc_com_count];

void keep_mode(int com, const termios& t)
{
    program_mode[com] = t;
    program_mode_set[com] = true;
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

// The device's name as messages give it.
tty_device_name name_of(int com)
{
    tty_device& d = tty_devices[com];
    return {com, d.path, static_cast<int>(sizeof d.path), env_name[com]};
}

bool is_pty(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned m = major(st.st_rdev);
    return m >= pty_slave_major_first && m <= pty_slave_major_last;
}

// Refused before anything on the device is changed: a name that cannot be
// used, something that is no terminal, the program's own terminal, a device
// another program holds.  The descriptor, or -1 after one line on standard
// error.
int open_checked(int com)
{
    tty_device& d = tty_devices[com];
    const char* path = std::getenv(env_name[com]);
    if (path != nullptr && path[0] == '\0') {
        // Set but empty is a mistake, not a wish for the default device.
        port_failure_report_empty(program_invocation_short_name, com, env_name[com], "device", default_path[com]);
        return -1;
    }
    if (path == nullptr)
        path = default_path[com];
    std::snprintf(d.path, sizeof d.path, "%s", path);
    tty_device_name name = name_of(com);
    if (std::strlen(path) >= sizeof d.path) {
        tty_report_name_too_long(name); // cut short, the name could be another device's
        return -1;
    }
    struct stat st;
    if (stat(d.path, &st) == 0 && !S_ISCHR(st.st_mode)) {
        tty_report(name, port_failure::not_a_terminal, ""); // never open (or truncate) a file or FIFO
        return -1;
    }
    int fd = open(d.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        tty_report_errno(name, errno);
        return -1;
    }
    if (!isatty(fd)) {
        tty_report(name, port_failure::not_a_terminal, "");
        close(fd);
        return -1;
    }
    if (tty_is_own_terminal(fd)) {
        char hint[64];
        std::snprintf(hint, sizeof hint, "set %s to the serial device to use", env_name[com]);
        tty_report(name, port_failure::own_terminal, hint);
        close(fd);
        return -1;
    }
    // TIOCEXCL keeps other users out, but not root; the lock keeps out
    // every program that takes it too, and dies with its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            tty_report(name, port_failure::in_use, "");
        else
            tty_report_errno(name, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// A bound on waits inside the device driver (tcdrain, close), which no
// flag of ours can cut short: a timer ticks (SIGALRM as SI_TIMER, no break:
// wake.cpp) at the deadline and every drain tick after it, so
// that a wait entered just after one signal is still cut short by the next.
// Without the process's handler for SIGALRM (wake.cpp) there is no bound,
// and the waits that need one are left out.
struct wait_bound {
    timer_t timer;
    bool armed;
    long long deadline_ns;
};

void bound_arm(wait_bound& b, long ns)
{
    b.armed = false;
    b.deadline_ns = host_monotonic_ns() + ns;
    if (!wake_timer_create(&b.timer))
        return;
    b.armed = wake_timer_set(b.timer, ns, drain_tick_ns);
    if (!b.armed)
        timer_delete(b.timer);
}

bool bound_expired(const wait_bound& b)
{
    return host_monotonic_ns() >= b.deadline_ns;
}

void bound_disarm(wait_bound& b)
{
    if (b.armed)
        timer_delete(b.timer); // a tick still pending is passed over
    b.armed = false;
}

// Let what was written go out at the line's own speed before its settings
// change back.  The kernel's queue is watched for as long as it still
// shrinks, however unevenly (a USB adapter or a virtual port may pause for
// a second or two); a line that takes nothing from it for drain_still_ns
// is stuck, and what it holds is discarded rather than sent later at the
// restored speed.  False then.
bool drain_queue(int com)
{
    tty_device& d = tty_devices[com];
    int queued = tty_device_output_queue(com);
    long still_ns = 0;
    while (queued > 0 && still_ns < drain_still_ns) {
        host_sleep_ns(d.char_ns);
        int now = tty_device_output_queue(com);
        still_ns = now < queued ? 0 : still_ns + d.char_ns;
        queued = now;
    }
    if (tty_device_output_queue(com) == 0)
        return true;
    tcflush(d.fd, TCOFLUSH);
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

} // namespace

bool tty_device_open(int com)
{
    tty_device& d = tty_devices[com];
    if (d.tried)
        return d.usable;
    d.tried = true;
    d.fd = -1;
    d.wait_fd = -1;
    int fd = open_checked(com);
    if (fd < 0)
        return false;
    // Before TIOCEXCL, which would refuse it; opened without waiting for a
    // carrier, and blocking once CLOCAL is set below.
    int wait_fd = open(d.path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ioctl(fd, TIOCEXCL);
    saved_ok[com] = tcgetattr(fd, &saved[com]) == 0;

    termios t = saved[com];
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = program_reads.vmin;
    t.c_cc[VTIME] = program_reads.vtime;
    tcsetattr(fd, TCSANOW, &t);
    keep_mode(com, t);
    // What waits on the device from before the program set it up is
    // discarded with the ring at setup, however much it is: the device's
    // own queue goes now, not a look's worth at a time after the flush.
    tcflush(fd, TCIFLUSH);
    if (wait_fd >= 0 && (!host_same_file(fd, wait_fd) || fcntl(wait_fd, F_SETFL, O_RDONLY) != 0)) {
        close(wait_fd); // the name led elsewhere meanwhile, or it cannot block: no line-pace read
        wait_fd = -1;
    }
    d.wait_fd = wait_fd;

    fcntl(fd, F_SETOWN, getpid());
    fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK | O_ASYNC);
    d.fd = fd;
    d.is_pty = is_pty(fd);
    d.char_ns = char_time_ns(4800, {8, uart_parity::none, 1});
    d.usable = true;
    return true;
}

void tty_device_set_format(int com, std::uint32_t baud, pc_line_format format)
{
    tty_device& d = tty_devices[com];
    termios t;
    if (tcgetattr(d.fd, &t) != 0)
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
    tcsetattr(d.fd, TCSANOW, &t);
    keep_mode(com, t);
    d.char_ns = char_time_ns(baud, format);
}

void tty_device_set_modem(int com, bool dtr, bool rts)
{
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    // A pty has no modem lines: ENOTTY / EINVAL, and nothing to do.
    if (on)
        ioctl(tty_devices[com].fd, TIOCMBIS, &on);
    if (off)
        ioctl(tty_devices[com].fd, TIOCMBIC, &off);
}

void tty_device_signal(int com, bool on)
{
    static const pid_t self = getpid();
    fcntl(tty_devices[com].fd, F_SETOWN, on ? self : 0);
}

int tty_device_output_queue(int com)
{
    int queued = 0;
    if (ioctl(tty_devices[com].fd, TIOCOUTQ, &queued) != 0)
        queued = 0;
    return queued;
}

// The kernel takes VMIN and VTIME as a read begins: a change during the
// read does not hold it (the tick does).
bool tty_device_read_settings_kept(int com)
{
    termios t;
    return tcgetattr(tty_devices[com].fd, &t) == 0 && !(t.c_lflag & ICANON) &&
           t.c_cc[VMIN] == program_reads.vmin && t.c_cc[VTIME] == program_reads.vtime;
}

void tty_device_resume(int com)
{
    if (program_mode_set[com])
        tcsetattr(tty_devices[com].fd, TCSANOW, &program_mode[com]);
}

void tty_device_close_begin(int com)
{
    tty_device& d = tty_devices[com];
    if (d.wait_fd >= 0) {
        close(d.wait_fd);
        d.wait_fd = -1;
    }
    fcntl(d.fd, F_SETFL, O_RDWR | O_NONBLOCK);
}

void tty_device_close(int com, bool gone, bool held_sent)
{
    tty_device& d = tty_devices[com];
    int fd = d.fd;
    if (!gone) {
        bool empty = held_sent && drain_queue(com);
        // The close may wait for the transmitter too: the same bound holds it.
        wait_bound bound;
        bound_arm(bound, drain_slack_chars * d.char_ns + drain_margin_ns);
        if (empty)
            drain_transmitter(fd, bound);
        if (saved_ok[com])
            tcsetattr(fd, TCSANOW, &saved[com]);
        ioctl(fd, TIOCNXCL);
        close(fd);
        bound_disarm(bound);
    } else {
        close(fd);
    }
    d.fd = -1;
    d.usable = false;
}

const char* pc_port_variable(int index)
{
    return env_name[index == 1 ? 1 : 0];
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
