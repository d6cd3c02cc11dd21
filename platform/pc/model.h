// SPDX-License-Identifier: MIT
// model.h - the pieces of the PC model and how they meet (private to them).
//
// A small PC: the processor (cpu.cpp: IN and OUT with the I/O bus's
// decoding, the interrupt flag, the taking of interrupts), the vector table
// and BIOS data (bios.cpp), two 8250 UARTs (uart8250.cpp), the 8259
// (pic8259.cpp) and the timer tick (clock.cpp).  Each UART's far side is a
// host line, reached only through the backend of pc_line.h, which the UART
// holds; nothing here includes a header of any host.
//
// Calls go one way only: cpu -> bios -> uart -> pic, cpu -> uart and pic,
// uart -> clock.  What flows back up is a wire the processor samples at
// each instruction boundary, as a real one samples its INTR pin: the
// 8259's INT output (pic_int) and the lines' marks of received input
// (uart_marked).  A device recomputes its interrupt output when its own
// state changes, never because an instruction ended.
//
// Interrupts are asynchronous, as on the PC: a host may report input from a
// signal handler (pc_model_poll), and the interrupt is then taken at once
// unless the processor's interrupt flag is clear or a port access is in
// progress (an instruction cannot be interrupted halfway); then the request
// waits and is taken as soon as that ends.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "pc_line.h"
#include "platform.h"

// ---- vector table and BIOS (bios.cpp) ----

// Enter the handler that `vector` points to: a program's entry stub, or the
// BIOS's default for an unclaimed hardware interrupt.  Called with IF clear
// and the IRQ acknowledged at the 8259.
void dispatch_vector(int vector);
void bios_reset();

// ---- 8250 (uart8250.cpp) ----

// The lines' marks: set once uart_input said line `com` holds bytes the
// UART has not asked for.  Set from any thread or signal handler, cleared
// by uart_take_input; the processor looks at them at each instruction
// boundary.
extern std::atomic<bool> uart_marked[pc_com_count];

inline bool uart_any_marked()
{
    return uart_marked[0].load(std::memory_order_relaxed) || uart_marked[1].load(std::memory_order_relaxed);
}
static_assert(pc_com_count == 2, "uart_any_marked looks at both lines");

std::uint8_t uart_read(int com, int offset);
void uart_write(int com, int offset, std::uint8_t value);
// Ask the line for a byte if it is marked and RBR is free and enabled.
void uart_take_input(int com);
// The BIOS looks for the port: whether its line can be used (the UART is
// fitted).  Its addresses read 0xFF otherwise.
bool uart_open_line(int com);
void uart_reset(int com);

// ---- 8259 (pic8259.cpp) ----

// The 8259's INT output: 1 while a request is unmasked and above everything
// in service.  Written by pic8259.cpp only, at each change of IRR, IMR or
// ISR.
extern volatile std::sig_atomic_t pic_int;

std::uint8_t pic_read(std::uint16_t port);
void pic_write(std::uint16_t port, std::uint8_t value);
// A device's IRQ line changed to `level`.
void pic_set_request(int irq, bool level);
// INTA: the IRQ to take now, marked in service; -1 when none is.
int pic_acknowledge();
void pic_reset();
