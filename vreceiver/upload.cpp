// SPDX-License-Identifier: MIT
// upload.cpp - a paced upload; see upload.h.
#include "upload.h"

#include <cerrno>
#include <cstring>
#include <time.h>
#include <unistd.h>

#include "screen.h"
#include "text.h"

namespace {

// 1/480 s is 2083.33 microseconds, rounded up: 2083 would let slightly more than 480 bytes into a
// second. At 8N1 a byte takes ten bits, hence 480 from 4800 baud.
constexpr std::int64_t byte_gap_us = 2084; // >= 1/480 s between bytes

} // namespace

std::int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so that a 32-bit time_t cannot overflow.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Setting `source` is what makes upload_start send these bytes instead of the lines received. The
// path is kept, not copied, so it must outlive the upload.
bool upload_load_file(upload* u, const char* path)
{
    u->source = path;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        complain("cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    // The buffer holds one byte more than the limit, so a full read shows that the file is too
    // large without asking for its size.
    size_t n = std::fread(u->file, 1, sizeof u->file, f);
    bool error = std::ferror(f) != 0;
    std::fclose(f);
    if (error) {
        complain("cannot read %s\n", path);
        return false;
    }
    if (n > static_cast<size_t>(file_size_limit)) {
        complain("%s is too large for an upload (more than %ld bytes).\n", path, file_size_limit);
        return false;
    }
    long length = frame_upload(u->file, static_cast<long>(n), true, u->bytes, upload_size);
    if (length < 0) {
        complain("%s is too large for an upload.\n", path);
        return false;
    }
    u->length = length;
    return true;
}

void upload_load_fixes(upload* u)
{
    u->source = "a walk of fixes";
    long length = make_fix_walk(u->bytes, upload_size);
    // A walk that could not be made counts as length 0, which upload_start reports as nothing to
    // upload.
    u->length = length > 0 ? length : 0;
}

bool upload_open_pace_log(upload* u, const char* path, std::int64_t start_us)
{
    u->pace_log_path = path;
    u->start_us = start_us;
    bool created = false;
    const char* why = nullptr;
    int fd = open_own_file(path, &created, &why);
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
        // The reason is taken before close, which may change errno.
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && (u->pace_log = fdopen(fd, "w")) == nullptr) {
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        complain("cannot write the pace log %s: %s\n", path, why);
        return false;
    }
    return true;
}

bool upload_close_pace_log(upload* u)
{
    if (u->pace_log == nullptr)
        return true;
    bool ok = std::fclose(u->pace_log) == 0;
    // The stream is gone even when fclose fails, so the pointer is cleared either way and a second
    // call does nothing.
    u->pace_log = nullptr;
    if (!ok)
        complain("cannot write the pace log %s\n", u->pace_log_path);
    return ok;
}

void upload_start(upload* u, const store& received)
{
    // Must come before the framing below, which would overwrite the bytes still being sent.
    if (u->active) {
        say("an upload is already going on.\n");
        return;
    }
    if (u->source == nullptr) {
        // Stops at `line_start`, leaving out a line still arriving. Framing anew at each start
        // takes in lines received since the last upload.
        long length = frame_upload(received.bytes, received.line_start, false, u->bytes, upload_size);
        if (length < 0) {
            complain("what was received is too large to upload.\n");
            return;
        }
        u->length = length;
    }
    if (u->length == 0) {
        say("nothing to upload.\n");
        return;
    }
    // `next_byte_us` and `sent_total` are left alone, so a new upload keeps its distance from the
    // last one's final byte and the log's numbering runs on.
    u->active = true;
    u->pos = 0;
    u->line_start = 0;
    u->waiting_shown = false;
    say("upload of %ld bytes from %s starts.\n", u->length,
        u->source != nullptr ? u->source : "the lines received");
}

void upload_end(upload* u, const char* how)
{
    u->active = false;
    say("upload %s: %ld of %ld bytes sent.\n", how, u->pos, u->length);
}

// Sends at most one byte per call and never sleeps; the result tells the caller what to wait for
// before calling again.
upload_wait upload_step(upload* u, const port& p)
{
    upload_wait w = {-1, false, false};
    if (!u->active)
        return w;
    if (!p.in_use) {
        // Once a byte has gone, a closed port ends the upload; before that it stays active, with
        // no wake time, until a step finds the port in use.
        if (u->pos > 0) {
            upload_end(u, "stopped, the port was closed");
            return w;
        }
        if (!u->waiting_shown) {
            say("the upload waits for a program to open the port.\n");
            u->waiting_shown = true;
        }
        return w;
    }
    std::int64_t now = now_us();
    if (u->have_sent_byte && now < u->next_byte_us) {
        w.wake = u->next_byte_us;
        return w;
    }
    unsigned char byte = u->bytes[u->pos];
    switch (port_write_byte(p, byte)) {
    case port_written:
        break;
    // Nothing has advanced yet, so the next step tries the same byte again.
    case port_full:
        w.want_writable = true;
        return w;
    case port_gone:
        w.port_gone = true;
        return w;
    case port_failed:
        complain("cannot write to the pty: %s\n", std::strerror(errno));
        upload_end(u, "stopped");
        return w;
    }
    // `now` was read before the write: the byte left no earlier than that.
    if (u->pace_log != nullptr)
        std::fprintf(u->pace_log, "%lu %lld %02x\n", u->sent_total,
                     static_cast<long long>(now - u->start_us), byte);
    ++u->sent_total;
    u->have_sent_byte = true;
    // Counted from this byte's own time, not from when it was due, so a late step is never made up
    // by a burst: due at 10000 but sent at 12500, the next waits until 14584.
    u->next_byte_us = now + byte_gap_us;
    ++u->pos;
    if (byte == '\n') {
        // `pos` is already past the LF: for "ab\r\n" from 0 it is 4, so `end` is 2 and "ab" is
        // shown.
        long end = u->pos - 2; // without CR LF
        screen_begin_line();
        std::fputs("vreceiver: sent: ", stdout);
        screen_show_bytes(u->bytes + u->line_start, end - u->line_start);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        u->line_start = u->pos;
    }
    if (u->pos == u->length) {
        upload_end(u, "done");
        return w;
    }
    w.wake = u->next_byte_us;
    return w;
}
