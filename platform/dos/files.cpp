// files.cpp - the handle calls under the text streams (DOS 2.0 and later),
// and the existence test.
#include "backend.h"
#include "dos.h"

namespace {

constexpr std::uint16_t attr_read_only = 0x01;
constexpr std::uint16_t attr_volume_label = 0x08;
constexpr std::uint16_t attr_directory = 0x10;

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

} // namespace

int raw_open_read(const char* name)
{
    int attributes = attributes_of(name);
    if (attributes >= 0 && (attributes & (attr_directory | attr_volume_label)) != 0)
        return -1;
    dos_regs r{0x3D00, 0, 0, near_offset(name), 0, 0, false}; // open, read access
    dos_int21(r);
    return r.carry ? -1 : r.ax;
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
    return r.carry ? -1 : r.ax;
}

int raw_read(int handle, unsigned char* buf, int count)
{
    dos_regs r{0x3F00, static_cast<std::uint16_t>(handle), static_cast<std::uint16_t>(count), near_offset(buf), 0, 0, false};
    dos_int21(r);
    return r.carry ? -1 : r.ax;
}

// Function 40h writes fewer bytes than asked when the disk is full.  A write
// of 0 bytes would truncate the file there, so none is made.
int raw_write(int handle, const unsigned char* buf, int count)
{
    if (count <= 0)
        return 0;
    dos_regs r{0x4000, static_cast<std::uint16_t>(handle), static_cast<std::uint16_t>(count), near_offset(buf), 0, 0, false};
    dos_int21(r);
    return r.carry || r.ax != count ? -1 : 0;
}

int raw_close(int handle)
{
    dos_regs r{0x3E00, static_cast<std::uint16_t>(handle), 0, 0, 0, 0, false};
    dos_int21(r);
    return r.carry ? -1 : 0;
}

// Device information (function 4400h): bit 7 a character device, bits 0
// and 1 the console's input and output.
bool raw_is_console(int handle)
{
    dos_regs r{0x4400, static_cast<std::uint16_t>(handle), 0, 0, 0, 0, false};
    dos_int21(r);
    return !r.carry && (r.dx & 0x80) != 0 && (r.dx & 0x03) != 0;
}

bool pc_exists(const char* name)
{
    return attributes_of(name) >= 0;
}
