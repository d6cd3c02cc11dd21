// SPDX-License-Identifier: MIT
// The console's rendering of received bytes under arbitrary data.
//
// Each byte renders as 1 to 3 bytes of well-formed UTF-8 (shortest form, no
// surrogates) for one character that is not a control the terminal would
// act on: no ESC or other C0 control except BEL, BS, TAB, LF and CR, no DEL,
// no C1 control (U+0080..U+009F, which some terminals take as ESC [ and the
// like).  On a terminal that is not UTF-8 each byte renders as exactly one
// byte below 0x80: printable ASCII, or one of those five controls as itself.
// Printable ASCII shows as itself in both forms.
#include "cp437.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what, unsigned byte)
{
    std::fprintf(stderr, "cp437: %s (byte 0x%02X)\n", what, byte);
    std::abort();
}

// The one code point in `s` of `n` bytes, or -1 when it is not exactly one
// well-formed UTF-8 character.
long decode(const unsigned char* s, int n)
{
    long cp;
    int need;
    if (s[0] < 0x80) {
        cp = s[0];
        need = 1;
    } else if ((s[0] & 0xE0) == 0xC0) {
        cp = s[0] & 0x1F;
        need = 2;
    } else if ((s[0] & 0xF0) == 0xE0) {
        cp = s[0] & 0x0F;
        need = 3;
    } else {
        return -1;
    }
    if (n != need)
        return -1;
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((need == 2 && cp < 0x80) || (need == 3 && cp < 0x800))
        return -1; // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return -1; // surrogate
    return cp;
}

void check_ascii(unsigned byte)
{
    char out[3 + 4];
    for (char& c : out)
        c = 0x55;
    int n = cp437_render_as(static_cast<unsigned char>(byte), out, cp437_form::ascii);
    if (n != 1)
        fail("ASCII form not one byte", byte);
    for (int k = n; k < static_cast<int>(sizeof out); ++k)
        if (out[k] != 0x55)
            fail("ASCII form wrote past its byte", byte);
    unsigned shown = static_cast<unsigned char>(out[0]);
    bool allowed_control = shown == 0x07 || shown == 0x08 || shown == 0x09 || shown == 0x0A || shown == 0x0D;
    if (shown >= 0x7F)
        fail("ASCII form gave DEL or a byte of 0x80 or above", byte);
    if (shown < 0x20 && !(allowed_control && shown == byte))
        fail("ASCII form gave a control the terminal would act on", byte);
    if (byte >= 0x20 && byte < 0x7F && shown != byte)
        fail("printable ASCII not shown as itself in the ASCII form", byte);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        unsigned byte = data[i];
        check_ascii(byte);
        char out[3 + 4];
        for (char& c : out)
            c = 0x55;
        int n = cp437_render_as(static_cast<unsigned char>(byte), out, cp437_form::utf8);
        if (n < 1 || n > 3)
            fail("length out of range", byte);
        for (int k = n; k < static_cast<int>(sizeof out); ++k)
            if (out[k] != 0x55)
                fail("wrote past its bytes", byte);
        long cp = decode(reinterpret_cast<const unsigned char*>(out), n);
        if (cp < 0)
            fail("not one well-formed UTF-8 character", byte);
        bool allowed_control = cp == 0x07 || cp == 0x08 || cp == 0x09 || cp == 0x0A || cp == 0x0D;
        if (cp < 0x20 && !allowed_control)
            fail("a control the terminal would act on", byte);
        if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
            fail("DEL or a C1 control", byte);
        if (byte >= 0x20 && byte < 0x7F && cp != static_cast<long>(byte))
            fail("printable ASCII not shown as itself", byte);
        if (allowed_control && cp != static_cast<long>(byte))
            fail("a console control shown as another", byte);
    }
    return 0;
}
