// SPDX-License-Identifier: MIT
// test_streams.cpp - the text streams' output that never waits, on scripted
// handles: a byte put and flushed in one call (pc_fputc_flush_nowait) does
// what pc_fputc_nowait and pc_fflush_nowait do one after the other, down to
// each call the handle sees, and streams_hold_output follows every change
// of what the streams hold.
#include "backend.h"
#include "check.h"
#include "platform.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One write that never waits, as the device answers it: how many of the
// bytes it takes (-1: the write fails), and whether the handle then holds
// some of what it took (as a console holds the rest of a glyph).
struct answer {
    int takes;
    bool holds;
};

struct scripted_handle {
    std::vector<answer> answers; // one for each write that never waits; then all is taken
    std::size_t next = 0;
    bool held = false;
    std::string calls; // each call the handle saw, as "nowait(BYTES)" or "write(BYTES)"
    std::string shown; // what the device took, in order
};

constexpr int first_file = 3;
scripted_handle handles[64];

scripted_handle& handle(int h)
{
    return handles[h];
}

} // namespace

int raw_open_read(const char*)
{
    return -1;
}

// Each file opened gets the next handle, with the script set up for it.
int next_handle = first_file;

int raw_open_write(const char*)
{
    return next_handle++;
}

int raw_read(int, unsigned char*, int)
{
    return -1;
}

int raw_write(int h, const unsigned char* buf, int count)
{
    scripted_handle& s = handle(h);
    std::string bytes(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
    s.calls += "write(" + bytes + ")";
    s.shown += bytes;
    s.held = false; // what it held goes first
    return 0;
}

int raw_write_typed(int h, const unsigned char* buf, int count)
{
    return raw_write(h, buf, count);
}

int raw_write_nowait(int h, const unsigned char* buf, int count)
{
    scripted_handle& s = handle(h);
    std::string bytes(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
    s.calls += "nowait(" + bytes + ")";
    answer a = s.next < s.answers.size() ? s.answers[s.next++] : answer{count, false};
    if (a.takes < 0)
        return -1;
    int taken = a.takes < count ? a.takes : count;
    s.shown += bytes.substr(0, static_cast<std::size_t>(taken));
    s.held = a.holds;
    return taken;
}

bool raw_write_held(int h)
{
    return handle(h).held;
}

bool raw_lines_end_lf()
{
    return true;
}

int raw_close(int)
{
    return 0;
}

int raw_last_error()
{
    return 5;
}

const char* raw_error_text(int)
{
    return "Input/output error";
}

bool raw_is_console(int)
{
    return false;
}

[[noreturn]] void raw_exit(int status)
{
    std::exit(status);
}

namespace {

struct scenario {
    const char* name;
    std::string bytes;
    std::vector<answer> answers;
};

// What a run of bytes to a new stream gives, each byte put and flushed as
// wprecv does with the last byte of a drain: in one call, or in two.
std::string run(const scenario& sc, bool one_call)
{
    int h = next_handle;
    handle(h) = scripted_handle{};
    handle(h).answers = sc.answers;
    pc_file* f = pc_open_write("screen");
    std::string log;
    for (char c : sc.bytes) {
        unsigned char b = static_cast<unsigned char>(c);
        int put;
        int held;
        if (one_call) {
            put = pc_fputc_flush_nowait(b, f, &held);
        } else {
            put = pc_fputc_nowait(b, f);
            held = pc_fflush_nowait(f);
        }
        log += " " + std::to_string(put) + "/" + std::to_string(held) + (streams_hold_output() ? "h" : "-");
    }
    // What is left goes out as the program's end writes it.
    int closed = pc_fclose(f);
    log += " close " + std::to_string(closed) + (streams_hold_output() ? "h" : "-");
    return handle(h).calls + " shown " + quoted(handle(h).shown) + log;
}

void one_call_as_two()
{
    std::vector<answer> nothing_taken(600, answer{0, false});
    const scenario scenarios[] = {
        {"the device takes everything", "ab\ncd", {}},
        {"the device takes nothing, then everything", "abcde", {{0, false}, {0, false}, {0, false}}},
        {"the device takes part", "ab\ncd", {{0, false}, {1, false}, {2, false}}},
        {"the device holds a rest, then moves it on", "abc", {{1, true}, {0, true}, {0, false}}},
        {"the device holds a rest of a line's end", "a\nb", {{1, false}, {1, true}, {0, false}}},
        {"the write fails", "abc", {{1, false}, {-1, false}}},
        {"the write fails at once", "ab", {{-1, false}}},
        {"the buffer fills while the device takes nothing", std::string(520, 'x') + "\n", nothing_taken},
    };
    for (const scenario& sc : scenarios) {
        std::string two = run(sc, false);
        std::string one = run(sc, true);
        if (one != two) { // where they part, and a little before
            std::size_t at = 0;
            while (at < one.size() && at < two.size() && one[at] == two[at])
                ++at;
            std::size_t from = at > 40 ? at - 40 : 0;
            std::printf("  one call: ...%s\n  two calls: ...%s\n", one.substr(from, 80).c_str(),
                        two.substr(from, 80).c_str());
        }
        check(one == two, std::string(sc.name) + ": one call does what two do");
    }
}

void holding_followed()
{
    handle(next_handle) = scripted_handle{};
    pc_file* file = pc_open_write("capture");
    check(!streams_hold_output(), "nothing written: nothing held");
    pc_fputc('a', file);
    check(streams_hold_output(), "a byte in a file's buffer is held");
    pc_fflush(file);
    check(!streams_hold_output(), "flushed: nothing held");

    pc_file* screen = pc_stdout();
    handle(1) = scripted_handle{};
    handle(1).answers = {{0, false}, {1, true}, {0, false}};
    pc_fputc_nowait('b', screen);
    check(streams_hold_output(), "a byte put for the screen is held");
    check(pc_fflush_nowait(screen) == 1 && streams_hold_output(), "the screen took none of it: still held");
    check(pc_fflush_nowait(screen) == 1 && streams_hold_output(), "the handle holds a rest: still held");
    check(pc_fflush_nowait(screen) == 0 && !streams_hold_output(), "the rest went out: nothing held");

    pc_fputc('c', file);
    pc_fputc_nowait('d', screen);
    handle(1).answers = {{-1, false}};
    handle(1).next = 0;
    check(pc_fflush_nowait(screen) == -1 && streams_hold_output(), "the screen failed: the file's byte still held");
    pc_fclose(file);
    check(!streams_hold_output(), "the file closed and the screen failed: nothing held");
}

} // namespace

int main()
{
    one_call_as_two();
    holding_followed();
    return checks_done("text streams: one call as two, holding followed");
}
