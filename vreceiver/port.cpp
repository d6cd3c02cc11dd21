// SPDX-License-Identifier: MIT
// port.cpp - the receiver's pty and its link; see port.h.
#include "port.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "screen.h"

namespace {

bool set_line_mode(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// A link that an earlier vreceiver left behind: a symlink to a pty device
// that no longer exists.
bool is_stale_link(const char* path)
{
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    struct stat st;
    return std::strncmp(target, "/dev/pts/", 9) == 0 && stat(target, &st) != 0 && errno == ENOENT;
}

} // namespace

bool port_make(port* p)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) {
        complain("cannot make a pty: %s\n", std::strerror(errno));
        return false;
    }
    if (ptsname_r(p->master, p->path, sizeof p->path) != 0) {
        complain("cannot find the pty's name: %s\n", std::strerror(errno));
        return false;
    }
    fcntl(p->master, F_SETFD, FD_CLOEXEC);
    fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
    // The line settings live with the device side.  Opening and closing it
    // once also puts the master into its "no program has the port" state,
    // from which the first real open can be told.
    int device = open(p->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device < 0 || !set_line_mode(device)) {
        complain("cannot set up %s: %s\n", p->path, std::strerror(errno));
        if (device >= 0)
            close(device);
        return false;
    }
    close(device);
    return true;
}

port_state port_look(const port& p)
{
    pollfd look = {p.master, POLLIN, 0};
    if (poll(&look, 1, 0) < 0)
        return {false, false, false};
    return {true, (look.revents & POLLHUP) != 0, (look.revents & POLLIN) != 0};
}

long port_read(const port& p, unsigned char* buf, long size)
{
    for (;;) {
        ssize_t n = read(p.master, buf, static_cast<size_t>(size));
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return 0;
        return -1; // EIO: every device-side descriptor is closed
    }
}

port_write_result port_write_byte(const port& p, unsigned char byte)
{
    ssize_t n = write(p.master, &byte, 1);
    if (n == 1)
        return port_written;
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return port_full;
    if (n < 0 && errno == EIO)
        return port_gone;
    return port_failed;
}

bool link_make(port_link* link, const char* path, const port& p)
{
    link->path = path;
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISLNK(st.st_mode) || !is_stale_link(path)) {
            complain("%s exists and is not an old link of ours; it is left as it is.\n", path);
            return false;
        }
        if (unlink(path) != 0) {
            complain("cannot remove the old link %s: %s\n", path, std::strerror(errno));
            return false;
        }
    }
    // symlink() never replaces anything that appeared meanwhile.
    if (symlink(p.path, path) != 0) {
        complain("cannot make the link %s: %s\n", path, std::strerror(errno));
        return false;
    }
    link->made = true;
    return true;
}

void link_remove(port_link* link, const port& p)
{
    if (!link->made)
        return;
    char target[256];
    ssize_t n = readlink(link->path, target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (std::strcmp(target, p.path) == 0)
            unlink(link->path);
    }
    link->made = false;
}
