// cpu.cpp - the processor's interrupt flag and the taking of interrupts.
//
// cpu_update is the one place that decides whether an interrupt is taken:
// every change of IER, MCR, the 8259's mask or in-service bits, the
// interrupt flag, or the data waiting on a line ends by calling it.  It may
// run from the SIGIO handler, so its state is signal-safe: plain flags that
// a signal handler and the main program on the same thread can share.
#include "host.h"
#include "platform.h"

#include <atomic>
#include <csignal>

namespace {

volatile std::sig_atomic_t interrupt_flag = 1; // IF; DOS starts programs with it set
volatile std::sig_atomic_t io_depth = 0;       // inside an I/O instruction
volatile std::sig_atomic_t taking = 0;         // cpu_update is running
volatile std::sig_atomic_t recheck = 0;        // a request came while it could not be taken

constexpr int irq_vector_base = 0x08; // the BIOS programs the master 8259 to vectors 08h-0Fh

void fence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace

bool cpu_interrupts_enabled()
{
    return interrupt_flag != 0;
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
            for (int com = 0; com < 2; ++com)
                pic_set_request(com == 0 ? 4 : 3, uart_irq_line(com));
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
            dispatch_vector(irq_vector_base + irq);
            fence();
            interrupt_flag = 1;
        }
        fence();
        taking = 0;
        fence();
    } while (recheck && interrupt_flag && io_depth == 0);
}
