// SPDX-License-Identifier: MIT
// The POSIX host's line against the driver's ring: a device that holds far
// more than a ring at once (after a stop, or from a peer far faster than a
// line) hands the UART at most half a ring from one idle wait to the next,
// so that a program that empties its ring before it idles never sees it
// lap, and nothing is lost on the way.  Over a real pty, with the real host
// and driver.
#include "check.h"
#include "platform.h"
#include "posix_host.h"
#include "serial.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <ctime>
#include <unistd.h>

namespace {

// Bytes numbered by their position, so that a lost or repeated one shows.
unsigned char byte_at(long i)
{
    return static_cast<unsigned char>(i * 7 + i / 251);
}

} // namespace

int main()
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::printf("no pty: %s\n", std::strerror(errno));
        return 1;
    }
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    setenv("WP_COM1", ttyname(slave), 1);
    check(com_setup(0, 4800, 0, 8, 1) == 0, "the pty is set up as COM1");
    close(slave);

    // More than a ring's worth waits in the device before the program
    // looks: as much as the pty takes, up to four rings, given the time to
    // move what it was given on.
    fcntl(master, F_SETFL, O_RDWR | O_NONBLOCK);
    long sent = 0;
    while (sent < 4L * com_ring_size) {
        unsigned char chunk[256];
        for (int i = 0; i < 256; ++i)
            chunk[i] = byte_at(sent + i);
        ssize_t n = write(master, chunk, sizeof chunk);
        if (n > 0) {
            sent += n;
            continue;
        }
        pollfd room{master, POLLOUT, 0};
        if (poll(&room, 1, 200) <= 0)
            break; // full
    }
    check(sent > com_ring_size, "the device holds more than a ring (" + std::to_string(sent) + " bytes)");

    // The program empties its ring, then idles, as wprecv does.  A wait
    // after which nothing came waits a little for the device (the kernel
    // may still be moving the bytes on a loaded machine); the bound is
    // generous and only ends a test that would otherwise never end.
    long got = 0;
    bool in_order = true;
    int idle_waits = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        long this_look = 0;
        int byte;
        while ((byte = com_getc(0)) >= 0) {
            if (byte != byte_at(got))
                in_order = false;
            ++got;
            ++this_look;
        }
        if (this_look > com_ring_size / 2)
            check(false, "one look handed over " + std::to_string(this_look) + " bytes, more than half the ring");
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (got >= sent || now.tv_sec - start.tv_sec > 60)
            break;
        host_idle(this_look > 0 ? 0 : 100, false);
        ++idle_waits;
    }
    check(got == sent, "every byte arrived: " + std::to_string(got) + " of " + std::to_string(sent));
    check(in_order, "the bytes arrived in order, none lost or repeated");
    check(com_overwritten(0) == 0, "the ring was never lapped");
    check(idle_waits > 2, "the bytes came over several idle waits");
    com_close(0);
    close(master);
    if (failures != 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all line budget checks passed\n");
    return 0;
}
