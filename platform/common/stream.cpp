// SPDX-License-Identifier: MIT
// stream.cpp - text streams in the DOS convention, over a backend's raw
// handles.  Reading drops every CR and ends at the first Ctrl-Z; writing
// stores each LF as CR LF.  The streams live in a small static table.
#include "platform.h"
#include "backend.h"
#include "stream.h"


namespace {

constexpr unsigned char byte_cr = 0x0D;
constexpr unsigned char byte_lf = 0x0A;
constexpr unsigned char byte_ctrl_z = 0x1A;

constexpr int stream_buffer_size = 512;
constexpr int max_streams = 4; // standard output, standard error, two files

enum class stream_mode : unsigned char { closed, read, write };

} // namespace

struct pc_file {
    int handle;
    stream_mode mode;
    bool unbuffered;
    bool line_buffered; // the console: written out at each newline
    bool bare_lf;    // an LF is written alone, as the host's text has it
    bool nowait_used; // raw_write_nowait has been given bytes of this stream
    bool held_below;  // it holds some of them still (raw_write_held, asked after each write)
    bool failed;     // a write failed, or a read error was seen
    bool writable;   // open for writing and not failed (the fast paths' test)
    bool buffered;   // writable, and a byte other than a newline just goes in buf
    bool lf_as_crlf; // buffered, and a newline just goes in buf as CR LF
    int error;       // why, as raw_last_error gave it
    bool at_end;     // end of file or Ctrl-Z reached
    unsigned char bit; // this stream's bit in holding
    int count;       // bytes held in buf
    int next;        // reading: next byte of buf to hand out
    unsigned char buf[stream_buffer_size];
};

static pc_file streams[max_streams];

// The streams that hold output not yet written (a bit for each): a stream
// open for writing whose write has not failed, with bytes in its buffer or
// held by the handle beneath.  Kept as each of those changes, so that the
// idle wait, which asks before each sleep, need not look at every stream.
static unsigned char holding;

static void note_holding(pc_file* f)
{
    bool holds = f->mode == stream_mode::write && !f->failed && (f->count > 0 || f->held_below);
    holding = static_cast<unsigned char>(holds ? holding | f->bit : holding & ~f->bit);
}

// Bytes were put in the buffer of a stream that has not failed.
static void note_put(pc_file* f)
{
    holding = static_cast<unsigned char>(holding | f->bit);
}

// What the fast paths of writing may take for granted, after the stream's
// mode, buffering, line ends or failure changed.
static void note_modes(pc_file* f)
{
    f->writable = f->mode == stream_mode::write && !f->failed;
    f->buffered = f->writable && !f->unbuffered;
    f->lf_as_crlf = f->buffered && !f->line_buffered && !f->bare_lf;
}

static pc_file* standard_stream(int index)
{
    pc_file& s = streams[index];
    if (s.mode == stream_mode::closed) {
        s.handle = index + 1;
        s.mode = stream_mode::write;
        // Standard error goes out at once.  Standard output on the console
        // goes out a line at a time (one write for a line, not one a byte),
        // and before anything is written to standard error.
        s.unbuffered = index == 1;
        s.line_buffered = index == 0 && raw_is_console(s.handle);
        s.bare_lf = false;
        s.failed = s.at_end = s.nowait_used = s.held_below = false;
        s.error = 0;
        s.count = s.next = 0;
        s.bit = static_cast<unsigned char>(1u << index);
        note_modes(&s);
    }
    return &s;
}

pc_file* pc_stdout()
{
    return standard_stream(0);
}

pc_file* pc_stderr()
{
    return standard_stream(1);
}

void pc_stdout_host_lines()
{
    pc_file* out = pc_stdout();
    out->bare_lf = raw_lines_end_lf();
    note_modes(out);
}

static pc_file* new_stream(int handle, stream_mode mode)
{
    for (int i = 2; i < max_streams; ++i) {
        pc_file& s = streams[i];
        if (s.mode != stream_mode::closed)
            continue;
        s.handle = handle;
        s.mode = mode;
        s.unbuffered = s.line_buffered = s.bare_lf = false;
        s.failed = s.at_end = s.nowait_used = s.held_below = false;
        s.error = 0;
        s.count = s.next = 0;
        s.bit = static_cast<unsigned char>(1u << i);
        note_modes(&s);
        return &s;
    }
    raw_close(handle);
    return nullptr;
}

pc_file* pc_open_read(const char* name)
{
    int handle = raw_open_read(name);
    return handle < 0 ? nullptr : new_stream(handle, stream_mode::read);
}

pc_file* pc_open_write(const char* name)
{
    int handle = raw_open_write(name);
    return handle < 0 ? nullptr : new_stream(handle, stream_mode::write);
}

// ---- reading ----

// The next byte of the file as the text convention gives it: CR never
// appears, and Ctrl-Z is the end.  -1 at the end or after a read error.
static int text_getc(pc_file* f)
{
    for (;;) {
        if (f->at_end || f->failed)
            return -1;
        if (f->next == f->count) {
            int got = raw_read(f->handle, f->buf, stream_buffer_size);
            if (got <= 0) {
                if (got < 0) {
                    f->failed = true;
                    f->error = raw_last_error();
                    note_modes(f);
                }
                f->at_end = true;
                return -1;
            }
            f->count = got;
            f->next = 0;
        }
        unsigned char byte = f->buf[f->next++];
        if (byte == byte_cr)
            continue;
        if (byte == byte_ctrl_z) {
            f->at_end = true;
            return -1;
        }
        return byte;
    }
}

int pc_peek(pc_file* file, unsigned char* buf, int count)
{
    if (file == nullptr || file->mode != stream_mode::read || file->at_end || file->failed)
        return 0;
    pc_file* f = file;
    if (count > stream_buffer_size)
        count = stream_buffer_size;
    if (f->next > 0) { // what is left moves to the front, so that more fits after it
        for (int i = f->next; i < f->count; ++i)
            f->buf[i - f->next] = f->buf[i];
        f->count -= f->next;
        f->next = 0;
    }
    // The end of the file or a read error is left for the reading that
    // follows to meet again, with every byte before it still to be read.
    while (f->count < count) {
        int got = raw_read(f->handle, f->buf + f->count, stream_buffer_size - f->count);
        if (got <= 0)
            break;
        f->count += got;
    }
    int n = f->count < count ? f->count : count;
    for (int i = 0; i < n; ++i)
        buf[i] = f->buf[i];
    return n;
}

void pc_skip(pc_file* file, int count)
{
    if (file == nullptr || file->mode != stream_mode::read)
        return;
    int held = file->count - file->next;
    file->next += count < held ? count : held;
}

int pc_read_line(char* buf, int size, pc_file* file)
{
    if (file == nullptr || file->mode != stream_mode::read || size < 2)
        return -1;
    int stored = 0;
    while (stored < size - 1) {
        int byte = text_getc(file);
        if (byte < 0)
            break;
        buf[stored++] = static_cast<char>(byte);
        if (byte == byte_lf)
            break;
    }
    buf[stored] = '\0';
    return stored == 0 ? -1 : stored;
}

// ---- writing ----

static void note_failure(pc_file* f)
{
    if (!f->failed) {
        f->failed = true;
        f->error = raw_last_error();
        note_modes(f);
    }
    note_holding(f);
}

// Waits until the handle has taken everything, bytes that raw_write_nowait
// still holds first.
static int flush_buffer(pc_file* f)
{
    if (f->count == 0 && !f->held_below)
        return f->failed ? -1 : 0;
    int count = f->count;
    f->count = 0;
    f->held_below = false; // raw_write sends them first
    note_holding(f);
    if (!f->failed && raw_write(f->handle, f->buf, count) != 0)
        note_failure(f);
    return f->failed ? -1 : 0;
}

// After a write that never waits, whether the handle holds some of what
// it took.
static void note_below(pc_file* f)
{
    f->held_below = raw_write_held(f->handle);
    holding = static_cast<unsigned char>(f->count > 0 || f->held_below ? holding | f->bit : holding & ~f->bit);
}

// Hands the handle what it takes now; the rest stays at the front of buf.
static void push_nowait(pc_file* f)
{
    f->nowait_used = true;
    if (f->failed || (f->count == 0 && !f->held_below))
        return;
    int taken = raw_write_nowait(f->handle, f->buf, f->count);
    if (taken < 0) {
        note_failure(f);
        return;
    }
    for (int i = taken; i < f->count; ++i)
        f->buf[i - taken] = f->buf[i];
    f->count -= taken;
    note_below(f);
}

static int put_raw(unsigned char byte, pc_file* f)
{
    if (f->count == stream_buffer_size && flush_buffer(f) != 0)
        return -1;
    f->buf[f->count++] = byte;
    if (f->failed)
        return -1;
    note_put(f);
    return 0;
}

// Before standard error is written, standard output's line so far goes
// out, so that the two appear in the order they were written.  Bytes held
// by the writes that never wait are left to them.
static void before_write(pc_file* f)
{
    if (f != &streams[1])
        return;
    pc_file& out = streams[0];
    if (out.mode == stream_mode::write && out.line_buffered && !out.nowait_used && out.count > 0)
        flush_buffer(&out);
}

int pc_fputc(int byte, pc_file* file)
{
    // The common case first: a buffered stream (a file) with room for the
    // byte, or for CR LF when it is a newline and the stream is not written
    // out at each line.  Only standard error (unbuffered) makes standard
    // output go first, and only a newline ends a console's line.
    if (file != nullptr && file->buffered && file->count < stream_buffer_size - 1) {
        unsigned char b = static_cast<unsigned char>(byte);
        if (b != byte_lf) {
            file->buf[file->count++] = b;
            note_put(file);
            return 0;
        }
        if (file->lf_as_crlf) {
            file->buf[file->count] = byte_cr;
            file->buf[file->count + 1] = byte_lf;
            file->count += 2;
            note_put(file);
            return 0;
        }
    }
    if (file == nullptr || file->mode != stream_mode::write)
        return -1;
    unsigned char b = static_cast<unsigned char>(byte);
    return stream_put_text(file, reinterpret_cast<const char*>(&b), 1);
}

// Write a run of bytes with the text convention, flushing an unbuffered
// stream once at the end rather than per byte.
int stream_put_text(pc_file* f, const char* text, int length)
{
    before_write(f);
    int result = 0;
    bool newline = false;
    for (int i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == byte_lf) {
            newline = true;
            if (!f->bare_lf && put_raw(byte_cr, f) != 0)
                result = -1;
        }
        if (put_raw(b, f) != 0)
            result = -1;
    }
    if ((f->unbuffered || (f->line_buffered && newline)) && flush_buffer(f) != 0)
        result = -1;
    return result;
}

// pc_fputc_nowait on a stream open for writing.
static int put_nowait(pc_file* f, unsigned char b)
{
    bool cr = b == byte_lf && !f->bare_lf;
    int need = cr ? 2 : 1; // an LF and the CR before it go together
    if (stream_buffer_size - f->count < need)
        push_nowait(f);
    if (f->failed)
        return -1;
    if (stream_buffer_size - f->count < need)
        return 0;
    if (cr)
        f->buf[f->count++] = byte_cr;
    f->buf[f->count++] = b;
    note_put(f);
    return 1;
}

// pc_fflush_nowait on a stream open for writing.
static int flush_nowait(pc_file* f)
{
    push_nowait(f);
    if (f->failed)
        return -1;
    return f->count > 0 || f->held_below ? 1 : 0;
}

int pc_fputc_nowait(int byte, pc_file* file)
{
    if (file == nullptr || file->mode != stream_mode::write)
        return -1;
    return put_nowait(file, static_cast<unsigned char>(byte));
}

int pc_fflush_nowait(pc_file* file)
{
    if (file == nullptr || file->mode != stream_mode::write)
        return -1;
    return flush_nowait(file);
}

// pc_fputc_flush_nowait's byte that the handle did not take (`taken`, 0)
// or that failed it (-1).
static int not_taken(pc_file* f, int taken, int* held)
{
    if (taken < 0) {
        note_failure(f);
        *held = -1;
        return 1;
    }
    f->count = 1;
    note_below(f);
    *held = 1;
    return 1;
}

int pc_fputc_flush_nowait(int byte, pc_file* file, int* held)
{
    unsigned char b = static_cast<unsigned char>(byte);
    // The usual case at a line's pace: a byte other than a newline for a
    // stream that holds nothing (nor has failed).  It goes to the handle at
    // once, and into the buffer only when the handle does not take it now.
    if (file == nullptr || !file->writable || b == byte_lf || (holding & file->bit) != 0) {
        int put = pc_fputc_nowait(b, file);
        *held = pc_fflush_nowait(file);
        return put;
    }
    file->nowait_used = true;
    file->buf[0] = b;
    int taken = raw_write_nowait(file->handle, file->buf, 1);
    if (taken <= 0)
        return not_taken(file, taken, held);
    bool below = raw_write_held(file->handle);
    file->held_below = below;
    if (below) // it held nothing before
        note_put(file);
    *held = below ? 1 : 0;
    return 1;
}

bool streams_hold_output()
{
    return holding != 0;
}

int pc_fputs_typed(const char* text, pc_file* file)
{
    if (file == nullptr || file->mode != stream_mode::write)
        return -1;
    before_write(file);
    // What is buffered is the PC's bytes: it goes out first, as they show.
    if (flush_buffer(file) != 0)
        return -1;
    int length = 0;
    while (text[length] != '\0')
        ++length;
    if (raw_write_typed(file->handle, reinterpret_cast<const unsigned char*>(text), length) != 0)
        note_failure(file);
    return file->failed ? -1 : 0;
}

const char* pc_ferror(pc_file* file)
{
    if (file == nullptr || !file->failed)
        return nullptr;
    return raw_error_text(file->error);
}

int pc_fflush(pc_file* file)
{
    if (file == nullptr)
        return -1;
    if (file->mode != stream_mode::write)
        return 0;
    return flush_buffer(file);
}

int pc_fclose(pc_file* file)
{
    if (file == nullptr || file->mode == stream_mode::closed)
        return -1;
    int result = file->mode == stream_mode::write ? flush_buffer(file) : 0;
    if (raw_close(file->handle) != 0)
        result = -1;
    file->mode = stream_mode::closed;
    note_modes(file);
    note_holding(file);
    return result;
}

[[noreturn]] void pc_exit(int status)
{
    // Files first, then the standard streams, so that nothing written to
    // the console is left in a buffer when the console is given back.
    for (int i = max_streams - 1; i >= 2; --i)
        if (streams[i].mode != stream_mode::closed)
            pc_fclose(&streams[i]);
    for (int i = 0; i < 2; ++i)
        if (streams[i].mode == stream_mode::write)
            flush_buffer(&streams[i]);
    raw_exit(status);
}
