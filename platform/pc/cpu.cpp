// cpu.cpp - the processor's interrupt flag and the taking of interrupts.
//
// cpu_update is the one place that decides whether an interrupt is taken:
// every change of IER, MCR, the 8259's mask or in-service bits, the
// interrupt flag, or the input marked on a line ends by calling it.  It is
// also the one place where received bytes enter the UARTs (uart_take_input),
// so they arrive between instructions only.  A host may call it from a
// signal handler (pc_model_poll), so its state is signal-safe: plain flags
// that a signal handler and the main program on the same thread can share.
#include "model.h"

#include <atomic>
#include <csignal>

namespace {

volatile std::sig_atomic_t interrupt_flag = 1; // IF; DOS starts programs with it set
volatile std::sig_atomic_t io_depth = 0;       // inside an I/O instruction
volatile std::sig_atomic_t taking = 0;         // cpu_update is running
volatile std::sig_atomic_t recheck = 0;        // a request came while it could not be taken

void fence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace

bool cpu_interrupts_enabled()
{
    return interrupt_flag != 0;
}

bool pc_model_interrupts_enabled()
{
    return cpu_interrupts_enabled();
}

void cpu_reset()
{
    interrupt_flag = 1;
    recheck = 0;
    fence();
}

void pc_model_poll()
{
    cpu_update();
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
    cpu_update();
}

void cpu_enter_io()
{
    io_depth = io_depth + 1;
    fence();
}

void cpu_leave_io()
{
    fence();
    io_depth = io_depth - 1;
    if (io_depth == 0)
        cpu_update();
}

void cpu_update()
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
            for (int com = 0; com < pc_com_count; ++com) {
                uart_take_input(com);
                pic_set_request(pc_com[com].irq, uart_irq_line(com));
            }
            if (!interrupt_flag)
                break;
            int irq = pic_next_irq();
            if (irq < 0)
                break;
            // INTA: the 8259 marks the line in service; the processor saves
            // the flags, clears IF and enters the vector.  IRET restores IF.
            pic_acknowledge(irq);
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
