// SPDX-License-Identifier: MIT
// linewatch - watches a serial port from beside the program that holds it.
//
//   linewatch DEVICE [drop]
//
// Opens DEVICE without taking it (root may open a port held with TIOCEXCL),
// with "drop" lowers DTR and RTS, prints "linewatch: watching" and then
// samples the port every millisecond until SIGTERM.  It prints one line for
// the first sample and one each time the port's settings or modem lines
// change:
//
//   at=MS speed=BAUD icanon=0|1 first=0|1 dtr=0|1 rts=0|1 queued=N
//
// MS counts from the start; first=1 while every setting (flags, control
// characters, speeds) is as in the first sample; queued is the output queue
// (TIOCOUTQ) at that moment, so a line whose settings come back while bytes
// are still queued shows it.  The last line is "linewatch: end".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_term(int)
{
    stop = 1;
}

struct sample {
    unsigned baud;
    bool icanon;
    bool first;
    bool dtr;
    bool rts;
};

unsigned baud_of(speed_t s)
{
    static constexpr struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B0, 0},       {B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},
                 {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    for (const auto& e : table)
        if (e.code == s)
            return e.baud;
    return 1; // a speed the table does not name: still shows a change
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetospeed(&a) == cfgetospeed(&b) &&
           cfgetispeed(&a) == cfgetispeed(&b);
}

long elapsed_ms(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: linewatch DEVICE [drop]\n");
        return 1;
    }
    int fd = open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios initial;
    if (fd < 0 || tcgetattr(fd, &initial) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (argc > 2 && std::strcmp(argv[2], "drop") == 0) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMBIC, &lines);
    }
    std::signal(SIGTERM, on_term);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("linewatch: watching\n");

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    sample last{};
    bool any = false;
    while (!stop) {
        termios t;
        int modem = 0;
        int queued = 0;
        if (tcgetattr(fd, &t) != 0 || ioctl(fd, TIOCMGET, &modem) != 0 || ioctl(fd, TIOCOUTQ, &queued) != 0) {
            std::perror(argv[1]);
            return 1;
        }
        sample s{baud_of(cfgetospeed(&t)), (t.c_lflag & ICANON) != 0, same_settings(t, initial),
                 (modem & TIOCM_DTR) != 0, (modem & TIOCM_RTS) != 0};
        if (!any || s.baud != last.baud || s.icanon != last.icanon || s.first != last.first || s.dtr != last.dtr ||
            s.rts != last.rts) {
            std::printf("at=%ld speed=%u icanon=%d first=%d dtr=%d rts=%d queued=%d\n", elapsed_ms(start), s.baud,
                        s.icanon, s.first, s.dtr, s.rts, queued);
            last = s;
            any = true;
        }
        timespec tick{0, 1000000L};
        nanosleep(&tick, nullptr);
    }
    std::printf("linewatch: end\n");
    close(fd);
    return 0;
}
