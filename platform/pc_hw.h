// SPDX-License-Identifier: MIT
// pc_hw.h - the PC's serial hardware by name: how COM1 and COM2 are wired,
// the 8259's two ports, and the 8250 UART's registers and bits.
//
// These are facts of the machine, the same for the driver that programs it
// (serial/), the model of it that runs on a host (platform/pc) and the DOS
// runtime: each names a port, a register or a bit from here, and nowhere
// else.  No host type appears in it.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// The wiring of the two serial ports
// ---------------------------------------------------------------------------

struct pc_com_wiring {
    std::uint16_t base;        // I/O address of the UART's first register
    std::uint16_t bios_offset; // word in BIOS data segment 0x0040 that holds `base`
    int irq;                   // the 8259 input its INTR reaches
    int vector;                // the interrupt vector of that input
};

constexpr int pc_com_count = 2;

// COM1 and COM2, by index 0 and 1.
constexpr pc_com_wiring pc_com[pc_com_count] = {
    {0x3F8, 0x0000, 4, 0x0C},
    {0x2F8, 0x0002, 3, 0x0B},
};

// Registers a UART takes from its base address on.
constexpr std::uint16_t uart_port_count = 8;

// ---------------------------------------------------------------------------
// The master 8259 interrupt controller
// ---------------------------------------------------------------------------

constexpr std::uint16_t pic_command_port = 0x20; // OCW2 (end of interrupt); reads IRR
constexpr std::uint16_t pic_mask_port = 0x21;    // the interrupt mask register
constexpr std::uint8_t pic_eoi = 0x20;           // OCW2: non-specific end of interrupt
constexpr std::uint8_t pic_ocw2_command = 0xE0;  // the command bits of an OCW2
constexpr int pic_irq_count = 8;
// The BIOS programs the master 8259 to vectors 08h-0Fh.
constexpr int pic_vector_base = 0x08;

// The bit of input `irq` in the mask, request and in-service registers.
constexpr std::uint8_t pic_irq_bit(int irq)
{
    return static_cast<std::uint8_t>(1u << irq);
}

// ---------------------------------------------------------------------------
// The 8250 UART
// ---------------------------------------------------------------------------

// Register offsets from the base address.
enum uart_register : std::uint16_t {
    uart_rbr_thr = 0, // RBR (read) / THR (write); DLL while LCR.DLAB
    uart_ier = 1,     // DLM while LCR.DLAB
    uart_iir = 2,
    uart_lcr = 3,
    uart_mcr = 4,
    uart_lsr = 5,
    uart_msr = 6,
    uart_scr = 7,
};

// LCR: the frame format, and the divisor latch's access bit.
constexpr std::uint8_t lcr_word_length = 0x03; // data bits - 5
constexpr std::uint8_t lcr_two_stop = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr std::uint8_t lcr_parity_on = 0x08;
constexpr std::uint8_t lcr_parity_even = 0x10;
constexpr std::uint8_t lcr_parity_stick = 0x20; // mark (odd) or space (even)
constexpr std::uint8_t lcr_break = 0x40;
constexpr std::uint8_t lcr_dlab = 0x80;
constexpr std::uint8_t lcr_format = 0x3F; // every bit of the frame format

// IER: which conditions raise INTR.  Bits 1-3 are transmit, line status and
// modem status.
constexpr std::uint8_t ier_rx_data = 0x01;
constexpr std::uint8_t ier_all = 0x0F;

// IIR: the pending interrupt of highest priority.
constexpr std::uint8_t iir_none = 0x01;
constexpr std::uint8_t iir_rx_data = 0x04;

// MCR: the modem lines and OUT2, which gates INTR onto the bus on a PC.
constexpr std::uint8_t mcr_dtr = 0x01;
constexpr std::uint8_t mcr_rts = 0x02;
constexpr std::uint8_t mcr_out2 = 0x08;
constexpr std::uint8_t mcr_all = 0x1F;

// LSR: data ready, transmit holding register empty, transmitter empty.
constexpr std::uint8_t lsr_dr = 0x01;
constexpr std::uint8_t lsr_thre = 0x20;
constexpr std::uint8_t lsr_temt = 0x40;

// The baud generator's input: 1.8432 MHz / 16.  Speed = this / divisor.
constexpr std::uint32_t uart_divisor_clock = 115200;

// Parity as LCR bits 3-5 set it.
enum class uart_parity : std::uint8_t { none, odd, even, mark, space };
