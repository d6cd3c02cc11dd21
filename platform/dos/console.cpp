// SPDX-License-Identifier: MIT
// console.cpp - the screen, the keyboard, break requests and program end.
//
// Keys are read through DOS rather than the BIOS, so that input redirected
// from a file ("wprecv out.txt < keys.txt") answers as DOS users expect.
// Ctrl-C and Ctrl-Break reach the program as a request that
// pc_break_requested reports; they do not end it.
#include "backend.h"
#include "dos.h"

namespace {

constexpr int break_status = 130; // as a shell reports a program ended by SIGINT
constexpr std::uint8_t key_ctrl_c = 3;

constexpr std::uint16_t bios_data_segment = 0x0040;
constexpr std::uint16_t bios_screen_rows = 0x0084; // rows - 1, EGA and later
constexpr std::uint8_t normal_attribute = 0x07;    // light grey on black

// DOS runs INT 23h for a Ctrl-C it finds in the keyboard buffer only while
// it does console I/O, and some DOS versions and emulators never do; the
// BIOS sees Ctrl-Break itself.  So the buffer's first key is looked at here
// as DOS does (BIOS function 01h, which leaves it there), and a Ctrl-C is
// taken out of it as a break request.
void take_ctrl_c()
{
    std::uint16_t key = 0x0100; // key waiting?  ZF clear and AX = the key if so
    bool none;
    asm volatile("int $0x16" : "+a"(key), "=@ccz"(none) : : "memory");
    if (none || (key & 0xFF) != key_ctrl_c)
        return;
    key = 0x0000; // read it
    asm volatile("int $0x16" : "+a"(key) : : "memory", "cc");
    dos_break_flag = 1;
}

// Standard input redirected from a file is read by handle, a byte at a
// time, one held ahead for pc_kbhit: the console functions cannot tell the
// file's end (DOSBox keeps handing out its last byte there).
enum class input_kind : unsigned char { unknown, device, file };
input_kind input;
bool held;
std::uint8_t held_byte;
bool input_ended;

bool input_is_file()
{
    if (input == input_kind::unknown) {
        dos_regs r{0x4400, 0, 0, 0, 0, 0, false}; // device information, handle 0
        dos_int21(r);
        input = !r.carry && (r.dx & 0x80) == 0 ? input_kind::file : input_kind::device;
    }
    return input == input_kind::file;
}

// Function 0Bh: whether the console has a character.
bool console_waiting()
{
    dos_regs r{0x0B00, 0, 0, 0, 0, 0, false};
    dos_int21(r);
    return (r.ax & 0xFF) != 0;
}

bool file_byte_waiting()
{
    if (!held && !input_ended) {
        if (raw_read(0, &held_byte, 1) == 1)
            held = true;
        else
            input_ended = true;
    }
    return held;
}

} // namespace

void pc_clrscr()
{
    pc_fflush(pc_stdout());
    dos_regs r{0x0F00, 0, 0, 0, 0, 0, false}; // video mode: AH columns, BH active page
    dos_int10(r);
    std::uint8_t columns = static_cast<std::uint8_t>(r.ax >> 8);
    std::uint8_t page = static_cast<std::uint8_t>(r.bx >> 8);
    std::uint8_t last_row = dos_peek8(bios_data_segment, bios_screen_rows);
    if (last_row == 0) // an MDA or CGA BIOS leaves it unset: 25 rows
        last_row = 24;
    if (columns == 0)
        columns = 80;

    // Scroll the whole window up with 0 lines: blank it.
    dos_regs clear{0x0600, static_cast<std::uint16_t>(normal_attribute << 8), 0,
                   static_cast<std::uint16_t>(last_row << 8 | (columns - 1)), 0, 0, false};
    dos_int10(clear);
    dos_regs home{0x0200, static_cast<std::uint16_t>(page << 8), 0, 0, 0, 0, false};
    dos_int10(home);
}

bool pc_kbhit()
{
    take_ctrl_c();
    // At the end of a redirected input no key will come: pc_getch gives -1
    // at once, so the caller need not wait.
    if (input_is_file() ? file_byte_waiting() || input_ended : console_waiting())
        return true;
    // Nothing waiting: idle until the next interrupt (a key, a byte on the
    // line, or the timer within 55 ms).
    asm volatile("sti\n\thlt" : : : "memory");
    return false;
}

// Function 07h: a character from the keyboard, without echo and without
// DOS's own Ctrl-C test.  A key without a character code gives 0 here and
// its extended code at the next call.  The wait for one is cut short by a
// break, and input redirected from a file ends at its end: -1 then.
int pc_getch()
{
    if (input_is_file()) {
        if (!file_byte_waiting())
            return -1;
        held = false;
        return held_byte;
    }
    while (!pc_kbhit())
        if (dos_break_flag != 0)
            return -1;
    dos_regs r{0x0700, 0, 0, 0, 0, 0, false};
    dos_int21(r);
    return r.ax & 0xFF;
}

const char* pc_help_switch()
{
    return nullptr;
}

const char* pc_manual_place()
{
    return nullptr; // the manual pages, beside the sources
}

int pc_break_requested()
{
    take_ctrl_c();
    return dos_break_flag != 0 ? break_status : 0;
}

// A key file's end is the only end a capture can have here.
bool pc_end_of_keys_ends_wait()
{
    return true;
}

// com_close has given the port back, and the console never stalls.
void pc_exit_begin()
{
}

[[noreturn]] void raw_exit(int status)
{
    dos_restore_vectors();
    dos_regs r{static_cast<std::uint16_t>(0x4C00 | (status & 0xFF)), 0, 0, 0, 0, 0, false};
    dos_int21(r);
    for (;;)
        asm volatile("hlt");
}
