// SPDX-License-Identifier: MIT
// files.cpp - the handle calls under the text streams (DOS 2.0 and later),
// and the existence test.
#include "backend.h"
#include "dos.h"

namespace {

constexpr std::uint16_t attr_read_only = 0x01;
constexpr std::uint16_t attr_volume_label = 0x08;
constexpr std::uint16_t attr_directory = 0x10;
// Function 40h reports a full disk only by writing fewer bytes; this is the
// code DOS 4 and later give a full disk elsewhere.
constexpr std::uint16_t error_disk_full = 0x27;

std::uint16_t near_offset(const void* p)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The attributes of `name` (function 4300h); -1 when there is no such file
// or directory.
int attributes_of(const char* name)
{
    dos_regs r{0x4300, 0, 0, near_offset(name), 0, 0, false};
    dos_int21(r);
    return r.carry ? -1 : r.cx;
}

// The DOS error code of the call that failed last.
std::uint16_t last_error;

// Function 59h, the extended error: what a critical error really was, once
// our INT 24h handler has failed the call (DOS then reports only 53h,
// "fail on INT 24h").  It changes DS, ES and BP, which are kept here.
std::uint16_t extended_error()
{
    std::uint16_t ax = 0x5900;
    std::uint16_t bx = 0;
    asm volatile("pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "pushl %%ebp\n\t"
                 "int $0x21\n\t"
                 "popl %%ebp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds"
                 : "+a"(ax), "+b"(bx)
                 :
                 : "ecx", "edx", "esi", "edi", "memory", "cc");
    return ax;
}

constexpr std::uint16_t error_fail_on_int24 = 0x53;

// Notes why a call failed, and passes its result on.
bool failed(const dos_regs& r)
{
    if (r.carry)
        last_error = r.ax == error_fail_on_int24 ? extended_error() : r.ax;
    return r.carry;
}

} // namespace

int raw_open_read(const char* name)
{
    int attributes = attributes_of(name);
    if (attributes >= 0 && (attributes & (attr_directory | attr_volume_label)) != 0)
        return -1;
    dos_regs r{0x3D00, 0, 0, near_offset(name), 0, 0, false}; // open, read access
    dos_int21(r);
    return failed(r) ? -1 : r.ax;
}

// Function 3Ch creates or truncates.  DOS refuses a read-only file itself,
// but not every DOS does, and a directory is refused here too, before
// anything is changed.
int raw_open_write(const char* name)
{
    int attributes = attributes_of(name);
    if (attributes >= 0 && (attributes & (attr_read_only | attr_directory | attr_volume_label)) != 0)
        return -1;
    dos_regs r{0x3C00, 0, 0, near_offset(name), 0, 0, false}; // create, normal attributes
    dos_int21(r);
    return failed(r) ? -1 : r.ax;
}

// Carry set is a read error (a bad sector, a drive no longer ready), and
// not the end of the file, which reads 0 bytes.
int raw_read(int handle, unsigned char* buf, int count)
{
    dos_regs r{0x3F00, static_cast<std::uint16_t>(handle), static_cast<std::uint16_t>(count), near_offset(buf), 0, 0, false};
    dos_int21(r);
    return failed(r) ? -1 : r.ax;
}

// Function 40h writes fewer bytes than asked when the disk is full.  A write
// of 0 bytes would truncate the file there, so none is made.
int raw_write(int handle, const unsigned char* buf, int count)
{
    if (count <= 0)
        return 0;
    dos_regs r{0x4000, static_cast<std::uint16_t>(handle), static_cast<std::uint16_t>(count), near_offset(buf), 0, 0, false};
    dos_int21(r);
    if (failed(r))
        return -1;
    if (r.ax != count) {
        last_error = error_disk_full;
        return -1;
    }
    return 0;
}

// What the user typed is in the screen's own code page already.
int raw_write_typed(int handle, const unsigned char* buf, int count)
{
    return raw_write(handle, buf, count);
}

// Console output under DOS never stalls (the BIOS writes to the screen),
// and a file or device takes its bytes at once: nothing is held.
int raw_write_nowait(int handle, const unsigned char* buf, int count)
{
    return raw_write(handle, buf, count) == 0 ? count : -1;
}

bool raw_write_held(int)
{
    return false;
}

int raw_last_error()
{
    return last_error;
}

const char* raw_error_text(int code)
{
    struct entry {
        std::uint16_t code;
        const char* text;
    };
    static constexpr entry texts[] = {
        {0x05, "access denied"},   {0x06, "invalid handle"},   {0x13, "disk write-protected"},
        {0x15, "drive not ready"}, {0x17, "data error (CRC)"}, {0x19, "seek error"},
        {0x1B, "sector not found"}, {0x1D, "write fault"},     {0x1E, "read fault"},
        {0x1F, "general failure"}, {error_disk_full, "disk full"},
    };
    for (const entry& e : texts)
        if (e.code == code)
            return e.text;
    // "DOS error N", N in decimal.
    static char other[] = "DOS error 00000";
    char* digits = other + 10;
    unsigned value = static_cast<unsigned>(code) & 0xFFFF;
    char tmp[5];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        digits[i] = tmp[n - 1 - i];
    digits[n] = '\0';
    return other;
}

int raw_close(int handle)
{
    dos_regs r{0x3E00, static_cast<std::uint16_t>(handle), 0, 0, 0, 0, false};
    dos_int21(r);
    return failed(r) ? -1 : 0;
}

// Device information (function 4400h): bit 7 a character device, bits 0
// and 1 the console's input and output.
bool raw_is_console(int handle)
{
    dos_regs r{0x4400, static_cast<std::uint16_t>(handle), 0, 0, 0, 0, false};
    dos_int21(r);
    return !r.carry && (r.dx & 0x80) != 0 && (r.dx & 0x03) != 0;
}

bool raw_lines_end_lf()
{
    return false;
}

bool pc_exists(const char* name)
{
    return attributes_of(name) >= 0;
}
