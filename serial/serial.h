// SPDX-License-Identifier: MIT
// serial.h - the serial port driver: COM1 and COM2 of a PC, each an
// 8250-family UART behind the 8259 interrupt controller.
//
// The driver finds a port's I/O address in the BIOS data area, programs its
// speed and frame format, receives under interrupt into a ring of 8192 bytes
// per port and transmits by polling the line status register.  One port is
// open at a time.
//
// A port index is 0 for COM1 and 1 for COM2; no other value is valid.  Results
// are 0 for success and -1 for failure, except com_setup (99 on failure).
// Operations that take a byte, buffer or setting take the port index last;
// com_configure and com_setup take it first.
//
// Life of a port: com_setup (configure, install the handler, enable, flush),
// then com_getc / com_putc, then com_close (interrupt off, modem lines down,
// vector restored).  Every exit after a successful com_setup calls com_close.
#pragma once

#include <cstdint>

// The receive ring of each port, in bytes: a power of two, so that an index
// wraps by masking.
constexpr std::uint16_t com_ring_size = 8192;

// Configure the port, start interrupt-driven reception and discard anything
// received so far.  0, or 99 after writing "Serial Port setup error.\n" to
// the standard error stream; nothing is installed or enabled then.
int com_setup(std::int16_t port, std::uint16_t baud, int parity, int data_bits, int stop_bits);

// Stop reception: IRQ masked, IER 0, MCR 0 (DTR, RTS, OUT2 down), and the
// interrupt vector of the port's line restored.  Divisor and LCR stay.
void com_close(std::int16_t port);

// Hand `byte` to the transmitter: 0, or -1 when the line status register did
// not show the transmit holding register empty within 65,535 reads (the byte
// is then not sent).
int com_putc(int byte, std::int16_t port);

// The oldest unread received byte as 0..255, or -1 when none is waiting.
// Never waits.
int com_getc(std::int16_t port);

// The oldest unread received bytes, as many as are waiting up to `max`
// (>= 1), into `buf`; the number taken, 0 when none is waiting.  Never
// waits.  As com_getc called until it gives -1 or `max` bytes, in one call.
int com_take(unsigned char* buf, int max, std::int16_t port);

// Send the bytes of a NUL-terminated string with com_putc, ignoring results.
void com_puts(const char* text, std::int16_t port);

// Collect received bytes into `buf` until `max` (>= 1) are stored or none has
// arrived for 0.25 s; store a NUL after them (buf holds max + 1 bytes);
// return the number stored.
int com_read(char* buf, int max, std::int16_t port);

// Discard every unread received byte.
void com_flush(std::int16_t port);

// Received bytes lost to the ring since com_setup.  The handler never
// refuses a byte, so a reader 8192 or more bytes behind is lapped: head meets
// tail again and the ring reads as holding only what came after the lap.
// Each lap loses 8192 bytes, the unread ones overwritten or no longer
// reachable; they are counted here as the reader finds them (at com_getc and
// at this call), so the count is exact: every byte the handler stored has
// been returned by com_getc, discarded by com_flush, counted here, or is
// still waiting.
std::uint32_t com_overwritten(std::int16_t port);

// com_find_port, com_set_baud, com_set_format; -1 at the first failure.
int com_configure(std::int16_t port, std::uint16_t baud, int parity, int data_bits, int stop_bits);

// Look the port's base address up in the BIOS data area: 0, or -1 when the
// BIOS word is 0 (no such port fitted).
int com_find_port(std::int16_t port);

// Program the divisor latch for `baud` bits per second (115200 / baud):
// -1 for baud 0, a port not found, or a rate whose divisor needs more than
// 16 bits.
int com_set_baud(std::uint16_t baud, std::int16_t port);

// Program LCR: parity 0 (none), 8 (odd) or 24 (even); 5..8 data bits; 1 or 2
// stop bits.  -1 for a port not found or any other value.
int com_set_format(int parity, int data_bits, int stop_bits, std::int16_t port);

// The steps of setup and close.
void com_start_rx(std::int16_t port);     // ring reset, handler installed, port enabled
void com_install_handlers(std::int16_t port); // the open port's own line only
void com_restore_handler(std::int16_t port);
void com_enable(std::int16_t port);       // IRQ on, then DTR and RTS up
void com_disable(std::int16_t port);      // IRQ off, then MCR 0
void com_enable_irq(std::int16_t port);
void com_disable_irq(std::int16_t port);

// Interrupt handler bodies for IRQ 4 (COM1) and IRQ 3 (COM2).
void com_rx_isr0();
void com_rx_isr1();

// nullptr while the device behind the port is there; otherwise a one-line
// reason that it has gone away (a host device unplugged or closed).
const char* com_line_lost(std::int16_t port);

// How many of the bytes com_putc handed over have not gone out: for a line
// that stopped taking bytes, the ones that never will.
int com_unsent(std::int16_t port);
