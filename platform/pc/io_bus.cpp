// SPDX-License-Identifier: MIT
// io_bus.cpp - the I/O bus and the chips a program reaches on it: the 8250
// UARTs of COM1 and COM2 and the master 8259 interrupt controller.
//
// The processor's IN and OUT (cpu.cpp) are bus cycles here: the address
// decodes as on a PC (0x3F8-0x3FF is COM1's UART, 0x2F8-0x2FF COM2's,
// 0x20/0x21 the 8259; every other address reads 0xFF, as a floating bus
// does) and the chip answers from its registers.  Nothing here calls the
// processor or the BIOS: they sit above the bus.  Each UART's INTR is wired to its IR input of the 8259, whose
// INT output (pic_int) is the processor's INTR: a chip recomputes its
// output when its own state changes, never because an instruction ended.
// Between instructions the processor runs the interrupt cycle here
// (bus_interrupt_cycle): the UARTs take what their lines marked, and the
// 8259 answers INTA.
//
// Each chip's state is its datasheet's registers, read and written in one
// switch each, with every side effect of a read written out.
#include "model.h"

#include <atomic>

namespace {

// ---- The 8259A, as far as a PC program reaches it: the interrupt mask
// register at port 0x21, and the non-specific end-of-interrupt command (0x20
// written to port 0x20).  Fully nested mode, IRQ 0 highest.  Requests follow
// the IR inputs' level: a line still high after its end of interrupt is
// taken again.

struct pic8259 {
    std::uint8_t imr; // interrupt mask register: a set bit masks the line
    std::uint8_t isr; // in-service register
    std::uint8_t irr; // interrupt request register
};

// The BIOS leaves the timer, keyboard and cascade lines unmasked and the
// serial lines masked until a program takes them.
constexpr std::uint8_t boot_imr = 0xB8;

pic8259 pic = {boot_imr, 0, 0};

// Fully nested: a line in service holds back itself and every line of lower
// priority (a higher number); the lines of higher priority than the first
// in service may interrupt it, and all of them when none is.
unsigned lines_allowed()
{
    unsigned isr = pic.isr;
    return (isr & (0u - isr)) - 1u;
}

// The requests INT presents: requested, unmasked and allowed.
unsigned presented()
{
    return pic.irr & ~static_cast<unsigned>(pic.imr) & lines_allowed();
}

// INT, recomputed at each change of IRR, IMR or ISR that can change it.
void update_int()
{
    pic_int = presented() != 0 ? 1 : 0;
}

// A device's IR input rose.  INT rises with it when the request is unmasked
// and nothing of its priority or above is in service; otherwise INT stays as
// it was, since what it presented before is presented still.
void pic_request_rises(std::uint8_t bit)
{
    pic.irr = static_cast<std::uint8_t>(pic.irr | bit);
    if (bit & ~static_cast<unsigned>(pic.imr) & lines_allowed())
        pic_int = 1;
}

// A device's IR input fell.  INT, when up, may have been up for this request
// alone; when down, it stays down.
void pic_request_falls(std::uint8_t bit)
{
    pic.irr = static_cast<std::uint8_t>(pic.irr & ~bit);
    if (pic_int)
        update_int();
}

// INTA: the IRQ to take now (the lowest-numbered presented), marked in
// service; -1 when none is.  Nothing of higher priority is requested then,
// so INT drops.
int pic_acknowledge()
{
    if (!pic_int)
        return -1;
    // With INT up, the lowest-numbered unmasked request is presented: what
    // is in service holds back only lines of lower priority than one that
    // INT presents.
    int irq = __builtin_ctz(pic.irr & ~static_cast<unsigned>(pic.imr));
    pic.isr = static_cast<std::uint8_t>(pic.isr | pic_irq_bit(irq));
    pic_int = 0;
    return irq;
}

// ---- The 8250 UART, register by register.  The far side of each UART is a host
// line (pc_line.h), which the UART holds: received bytes are asked for one at
// a time, the transmit holding register empties into the line, and divisor,
// LCR and MCR are carried over to it.  INTR follows the receive buffer
// (a byte entering RBR raises it, reading RBR drops it) and is
// decided anew at each change of IER or MCR (update_irq); the 8259 is told
// when it changes.
//
// The model raises only the received-data interrupt (IER bit 0), the one the
// driver uses; IER bits 1-3 are kept but raise nothing.  No FIFO (an 8250 has
// none), no loopback.

// A status read that finds the transmitter busy waits about a character
// time, so that the driver's poll limit of 65,535 reads gives a slow line
// minutes, not milliseconds.  Once the transmitter has been busy this long
// (10 s, in timer ticks) the line has stopped taking bytes, and the reads
// no longer wait: a program that polls it learns that soon, as on a PC.
constexpr std::uint32_t stuck_ticks = 182;

struct uart8250 {
    std::uint8_t rbr; // receive buffer
    bool rbr_full;    // LSR.DR
    std::uint8_t thr; // transmit holding register
    bool thr_full;    // a byte the line has not taken yet (LSR.THRE clear)
    std::uint8_t ier;
    std::uint8_t lcr;
    std::uint8_t mcr;
    std::uint8_t scr;
    std::uint8_t dll;
    std::uint8_t dlm;
    bool busy;                // THRE read clear since busy_since
    std::uint32_t busy_since; // pc_ticks
    bool intr;                // INTR as the 8259 last saw it
};

uart8250 uarts[pc_com_count];

// The host's lines, and whether each was found usable when the BIOS looked
// for its port: the line's state, kept when the registers are reset.
const pc_line_backend* lines;
bool fitted[pc_com_count];

// The received-data interrupt reaches the bus: enabled in IER, gated by OUT2.
bool rx_interrupt_on(const uart8250& u)
{
    return (u.mcr & mcr_out2) && (u.ier & ier_rx_data);
}

// The 8259 input each UART's INTR reaches, as its bit in IRR.
constexpr std::uint8_t ir_bit[pc_com_count] = {pic_irq_bit(pc_com[0].irq), pic_irq_bit(pc_com[1].irq)};

// INTR rises or falls; the 8259's IR input follows it.
void raise_intr(int com)
{
    uart8250& u = uarts[com];
    if (u.intr)
        return;
    u.intr = true;
    pic_request_rises(ir_bit[com]);
}

void drop_intr(int com)
{
    uart8250& u = uarts[com];
    if (!u.intr)
        return;
    u.intr = false;
    pic_request_falls(ir_bit[com]);
}

// INTR: received data, with its interrupt on.  A byte entering RBR (with
// the interrupt on, the only time one enters) raises it, reading RBR drops
// it; a change of IER or MCR decides it here.
void update_irq(int com)
{
    uart8250& u = uarts[com];
    if (u.rbr_full && rx_interrupt_on(u))
        raise_intr(com);
    else
        drop_intr(com);
}

// The one place LCR is decoded.
pc_line_format decode_lcr(std::uint8_t lcr)
{
    pc_line_format f;
    f.data_bits = 5 + (lcr & lcr_word_length);
    f.stop_bits = (lcr & lcr_two_stop) ? 2 : 1; // 1.5 with 5 data bits; a host has no such setting
    bool even = (lcr & lcr_parity_even) != 0;
    if (!(lcr & lcr_parity_on))
        f.parity = uart_parity::none;
    else if (lcr & lcr_parity_stick)
        f.parity = even ? uart_parity::space : uart_parity::mark;
    else
        f.parity = even ? uart_parity::even : uart_parity::odd;
    return f;
}

void carry_line_settings(int com)
{
    uart8250& u = uarts[com];
    std::uint32_t divisor = static_cast<std::uint32_t>(u.dll) | (static_cast<std::uint32_t>(u.dlm) << 8);
    if (divisor == 0)
        return; // a zero divisor stops the baud generator: nothing to set
    lines->set_format(com, uart_divisor_clock / divisor, decode_lcr(u.lcr));
}

// The transmitter, offered the held byte, if any: whether THR reads empty.
// A write of THR only hands the byte over.  A status read also looks for
// room, and a polling loop costs no processor time: the line may wait a
// character time for the held byte to go or for room, unless the
// transmitter has been stuck for long.
bool transmit(int com, pc_tx_call call)
{
    uart8250& u = uarts[com];
    bool status_read = call != pc_tx_call::write;
    if (status_read && u.busy && pc_ticks() - u.busy_since >= stuck_ticks)
        call = pc_tx_call::poll;
    pc_line_tx tx = lines->transmit(com, u.thr_full ? u.thr : -1, call);
    if (tx.taken)
        u.thr_full = false; // sent, or the line is gone and the byte with it
    bool thre = !u.thr_full && tx.room;
    if (!status_read)
        return thre; // room was not looked at
    if (thre) {
        u.busy = false;
    } else if (!u.busy) {
        u.busy = true;
        u.busy_since = pc_ticks();
    }
    return thre;
}

std::uint8_t read_lsr(int com)
{
    std::uint8_t lsr = transmit(com, pc_tx_call::wait) ? lsr_thre | lsr_temt : 0;
    if (uarts[com].rbr_full)
        lsr |= lsr_dr;
    return lsr;
}

void uart_reset(int com)
{
    uarts[com] = uart8250{};
    uart_marks.fetch_and(~mark_of(com), std::memory_order_relaxed);
}

// The UART takes bytes from its line only while its received-data
// interrupt reaches the bus (IER bit 0 and OUT2): before the driver enables
// it, and once the port is closed, they wait in the line, and a device no
// longer in use is not read.  Called with the line marked: only the
// interrupt cycle clears a mark (uart_reset runs with none under way), so
// it stays set until cleared here.  The mark is cleared before the line is
// asked, so that one set meanwhile (by another thread, or a signal) stays.
void uart_take_input(int com)
{
    uart8250& u = uarts[com];
    const pc_line_backend* line = lines;
    if (u.rbr_full || !rx_interrupt_on(u) || line == nullptr)
        return;
    uart_marks.fetch_and(~mark_of(com));
    int got = line->receive(com);
    if (got < 0)
        return;
    if (got & pc_rx_more)
        uart_marks.fetch_or(mark_of(com), std::memory_order_relaxed); // asked again once RBR is free
    u.rbr = static_cast<std::uint8_t>(got);
    u.rbr_full = true;
    // INTR was down with RBR empty: it rises, and the 8259's IR input with it.
    u.intr = true;
    pic_request_rises(ir_bit[com]);
}

std::uint8_t uart_read(int com, int offset)
{
    uart8250& u = uarts[com];
    if (!fitted[com])
        return 0xFF; // no UART answers: a floating bus
    switch (offset) {
    case uart_rbr_thr:
        if (u.lcr & lcr_dlab)
            return u.dll;
        u.rbr_full = false; // reading RBR clears DR and the data interrupt
        drop_intr(com);
        return u.rbr;       // an empty buffer reads its last byte again
    case uart_ier:
        return (u.lcr & lcr_dlab) ? u.dlm : u.ier;
    case uart_iir:
        return ((u.ier & ier_rx_data) && u.rbr_full) ? iir_rx_data : iir_none;
    case uart_lcr:
        return u.lcr;
    case uart_mcr:
        return u.mcr;
    case uart_lsr:
        return read_lsr(com);
    case uart_msr:
        return 0; // no modem status is modelled
    case uart_scr:
        return u.scr;
    }
    return 0xFF;
}

void uart_write(int com, int offset, std::uint8_t value)
{
    uart8250& u = uarts[com];
    if (!fitted[com])
        return;
    switch (offset) {
    case uart_rbr_thr:
        if (u.lcr & lcr_dlab) {
            u.dll = value;
            return;
        }
        // A byte written while THRE is clear overwrites the one held.
        u.thr = value;
        u.thr_full = true;
        transmit(com, pc_tx_call::write);
        return;
    case uart_ier:
        if (u.lcr & lcr_dlab) {
            u.dlm = value;
        } else {
            u.ier = value & ier_all;
            update_irq(com);
        }
        return;
    case uart_lcr: {
        bool was_dlab = (u.lcr & lcr_dlab) != 0;
        std::uint8_t old = u.lcr;
        u.lcr = value;
        // The line's speed and format follow the registers once the divisor
        // latch is closed again, or when the format changes.
        if (!(value & lcr_dlab) && (was_dlab || (old & lcr_format) != (value & lcr_format)))
            carry_line_settings(com);
        return;
    }
    case uart_mcr: {
        std::uint8_t old = u.mcr;
        u.mcr = value & mcr_all;
        if ((old ^ u.mcr) & (mcr_dtr | mcr_rts))
            lines->set_modem(com, (u.mcr & mcr_dtr) != 0, (u.mcr & mcr_rts) != 0);
        update_irq(com);
        return;
    }
    case uart_scr:
        u.scr = value;
        return;
    default:
        return; // IIR, LSR and MSR are read-only
    }
}

// ---- The bus's decoding

static_assert((uart_port_count & (uart_port_count - 1)) == 0 && pc_com[0].base % uart_port_count == 0 &&
                  pc_com[1].base % uart_port_count == 0 && pic_command_port % uart_port_count == 0 &&
                  pic_mask_port == pic_command_port + 1,
              "a chip's registers decode by its address's low bits");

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

volatile std::sig_atomic_t pic_int;
std::atomic<unsigned> uart_marks;

void pc_model_attach(const pc_line_backend* attached)
{
    lines = attached;
    for (bool& f : fitted)
        f = false;
}

void uart_input(int com)
{
    uart_marks.fetch_or(mark_of(com), std::memory_order_release);
}

bool uart_open_line(int com)
{
    fitted[com] = lines != nullptr && lines->open(com);
    return fitted[com];
}

const char* pc_line_lost(std::uint16_t base)
{
    int com = com_at(base);
    if (com < 0 || lines == nullptr)
        return nullptr;
    return lines->lost_reason(com);
}

int pc_line_unsent(std::uint16_t base)
{
    int com = com_at(base);
    if (com < 0)
        return 0;
    int held = lines != nullptr && lines->unsent != nullptr ? lines->unsent(com) : 0;
    return (uarts[com].thr_full ? 1 : 0) + held;
}

void bus_reset()
{
    pic = {boot_imr, 0, 0};
    update_int();
    for (int com = 0; com < pc_com_count; ++com)
        uart_reset(com);
}

int bus_interrupt_cycle()
{
    static_assert(pc_com_count == 2, "a mark for each UART");
    unsigned marks = uart_marks.load(std::memory_order_relaxed);
    if (marks & mark_of(0))
        uart_take_input(0);
    if (marks & mark_of(1))
        uart_take_input(1);
    return pic_acknowledge();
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
        update_int();
    } else if ((value & pic_ocw2_command) == pic_eoi && pic.isr != 0) {
        // Clears the highest-priority bit in service, the lowest set.  The
        // requests it held back may be presented now; with none requested,
        // INT was down and stays down.
        pic.isr = static_cast<std::uint8_t>(pic.isr & (pic.isr - 1));
        if (pic.irr != 0)
            update_int();
    }
}

// A bus cycle: the address decodes by its block of eight ports (0x3F8 COM1's
// UART, 0x2F8 COM2's, 0x20 the 8259, whose two ports are 0x20 and 0x21),
// the chip answers, or nothing does and the bus floats.
std::uint8_t bus_read(std::uint16_t port)
{
    std::uint16_t offset = port & (uart_port_count - 1);
    switch (port & ~(uart_port_count - 1)) {
    case pc_com[0].base:
        return uart_read(0, offset);
    case pc_com[1].base:
        return uart_read(1, offset);
    case pic_command_port:
        if (port <= pic_mask_port)
            return pic_read(port);
        break;
    }
    return 0xFF;
}

void bus_write(std::uint16_t port, std::uint8_t value)
{
    if (port == pic_command_port || port == pic_mask_port) {
        pic_write(port, value); // the end of every interrupt: looked for first
        return;
    }
    std::uint16_t offset = port & (uart_port_count - 1);
    switch (port & ~(uart_port_count - 1)) {
    case pc_com[0].base:
        uart_write(0, offset, value);
        return;
    case pc_com[1].base:
        uart_write(1, offset, value);
        return;
    }
}
