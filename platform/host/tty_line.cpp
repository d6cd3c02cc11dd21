// tty_line.cpp - the host tty device at the far side of each UART.
//
// COM1 and COM2 are bound to the devices named by WP_COM1 and WP_COM2
// (/dev/ttyS0 and /dev/ttyS1, the PC's own ports under Linux, when unset).
// A device is opened exclusively, put in raw mode with no flow control, and
// given back with its settings as they were found, once what was written to
// it has gone out.  A name that is empty or too long, or a device that is
// the program's own terminal, is refused before anything is changed.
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
#include <pwd.h>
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
constexpr int rx_chunk = 256;

// At close, once the kernel's queue is empty, the last characters may still
// wait in the UART's FIFO (16 on a 16550) or in a USB adapter's own buffer
// (a few hundred on the common chips): the drain waits at most this many
// character times for them.
constexpr long drain_slack_chars = 1024;
// At close, a kernel queue that has not shrunk for this long belongs to a
// line that stopped taking bytes: what it holds is dropped.
constexpr long drain_still_ns = 3000000000L;
// A device name is shown up to this many characters in a message.
constexpr int shown_name_max = 60;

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

long char_time_ns(std::uint32_t baud, line_format f)
{
    if (baud == 0)
        baud = 1;
    long bits = 1 + f.data_bits + (f.parity != 0 ? 1 : 0) + f.stop_bits;
    return bits * 1000000000L / static_cast<long>(baud);
}

// The device is opened for reading and writing: a class of users may open
// it only when its mode gives that class both.
bool read_write(mode_t mode, mode_t read_bit, mode_t write_bit)
{
    return (mode & read_bit) != 0 && (mode & write_bit) != 0;
}

// Why `path` could not be opened, as far as its mode tells, and what would
// help.  The device's group is named only when its members could open it;
// otherwise the hint says who can.
void permission_hint(const char* path, char* hint, std::size_t size)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        std::snprintf(hint, size, "a folder on its path is closed to you");
        return;
    }
    if (faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0) {
        // Not the mode: a file system mounted nodev, or a security policy.
        std::snprintf(hint, size, "its mode allows you; something else refuses it, such as a nodev mount");
        return;
    }
    char group_name[64];
    const group* g = getgrgid(st.st_gid);
    if (g != nullptr && g->gr_name != nullptr)
        std::snprintf(group_name, sizeof group_name, "%s", g->gr_name);
    else
        std::snprintf(group_name, sizeof group_name, "%u", static_cast<unsigned>(st.st_gid));
    if (read_write(st.st_mode, S_IRGRP, S_IWGRP)) {
        std::snprintf(hint, size, "you may need to be in the group %s (the device's group)", group_name);
        return;
    }
    // Besides root, who opens any device, its owner and everyone outside
    // its group (the others) may, each by their own bits.
    char owner[80];
    const passwd* pw = getpwuid(st.st_uid);
    if (pw != nullptr && pw->pw_name != nullptr)
        std::snprintf(owner, sizeof owner, "%s", pw->pw_name);
    else
        std::snprintf(owner, sizeof owner, "user %u", static_cast<unsigned>(st.st_uid));
    bool owner_may = st.st_uid != 0 && read_write(st.st_mode, S_IRUSR, S_IWUSR);
    bool owner_may_not = st.st_uid != 0 && !owner_may;
    if (!read_write(st.st_mode, S_IROTH, S_IWOTH)) {
        if (owner_may)
            std::snprintf(hint, size, "only its owner %s and root may open it", owner);
        else
            std::snprintf(hint, size, "only root may open it");
    } else if (owner_may) {
        std::snprintf(hint, size, "only its owner %s, root and users outside the group %s may open it", owner,
                      group_name);
    } else if (owner_may_not) {
        std::snprintf(hint, size, "only root and users who are neither its owner %s nor in the group %s may open it",
                      owner, group_name);
    } else {
        std::snprintf(hint, size, "only root and users outside the group %s may open it", group_name);
    }
}

// One line on standard error: which port, which device, what is wrong.
void report(int com, const char* cause, const char* hint)
{
    host_line& l = lines[com];
    pc_eprintf("%s: COM%d (%s): %s%s%s\n", program_invocation_short_name, com + 1, l.path, cause,
               hint[0] ? "; " : "", hint);
}

// A name too long to open is shown by its beginning only.
void report_name_too_long(int com)
{
    host_line& l = lines[com];
    if (std::strlen(l.path) > shown_name_max)
        std::snprintf(l.path + shown_name_max, sizeof l.path - shown_name_max, "...");
    report(com, "the name is too long", "");
}

// Whether a program holds the lock this module takes on the device file
// (flock): /proc/locks lists every such lock by the file's device and inode.
bool lock_held_by_other(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char want[64];
    std::snprintf(want, sizeof want, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 00:19:5 0 EOF", read a
    // buffer at a time; a line cut by the buffer's end is carried over.
    static char buf[4096 + 1];
    int kept = 0;
    bool found = false;
    for (;;) {
        ssize_t n = read(fd, buf + kept, sizeof buf - 1 - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int end = kept + static_cast<int>(n);
        buf[end] = '\0';
        char* line = buf;
        char* nl;
        while ((nl = std::strchr(line, '\n')) != nullptr) {
            *nl = '\0';
            if (std::strstr(line, "FLOCK") != nullptr && std::strstr(line, want) != nullptr)
                found = true;
            line = nl + 1;
        }
        kept = static_cast<int>(buf + end - line);
        if (kept == static_cast<int>(sizeof buf) - 1)
            kept = 0; // no line is that long: drop it
        std::memmove(buf, line, static_cast<size_t>(kept));
    }
    close(fd);
    return found;
}

// The open failed with EBUSY: the device is marked for exclusive use
// (TIOCEXCL), which lasts as long as anything has the device open, even
// after the program that set it was killed.  A program of ours that is
// running holds its lock as well.
void report_busy(int com)
{
    host_line& l = lines[com];
    if (lock_held_by_other(l.path)) {
        report(com, "in use by another program", "");
        return;
    }
    char hint[PATH_MAX + 160];
    std::snprintf(hint, sizeof hint,
                  "the mark goes once nothing has the device open (fuser -v %s shows what does) "
                  "or a USB adapter is plugged in again",
                  l.path);
    report(com, "in use by another program, or left marked exclusive by one that was killed", hint);
}

void report_errno(int com, int err)
{
    host_line& l = lines[com];
    char hint[240] = "";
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
        permission_hint(l.path, hint, sizeof hint);
        report(com, "permission denied", hint);
        return;
    }
    case EBUSY:
        report_busy(com);
        return;
    case ENAMETOOLONG:
        report_name_too_long(com);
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

// The terminal a descriptor reaches, by device number.  TIOCGDEV names the
// terminal itself where the name opened was an alias for it (/dev/tty, the
// controlling terminal; /dev/console).  0 when the descriptor is no
// terminal.
dev_t terminal_device(int fd)
{
    if (!isatty(fd))
        return 0;
    unsigned int dev = 0;
    if (ioctl(fd, TIOCGDEV, &dev) == 0 && dev != 0)
        return static_cast<dev_t>(dev); // the kernel's encoding is dev_t's for these numbers
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

// The process's controlling terminal, from /proc/self/stat (tty_nr, the
// seventh field, after the command name in parentheses), or 0.
dev_t controlling_terminal()
{
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char* after_name = std::strrchr(buf, ')');
    unsigned int tty_nr = 0;
    if (after_name == nullptr || std::sscanf(after_name + 1, " %*c %*d %*d %*d %u", &tty_nr) != 1)
        return 0;
    return static_cast<dev_t>(tty_nr);
}

// Whether the device open on `fd` is the terminal the program runs on: its
// controlling terminal, or that of standard input, output or error.  Used
// as the line, it would lose its modes (and Ctrl-C) and its keys would be
// taken for received data.
bool is_own_terminal(int fd)
{
    dev_t dev = terminal_device(fd);
    if (dev == 0)
        return false;
    if (dev == controlling_terminal())
        return true;
    for (int standard = 0; standard <= 2; ++standard) {
        if (terminal_device(standard) == dev)
            return true;
    }
    return false;
}

int output_queue(int com)
{
    int queued = 0;
    if (ioctl(lines[com].fd, TIOCOUTQ, &queued) != 0)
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
// Without the console's handler for SIGALRM there is no bound, and the
// waits that need one are left out.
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
// could take to empty; a line that does not take it in that time is stuck,
// and what it holds is discarded rather than sent later at the restored
// speed.  False then.
bool drain_queue(int com)
{
    host_line& l = lines[com];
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

} // namespace

bool line_open(int com)
{
    host_line& l = lines[com];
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
    if (std::strlen(path) >= sizeof l.path) {
        report_name_too_long(com); // cut short, the name could be another device's
        return false;
    }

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
    // Checked before anything on the device is changed.
    if (is_own_terminal(fd)) {
        char hint[64];
        std::snprintf(hint, sizeof hint, "set %s to the serial device to use", env_name[com]);
        report(com, "the terminal this program runs on", hint);
        close(fd);
        return false;
    }
    // TIOCEXCL keeps other users out, but not root; the lock keeps out
    // every program that takes it too, and dies with its holder.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            report(com, "in use by another program", "");
        else
            report_errno(com, errno);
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
    l.char_ns = char_time_ns(4800, {8, 0, 1});
    l.maybe_data = 1;
    return true;
}

bool line_is_open(int com)
{
    return lines[com].usable;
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
    keep_mode(com, t);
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

void line_resume(int com)
{
    host_line& l = lines[com];
    if (l.usable && !l.lost && program_mode_set[com])
        tcsetattr(l.fd, TCSANOW, &program_mode[com]);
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
