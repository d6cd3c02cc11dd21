// files.cpp - raw file handles for the text streams: POSIX descriptors.
//
// DOS refuses to create over a read-only file or a directory; here a file
// whose owner may not write it counts as read-only (the DOS attribute), so
// the refusal holds even for root, who could write it anyway.
#include "backend.h"
#include "host.h"
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int raw_open_read(const char* name)
{
    host_init();
    // O_NONBLOCK so that opening a FIFO with no writer cannot hang; reads
    // then block again as a file's do.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_RDONLY);
    return fd;
}

int raw_open_write(const char* name)
{
    host_init();
    struct stat st;
    if (stat(name, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return -1;
        if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
            return -1; // read-only: left as it is
    }
    // O_NONBLOCK: a FIFO with no reader fails (ENXIO) instead of hanging.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    fcntl(fd, F_SETFL, O_WRONLY);
    return fd;
}

int raw_read(int handle, unsigned char* buf, int count)
{
    for (;;) {
        ssize_t n = read(handle, buf, static_cast<size_t>(count));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR || pc_break_requested() != 0)
            return -1; // a break ends a read that waits (a FIFO's silent writer)
    }
}

int raw_close(int handle)
{
    return close(handle) == 0 ? 0 : -1;
}

bool pc_exists(const char* name)
{
    struct stat st;
    return lstat(name, &st) == 0;
}

int raw_last_error()
{
    return errno;
}

const char* raw_error_text(int code)
{
    return std::strerror(code);
}
