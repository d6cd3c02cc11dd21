// pic8259.cpp - the master 8259A interrupt controller, as far as a PC
// program reaches it: the interrupt mask register at port 0x21, and the
// non-specific end-of-interrupt command (0x20 written to port 0x20).
// Fully nested mode, IRQ 0 highest.  Requests follow the IRQ lines' level:
// a line still high after its end of interrupt is taken again.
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

} // namespace

void pic_reset()
{
    pic = {boot_imr, 0, 0};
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
    } else if ((value & pic_ocw2_command) == pic_eoi) {
        // Clears the highest-priority bit in service.
        for (int irq = 0; irq < pic_irq_count; ++irq) {
            if (pic.isr & pic_irq_bit(irq)) {
                pic.isr = static_cast<std::uint8_t>(pic.isr & ~pic_irq_bit(irq));
                break;
            }
        }
    }
}

void pic_set_request(int irq, bool level)
{
    std::uint8_t bit = pic_irq_bit(irq);
    pic.irr = static_cast<std::uint8_t>(level ? (pic.irr | bit) : (pic.irr & ~bit));
}

int pic_next_irq()
{
    // Fully nested: the lowest-numbered line that is requested and unmasked
    // or in service decides; one in service holds back itself and all below.
    unsigned ready = pic.irr & ~pic.imr & 0xFFu;
    unsigned first = ready | pic.isr;
    if (first == 0)
        return -1;
    int irq = __builtin_ctz(first);
    return (pic.isr & pic_irq_bit(irq)) ? -1 : irq;
}

void pic_acknowledge(int irq)
{
    pic.isr = static_cast<std::uint8_t>(pic.isr | pic_irq_bit(irq));
}
