// SPDX-License-Identifier: MIT
// hardware.cpp - I/O ports, the interrupt flag, interrupt vectors, the BIOS
// data area and the timer tick, on a PC under MS-DOS.
#include "dos.h"
#include "pc_hw.h"

std::uint8_t pc_inportb(std::uint16_t port)
{
    std::uint8_t value;
    asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
}

void pc_outportb(std::uint16_t port, std::uint8_t value)
{
    asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void pc_disable()
{
    asm volatile("cli" : : : "memory");
}

void pc_enable()
{
    asm volatile("sti" : : : "memory");
}

void dos_int21(dos_regs& r)
{
    asm volatile("int $0x21"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=@ccc"(r.carry)
                 :
                 : "memory", "cc");
}

// Some video BIOSes change BP in their scroll functions; it is kept here.
void dos_int10(dos_regs& r)
{
    asm volatile("pushl %%ebp\n\t"
                 "int $0x10\n\t"
                 "popl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=@ccc"(r.carry)
                 :
                 : "memory", "cc");
}

std::uint8_t dos_peek8(std::uint16_t segment, std::uint16_t offset)
{
    std::uint8_t value;
    asm volatile("movw %w1, %%fs\n\t"
                 "movb %%fs:(%2), %b0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<std::uint32_t>(offset))
                 : "memory");
    return value;
}

std::uint16_t dos_peek16(std::uint16_t segment, std::uint16_t offset)
{
    std::uint16_t value;
    asm volatile("movw %w1, %%fs\n\t"
                 "movw %%fs:(%2), %w0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<std::uint32_t>(offset))
                 : "memory");
    return value;
}

std::uint16_t dos_program_segment()
{
    std::uint16_t segment;
    asm("movw %%cs, %w0" : "=r"(segment));
    return segment;
}

pc_vector pc_getvect(int number)
{
    std::uint16_t offset;
    std::uint16_t segment;
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %w1\n\t"
                 "popw %%es"
                 : "=b"(offset), "=r"(segment)
                 : "a"(static_cast<std::uint16_t>(0x3500 | (number & 0xFF)))
                 : "memory");
    return pc_vector{offset, segment};
}

void pc_setvect(int number, pc_vector handler)
{
    asm volatile("pushw %%ds\n\t"
                 "movw %w2, %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 :
                 : "a"(static_cast<std::uint16_t>(0x2500 | (number & 0xFF))), "d"(handler.offset), "r"(handler.segment)
                 : "memory");
}

pc_isr dos_isr_body[pc_isr_slots];

pc_vector pc_isr_entry(int slot, pc_isr body)
{
    static void (*const stubs[pc_isr_slots])() = {dos_isr_stub0, dos_isr_stub1};
    dos_isr_body[slot] = body;
    return pc_vector{static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(stubs[slot])), dos_program_segment()};
}

namespace {

constexpr std::uint16_t bios_data_segment = 0x0040;
constexpr std::uint16_t bios_tick_count = 0x006C; // doubleword, ticks since midnight
constexpr std::uint16_t bios_midnight_flag = 0x0070;
constexpr std::uint32_t ticks_per_day = 0x1800B0;

std::uint32_t start_ticks;
std::uint32_t last_ticks;
bool last_midnight;
std::uint32_t days_passed; // in ticks

// The tick count and the midnight flag as one reading: the timer interrupt
// updates both, so it is kept out meanwhile (and the interrupt flag is left
// as it was found).
std::uint32_t read_clock(bool& midnight)
{
    std::uint32_t flags;
    asm volatile("pushfl\n\t"
                 "popl %0\n\t"
                 "cli"
                 : "=r"(flags)
                 :
                 : "memory");
    std::uint32_t ticks = dos_peek16(bios_data_segment, bios_tick_count) |
                          static_cast<std::uint32_t>(dos_peek16(bios_data_segment, bios_tick_count + 2)) << 16;
    midnight = dos_peek8(bios_data_segment, bios_midnight_flag) != 0;
    asm volatile("pushl %0\n\t"
                 "popfl"
                 :
                 : "r"(flags)
                 : "memory", "cc");
    return ticks;
}

} // namespace

std::uint16_t pc_bios_word(std::uint16_t offset)
{
    return dos_peek16(bios_data_segment, offset);
}

void dos_clock_start()
{
    start_ticks = last_ticks = read_clock(last_midnight);
}

// The BIOS count starts again from 0 after 0x1800AF at midnight, and sets
// the midnight flag, which DOS clears when it next reads the clock (which it
// does on its own, when it stamps a file).  The flag is left to DOS: a count
// that went backwards is a midnight passed; a flag that came up while the
// count went forwards is a whole day passed between two readings.
std::uint32_t pc_ticks()
{
    bool midnight;
    std::uint32_t ticks = read_clock(midnight);
    if (ticks < last_ticks || (midnight && !last_midnight))
        days_passed += ticks_per_day;
    last_ticks = ticks;
    last_midnight = midnight;
    return days_passed + ticks - start_ticks;
}

const char* pc_line_lost(std::uint16_t)
{
    return nullptr;
}

int pc_line_unsent(std::uint16_t base)
{
    // Only THR can hold a byte back; the 8250 has no FIFO.
    return (pc_inportb(static_cast<std::uint16_t>(base + uart_lsr)) & lsr_thre) ? 0 : 1;
}

const char* pc_port_variable(int)
{
    return nullptr;
}

const char* pc_port_description(int index)
{
    return index == 1 ? "the PC's own port at the address the BIOS gives, IRQ 3"
                      : "the PC's own port at the address the BIOS gives, IRQ 4";
}
