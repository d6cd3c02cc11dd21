// bios.cpp - the interrupt vector table and the BIOS data area.
//
// The vector table holds far pointers.  The program's handlers are reached
// through entry stubs, pc_isr_entry's far pointers in the program's own code
// segment; every other vector points into the BIOS, whose default handler for
// a hardware interrupt masks the line and ends the interrupt.
#include "host.h"
#include "platform.h"

namespace {

constexpr std::uint16_t com1_base = 0x3F8;
constexpr std::uint16_t com2_base = 0x2F8;
constexpr std::uint16_t program_code_segment = 0x1000;
constexpr std::uint16_t stub_offset = 0x0100;
constexpr std::uint16_t stub_size = 0x0010;
constexpr std::uint16_t bios_segment = 0xF000;
constexpr std::uint16_t bios_default_irq = 0xFF53; // the BIOS's dummy interrupt return

pc_vector vectors[256];
bool vectors_ready;
pc_isr stub_body[pc_isr_slots];

void boot_vectors()
{
    if (vectors_ready)
        return;
    for (auto& v : vectors)
        v = {bios_default_irq, bios_segment};
    vectors_ready = true;
}

} // namespace

pc_vector pc_getvect(int number)
{
    boot_vectors();
    return vectors[number & 0xFF];
}

void pc_setvect(int number, pc_vector handler)
{
    boot_vectors();
    // DOS sets a vector with interrupts off, so no half-written pointer is
    // ever taken.
    bool was_enabled = cpu_interrupts_enabled();
    pc_disable();
    vectors[number & 0xFF] = handler;
    if (was_enabled)
        pc_enable();
}

pc_vector pc_isr_entry(int slot, pc_isr body)
{
    stub_body[slot] = body;
    return {static_cast<std::uint16_t>(stub_offset + slot * stub_size), program_code_segment};
}

// Enter the handler a vector points to.  Called with IF clear, the line
// already acknowledged at the 8259.
void dispatch_vector(int vector)
{
    boot_vectors();
    pc_vector v = vectors[vector & 0xFF];
    if (v.segment == program_code_segment) {
        int slot = (v.offset - stub_offset) / stub_size;
        if (slot >= 0 && slot < pc_isr_slots && stub_body[slot] != nullptr) {
            stub_body[slot]();
            return;
        }
    }
    // The BIOS's handler for an interrupt nobody claimed: mask the line so it
    // cannot storm, and end the interrupt.
    int irq = vector - 0x08;
    if (irq >= 0 && irq < 8) {
        pic_write(0x21, static_cast<std::uint8_t>(pic_read(0x21) | (1u << irq)));
        pic_write(0x20, 0x20);
    }
}

std::uint16_t pc_bios_word(std::uint16_t offset)
{
    host_init();
    // The words at 0040:0000 and 0040:0002 hold the base addresses of the
    // serial ports the BIOS found; a port is found when its host device can
    // be opened.
    if (offset == 0x0000)
        return line_open(0) ? com1_base : 0;
    if (offset == 0x0002)
        return line_open(1) ? com2_base : 0;
    return 0;
}

const char* pc_line_lost(std::uint16_t base)
{
    if (base == com1_base)
        return line_lost_reason(0);
    if (base == com2_base)
        return line_lost_reason(1);
    return nullptr;
}
