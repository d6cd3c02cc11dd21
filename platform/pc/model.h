// SPDX-License-Identifier: MIT
// model.h - the pieces of the PC model and how they meet (private to them).
//
// A small PC, in three layers, each calling only the ones below it:
//   cpu.cpp     the processor: IN and OUT, CLI and STI, the instruction
//               boundary and the taking of interrupts through the vector
//               table;
//   bios.cpp    the vector table, the BIOS's handler for an interrupt no
//               program claimed, the BIOS data (which ports it found);
//   io_bus.cpp  the I/O bus and the chips on it (two 8250 UARTs, the
//               8259), and clock.cpp, the timer tick, beneath them.
// Each UART's far side is a host line, reached only through the backend of
// pc_line.h, which the UART holds; nothing here includes a header of any
// host.  tests/unit/model_layers.py checks the direction in the objects.
//
// The processor runs bus cycles (bus_read, bus_write, the interrupt cycle)
// and enters vectors through the BIOS's table.  What flows back up is a
// wire the processor samples at each instruction boundary, as a real one
// samples its INTR pin: the 8259's INT output (pic_int) and the lines'
// marks of received input (uart_marks).  A chip recomputes its interrupt
// output when its own state changes, never because an instruction ended.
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

// What a signal handler that interrupts the program shares with it is
// ordered by these fences alone: it runs on the same thread.
inline void cpu_fence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ---- the wires (io_bus.cpp) ----

// The 8259's INT output, the processor's INTR input: 1 while a request is
// unmasked and above everything in service.  Written by the 8259 only, at
// each change of IRR, IMR or ISR.
extern volatile std::sig_atomic_t pic_int;

// The lines' marks, bit `com` for line `com`: set once uart_input said the
// line holds bytes the UART has not asked for.  Set from any thread or
// signal handler, cleared as the UART takes input; the processor looks at
// them at each instruction boundary.
extern std::atomic<unsigned> uart_marks;
static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler sets a mark");

constexpr unsigned mark_of(int com)
{
    return 1u << com;
}

inline bool uart_any_marked()
{
    return uart_marks.load(std::memory_order_relaxed) != 0;
}

// ---- the I/O bus and its chips (io_bus.cpp) ----

// A bus cycle of IN or OUT: the chip at `port` answers; an address no chip
// decodes reads 0xFF.
std::uint8_t bus_read(std::uint16_t port);
void bus_write(std::uint16_t port, std::uint8_t value);
// The interrupt cycle, run by the processor between instructions with IF
// set: the UARTs whose lines are marked take a byte each if RBR is free,
// then the 8259 answers INTA.  The IRQ to enter, now in service, or -1 when
// the 8259 presents none.
int bus_interrupt_cycle();
// The 8259's ports, as the bus decodes them (port 0x20 or 0x21), for the
// BIOS.
std::uint8_t pic_read(std::uint16_t port);
void pic_write(std::uint16_t port, std::uint8_t value);
// The BIOS looks for the port: whether its line can be used (the UART is
// fitted).  Its addresses read 0xFF otherwise.
bool uart_open_line(int com);
// The UARTs' registers and the 8259 as after power-up; the lines stay.
void bus_reset();

// ---- vector table and BIOS (bios.cpp) ----

// The vector table at 0000:0000: each vector one 32-bit word, segment above
// offset, written and read in one access, so that a handler taken between
// two instructions, from a signal handler, never finds it half written (DOS
// sets a vector with interrupts off for the same reason).
extern std::atomic<std::uint32_t> vector_table[256];

// The program's entry stubs: the far pointer of stub `slot` is
// program_code_segment:stub_offset + slot * stub_size, and the processor
// entering it runs stub_body[slot].
constexpr std::uint16_t program_code_segment = 0x1000;
constexpr std::uint16_t stub_offset = 0x0100;
constexpr std::uint16_t stub_size = 0x0010;
extern pc_isr stub_body[pc_isr_slots];

// The BIOS's code at a vector that no program claimed.  Called with IF
// clear and the IRQ acknowledged at the 8259.
void bios_interrupt(int vector);
void bios_reset();
