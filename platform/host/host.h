// host.h - the pieces of the Linux host backend and how they meet.
//
// The backend is a small PC: an I/O bus (bus.cpp) that decodes port
// addresses to two 8250 UARTs (uart8250.cpp) and the 8259's two ports
// (pic8259.cpp); a processor interrupt flag and the one routine that decides
// whether an interrupt is taken (cpu.cpp); the vector table and BIOS data
// (bios.cpp).  Each UART's far side is a host tty device (tty_line.cpp),
// reached only through the narrow line interface below, so the UART model
// knows nothing of termios.  console.cpp is the keyboard and screen.
//
// Interrupts are asynchronous, as on the PC: a byte arriving on a host device
// raises SIGIO, whose handler runs the interrupt logic at once unless the
// processor's interrupt flag is clear or a port access is in progress (an
// instruction cannot be interrupted halfway); then the request waits and is
// taken as soon as that ends.  The idle wait of the keyboard test also
// watches the devices, so a device that stopped signalling (a hang-up
// unregisters SIGIO) is still heard.
#pragma once

#include <cstdint>

// ---- processor (cpu.cpp) ----

// Something that can raise an interrupt may have changed: recompute the
// UART lines and the 8259's requests and take what is deliverable now.
void cpu_update();

// Brackets of one I/O instruction: while inside, interrupts wait.
void cpu_enter_io();
void cpu_leave_io();

// Whether the interrupt flag is set.
bool cpu_interrupts_enabled();

// ---- vector table (bios.cpp) ----

// Enter the handler that `vector` points to: a program's entry stub, or the
// BIOS's default for an unclaimed hardware interrupt.  Called with IF clear
// and the IRQ acknowledged at the 8259.
void dispatch_vector(int vector);

// ---- 8259 (pic8259.cpp) ----
std::uint8_t pic_read(std::uint16_t port);
void pic_write(std::uint16_t port, std::uint8_t value);
void pic_set_request(int irq, bool level);
// The IRQ to take now (requested, unmasked, above anything in service), or -1.
int pic_next_irq();
void pic_acknowledge(int irq);
void pic_reset();

// ---- 8250 (uart8250.cpp), com = 0 for COM1, 1 for COM2 ----
std::uint8_t uart_read(int com, int offset);
void uart_write(int com, int offset, std::uint8_t value);
// The UART's INTR output gated by OUT2, as it reaches the 8259.
bool uart_irq_line(int com);
void uart_reset(int com);

// ---- host line behind each UART (tty_line.cpp) ----

// Frame format decoded from LCR.
struct line_format {
    int data_bits; // 5..8
    int parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stop_bits; // 1 or 2
};

// Open the device of port `com` (WP_COM1 / WP_COM2), exclusively.  true when
// it is usable; otherwise one line on standard error says why, once.
bool line_open(int com);
bool line_is_open(int com);
// Program speed and frame format on the device.
void line_set_params(int com, std::uint32_t baud, line_format format);
// DTR and RTS; silently nothing where the device has no modem lines.
void line_set_modem(int com, bool dtr, bool rts);
// Send one byte: 1 sent, 0 the device cannot take it now, -1 gone.
int line_put(int com, std::uint8_t byte);
// Whether the device's output queue is short enough to take one more byte
// now; when not, and `wait` is set, first sleep about one character time.
bool line_tx_ready(int com, bool wait);
// Wait until the device could take a byte, at most one character time.
void line_wait_writable(int com);
// Next received byte, or -1 when none is waiting.  Reads the device only
// when told new data may be there (line_notify) or when asked to probe.
int line_get(int com);
bool line_rx_waiting(int com);
// New data may be waiting on the device (SIGIO, or the idle wait saw it).
void line_notify(int com);
// Reason text once the device has gone away, else nullptr.
const char* line_lost_reason(int com);
bool line_lost(int com);
// Poll descriptor to watch while idle, or -1 when there is nothing to watch.
int line_idle_fd(int com);
// Put the device back in the program's modes (speed, frame, raw), as they
// were last set: after a stop, when anyone may have changed them.
void line_resume(int com);
// Close every device, its settings as they were found.
void line_close_all();

// ---- host process (console.cpp) ----

// Start-up work done once: signal handlers, the console's terminal mode.
void host_init();

// True once a break has been requested, or the line is gone: waits inside
// the model are cut short then.
bool host_hurry();

// ---- test hooks ----

// Every I/O port access, for the driver's tests: direction ('r' or 'w'),
// address, value, and whether interrupts were enabled at the time.
using io_trace_fn = void (*)(char direction, std::uint16_t port, std::uint8_t value, bool interrupts);
void host_set_io_trace(io_trace_fn fn);

// Replace the tick clock (tests of time-outs); nullptr restores it.
using tick_source_fn = std::uint32_t (*)();
void host_set_tick_source(tick_source_fn fn);
