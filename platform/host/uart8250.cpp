// uart8250.cpp - the 8250 UART of COM1 and COM2, register by register.
//
// The state is the datasheet's registers; uart_read and uart_write switch on
// the register offset, with every side effect of a read written out.  The far
// side of the UART is a host line (tty_line.cpp): the receive buffer is fed
// from it one byte at a time, the transmit holding register empties into it,
// and divisor, LCR and MCR are carried over to it.  After any change the bus
// calls cpu_update, which asks uart_irq_line whether INTR is up.
//
// The model raises only the received-data interrupt (IER bit 0), the one the
// driver uses; IER bits 1-3 are kept but raise nothing.  No FIFO (an 8250
// has none), no loopback.
#include "host.h"
#include "platform.h"

namespace {

enum : int {
    reg_rbr_thr = 0, // DLL while LCR.DLAB
    reg_ier = 1,     // DLM while LCR.DLAB
    reg_iir = 2,
    reg_lcr = 3,
    reg_mcr = 4,
    reg_lsr = 5,
    reg_msr = 6,
    reg_scr = 7,
};

constexpr std::uint8_t lcr_dlab = 0x80;
constexpr std::uint8_t ier_rx_data = 0x01;
constexpr std::uint8_t mcr_dtr = 0x01;
constexpr std::uint8_t mcr_rts = 0x02;
constexpr std::uint8_t mcr_out2 = 0x08;
constexpr std::uint8_t lsr_dr = 0x01;
constexpr std::uint8_t lsr_thre = 0x20;
constexpr std::uint8_t lsr_temt = 0x40;
constexpr std::uint8_t iir_none = 0x01;
constexpr std::uint8_t iir_rx_data = 0x04;

constexpr std::uint32_t divisor_clock = 115200; // 1.8432 MHz / 16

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
    bool busy;               // THRE read clear since busy_since
    std::uint32_t busy_since; // pc_ticks
};

uart8250 uarts[2];

} // namespace

// The one place LCR is decoded.
static line_format decode_lcr(std::uint8_t lcr)
{
    line_format f;
    f.data_bits = 5 + (lcr & 0x03);
    f.stop_bits = (lcr & 0x04) ? 2 : 1; // 1.5 with 5 data bits; the host has no such setting
    if (!(lcr & 0x08))
        f.parity = 0;
    else if (lcr & 0x20)
        f.parity = (lcr & 0x10) ? 4 : 3; // stick parity: space / mark
    else
        f.parity = (lcr & 0x10) ? 2 : 1;
    return f;
}

static void carry_line_settings(int com)
{
    uart8250& u = uarts[com];
    std::uint32_t divisor = static_cast<std::uint32_t>(u.dll) | (static_cast<std::uint32_t>(u.dlm) << 8);
    if (divisor == 0)
        return; // a zero divisor stops the baud generator: nothing to set
    line_set_params(com, divisor_clock / divisor, decode_lcr(u.lcr));
}

// The receive buffer takes the next byte off the line once the program has
// read the previous one, as the 8250's shift register would hand it over.
static void fill_rbr(int com)
{
    uart8250& u = uarts[com];
    if (u.rbr_full)
        return;
    int byte = line_get(com);
    if (byte >= 0) {
        u.rbr = static_cast<std::uint8_t>(byte);
        u.rbr_full = true;
    }
}

// Hand a held byte to the line if it can take it now.
static void push_thr(int com)
{
    uart8250& u = uarts[com];
    if (!u.thr_full)
        return;
    int sent = line_put(com, u.thr);
    if (sent != 0)
        u.thr_full = false; // sent, or the line is gone and the byte with it
}

void uart_reset(int com)
{
    uarts[com] = uart8250{};
}

bool uart_irq_line(int com)
{
    uart8250& u = uarts[com];
    if (!(u.mcr & mcr_out2))
        return false; // OUT2 gates INTR onto the bus
    if (!(u.ier & ier_rx_data))
        return false;
    fill_rbr(com);
    return u.rbr_full;
}

std::uint8_t uart_read(int com, int offset)
{
    uart8250& u = uarts[com];
    switch (offset) {
    case reg_rbr_thr:
        if (u.lcr & lcr_dlab)
            return u.dll;
        fill_rbr(com);
        if (u.rbr_full) {
            u.rbr_full = false; // reading RBR clears DR and the data interrupt
            return u.rbr;
        }
        return u.rbr; // an empty buffer reads its last byte again
    case reg_ier:
        return (u.lcr & lcr_dlab) ? u.dlm : u.ier;
    case reg_iir:
        fill_rbr(com);
        return ((u.ier & ier_rx_data) && u.rbr_full) ? iir_rx_data : iir_none;
    case reg_lcr:
        return u.lcr;
    case reg_mcr:
        return u.mcr;
    case reg_lsr: {
        fill_rbr(com);
        // A byte is held because the line was full when it was last
        // offered: wait the time it takes to send a character before
        // offering it again, so a polling loop costs no processor time.
        bool hurry = host_hurry() || (u.busy && pc_ticks() - u.busy_since >= stuck_ticks);
        if (u.thr_full && !hurry)
            line_wait_writable(com);
        push_thr(com);
        bool thre = !u.thr_full && line_tx_ready(com, !hurry);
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
    case reg_msr:
        return 0; // no modem status is modelled
    case reg_scr:
        return u.scr;
    }
    return 0xFF;
}

void uart_write(int com, int offset, std::uint8_t value)
{
    uart8250& u = uarts[com];
    switch (offset) {
    case reg_rbr_thr:
        if (u.lcr & lcr_dlab) {
            u.dll = value;
            return;
        }
        // A byte written while THRE is clear overwrites the one held.
        u.thr = value;
        u.thr_full = true;
        push_thr(com);
        return;
    case reg_ier:
        if (u.lcr & lcr_dlab)
            u.dlm = value;
        else
            u.ier = value & 0x0F;
        return;
    case reg_lcr: {
        bool was_dlab = (u.lcr & lcr_dlab) != 0;
        std::uint8_t old = u.lcr;
        u.lcr = value;
        // The line's speed and format follow the registers once the divisor
        // latch is closed again, or when the format changes.
        if (!(value & lcr_dlab) && (was_dlab || (old & 0x3F) != (value & 0x3F)))
            carry_line_settings(com);
        return;
    }
    case reg_mcr: {
        std::uint8_t old = u.mcr;
        u.mcr = value & 0x1F;
        if ((old ^ u.mcr) & (mcr_dtr | mcr_rts))
            line_set_modem(com, (u.mcr & mcr_dtr) != 0, (u.mcr & mcr_rts) != 0);
        return;
    }
    case reg_scr:
        u.scr = value;
        return;
    default:
        return; // IIR, LSR and MSR are read-only
    }
}
