// SPDX-License-Identifier: MIT
// tty_open.cpp - why a serial device cannot be opened, in one line that
// names the port and the device and says what would help: not found, no
// permission (and who may open it), in use (by whom, or a stale exclusive
// mark), not a terminal, the program's own terminal, a name too long.
#include "platform.h"
#include "port_failure.h"
#include "posix_host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

extern char* program_invocation_short_name; // glibc

namespace {

// A device name is shown up to this many characters in a message.
constexpr int shown_name_max = 60;

// The device is opened for reading and writing: a class of users may open
// it only when its mode gives that class both.
bool read_write(mode_t mode, mode_t read_bit, mode_t write_bit)
{
    return (mode & read_bit) != 0 && (mode & write_bit) != 0;
}

// A user or group by its name where the system knows one, else by its
// number after `prefix`.
void name_or_number(char* out, std::size_t size, const char* name, const char* prefix, unsigned id)
{
    if (name != nullptr)
        std::snprintf(out, size, "%s", name);
    else
        std::snprintf(out, size, "%s%u", prefix, id);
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
    name_or_number(group_name, sizeof group_name, g != nullptr ? g->gr_name : nullptr, "", st.st_gid);
    if (read_write(st.st_mode, S_IRGRP, S_IWGRP)) {
        std::snprintf(hint, size, "you may need to be in the group %s (the device's group)", group_name);
        return;
    }
    // Besides root, who opens any device, its owner and everyone outside
    // its group (the others) may, each by their own bits.
    char owner[80];
    const passwd* pw = getpwuid(st.st_uid);
    name_or_number(owner, sizeof owner, pw != nullptr ? pw->pw_name : nullptr, "user ", st.st_uid);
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

} // namespace

void tty_report(const tty_device_name& d, port_failure cause, const char* hint)
{
    port_failure_report(program_invocation_short_name, d.com, d.path, cause, hint);
}

// A name too long to open is shown by its beginning only.
void tty_report_name_too_long(const tty_device_name& d)
{
    if (std::strlen(d.path) > shown_name_max)
        std::snprintf(d.path + shown_name_max, static_cast<std::size_t>(d.size - shown_name_max), "...");
    tty_report(d, port_failure::name_too_long, "");
}

namespace {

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
void report_busy(const tty_device_name& d)
{
    if (lock_held_by_other(d.path)) {
        tty_report(d, port_failure::in_use, "");
        return;
    }
    char hint[PATH_MAX + 160];
    std::snprintf(hint, sizeof hint,
                  "the mark goes once nothing has the device open (fuser -v %s shows what does) "
                  "or a USB adapter is plugged in again",
                  d.path);
    tty_report(d, port_failure::in_use_or_marked, hint);
}

} // namespace

void tty_report_errno(const tty_device_name& d, int err)
{
    char hint[240] = "";
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: // /dev/ttyS1 on a machine without a second UART
        std::snprintf(hint, sizeof hint, "set %s to the serial device to use", d.env_name);
        tty_report(d, port_failure::not_found, hint);
        return;
    case EACCES:
    case EPERM: {
        permission_hint(d.path, hint, sizeof hint);
        tty_report(d, port_failure::permission_denied, hint);
        return;
    }
    case EBUSY:
        report_busy(d);
        return;
    case ENAMETOOLONG:
        tty_report_name_too_long(d);
        return;
    case EISDIR:
    case ENOTTY:
        tty_report(d, port_failure::not_a_terminal, "");
        return;
    default:
        tty_report(d, port_failure::cannot_open, std::strerror(err));
        return;
    }
}

namespace {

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

} // namespace

// Used as the line, the program's own terminal would lose its modes (and
// Ctrl-C) and its keys would be taken for received data.
bool tty_is_own_terminal(int fd)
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
