// SPDX-License-Identifier: MIT
// console_probe - the Windows console on its own, for the tests under Wine.
//
//   console_probe keys COUNT   say "ready" (standard error), read COUNT key
//                              codes and show them: "keys: 0 72 27"; a break
//                              ends it with "break STATUS" and that status,
//                              redirected input that ends with "end".  Each
//                              code is also told on standard output as it
//                              is read, "took 72", so that a test knows when
//                              to type on
//   console_probe show         the bytes 0x00..0xFF on standard output, 32
//                              to a line, without the five that act
//   console_probe clear        "before", the screen cleared, "after"
#include "platform.h"
#include "win_host.h"

#include <windows.h>

namespace {

int keys(int count)
{
    pc_eprintf("ready\n");
    int codes[64];
    int n = 0;
    DWORD start = GetTickCount();
    while (n < count && n < 64 && GetTickCount() - start < 20000) {
        if (win_break_status() != 0)
            break;
        if (win_console_key_ready()) {
            codes[n] = win_console_key();
            pc_printf("took %d\n", codes[n++]);
            pc_fflush(pc_stdout());
            continue;
        }
        if (win_console_input_ended())
            break;
        win_wait(50);
    }
    pc_eprintf("keys:");
    for (int i = 0; i < n; ++i)
        pc_eprintf(" %d", codes[i]);
    pc_eprintf("\n");
    if (win_break_status() != 0) {
        pc_eprintf("break %d\n", win_break_status());
        pc_exit(win_break_status());
    }
    if (win_console_input_ended())
        pc_eprintf("end\n");
    pc_exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    win_console_init();
    if (argc >= 3 && lstrcmpA(argv[1], "keys") == 0)
        return keys(static_cast<int>(pc_atol(argv[2])));
    if (argc >= 2 && lstrcmpA(argv[1], "show") == 0) {
        // Every byte but the five that act (BEL, BS, TAB, LF, CR), 32 to a line.
        for (int b = 0; b < 256; ++b) {
            if (b != 0x07 && b != 0x08 && b != 0x09 && b != 0x0A && b != 0x0D)
                pc_fputc(b, pc_stdout());
            if (b % 32 == 31)
                pc_fputc('\n', pc_stdout());
        }
        pc_exit(0);
    }
    if (argc >= 2 && lstrcmpA(argv[1], "clear") == 0) {
        pc_printf("before\n");
        pc_fflush(pc_stdout());
        win_console_clear();
        pc_printf("after\n");
        pc_exit(0);
    }
    pc_eprintf("usage: console_probe keys COUNT | show | clear\n");
    return 64;
}
