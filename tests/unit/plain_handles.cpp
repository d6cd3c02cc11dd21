// SPDX-License-Identifier: MIT
// plain_handles.cpp - the text streams' raw handles for unit tests that run
// the driver and the PC model alone: plain descriptors, no terminal
// rendering, no signals, no idle wait and nothing done before main.
#include "backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int raw_open_read(const char* name)
{
    return open(name, O_RDONLY | O_CLOEXEC);
}

int raw_open_write(const char* name)
{
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int raw_read(int handle, unsigned char* buf, int count)
{
    ssize_t n;
    do
        n = read(handle, buf, static_cast<size_t>(count));
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int raw_write(int handle, const unsigned char* buf, int count)
{
    while (count > 0) {
        ssize_t n = write(handle, buf, static_cast<size_t>(count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        count -= static_cast<int>(n);
    }
    return 0;
}

int raw_write_typed(int handle, const unsigned char* buf, int count)
{
    return raw_write(handle, buf, count);
}

int raw_write_nowait(int handle, const unsigned char* buf, int count)
{
    return raw_write(handle, buf, count) == 0 ? count : -1;
}

bool raw_write_held(int)
{
    return false;
}

bool raw_lines_end_lf()
{
    return true;
}

int raw_close(int handle)
{
    return close(handle) == 0 ? 0 : -1;
}

int raw_last_error()
{
    return errno;
}

const char* raw_error_text(int code)
{
    return std::strerror(code);
}

bool raw_is_console(int)
{
    return false;
}

[[noreturn]] void raw_exit(int status)
{
    std::exit(status);
}
