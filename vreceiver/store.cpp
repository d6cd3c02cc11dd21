// SPDX-License-Identifier: MIT
// store.cpp - a download's bytes and the --save file; see store.h.
#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "screen.h"

namespace {

// The line [begin, end) of the store: counted and shown.  The line end (LF,
// with the CR before it) is not part of the text shown.
void take_line(store* s, long begin, long end, bool ended)
{
    const unsigned char* text = s->bytes + begin;
    received_line line = describe_line(text, end - begin, ended);
    count_line(&s->counts, line);

    screen_begin_line();
    std::fputs("vreceiver: received: ", stdout);
    if (line.length == 0)
        std::fputs("(empty line)", stdout);
    else
        screen_show_bytes(text, line.length);
    if (line.kind == sentence_good)
        std::fputs("  [checksum good]", stdout);
    else if (line.kind == sentence_damaged)
        std::fprintf(stdout, "  [checksum damaged: the line gives %02X]", line.computed);
    else if (line.kind == sentence_unchecked)
        std::fputs("  [no checksum]", stdout);
    if (!line.ended)
        std::fputs("  [no line end]", stdout);
    else if (!line.had_cr)
        std::fputs("  [LF without CR]", stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

void store_bytes(store* s, const unsigned char* bytes, long count)
{
    for (long i = 0; i < count; ++i) {
        if (s->length == store_size) {
            if (s->lost == 0)
                complain("the store is full (%ld bytes); what arrives now is not stored.\n", store_size);
            s->lost += static_cast<unsigned long>(count - i);
            return;
        }
        s->bytes[s->length++] = bytes[i];
        if (bytes[i] == '\n') {
            take_line(s, s->line_start, s->length, true);
            s->line_start = s->length;
        }
    }
}

void store_end_line(store* s)
{
    if (s->line_start < s->length) {
        take_line(s, s->line_start, s->length, false);
        s->line_start = s->length;
    }
}

void store_summary(const store& s)
{
    const line_counts& c = s.counts;
    say("received %lu line%s, %ld byte%s: %lu with a good checksum, %lu damaged, %lu other, %lu empty.\n",
        c.total, c.total == 1 ? "" : "s", s.length, s.length == 1 ? "" : "s", c.good, c.damaged, c.other, c.empty);
    if (s.lost != 0)
        complain("%lu received bytes were not stored: the store was full.\n", s.lost);
}

namespace {

// Why something that is not a regular file cannot be written as one.
const char* not_a_file(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (S_ISDIR(st.st_mode))
        return std::strerror(EISDIR);
    return "it is not a regular file";
}

} // namespace

int open_own_file(const char* path, bool* created, const char** why)
{
    *created = false;
    // What stands there is looked at first, so that a device is never
    // opened at all; the open's own checks hold should it change meanwhile.
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *why = not_a_file(st);
        return -1;
    }
    // O_NOFOLLOW: a symbolic link fails the open.  O_NONBLOCK: a FIFO
    // with no reader fails it too, instead of holding it.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
        *created = true;
    else if (errno == EEXIST)
        fd = open(path, flags);
    if (fd < 0) {
        int error = errno;
        *why = lstat(path, &st) == 0 && !S_ISREG(st.st_mode) ? not_a_file(st) : std::strerror(error);
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_WRONLY); // writes wait as a file's do
    return fd;
}

bool save_open(save_file* f, const char* path)
{
    f->path = path;
    const char* why = nullptr;
    f->fd = open_own_file(path, &f->created, &why);
    if (f->fd < 0) {
        complain("cannot save to %s: %s\n", path, why);
        return false;
    }
    return true;
}

void save_abandon(save_file* f)
{
    if (f->fd < 0)
        return;
    struct stat held, now;
    if (f->created && fstat(f->fd, &held) == 0 && lstat(f->path, &now) == 0
        && held.st_dev == now.st_dev && held.st_ino == now.st_ino && now.st_size == 0)
        unlink(f->path);
    close(f->fd);
    f->fd = -1;
}

bool save_write(save_file* f, const store& s)
{
    int fd = f->fd;
    f->fd = -1;
    // The file's old content goes now, and only now.
    if (ftruncate(fd, 0) != 0) {
        complain("cannot save to %s: %s\n", f->path, std::strerror(errno));
        close(fd);
        return false;
    }
    long done = 0;
    while (done < s.length) {
        ssize_t n = write(fd, s.bytes + done, static_cast<size_t>(s.length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complain("cannot save to %s: %s\n", f->path, n < 0 ? std::strerror(errno) : "nothing written");
            close(fd);
            return false;
        }
        done += n;
    }
    if (close(fd) != 0) {
        complain("cannot save to %s: %s\n", f->path, std::strerror(errno));
        return false;
    }
    say("saved %ld bytes to %s.\n", s.length, f->path);
    return true;
}
