// SPDX-License-Identifier: MIT
// cpu.cpp - the processor: the interrupt flag, and the taking of interrupts
// through the vector table.
//
// At each instruction boundary (the end of an IN or OUT, STI) the processor
// samples two wires: the 8259's INT output and the lines' marks of received
// input.  Only when one is up does it act: it runs the interrupt cycle on
// the bus (the marked UARTs take their bytes, the 8259 answers INTA), then
// enters the vector the 8259 gave, one interrupt at a time.  So received
// bytes enter the UARTs between instructions only.  A host may call
// pc_model_poll from a signal handler, so the state here is signal-safe:
// plain flags that a signal handler and the main program on the same thread
// can share.
#include "model.h"

#include <atomic>
#include <csignal>

volatile std::sig_atomic_t interrupt_flag = 1; // IF; DOS starts programs with it set
volatile std::sig_atomic_t recheck = 0;        // a poll came while it could not run

namespace {

volatile std::sig_atomic_t taking = 0; // take_interrupts is running

// The processor reads the vector's far pointer from the table at 0000:0000
// and jumps there: into a program's entry stub, which runs the handler's
// body, or into the BIOS.  Called with IF clear and the IRQ acknowledged at
// the 8259.
void enter_vector(int vector)
{
    // A stub's far pointer is program_code_segment:stub_offset + slot * stub_size.
    constexpr std::uint32_t first_stub = std::uint32_t{program_code_segment} << 16 | stub_offset;
    std::uint32_t into_stubs = vector_table[vector].load(std::memory_order_relaxed) - first_stub;
    if (into_stubs < pc_isr_slots * stub_size) {
        pc_isr body = stub_body[into_stubs / stub_size];
        if (body != nullptr) {
            body();
            return;
        }
    }
    bios_interrupt(vector);
}

// Hand marked input to the UARTs and take every interrupt deliverable now.
void take_interrupts()
{
    cpu_fence();
    if (taking || io_depth != 0 || !interrupt_flag) {
        recheck = 1;
        return;
    }
    do {
        taking = 1;
        recheck = 0;
        cpu_fence();
        while (pic_int || uart_any_marked()) {
            // The interrupt cycle; then the processor saves the flags,
            // clears IF and enters the vector.  IRET restores IF.
            int irq = bus_interrupt_cycle();
            if (irq < 0)
                break;
            interrupt_flag = 0;
            cpu_fence();
            enter_vector(pic_vector_base + irq);
            cpu_fence();
            interrupt_flag = 1;
        }
        cpu_fence();
        taking = 0;
        cpu_fence();
    } while (recheck && interrupt_flag && io_depth == 0);
}

} // namespace

void cpu_boundary()
{
    cpu_fence();
    if (!interrupt_flag || taking)
        return;
    take_interrupts();
}

bool pc_model_interrupts_enabled()
{
    return interrupt_flag != 0;
}

void pc_model_reset()
{
    interrupt_flag = 1;
    recheck = 0;
    cpu_fence();
    bus_reset();
    bios_reset();
}

void pc_model_poll()
{
    take_interrupts();
}

void pc_disable()
{
    interrupt_flag = 0;
    cpu_fence();
}

void pc_enable()
{
    cpu_fence();
    interrupt_flag = 1;
    if (cpu_boundary_due())
        cpu_boundary();
}
