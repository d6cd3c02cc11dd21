// SPDX-License-Identifier: MIT
// A transmitter that never empties, for the drain at close: loaded into
// wpsend or wprecv with LD_PRELOAD, tcdrain waits until a signal cuts it
// short, as it does on a USB adapter or a UART that stopped sending.  Only
// the kernel's wait is stood in for; the programs are the real ones.  Each
// tcdrain and tcsetattr is noted, in order, in the file named by
// WP_DRAIN_LOG, so that a test can tell the drain came before the line's
// settings went back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

void note(const char* what)
{
    const char* log = std::getenv("WP_DRAIN_LOG");
    if (log == nullptr)
        return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, what, std::strlen(what));
    close(fd);
}

} // namespace

extern "C" int tcdrain(int)
{
    note("tcdrain\n");
    timespec forever{3600, 0};
    nanosleep(&forever, nullptr);
    errno = EINTR;
    return -1;
}

extern "C" int tcsetattr(int fd, int when, const termios* t)
{
    using real_fn = int (*)(int, int, const termios*);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    note("tcsetattr\n");
    return real(fd, when, t);
}
