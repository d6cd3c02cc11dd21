// console.cpp - the screen, the keyboard, break requests and program end.
//
// Keys are read through DOS's console functions rather than the BIOS, so
// that input redirected from a file ("wprecv out.txt < keys.txt") answers
// as DOS users expect.  Ctrl-C and Ctrl-Break reach the program as a request
// that pc_break_requested reports; they do not end it.
#include "backend.h"
#include "dos.h"

namespace {

constexpr int break_status = 130; // as a shell reports a program ended by SIGINT
constexpr std::uint8_t key_ctrl_c = 3;

constexpr std::uint16_t bios_data_segment = 0x0040;
constexpr std::uint16_t bios_screen_rows = 0x0084; // rows - 1, EGA and later
constexpr std::uint8_t normal_attribute = 0x07;    // light grey on black

// One key code read ahead by pc_kbhit, for pc_getch.
bool held;
std::uint8_t held_key;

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

// Function 0Bh: whether standard input has a character.  DOS also looks for
// Ctrl-C there and runs INT 23h for it.  Where DOS does not (some DOS
// emulators hand Ctrl-C over as a key), it is taken as the break it is.
bool pc_kbhit()
{
    if (held)
        return true;
    dos_regs r{0x0B00, 0, 0, 0, 0, 0, false};
    dos_int21(r);
    if ((r.ax & 0xFF) != 0) {
        dos_regs read{0x0700, 0, 0, 0, 0, 0, false};
        dos_int21(read);
        std::uint8_t key = static_cast<std::uint8_t>(read.ax);
        if (key == key_ctrl_c) {
            dos_break_flag = 1;
            return false;
        }
        held = true;
        held_key = key;
        return true;
    }
    // Nothing waiting: idle until the next interrupt (a key, a byte on the
    // line, or the timer within 55 ms).
    asm volatile("sti\n\thlt" : : : "memory");
    return false;
}

// Function 07h: a character from standard input, without echo and without
// DOS's own Ctrl-C test.  A key without a character code gives 0 here and
// its extended code at the next call.
int pc_getch()
{
    if (held) {
        held = false;
        return held_key;
    }
    dos_regs r{0x0700, 0, 0, 0, 0, 0, false};
    dos_int21(r);
    std::uint8_t key = static_cast<std::uint8_t>(r.ax);
    if (key == key_ctrl_c)
        dos_break_flag = 1;
    return key;
}

int pc_break_requested()
{
    return dos_break_flag != 0 ? break_status : 0;
}

[[noreturn]] void raw_exit(int status)
{
    dos_restore_vectors();
    dos_regs r{static_cast<std::uint16_t>(0x4C00 | (status & 0xFF)), 0, 0, 0, 0, 0, false};
    dos_int21(r);
    for (;;)
        asm volatile("hlt");
}
