// tty_line.cpp - the host tty device at the far side of each UART.
//
// COM1 and COM2 are bound to the devices named by WP_COM1 and WP_COM2
// (/dev/ttyS0 and /dev/ttyS1, the PC's own ports under Linux, when unset).
// A device is opened exclusively, put in raw mode with no flow control, and
// given back with its settings as they were found.
//
// Received bytes are read in small chunks only after SIGIO (or the idle
// wait) has said new data may be there, and handed to the UART one at a time.
// The device is read with VMIN=1 and O_NONBLOCK, so that "nothing yet" is
// EAGAIN and a read of 0 or EIO means the device hung up.
//
// Transmit readiness is measured on the device's output queue (TIOCOUTQ):
// the UART's THR is empty only while a few characters at most wait there,
// which keeps the driver's polling in step with the real line.  A pty always
// reports an empty queue; its writes stop with EAGAIN when it is full.
#include "host.h"
#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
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
    bool still_full; // the last wait for room timed out
    volatile std::sig_atomic_t maybe_data;
    volatile std::sig_atomic_t lost;
};

host_line lines[2] = {{}, {}};
char lost_text[2][PATH_MAX + 64];

const char* const default_path[2] = {"/dev/ttyS0", "/dev/ttyS1"};
const char* const env_name[2] = {"WP_COM1", "WP_COM2"};

void sleep_ns(long ns)
{
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    nanosleep(&ts, nullptr); // a signal may cut it short: callers recheck
}

long char_time_ns(std::uint32_t baud, line_format f)
{
    if (baud == 0)
        baud = 1;
    long bits = 1 + f.data_bits + (f.parity != 0 ? 1 : 0) + f.stop_bits;
    return bits * 1000000000L / static_cast<long>(baud);
}

// One line on standard error: which port, which device, what is wrong.
void report(int com, const char* cause, const char* hint)
{
    host_line& l = lines[com];
    pc_eprintf("%s: COM%d (%s): %s%s%s\n", program_invocation_short_name, com + 1, l.path, cause,
               hint[0] ? "; " : "", hint);
}

void report_errno(int com, int err)
{
    host_line& l = lines[com];
    char hint[160] = "";
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: // /dev/ttyS1 on a machine without a second UART
        std::snprintf(hint, sizeof hint, "set %s to the serial device to use", env_name[com]);
        report(com, "not found", hint);
        return;
    case EACCES:
    case EPERM: {
        struct stat st;
        const group* g = stat(l.path, &st) == 0 ? getgrgid(st.st_gid) : nullptr;
        if (g != nullptr && g->gr_name != nullptr)
            std::snprintf(hint, sizeof hint, "you may need to be in the group %s (the device's group)",
                          g->gr_name);
        else
            std::snprintf(hint, sizeof hint, "you may need to be in the device's group, such as dialout");
        report(com, "permission denied", hint);
        return;
    }
    case EBUSY:
    case EWOULDBLOCK:
        report(com, "in use by another program", "");
        return;
    case EISDIR:
    case ENOTTY:
        report(com, "not a terminal device", "");
        return;
    default:
        report(com, "cannot be opened", std::strerror(err));
        return;
    }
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
    host_line& l = lines[com];
    if (l.lost)
        return;
    std::snprintf(lost_text[com], sizeof lost_text[com], "COM%d (%s): the device has gone away (%s)", com + 1,
                  l.path, err != 0 ? std::strerror(err) : "hung up");
    l.lost = 1;
}

void read_chunk(int com)
{
    host_line& l = lines[com];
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
    if (ioctl(lines[com].fd, TIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

} // namespace

bool line_open(int com)
{
    host_line& l = lines[com];
    if (l.tried)
        return l.usable;
    l.tried = true;
    l.fd = -1;
    const char* path = std::getenv(env_name[com]);
    if (path == nullptr || path[0] == '\0')
        path = default_path[com];
    std::snprintf(l.path, sizeof l.path, "%s", path);

    struct stat st;
    if (stat(l.path, &st) == 0 && !S_ISCHR(st.st_mode)) {
        report(com, "not a terminal device", ""); // never open (or truncate) a file or FIFO
        return false;
    }
    int fd = open(l.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        report_errno(com, errno);
        return false;
    }
    if (!isatty(fd)) {
        report(com, "not a terminal device", "");
        close(fd);
        return false;
    }
    // TIOCEXCL keeps other users out, but not root; the lock keeps out
    // every program that takes it too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        report_errno(com, errno == EWOULDBLOCK ? EBUSY : errno);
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

    fcntl(fd, F_SETOWN, getpid());
    fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK | O_ASYNC);

    l.fd = fd;
    l.usable = true;
    l.char_ns = char_time_ns(4800, {8, 0, 1});
    l.maybe_data = 1;
    return true;
}

bool line_is_open(int com)
{
    return lines[com].usable;
}

void line_set_params(int com, std::uint32_t baud, line_format format)
{
    host_line& l = lines[com];
    if (!l.usable || l.lost)
        return;
    termios t;
    if (tcgetattr(l.fd, &t) != 0)
        return;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    static constexpr tcflag_t size_bits[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= size_bits[format.data_bits - 5];
    switch (format.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break; // mark
    case 4: t.c_cflag |= PARENB | CMSPAR; break;          // space
    default: break;
    }
    if (format.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    speed_t s = speed_for(baud);
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(l.fd, TCSANOW, &t);
    l.char_ns = char_time_ns(baud, format);
}

void line_set_modem(int com, bool dtr, bool rts)
{
    host_line& l = lines[com];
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

int line_put(int com, std::uint8_t byte)
{
    host_line& l = lines[com];
    if (!l.usable || l.lost)
        return -1;
    if (l.still_full) {
        l.still_full = false;
        return 0;
    }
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

bool line_tx_ready(int com, bool wait)
{
    host_line& l = lines[com];
    if (!l.usable || l.lost)
        return true; // a gone device takes everything, into nowhere
    int queued = output_queue(com);
    if (queued < tx_queue_threshold || !wait)
        return queued < tx_queue_threshold;
    // Sleep about as long as the queue needs to fall below the threshold,
    // but at most one character time, as one status read on the PC takes
    // no longer.
    sleep_ns(l.char_ns);
    return output_queue(com) < tx_queue_threshold;
}

void line_wait_writable(int com)
{
    host_line& l = lines[com];
    if (!l.usable || l.lost)
        return;
    pollfd p{l.fd, POLLOUT, 0};
    int ms = static_cast<int>(l.char_ns / 1000000L) + 1;
    int ready = poll(&p, 1, ms);
    // Still full after a character time: the next offer is refused without
    // a write, which could only fail again.
    l.still_full = ready == 0;
    if (p.revents & (POLLHUP | POLLERR))
        l.maybe_data = 1; // the read that follows tells what happened
}

int line_get(int com)
{
    host_line& l = lines[com];
    if (!l.usable)
        return -1;
    if (l.rx_count == 0 && l.maybe_data && !l.lost)
        read_chunk(com);
    if (l.rx_count == 0)
        return -1;
    int byte = l.rx[l.rx_next];
    ++l.rx_next;
    --l.rx_count;
    return byte;
}

bool line_rx_waiting(int com)
{
    host_line& l = lines[com];
    return l.usable && (l.rx_count > 0 || (l.maybe_data && !l.lost));
}

void line_notify(int com)
{
    if (lines[com].usable)
        lines[com].maybe_data = 1;
}

const char* line_lost_reason(int com)
{
    return lines[com].lost ? lost_text[com] : nullptr;
}

bool line_lost(int com)
{
    return lines[com].lost != 0;
}

int line_idle_fd(int com)
{
    host_line& l = lines[com];
    if (!l.usable || l.lost || l.rx_count > 0 || l.maybe_data)
        return -1;
    return l.fd;
}

void line_close_all()
{
    for (int com = 0; com < 2; ++com) {
        host_line& l = lines[com];
        if (!l.usable)
            continue;
        l.usable = false; // from here on the UART is not fitted: nothing reaches the device
        int fd = l.fd;
        fcntl(fd, F_SETFL, O_RDWR | O_NONBLOCK);
        if (!l.lost) {
            // Let what is queued go out at the line's own speed before the
            // settings change back, but never wait long for a stuck line.
            long budget_ns = (output_queue(com) + 4) * l.char_ns + 200000000L;
            while (output_queue(com) > 0 && budget_ns > 0) {
                sleep_ns(l.char_ns);
                budget_ns -= l.char_ns;
            }
            // What a stuck line has not taken by then is dropped: it must
            // not go out later at the restored speed.
            if (output_queue(com) > 0)
                tcflush(fd, TCOFLUSH);
            if (l.saved_ok)
                tcsetattr(fd, TCSANOW, &l.saved);
            ioctl(fd, TIOCNXCL);
        }
        close(fd);
        l.fd = -1;
    }
}
