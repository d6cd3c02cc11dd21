// SPDX-License-Identifier: MIT
// model_probe - the driver on the PC model on the Windows host, busy, for
// the tests under Wine.
//
//   model_probe busy MS   set up COM1 as the programs do, say "ready", then
//                         for MS milliseconds send 'U' as fast as the line
//                         takes it, never idling and never asking for a
//                         key, as a busy wpsend does; every so often it
//                         holds interrupts off (pc_disable ... pc_enable)
//                         across a few status reads.  Then:
//                         "sent S, taken T, inside I" (T: bytes the receive
//                         handler took from the UART during the busy time,
//                         I: of those, taken while interrupts were held off
//                         here), and "ring: " with the ring's bytes in hex.
//
// The handler's reads of the receive buffer are seen through the model's
// I/O trace.
#include "platform.h"
#include "serial.h"

#include "pc_line.h"

#include <windows.h>

namespace {

constexpr std::uint16_t rbr = pc_com[0].base + uart_rbr_thr;
constexpr std::uint16_t lsr = pc_com[0].base + uart_lsr;

bool counting;
bool held_off;
int taken;
int taken_held_off;

void on_io(char direction, std::uint16_t port, std::uint8_t, bool)
{
    if (!counting || direction != 'r' || port != rbr)
        return;
    ++taken;
    if (held_off)
        ++taken_held_off;
}

int busy(int ms)
{
    if (com_setup(0, 4800, 0, 8, 1) != 0)
        pc_exit(1);
    pc_model_set_io_trace(on_io);
    // Counting from before "ready": whatever is sent once it is seen counts.
    counting = true;
    pc_printf("ready\n");
    pc_fflush(pc_stdout());
    unsigned long sent = 0;
    DWORD start = GetTickCount();
    for (unsigned long i = 0; GetTickCount() - start < static_cast<DWORD>(ms); ++i) {
        if (com_putc('U', 0) == 0)
            ++sent;
        if (i % 16 == 0) {
            pc_disable();
            held_off = true;
            for (int k = 0; k < 8; ++k)
                pc_inportb(lsr);
            held_off = false;
            pc_enable();
        }
    }
    counting = false;
    pc_printf("sent %lu, taken %d, inside %d\n", sent, taken, taken_held_off);
    pc_printf("ring:");
    int byte;
    while ((byte = com_getc(0)) >= 0)
        pc_printf(" %02x", byte);
    pc_printf("\n");
    com_close(0);
    pc_exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && lstrcmpA(argv[1], "busy") == 0)
        return busy(static_cast<int>(pc_atol(argv[2])));
    pc_eprintf("usage: model_probe busy MS\n");
    return 64;
}
