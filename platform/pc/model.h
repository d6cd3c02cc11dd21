// model.h - the pieces of the PC model and how they meet (private to them).
//
// A small PC: an I/O bus (bus.cpp) that decodes port addresses to two 8250
// UARTs (uart8250.cpp) and the 8259's two ports (pic8259.cpp); a processor
// interrupt flag and the one routine that decides whether an interrupt is
// taken (cpu.cpp); the vector table and BIOS data (bios.cpp); the timer tick
// (clock.cpp).  Each UART's far side is a host line, reached only through
// the backend of pc_line.h; nothing here includes a header of any host.
//
// Interrupts are asynchronous, as on the PC: a host may report input from a
// signal handler, and cpu_update then takes the interrupt at once unless
// the processor's interrupt flag is clear or a port access is in progress
// (an instruction cannot be interrupted halfway); then the request waits
// and is taken as soon as that ends.
#pragma once

#include <cstdint>

#include "pc_line.h"
#include "platform.h"

// ---- processor (cpu.cpp) ----

// Something that can raise an interrupt may have changed: hand marked
// input to the UARTs, recompute the UART lines and the 8259's requests and
// take what is deliverable now.
void cpu_update();

// Brackets of one I/O instruction: while inside, interrupts wait.
void cpu_enter_io();
void cpu_leave_io();

bool cpu_interrupts_enabled();
void cpu_reset();

// ---- vector table (bios.cpp) ----

// Enter the handler that `vector` points to: a program's entry stub, or the
// BIOS's default for an unclaimed hardware interrupt.  Called with IF clear
// and the IRQ acknowledged at the 8259.
void dispatch_vector(int vector);
void bios_reset();

// The attached host lines, or nullptr.
const pc_line_backend* bios_lines();

// ---- 8259 (pic8259.cpp) ----
std::uint8_t pic_read(std::uint16_t port);
void pic_write(std::uint16_t port, std::uint8_t value);
void pic_set_request(int irq, bool level);
// The IRQ to take now (requested, unmasked, above anything in service), or -1.
int pic_next_irq();
void pic_acknowledge(int irq);
void pic_reset();

// ---- 8250 (uart8250.cpp) ----
std::uint8_t uart_read(int com, int offset);
void uart_write(int com, int offset, std::uint8_t value);
// The UART's INTR output gated by OUT2, as it reaches the 8259.  A pure
// question: no line is touched.
bool uart_irq_line(int com);
// Ask the line for a byte if it has said it holds some and RBR is free.
void uart_take_input(int com);
void uart_reset(int com);
// 1 while THR holds a byte the line has not taken, else 0.
int uart_thr_held(int com);
