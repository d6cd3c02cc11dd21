// SPDX-License-Identifier: MIT
// files.cpp - raw file handles for the text streams: POSIX descriptors,
// the standard streams' among them.
//
// Every write of the text streams ends here.  Standard output and standard
// error that are a terminal get the bytes as the PC's screen shows them
// (cp437.h, in the form the console chose); anything else gets the bytes as
// they are.  Once a break is requested, or the program is on its way out,
// output that cannot move on within a moment (a terminal that stopped reading, a FIFO nobody empties) is
// given up, so that the program can still take its way out.
//
// DOS refuses to create over a read-only file or a directory; here a file
// whose owner may not write it counts as read-only (the DOS attribute), so
// the refusal holds even for root, who could write it anyway.
#include "backend.h"
#include "cp437.h"
#include "platform.h"
#include "posix_host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Once a break is requested or the program is on its way out, a write that
// cannot move on within this long is given up; it goes on in pieces this big meanwhile.
constexpr int break_write_wait_ms = 200;
constexpr int break_write_chunk = 64;

// A FIFO opened for reading with no writer yet reads as an empty file.
// Its reader waits for a writer, as cat does: until the FIFO has data or
// a writer that came has gone again (a hang-up: then it is empty indeed).
// A break ends the wait: false then.
bool wait_for_writer(int fd)
{
    host_before_blocking(); // the wait may be long
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, -1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the read that follows tells
        if (host_break_status() != 0)
            return false;
    }
}

} // namespace

int raw_open_read(const char* name)
{
    // O_NONBLOCK so that opening a FIFO with no writer cannot hang where
    // no break can end the wait (wait_for_writer waits instead); reads
    // then block again as a file's do.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (S_ISFIFO(st.st_mode) && !wait_for_writer(fd))) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_RDONLY);
    return fd;
}

int raw_open_write(const char* name)
{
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
    host_before_blocking(); // the read may wait
    for (;;) {
        ssize_t n = read(handle, buf, static_cast<size_t>(count));
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR || host_break_status() != 0)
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

namespace {

int write_fully(int fd, const unsigned char* buf, int count)
{
    while (count > 0) {
        int chunk = count;
        if (host_break_status() != 0 || host_leaving()) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, break_write_wait_ms) <= 0 || !(p.revents & POLLOUT))
                return -1;
            if (chunk > break_write_chunk)
                chunk = break_write_chunk;
        }
        ssize_t n = write(fd, buf, static_cast<size_t>(chunk));
        if (n > 0) {
            buf += n;
            count -= static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return -1;
        }
    }
    return 0;
}

} // namespace

int files_write_all(int fd, const unsigned char* buf, int count)
{
    host_before_blocking(); // the write may wait
    return write_fully(fd, buf, count);
}

// Asked once for each.
bool files_is_terminal(int handle)
{
    static int known[3] = {-1, -1, -1};
    if (handle != STDOUT_FILENO && handle != STDERR_FILENO)
        return false;
    if (known[handle] < 0)
        known[handle] = isatty(handle) ? 1 : 0;
    return known[handle] == 1;
}

bool raw_is_console(int handle)
{
    return files_is_terminal(handle);
}

bool raw_lines_end_lf()
{
    return true;
}

namespace {

// Printable ASCII, CR and LF show as themselves in either of the console's
// forms (cp437.h): only the other bytes' glyphs need looking up.
constexpr bool shown_plain(int byte)
{
    return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n';
}

// For each byte whether it goes as it is: to a terminal (shown_plain), to
// any other device (every byte), or through the fast path of a device
// whose writes are not simply handed over (none).
struct plain_table {
    enum which { terminal, all, none };
    bool is[256];
    constexpr explicit plain_table(which w) : is()
    {
        for (int b = 0; b < 256; ++b)
            is[b] = w == all || (w == terminal && shown_plain(b));
    }
};

constexpr plain_table plain_bytes(plain_table::terminal), every_byte(plain_table::all), no_byte(plain_table::none);

// A byte as the PC's screen shows it, into `out`: 1 to 3 bytes.
int render(unsigned char byte, unsigned char* out)
{
    if (plain_bytes.is[byte]) {
        out[0] = byte;
        return 1;
    }
    return cp437_render(byte, reinterpret_cast<char*>(out));
}

// ---- output that never waits ----
//
// A terminal or pipe that stops taking output would hold a blocking write.
// Setting O_NONBLOCK on standard output itself would change the open file
// that the shell and the rest of a pipeline share, so the device is opened
// once more, through /proc, as a file of the program's own.  A socket takes
// MSG_DONTWAIT instead, and a regular file never holds a write up for long.
// Where the device cannot be opened again (a terminal of another user, no
// /proc), a write goes ahead only while poll says it can, a byte at a time.

enum class nowait_kind : unsigned char { unknown, file, own_fd, socket, polled };

struct nowait_target {
    nowait_kind kind;
    bool terminal; // shown as the PC's screen shows it
    int fd;
    unsigned char held[3]; // the rest of a glyph the device took in part
    int held_count;
};

// Standard output and standard error, found out at their first use; any
// other handle is a file of the program's, written as it stands.
nowait_target nowait_targets[3];
nowait_target other_file;

// Kept as the targets change, for the fast paths: whether a standard stream's target holds the rest of a
// glyph, and the bytes one write hands to standard output's own device as they are (none while a rest waits).
bool rests_held;
const bool* stdout_straight = no_byte.is;

void note_targets()
{
    const nowait_target& out = nowait_targets[STDOUT_FILENO];
    rests_held = out.held_count > 0 || nowait_targets[STDERR_FILENO].held_count > 0;
    bool direct = out.kind == nowait_kind::own_fd && out.held_count == 0; // nothing to go first
    stdout_straight = !direct ? no_byte.is : out.terminal ? plain_bytes.is : every_byte.is;
}

// What a standard stream's device is, found out at its first use.
nowait_target& find_target(int handle)
{
    nowait_target& t = nowait_targets[handle];
    t.fd = handle;
    t.terminal = files_is_terminal(handle);
    struct stat st;
    if (fstat(handle, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        t.kind = nowait_kind::file;
    } else if (S_ISSOCK(st.st_mode)) {
        t.kind = nowait_kind::socket;
    } else {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat own;
        // The same device or pipe, not some other file of that name.
        if (fd >= 0 && fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
            t.kind = nowait_kind::own_fd;
            t.fd = fd;
        } else {
            if (fd >= 0)
                close(fd);
            t.kind = nowait_kind::polled;
        }
    }
    note_targets();
    return t;
}

nowait_target& nowait_for(int handle)
{
    if (handle != STDOUT_FILENO && handle != STDERR_FILENO) {
        other_file = nowait_target{nowait_kind::file, false, handle, {}, 0};
        return other_file;
    }
    nowait_target& t = nowait_targets[handle];
    return t.kind != nowait_kind::unknown ? t : find_target(handle);
}

// How a write that never waits ended: it took `n` bytes (n > 0), or it
// took none, and then whether to write again (a signal came first), to stop
// there (the device takes nothing now), or to give up (the write failed).
enum class write_end { took, again, full, failed };

write_end write_ended(ssize_t n)
{
    if (n > 0)
        return write_end::took;
    if (n < 0 && errno == EINTR)
        return write_end::again;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return write_end::full;
    return write_end::failed;
}

// What a device of the program's own, opened non-blocking, takes now of
// `count` (> 0) bytes, once a first write of them took `n` (n <= 0: none):
// 0..count, or -1 on failure.
int write_own_after(int fd, const unsigned char* buf, int count, ssize_t n)
{
    int done = 0;
    for (;;) {
        write_end end = write_ended(n);
        if (end == write_end::took) {
            done += static_cast<int>(n);
            if (done == count)
                return done;
        } else if (end == write_end::full) {
            return done;
        } else if (end == write_end::failed) {
            return -1;
        }
        n = write(fd, buf + done, static_cast<size_t>(count - done));
    }
}

// What the device takes now of `count` bytes: 0..count, or -1 on failure.
int write_some(nowait_target& t, const unsigned char* buf, int count)
{
    if (count == 0)
        return 0;
    if (t.kind == nowait_kind::own_fd)
        return write_own_after(t.fd, buf, count, write(t.fd, buf, static_cast<size_t>(count)));
    // A regular file takes the screen's bytes at once: not a wait of the
    // program's, so the lines are left as the idle wait left them.
    if (t.kind == nowait_kind::file)
        return write_fully(t.fd, buf, count) == 0 ? count : -1;
    int done = 0;
    while (done < count) {
        ssize_t n;
        if (t.kind == nowait_kind::socket) {
            n = send(t.fd, buf + done, static_cast<size_t>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            pollfd p{t.fd, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT))
                break;
            if (p.revents & (POLLERR | POLLHUP))
                return -1;
            n = write(t.fd, buf + done, 1);
        }
        write_end end = write_ended(n);
        if (end == write_end::took)
            done += static_cast<int>(n);
        else if (end == write_end::full)
            break;
        else if (end == write_end::failed)
            return -1;
    }
    return done;
}

// The rest of a glyph, before anything else: true once nothing is held.
bool send_held(nowait_target& t, bool wait)
{
    if (t.held_count == 0)
        return true;
    int n = wait ? (files_write_all(t.fd, t.held, t.held_count) == 0 ? t.held_count : -1)
                 : write_some(t, t.held, t.held_count);
    if (n < 0) {
        t.held_count = 0;
    } else {
        for (int i = n; i < t.held_count; ++i)
            t.held[i - n] = t.held[i];
        t.held_count -= n;
    }
    note_targets();
    return n >= 0 && t.held_count == 0;
}

// The console shows bytes as the PC's screen does; a glyph cut short by a
// full device has its rest held.  The number of bytes of `buf` taken.
int write_rendered(nowait_target& t, const unsigned char* buf, int count)
{
    int taken = 0;
    while (taken < count) {
        unsigned char out[768];
        int used = 0;
        int first = taken;
        while (taken < count && used <= static_cast<int>(sizeof out) - 3)
            used += render(buf[taken++], out + used);
        int n = write_some(t, out, used);
        if (n < 0)
            return -1;
        if (n == used)
            continue;
        int at = 0;
        int i = first;
        for (;; ++i) {
            unsigned char glyph[3];
            int length = render(buf[i], glyph);
            if (at + length > n) {
                if (at < n) { // this byte's glyph went out in part
                    for (int k = n - at; k < length; ++k)
                        t.held[t.held_count++] = glyph[k];
                    note_targets();
                    ++i;
                }
                break;
            }
            at += length;
        }
        return i;
    }
    return taken;
}

// Whether every byte of `buf` shows as itself (the usual run of text).
bool shows_as_itself(const unsigned char* buf, int count)
{
    for (int i = 0; i < count; ++i)
        if (!plain_bytes.is[buf[i]])
            return false;
    return true;
}

} // namespace

int raw_write_nowait(int handle, const unsigned char* buf, int count)
{
    // The usual case at a line's pace: one byte that standard output's
    // device takes as it is.
    if (count == 1 && handle == STDOUT_FILENO && stdout_straight[buf[0]]) {
        int fd = nowait_targets[STDOUT_FILENO].fd;
        ssize_t n = write(fd, buf, 1);
        return n == 1 ? 1 : write_own_after(fd, buf, 1, n);
    }
    nowait_target& t = nowait_for(handle);
    if (t.held_count > 0 && !send_held(t, false))
        return t.held_count > 0 ? 0 : -1;
    if (t.terminal && !shows_as_itself(buf, count))
        return write_rendered(t, buf, count);
    if (t.kind != nowait_kind::own_fd || count == 0)
        return write_some(t, buf, count);
    // A terminal or pipe of the program's own takes all of it in one write.
    ssize_t n = write(t.fd, buf, static_cast<size_t>(count));
    return static_cast<int>(n) == count ? count : write_own_after(t.fd, buf, count, n);
}

// Only a standard stream's device can take a glyph in part (and only once
// its target is known); a file takes everything at once.
bool raw_write_held(int handle)
{
    return rests_held && (handle == STDOUT_FILENO || handle == STDERR_FILENO) && nowait_targets[handle].held_count > 0;
}

namespace {

// The PC's bytes (each shown as its glyph) or the user's own text
// (cp437_render_typed), written whole.
int write_shown(int handle, const unsigned char* buf, int count, bool typed)
{
    if (handle == STDOUT_FILENO || handle == STDERR_FILENO) {
        nowait_target& t = nowait_targets[handle];
        if (t.held_count > 0 && !send_held(t, true))
            return -1;
    }
    // A line of text shows as itself: no copy to render it.
    if (!files_is_terminal(handle) || (!typed && shows_as_itself(buf, count)))
        return files_write_all(handle, buf, count);
    unsigned char out[768];
    int used = 0;
    for (int i = 0; i < count;) {
        if (used > static_cast<int>(sizeof out) - 4) {
            if (files_write_all(handle, out, used) != 0)
                return -1;
            used = 0;
        }
        int took = 1;
        used += typed ? cp437_render_typed(buf + i, count - i, &took, reinterpret_cast<char*>(out + used))
                      : render(buf[i], out + used);
        i += took;
    }
    return files_write_all(handle, out, used);
}

} // namespace

int raw_write(int handle, const unsigned char* buf, int count)
{
    return write_shown(handle, buf, count, false);
}

int raw_write_typed(int handle, const unsigned char* buf, int count)
{
    return write_shown(handle, buf, count, true);
}
