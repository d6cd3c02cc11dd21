// SPDX-License-Identifier: MIT
// bios.cpp - the interrupt vector table and the BIOS data area, where the
// BIOS says which serial ports it found.
//
// The vector table holds far pointers.  The program's handlers are reached
// through entry stubs, pc_isr_entry's far pointers in the program's own code
// segment; every other vector points into the BIOS, whose default handler for
// a hardware interrupt masks the line and ends the interrupt.
#include "model.h"

namespace {

constexpr std::uint16_t bios_segment = 0xF000;
constexpr std::uint16_t bios_default_irq = 0xFF53; // the BIOS's dummy interrupt return

bool vectors_ready;

std::uint32_t word_of(pc_vector v)
{
    return static_cast<std::uint32_t>(v.segment) << 16 | v.offset;
}

pc_vector vector_at(int number)
{
    std::uint32_t word = vector_table[number & 0xFF].load(std::memory_order_relaxed);
    return {static_cast<std::uint16_t>(word & 0xFFFF), static_cast<std::uint16_t>(word >> 16)};
}

// Filled at first use, the table holds zeros until then, which point into
// no program either: the processor enters the BIOS for them too.
void boot_vectors()
{
    if (vectors_ready)
        return;
    for (auto& v : vector_table)
        v.store(word_of({bios_default_irq, bios_segment}), std::memory_order_relaxed);
    vectors_ready = true;
}

} // namespace

std::atomic<std::uint32_t> vector_table[256];
pc_isr stub_body[pc_isr_slots];

void bios_reset()
{
    vectors_ready = false;
    boot_vectors();
    for (auto& body : stub_body)
        body = nullptr;
}

pc_vector pc_getvect(int number)
{
    boot_vectors();
    return vector_at(number);
}

void pc_setvect(int number, pc_vector handler)
{
    boot_vectors();
    vector_table[number & 0xFF].store(word_of(handler), std::memory_order_relaxed);
}

pc_vector pc_isr_entry(int slot, pc_isr body)
{
    stub_body[slot] = body;
    return {static_cast<std::uint16_t>(stub_offset + slot * stub_size), program_code_segment};
}

void bios_interrupt(int vector)
{
    // The BIOS's handler for an interrupt nobody claimed: mask the line so it
    // cannot storm, and end the interrupt.
    int irq = vector - pic_vector_base;
    if (irq >= 0 && irq < pic_irq_count) {
        pic_write(pic_mask_port, static_cast<std::uint8_t>(pic_read(pic_mask_port) | pic_irq_bit(irq)));
        pic_write(pic_command_port, pic_eoi);
    }
}

std::uint16_t pc_bios_word(std::uint16_t offset)
{
    // The words at 0040:0000 and 0040:0002 hold the base addresses of the
    // serial ports the BIOS found; a port is found when its host line can
    // be used.
    for (int com = 0; com < pc_com_count; ++com) {
        if (offset == pc_com[com].bios_offset)
            return uart_open_line(com) ? pc_com[com].base : 0;
    }
    return 0;
}
