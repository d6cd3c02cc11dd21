// SPDX-License-Identifier: MIT
// The terminal key decoder under arbitrary terminal input.
//
// The input is taken in pairs: the first byte of a pair says whether the
// Esc wait runs out before the second is fed (its low bit), the second is
// the byte from the terminal.  Checked, on every step:
//   - 0, 1 or 2 codes come out, each 0..255;
//   - a 0 is always followed, in the same step, by an extended code the PC
//     keyboard has, so a program reading 0 then its extended code never
//     takes the next key for one;
//   - a byte fed while nothing is pending, other than Esc, gives exactly its
//     own code (DEL as Backspace, 8);
//   - a sequence never holds more than its limit of bytes.
// At the end the wait runs out, and nothing is left pending.
#include "keys.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what, int a, int b)
{
    std::fprintf(stderr, "keys: %s (%d, %d)\n", what, a, b);
    std::abort();
}

bool known_extended(int code)
{
    static const int codes[] = {
        3,                                               // Ctrl-@ (NUL)
        15,                                              // Shift-Tab
        59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 133, 134, // F1-F12
        71, 72, 73, 75, 77, 79, 80, 81, 82, 83,          // editing and cursor keys
        120, 121, 122, 123, 124, 125, 126, 127, 128, 129, // Alt+1 .. Alt+0
    };
    for (int c : codes)
        if (c == code)
            return true;
    return code >= 16 && code <= 50; // Alt+letter scan codes
}

void check(const int* out, int n, int a)
{
    if (n < 0 || n > 2)
        fail("code count out of range", n, a);
    for (int i = 0; i < n; ++i) {
        if (out[i] < 0 || out[i] > 255)
            fail("code out of range", out[i], a);
        if (out[i] == 0) {
            if (i + 1 >= n)
                fail("0 without its extended code", a, n);
            if (!known_extended(out[i + 1]))
                fail("unknown extended code", out[i + 1], a);
            ++i;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    key_decoder d{};
    int out[2];
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        if (data[i] & 1) {
            int n = keys_expire(d, out);
            check(out, n, -1);
            if (keys_pending(d))
                fail("pending after the wait ran out", n, -1);
        }
        unsigned char byte = data[i + 1];
        bool idle = !keys_pending(d);
        int n = keys_feed(d, byte, out);
        check(out, n, byte);
        if (idle && byte != 27 && byte != 0) {
            int own = byte == 0x7F ? 8 : byte;
            if (n != 1 || out[0] != own)
                fail("plain byte not given as itself", byte, n);
        }
        if (d.length < 0 || d.length > key_sequence_limit)
            fail("sequence longer than its limit", d.length, byte);
    }
    int n = keys_expire(d, out);
    check(out, n, -1);
    if (keys_pending(d))
        fail("pending at the end", n, -1);
    return 0;
}
