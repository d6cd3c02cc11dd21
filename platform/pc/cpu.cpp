// SPDX-License-Identifier: MIT
// cpu.cpp - the processor: IN and OUT on the I/O bus, the interrupt flag,
// and the taking of interrupts.
//
// At each instruction boundary (the end of an IN or OUT, STI) the processor
// samples two wires: the 8259's INT output and the lines' marks of received
// input.  Only when one is up does it act: it asks the marked UARTs for
// their bytes, then takes what the 8259 presents, one interrupt at a time
// through the vector table.  So received bytes enter the UARTs between
// instructions only.  A host may call pc_model_poll from a signal handler,
// so the state here is signal-safe: plain flags that a signal handler and
// the main program on the same thread can share.
//
// The bus decodes as on a PC: 0x3F8-0x3FF is COM1's UART, 0x2F8-0x2FF
// COM2's, 0x20/0x21 the master 8259; every other address reads 0xFF, as a
// floating bus does.
#include "model.h"

#include <atomic>
#include <csignal>

namespace {

volatile std::sig_atomic_t interrupt_flag = 1; // IF; DOS starts programs with it set
volatile std::sig_atomic_t io_depth = 0;       // inside an I/O instruction
volatile std::sig_atomic_t taking = 0;         // take_interrupts is running
volatile std::sig_atomic_t recheck = 0;        // a poll came while it could not run

pc_io_trace_fn io_trace;

void fence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The UART behind an address (its register in *offset), or -1.
int uart_at(std::uint16_t port, int* offset)
{
    static_assert((uart_port_count & (uart_port_count - 1)) == 0 && pc_com[0].base % uart_port_count == 0 &&
                      pc_com[1].base % uart_port_count == 0,
                  "a UART's registers decode by its address's low bits");
    std::uint16_t base = port & ~(uart_port_count - 1);
    *offset = port & (uart_port_count - 1);
    for (int com = 0; com < pc_com_count; ++com) {
        if (base == pc_com[com].base)
            return com;
    }
    return -1;
}

bool is_pic(std::uint16_t port)
{
    return port == pic_command_port || port == pic_mask_port;
}

void take_marked_input()
{
    for (int com = 0; com < pc_com_count; ++com) {
        if (uart_marked[com].load(std::memory_order_relaxed))
            uart_take_input(com);
    }
}

// Hand marked input to the UARTs and take every interrupt deliverable now.
void take_interrupts()
{
    fence();
    if (taking || io_depth != 0 || !interrupt_flag) {
        recheck = 1;
        return;
    }
    do {
        taking = 1;
        recheck = 0;
        fence();
        for (;;) {
            if (uart_any_marked())
                take_marked_input();
            if (!interrupt_flag || !pic_int)
                break;
            // INTA: the 8259 marks the line in service; the processor saves
            // the flags, clears IF and enters the vector.  IRET restores IF.
            int irq = pic_acknowledge();
            if (irq < 0)
                break;
            interrupt_flag = 0;
            fence();
            dispatch_vector(pic_vector_base + irq);
            fence();
            interrupt_flag = 1;
        }
        fence();
        taking = 0;
        fence();
    } while (recheck && interrupt_flag && io_depth == 0);
}

// An instruction ended: act only when a wire is up.
void boundary()
{
    fence();
    if (!interrupt_flag || taking)
        return;
    if (pic_int || recheck || uart_any_marked())
        take_interrupts();
}

} // namespace

bool pc_model_interrupts_enabled()
{
    return interrupt_flag != 0;
}

void pc_model_reset()
{
    interrupt_flag = 1;
    recheck = 0;
    fence();
    pic_reset();
    for (int com = 0; com < pc_com_count; ++com)
        uart_reset(com);
    bios_reset();
}

void pc_model_set_io_trace(pc_io_trace_fn fn)
{
    io_trace = fn;
}

void pc_model_poll()
{
    take_interrupts();
}

void pc_disable()
{
    interrupt_flag = 0;
    fence();
}

void pc_enable()
{
    fence();
    interrupt_flag = 1;
    boundary();
}

std::uint8_t pc_inportb(std::uint16_t port)
{
    io_depth = io_depth + 1;
    fence();
    std::uint8_t value = 0xFF;
    int offset = 0;
    int com = uart_at(port, &offset);
    if (com >= 0)
        value = uart_read(com, offset);
    else if (is_pic(port))
        value = pic_read(port);
    if (io_trace)
        io_trace('r', port, value, interrupt_flag != 0);
    fence();
    io_depth = io_depth - 1;
    if (io_depth == 0)
        boundary();
    return value;
}

void pc_outportb(std::uint16_t port, std::uint8_t value)
{
    io_depth = io_depth + 1;
    fence();
    if (io_trace)
        io_trace('w', port, value, interrupt_flag != 0);
    int offset = 0;
    int com = uart_at(port, &offset);
    if (com >= 0)
        uart_write(com, offset, value);
    else if (is_pic(port))
        pic_write(port, value);
    fence();
    io_depth = io_depth - 1;
    if (io_depth == 0)
        boundary();
}
