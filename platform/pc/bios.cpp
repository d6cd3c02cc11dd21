// bios.cpp - the interrupt vector table and the BIOS data area, and the host
// lines the BIOS finds the serial ports on.
//
// The vector table holds far pointers.  The program's handlers are reached
// through entry stubs, pc_isr_entry's far pointers in the program's own code
// segment; every other vector points into the BIOS, whose default handler for
// a hardware interrupt masks the line and ends the interrupt.
#include "model.h"

namespace {

constexpr std::uint16_t program_code_segment = 0x1000;
constexpr std::uint16_t stub_offset = 0x0100;
constexpr std::uint16_t stub_size = 0x0010;
constexpr std::uint16_t bios_segment = 0xF000;
constexpr std::uint16_t bios_default_irq = 0xFF53; // the BIOS's dummy interrupt return

pc_vector vectors[256];
bool vectors_ready;
pc_isr stub_body[pc_isr_slots];

const pc_line_backend* host_lines;

void boot_vectors()
{
    if (vectors_ready)
        return;
    for (auto& v : vectors)
        v = {bios_default_irq, bios_segment};
    vectors_ready = true;
}

// The port whose UART sits at `base`, or -1.
int com_at(std::uint16_t base)
{
    for (int com = 0; com < pc_com_count; ++com) {
        if (pc_com[com].base == base)
            return com;
    }
    return -1;
}

} // namespace

void pc_model_attach(const pc_line_backend* lines)
{
    host_lines = lines;
}

const pc_line_backend* bios_lines()
{
    return host_lines;
}

void bios_reset()
{
    vectors_ready = false;
    for (auto& body : stub_body)
        body = nullptr;
}

void pc_model_reset()
{
    cpu_reset();
    pic_reset();
    for (int com = 0; com < pc_com_count; ++com)
        uart_reset(com);
    bios_reset();
}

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
            return host_lines != nullptr && host_lines->open(com) ? pc_com[com].base : 0;
    }
    return 0;
}

const char* pc_line_lost(std::uint16_t base)
{
    int com = com_at(base);
    if (com < 0 || host_lines == nullptr)
        return nullptr;
    return host_lines->lost_reason(com);
}

int pc_line_unsent(std::uint16_t base)
{
    int com = com_at(base);
    if (com < 0)
        return 0;
    int held = host_lines != nullptr && host_lines->unsent != nullptr ? host_lines->unsent(com) : 0;
    return uart_thr_held(com) + held;
}
