// bus.cpp - the I/O port bus.
//
// Port addresses decode as on a PC: 0x3F8-0x3FF is COM1's UART, 0x2F8-0x2FF
// COM2's, 0x20/0x21 the master 8259.  A UART without a host line (its device
// could not be opened) is not fitted: its addresses read 0xFF, as a floating
// bus does.  An IN or OUT is one instruction: no interrupt is taken halfway
// through it.
#include "model.h"

namespace {

pc_io_trace_fn io_trace;

// The fitted UART behind an address, or -1.
int uart_at(std::uint16_t port, int* offset)
{
    for (int com = 0; com < pc_com_count; ++com) {
        std::uint16_t base = pc_com[com].base;
        if (port >= base && port < base + uart_port_count) {
            *offset = port - base;
            const pc_line_backend* lines = bios_lines();
            return lines != nullptr && lines->is_open(com) ? com : -1;
        }
    }
    return -1;
}

bool is_pic(std::uint16_t port)
{
    return port == pic_command_port || port == pic_mask_port;
}

} // namespace

void pc_model_set_io_trace(pc_io_trace_fn fn)
{
    io_trace = fn;
}

std::uint8_t pc_inportb(std::uint16_t port)
{
    cpu_enter_io();
    std::uint8_t value = 0xFF;
    int offset = 0;
    int com = uart_at(port, &offset);
    if (com >= 0)
        value = uart_read(com, offset);
    else if (is_pic(port))
        value = pic_read(port);
    if (io_trace)
        io_trace('r', port, value, cpu_interrupts_enabled());
    cpu_leave_io();
    return value;
}

void pc_outportb(std::uint16_t port, std::uint8_t value)
{
    cpu_enter_io();
    if (io_trace)
        io_trace('w', port, value, cpu_interrupts_enabled());
    int offset = 0;
    int com = uart_at(port, &offset);
    if (com >= 0)
        uart_write(com, offset, value);
    else if (is_pic(port))
        pic_write(port, value);
    cpu_leave_io();
}
