// SPDX-License-Identifier: MIT
// pic8259.cpp - the master 8259A interrupt controller, as far as a PC
// program reaches it: the interrupt mask register at port 0x21, and the
// non-specific end-of-interrupt command (0x20 written to port 0x20).
// Fully nested mode, IRQ 0 highest.  Requests follow the IRQ lines' level:
// a line still high after its end of interrupt is taken again.  Its INT
// output (pic_int) is recomputed at every change of its registers, and the
// processor samples it.
#include "model.h"

namespace {

struct pic8259 {
    std::uint8_t imr; // interrupt mask register: a set bit masks the line
    std::uint8_t isr; // in-service register
    std::uint8_t irr; // interrupt request register
};

// The BIOS leaves the timer, keyboard and cascade lines unmasked and the
// serial lines masked until a program takes them.
constexpr std::uint8_t boot_imr = 0xB8;

pic8259 pic = {boot_imr, 0, 0};

// Fully nested: the lowest-numbered line that is requested and unmasked or
// in service decides; one in service holds back itself and all below.  The
// IRQ to take now, or -1.
int next_irq()
{
    unsigned ready = pic.irr & ~pic.imr & 0xFFu;
    unsigned first = ready | pic.isr;
    if (first == 0)
        return -1;
    int irq = __builtin_ctz(first);
    return (pic.isr & pic_irq_bit(irq)) ? -1 : irq;
}

void update_int()
{
    pic_int = next_irq() >= 0 ? 1 : 0;
}

} // namespace

volatile std::sig_atomic_t pic_int;

void pic_reset()
{
    pic = {boot_imr, 0, 0};
    update_int();
}

std::uint8_t pic_read(std::uint16_t port)
{
    // Port 0x20 reads IRR after power-up (OCW3 default); 0x21 reads IMR.
    return port == pic_mask_port ? pic.imr : pic.irr;
}

void pic_write(std::uint16_t port, std::uint8_t value)
{
    if (port == pic_mask_port) {
        pic.imr = value;
    } else if ((value & pic_ocw2_command) == pic_eoi && pic.isr != 0) {
        // Clears the highest-priority bit in service.
        pic.isr = static_cast<std::uint8_t>(pic.isr & ~pic_irq_bit(__builtin_ctz(pic.isr)));
    }
    update_int();
}

void pic_set_request(int irq, bool level)
{
    std::uint8_t bit = pic_irq_bit(irq);
    pic.irr = static_cast<std::uint8_t>(level ? (pic.irr | bit) : (pic.irr & ~bit));
    update_int();
}

int pic_acknowledge()
{
    int irq = next_irq();
    if (irq >= 0)
        pic.isr = static_cast<std::uint8_t>(pic.isr | pic_irq_bit(irq));
    update_int();
    return irq;
}
