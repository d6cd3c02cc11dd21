// SPDX-License-Identifier: MIT
// pc_line.h - where the PC model meets a host: the line behind each UART.
//
// The model (platform/pc: the UARTs, the 8259, the bus, the vector table
// and interrupt flag, the BIOS data, the tick clock) knows no host.  What
// lies beyond each UART's serial pins is a host line, reached only through
// the backend below, in the manner of an emulator's character device: a
// POSIX tty (platform/posix), a Windows COM port, or the unit tests'
// scripted line.  A host attaches its backend once, at start-up, before the
// program first looks for a port.
//
// Sending: the UART offers the byte written to THR, and asks whether the
// transmitter has room for another, in one call that waits at most about
// one character time (longer only for a line whose buffer is full; see
// pc_tx_call::wait).
//
// Receiving: when bytes arrive, the host marks the line (uart_input), and
// the model asks for them one at a time (the backend's receive), at an
// instruction boundary with interrupts enabled, the receive buffer empty
// and the UART's received-data interrupt enabled, as the 8250's shift
// register hands a byte over once RBR is free.  Each byte crosses here once,
// as the answer to that one call.  Until the driver enables the interrupt,
// and once it has closed the port, bytes wait in the line.  The UART raises
// its interrupt, which the processor takes at once.  So bytes reach the UART
// between instructions, never inside an I/O instruction or a pc_disable ...
// pc_enable pair, whatever thread or signal learnt of them.
//
// Every function here that takes `com` takes 0 for COM1, 1 for COM2.
#pragma once

#include <cstdint>

#include "pc_hw.h"

// The frame format, as LCR sets it.
struct pc_line_format {
    int data_bits;      // 5..8
    uart_parity parity;
    int stop_bits;      // 1 or 2 (with 5 data bits, 2 is the 8250's 1.5)
};

// Added to a received byte by the backend's receive: more are waiting.
constexpr int pc_rx_more = 0x100;

// Why the UART calls the transmitter.
enum class pc_tx_call : std::uint8_t {
    write, // a byte written to THR: hand it over if the line takes it now;
           // room is not looked at (the status read that follows asks)
    poll,  // a status read that must not wait: offer the held byte, look for room
    wait,  // a status read: as poll, but waiting up to about one character
           // time for the byte to be taken or for room; when the line has
           // refused the byte for a full buffer, longer (up to about 512
           // character times, a second at 4800 baud), so that it takes a
           // run of bytes before the next try
};

// What one call of the transmitter came to.
struct pc_line_tx {
    bool taken; // the byte offered went to the line (or into nowhere, the line being gone)
    bool room;  // the line takes another byte now (THR reads empty); false when not looked at
};

// A host line, as the model uses it.  The model calls these on the thread
// that runs the program, never from inside one of them.
struct pc_line_backend {
    // The BIOS looks for the port: whether its line can be used.  The host
    // opens its device at the first look and keeps the answer; a line that
    // cannot be used says why, once (one line on standard error).
    // A UART whose line cannot be used is not fitted.
    bool (*open)(int com);
    // Speed in bits a second (115200 / divisor) and frame format.
    void (*set_format)(int com, std::uint32_t baud, pc_line_format format);
    // DTR and RTS; nothing where the line has no modem lines.
    void (*set_modem)(int com, bool dtr, bool rts);
    // Offer `byte` (0..255; -1 offers none) and learn whether there is
    // room for another, in one call.  Only pc_tx_call::wait waits: up to
    // about one character time in all, or up to about 512 when it offers a
    // byte the line refused before for a full buffer; a host may always
    // wait less (a break is pending).  A line that has gone away takes everything,
    // into nowhere, and always has room.
    pc_line_tx (*transmit)(int com, int byte, pc_tx_call call);
    // The UART can take a received byte now: the next one the line holds
    // (0..255), with pc_rx_more added while the line holds more after it
    // (the UART asks again as soon as RBR is free); -1 when it holds none
    // now (the UART asks again after the next uart_input).
    int (*receive)(int com);
    // nullptr while the line is there; a one-line reason once its device
    // has gone away (naming the port and the device, no trailing newline).
    const char* (*lost_reason)(int com);
    // How many bytes the line has taken from the UART but not yet written
    // to its device (a host that writes them together).  Optional: nullptr
    // when the line holds none back.
    int (*unsent)(int com);
};

// ---- what hosts and tests call in the model ----

// Attach the host's lines (nullptr: none, no port is found).
void pc_model_attach(const pc_line_backend* lines);

// Bytes have arrived on line `com`: the model asks for them through
// receive as soon as it can.  Safe from a signal handler and from another
// thread: it only marks the line.
void uart_input(int com);

// Take now what the model can take: marked input, pending interrupts.  For
// a host that learns of input by interrupting the program (a signal
// handler), so that the interrupt is taken at once as on the PC; inside an
// instruction or with interrupts disabled it is only noted, and taken as
// soon as that ends.  Also for a host's idle wait, before it sleeps and
// after it wakes.  Only on the thread that runs the program (or in a signal
// handler that interrupts it); a host's other threads call uart_input only.
void pc_model_poll();

// The clock the timer tick counts from, in nanoseconds, monotonic: a
// host may give one cheaper to read than the standard library's, as the
// tick needs no better than a few milliseconds.  The tick counts from the
// moment it is given.  nullptr: the standard library's steady clock.
using pc_clock_fn = std::uint64_t (*)();
void pc_model_set_clock(pc_clock_fn fn);

// Back to the state after power-up: every UART's registers, the 8259, the
// vector table, the interrupt flag.  The attached lines stay.
void pc_model_reset();

// ---- test hooks ----

// Every I/O port access: direction ('r' or 'w'), address, value, and
// whether interrupts were enabled at the time.  nullptr: none.
using pc_io_trace_fn = void (*)(char direction, std::uint16_t port, std::uint8_t value, bool interrupts);
void pc_model_set_io_trace(pc_io_trace_fn fn);

// Replace the tick clock (tests of time-outs); nullptr restores it.
using pc_tick_source_fn = std::uint32_t (*)();
void pc_model_set_tick_source(pc_tick_source_fn fn);

// Whether the processor's interrupt flag is set.
bool pc_model_interrupts_enabled();
