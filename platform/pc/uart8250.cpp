// uart8250.cpp - the 8250 UART of COM1 and COM2, register by register.
//
// The state is the datasheet's registers; uart_read and uart_write switch on
// the register offset, with every side effect of a read written out.  The far
// side of the UART is a host line (pc_line.h): received bytes are pushed into
// the receive buffer one at a time, as the model asks for them, the transmit holding register empties
// into the line, and divisor, LCR and MCR are carried over to it.  After any
// change the bus calls cpu_update, which asks uart_irq_line whether INTR is
// up.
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
};

uart8250 uarts[pc_com_count];

// The line has said it holds received bytes: set by uart_input, from any
// context, and taken by uart_take_input.
std::atomic<bool> input_marked[pc_com_count];

const pc_line_backend* line()
{
    return bios_lines();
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
    line()->set_format(com, uart_divisor_clock / divisor, decode_lcr(u.lcr));
}

// Offer the held byte, if any; whether THR reads empty.
bool transmit(int com, pc_tx_call call)
{
    uart8250& u = uarts[com];
    pc_line_tx tx = line()->transmit(com, u.thr_full ? u.thr : -1, call);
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

void uart_reset(int com)
{
    uarts[com] = uart8250{};
    input_marked[com].store(false);
}

int uart_thr_held(int com)
{
    return uarts[com].thr_full ? 1 : 0;
}

void uart_input(int com)
{
    input_marked[com].store(true);
}

bool uart_receive(int com, std::uint8_t byte)
{
    uart8250& u = uarts[com];
    if (u.rbr_full)
        return false;
    u.rbr = byte;
    u.rbr_full = true;
    // The line may hold more: it is asked again once RBR is free.
    input_marked[com].store(true);
    return true;
}

// The UART takes bytes from its line only while its received-data
// interrupt reaches the bus (IER bit 0 and OUT2): before the driver enables
// it, and once the port is closed, they wait in the line, and a device no
// longer in use is not read.
void uart_take_input(int com)
{
    const uart8250& u = uarts[com];
    if (u.rbr_full || !(u.mcr & mcr_out2) || !(u.ier & ier_rx_data))
        return;
    if (!input_marked[com].load(std::memory_order_relaxed))
        return;
    const pc_line_backend* lines = line();
    if (lines == nullptr || !input_marked[com].exchange(false))
        return;
    lines->accept_input(com);
}

bool uart_irq_line(int com)
{
    const uart8250& u = uarts[com];
    return (u.mcr & mcr_out2) && (u.ier & ier_rx_data) && u.rbr_full; // OUT2 gates INTR onto the bus
}

std::uint8_t uart_read(int com, int offset)
{
    uart8250& u = uarts[com];
    switch (offset) {
    case uart_rbr_thr:
        if (u.lcr & lcr_dlab)
            return u.dll;
        u.rbr_full = false; // reading RBR clears DR and the data interrupt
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
        if (u.lcr & lcr_dlab)
            u.dlm = value;
        else
            u.ier = value & ier_all;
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
            line()->set_modem(com, (u.mcr & mcr_dtr) != 0, (u.mcr & mcr_rts) != 0);
        return;
    }
    case uart_scr:
        u.scr = value;
        return;
    default:
        return; // IIR, LSR and MSR are read-only
    }
}
