// SPDX-License-Identifier: MIT
// uart8250.cpp - the 8250 UART of COM1 and COM2, register by register.
//
// The state is the datasheet's registers; uart_read and uart_write switch on
// the register offset, with every side effect of a read written out.  The far
// side of the UART is a host line (pc_line.h), which the UART holds: received
// bytes are asked for one at a time, the transmit holding register empties
// into the line, and divisor, LCR and MCR are carried over to it.  Every
// change of IER, MCR or the receive buffer recomputes INTR (update_irq), the
// one place it is decided, and tells the 8259 when it changes.
//
// The model raises only the received-data interrupt (IER bit 0), the one the
// driver uses; IER bits 1-3 are kept but raise nothing.  No FIFO (an 8250
// has none), no loopback.
#include "model.h"

#include <atomic>

namespace {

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

// INTR: received data, enabled in IER, gated onto the bus by OUT2.
void update_irq(int com)
{
    uart8250& u = uarts[com];
    bool intr = (u.mcr & mcr_out2) && (u.ier & ier_rx_data) && u.rbr_full;
    if (intr != u.intr) {
        u.intr = intr;
        pic_set_request(pc_com[com].irq, intr);
    }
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

// Offer the held byte, if any; whether THR reads empty.
bool transmit(int com, pc_tx_call call)
{
    uart8250& u = uarts[com];
    pc_line_tx tx = lines->transmit(com, u.thr_full ? u.thr : -1, call);
    if (tx.taken)
        u.thr_full = false; // sent, or the line is gone and the byte with it
    return !u.thr_full && tx.room;
}

std::uint8_t read_lsr(int com)
{
    uart8250& u = uarts[com];
    // A polling loop costs no processor time: the line may wait a character
    // time for the held byte to go or for room, unless the transmitter has
    // been stuck for long.
    bool stuck = u.busy && pc_ticks() - u.busy_since >= stuck_ticks;
    bool thre = transmit(com, stuck ? pc_tx_call::poll : pc_tx_call::wait);
    if (thre) {
        u.busy = false;
    } else if (!u.busy) {
        u.busy = true;
        u.busy_since = pc_ticks();
    }
    std::uint8_t lsr = 0;
    if (u.rbr_full)
        lsr |= lsr_dr;
    if (thre)
        lsr |= lsr_thre | lsr_temt;
    return lsr;
}

} // namespace

std::atomic<bool> uart_marked[pc_com_count];

void pc_model_attach(const pc_line_backend* attached)
{
    lines = attached;
    for (bool& f : fitted)
        f = false;
}

bool uart_open_line(int com)
{
    fitted[com] = lines != nullptr && lines->open(com);
    return fitted[com];
}

void uart_reset(int com)
{
    uarts[com] = uart8250{};
    uart_marked[com].store(false, std::memory_order_relaxed);
}

void uart_input(int com)
{
    uart_marked[com].store(true, std::memory_order_release);
}

// The UART takes bytes from its line only while its received-data
// interrupt reaches the bus (IER bit 0 and OUT2): before the driver enables
// it, and once the port is closed, they wait in the line, and a device no
// longer in use is not read.  The mark is cleared before the line is asked,
// so that one set meanwhile (by another thread, or a signal) stays.
void uart_take_input(int com)
{
    uart8250& u = uarts[com];
    if (u.rbr_full || !(u.mcr & mcr_out2) || !(u.ier & ier_rx_data) || lines == nullptr)
        return;
    if (!uart_marked[com].exchange(false))
        return;
    int got = lines->receive(com);
    if (got < 0)
        return;
    if (got & pc_rx_more)
        uart_marked[com].store(true, std::memory_order_relaxed); // asked again once RBR is free
    u.rbr = static_cast<std::uint8_t>(got);
    u.rbr_full = true;
    update_irq(com);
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
        update_irq(com);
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
