// SPDX-License-Identifier: MIT
// entry.cpp - the programs' entry on Windows: the command line in UTF-16.
//
// The C runtime's narrow argv is the command line converted to the ANSI
// code page with "best fit": a name outside it reaches another file (δα.txt
// becomes da.txt) or none ("??.txt"), and a character that fits to a quote
// can even split an argument.  So the program starts here, at wmain (linked
// with -municode), takes the arguments as Windows parsed them in UTF-16,
// and hands the program's own main (built as wp_main) each one in UTF-8,
// which every path of the host (files.cpp) turns back into UTF-16.
#include "win_host.h"

#include <windows.h>

int wp_main(int argc, char** argv);

namespace {

// The longest command line Windows passes is 32,767 UTF-16 units: at most
// three bytes of UTF-8 each, and a NUL after each argument.
constexpr int text_size = 3 * 32768 + 16384;
constexpr int args_most = 16384;

char text[text_size];
char* args[args_most + 1];

} // namespace

int wmain(int argc, wchar_t** wargv)
{
    int used = 0;
    int n = 0;
    for (; n < argc && n < args_most; ++n) {
        int room = text_size - used;
        int got = WideCharToMultiByte(CP_UTF8, 0, wargv[n], -1, text + used, room, nullptr, nullptr);
        if (got <= 0)
            break; // cannot happen within the command line's limit
        args[n] = text + used;
        used += got;
    }
    args[n] = nullptr;
    return wp_main(n, args);
}
