// SPDX-License-Identifier: MIT
// The text-stream line reader under arbitrary file content.
//
// The target is its own backend: a file whose content is the fuzz input
// (less its first byte, which chooses how the "disk" splits its reads and
// whether the file ends in a read error rather than a clean end).  Lines are
// read with the 180-byte buffer wpsend uses, and each piece is checked:
//   - 1 to 179 bytes, then a NUL;
//   - no CR and no Ctrl-Z in it; a newline only as its last byte;
//   - a piece without a newline is 179 bytes long, or the file's last;
// and the pieces together are the file up to its first Ctrl-Z with every CR
// removed, NUL bytes included.  After the end, the stream stays at its end,
// and pc_ferror tells whether a read error ended it.
#include "backend.h"
#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const unsigned char* file_data;
std::size_t file_size;
std::size_t file_pos;
unsigned read_pattern;
bool ends_in_error;
bool file_open;
constexpr int file_handle = 7;

void fail(const char* what)
{
    std::fprintf(stderr, "read_line: %s\n", what);
    std::abort();
}

} // namespace

int raw_open_read(const char*)
{
    if (file_open)
        fail("opened twice");
    file_open = true;
    return file_handle;
}

int raw_open_write(const char*)
{
    return -1;
}

int raw_read(int handle, unsigned char* buf, int count)
{
    if (handle != file_handle || !file_open || count <= 0)
        fail("read on a handle that is not open");
    std::size_t left = file_size - file_pos;
    if (left == 0)
        return ends_in_error ? -1 : 0;
    // Short reads of 1 to 16 bytes, or whole buffers, as the pattern says.
    std::size_t want = static_cast<std::size_t>(count);
    if (read_pattern & 1) {
        want = 1 + (read_pattern >> 1) % 16;
        read_pattern = read_pattern * 1103515245u + 12345u;
    }
    if (want > static_cast<std::size_t>(count))
        want = static_cast<std::size_t>(count);
    if (want > left)
        want = left;
    std::memcpy(buf, file_data + file_pos, want);
    file_pos += want;
    return static_cast<int>(want);
}

int raw_write(int, const unsigned char*, int)
{
    return 0;
}

int raw_close(int handle)
{
    if (handle == file_handle)
        file_open = false;
    return 0;
}

bool raw_is_console(int)
{
    return false;
}

int raw_write_typed(int, const unsigned char*, int)
{
    return 0;
}

bool raw_lines_end_lf()
{
    return false;
}

int raw_write_nowait(int, const unsigned char*, int count)
{
    return count;
}

bool raw_write_held(int)
{
    return false;
}

constexpr int disk_error = 42;

int raw_last_error()
{
    return disk_error;
}

const char* raw_error_text(int code)
{
    return code == disk_error ? "disk error" : "unexpected error code";
}

[[noreturn]] void raw_exit(int status)
{
    std::exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    read_pattern = data[0];
    ends_in_error = (data[0] & 0x80) != 0;
    file_data = data + 1;
    file_size = size - 1;
    file_pos = 0;

    std::string expected;
    bool error_reached = ends_in_error; // unless a Ctrl-Z ends the file first
    for (std::size_t i = 0; i < file_size; ++i) {
        if (file_data[i] == 0x1A) {
            error_reached = false;
            break;
        }
        if (file_data[i] != 0x0D)
            expected += static_cast<char>(file_data[i]);
    }

    pc_file* f = pc_open_read("input");
    if (f == nullptr)
        fail("open failed");

    constexpr int size_of_line = 180;
    char line[size_of_line + 8];
    std::string got;
    bool short_piece_seen = false;
    for (;;) {
        std::memset(line, 0x55, sizeof line);
        int n = pc_read_line(line, size_of_line, f);
        if (n == -1)
            break;
        if (n < 1 || n > size_of_line - 1)
            fail("piece length out of range");
        if (line[n] != '\0')
            fail("piece not NUL-terminated");
        if (line[size_of_line] != 0x55)
            fail("wrote past the buffer");
        if (short_piece_seen)
            fail("a piece followed one that ended without a newline before 179 bytes");
        for (int i = 0; i < n; ++i) {
            if (line[i] == '\r')
                fail("CR in a piece");
            if (line[i] == 0x1A)
                fail("Ctrl-Z in a piece");
            if (line[i] == '\n' && i != n - 1)
                fail("newline inside a piece");
        }
        if (line[n - 1] != '\n' && n != size_of_line - 1)
            short_piece_seen = true; // only the file's last piece may be short
        got.append(line, static_cast<std::size_t>(n));
    }
    if (pc_read_line(line, size_of_line, f) != -1)
        fail("a read after the end gave bytes");
    if (got != expected)
        fail("pieces differ from the file without its CRs");
    // The end is told from a read error, with the backend's reason.
    const char* reason = pc_ferror(f);
    if (error_reached ? reason == nullptr || std::strcmp(reason, "disk error") != 0 : reason != nullptr)
        fail("a read error and a clean end not told apart");
    if (pc_fclose(f) != 0)
        fail("close failed");
    if (file_open)
        fail("file left open");
    return 0;
}
