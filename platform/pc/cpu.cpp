// SPDX-License-Identifier: MIT
// cpu.cpp - the processor: IN and OUT, the interrupt flag (CLI, STI), and
// the taking of interrupts through the vector table.  The model's top
// layer: it calls the BIOS and the bus, neither of which calls it.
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

namespace {

volatile std::sig_atomic_t interrupt_flag = 1; // IF; DOS starts programs with it set
volatile std::sig_atomic_t recheck = 0;        // a poll came while it could not run
volatile std::sig_atomic_t taking = 0;         // take_interrupts is running
volatile std::sig_atomic_t io_depth = 0;       // I/O instructions under way

pc_io_trace_fn io_trace;

// Whether an instruction boundary gives the processor something to do.
bool boundary_due()
{
    return interrupt_flag && (pic_int || recheck || uart_any_marked());
}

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
        // Called for a wire that is up, mostly: the first cycle is run
        // without looking (one with nothing to do presents nothing).
        do {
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
        } while (pic_int || uart_any_marked());
        cpu_fence();
        taking = 0;
        cpu_fence();
    } while (recheck && interrupt_flag && io_depth == 0);
}

// An instruction ended outside any other: take what is deliverable now.
void boundary()
{
    cpu_fence();
    if (!interrupt_flag || taking)
        return;
    take_interrupts();
}

// An I/O instruction begins: whether it runs with IF set.  With IF set the
// processor is inside it until it ends (io_depth), so that an interrupt
// that comes meanwhile waits for its end, where the processor samples its
// wires.  With IF clear no interrupt is taken inside it or at its end, and
// IF cannot change meanwhile: the instruction is only the bus cycle.
bool instruction_begin()
{
    if (!interrupt_flag)
        return false;
    io_depth = io_depth + 1;
    cpu_fence();
    return true;
}

// The end of one that began with IF set: the processor acts when a wire is
// up.
void instruction_end()
{
    cpu_fence();
    io_depth = io_depth - 1;
    if (io_depth == 0 && boundary_due())
        boundary();
}

// An I/O instruction run with IF set, or traced: the bus cycle inside the
// instruction, the trace, and the boundary at its end.  `direction` is 'r'
// (the value read is returned) or 'w'.
std::uint8_t instruction(char direction, std::uint16_t port, std::uint8_t value)
{
    bool interruptible = instruction_begin();
    if (direction == 'r')
        value = bus_read(port);
    if (io_trace)
        io_trace(direction, port, value, interruptible);
    if (direction == 'w')
        bus_write(port, value);
    if (interruptible)
        instruction_end();
    return value;
}

} // namespace

// With IF clear and no trace, the usual case of an interrupt handler's
// accesses, an I/O instruction is the bus cycle alone: nothing can
// interrupt it, and nothing happens at its end.
std::uint8_t pc_inportb(std::uint16_t port)
{
    if (!interrupt_flag && io_trace == nullptr)
        return bus_read(port);
    return instruction('r', port, 0);
}

void pc_outportb(std::uint16_t port, std::uint8_t value)
{
    if (!interrupt_flag && io_trace == nullptr)
        bus_write(port, value);
    else
        instruction('w', port, value);
}

void pc_model_set_io_trace(pc_io_trace_fn fn)
{
    io_trace = fn;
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
    if (boundary_due())
        boundary();
}
