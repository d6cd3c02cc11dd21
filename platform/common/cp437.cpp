// SPDX-License-Identifier: MIT
// cp437.cpp - code page 437 glyphs as UTF-8, or as ASCII stand-ins.
#include "cp437.h"

#include <cstdint>

namespace {

// One glyph: its Unicode character, and the ASCII character that stands in
// for it where the terminal cannot show it (the same letter without its
// accent, a line or corner as - | + =, a shade or block as #).
struct glyph {
    std::uint16_t code;
    char ascii;
};

// 0x00-0x1F as the PC draws them when they are shown, not obeyed.
constexpr glyph low_glyphs[32] = {
    {0x0020, ' '}, {0x263A, 'o'}, {0x263B, 'o'}, {0x2665, '*'}, // NUL, smileys, heart
    {0x2666, '*'}, {0x2663, '*'}, {0x2660, '*'}, {0x2022, 'o'}, // diamond, club, spade, bullet
    {0x25D8, 'o'}, {0x25CB, 'o'}, {0x25D9, 'o'}, {0x2642, '*'}, // circles, male
    {0x2640, '*'}, {0x266A, '*'}, {0x266B, '*'}, {0x263C, '*'}, // female, notes, sun
    {0x25BA, '>'}, {0x25C4, '<'}, {0x2195, '|'}, {0x203C, '!'}, // pointers, up-down, double !
    {0x00B6, 'P'}, {0x00A7, 'S'}, {0x25AC, '-'}, {0x21A8, '|'}, // pilcrow, section, bar
    {0x2191, '^'}, {0x2193, 'v'}, {0x2192, '>'}, {0x2190, '<'}, // arrows
    {0x221F, 'L'}, {0x2194, '-'}, {0x25B2, '^'}, {0x25BC, 'v'}, // right angle, left-right, triangles
};

constexpr glyph house = {0x2302, '^'}; // 0x7F

// 0x80-0xFF.
constexpr glyph high_glyphs[128] = {
    {0x00C7, 'C'}, {0x00FC, 'u'}, {0x00E9, 'e'}, {0x00E2, 'a'}, // 0x80
    {0x00E4, 'a'}, {0x00E0, 'a'}, {0x00E5, 'a'}, {0x00E7, 'c'},
    {0x00EA, 'e'}, {0x00EB, 'e'}, {0x00E8, 'e'}, {0x00EF, 'i'},
    {0x00EE, 'i'}, {0x00EC, 'i'}, {0x00C4, 'A'}, {0x00C5, 'A'},
    {0x00C9, 'E'}, {0x00E6, 'a'}, {0x00C6, 'A'}, {0x00F4, 'o'}, // 0x90
    {0x00F6, 'o'}, {0x00F2, 'o'}, {0x00FB, 'u'}, {0x00F9, 'u'},
    {0x00FF, 'y'}, {0x00D6, 'O'}, {0x00DC, 'U'}, {0x00A2, 'c'},
    {0x00A3, 'L'}, {0x00A5, 'Y'}, {0x20A7, 'P'}, {0x0192, 'f'},
    {0x00E1, 'a'}, {0x00ED, 'i'}, {0x00F3, 'o'}, {0x00FA, 'u'}, // 0xA0
    {0x00F1, 'n'}, {0x00D1, 'N'}, {0x00AA, 'a'}, {0x00BA, 'o'},
    {0x00BF, '?'}, {0x2310, '-'}, {0x00AC, '-'}, {0x00BD, '?'},
    {0x00BC, '?'}, {0x00A1, '!'}, {0x00AB, '<'}, {0x00BB, '>'},
    {0x2591, '#'}, {0x2592, '#'}, {0x2593, '#'}, {0x2502, '|'}, // 0xB0
    {0x2524, '+'}, {0x2561, '+'}, {0x2562, '+'}, {0x2556, '+'},
    {0x2555, '+'}, {0x2563, '+'}, {0x2551, '|'}, {0x2557, '+'},
    {0x255D, '+'}, {0x255C, '+'}, {0x255B, '+'}, {0x2510, '+'},
    {0x2514, '+'}, {0x2534, '+'}, {0x252C, '+'}, {0x251C, '+'}, // 0xC0
    {0x2500, '-'}, {0x253C, '+'}, {0x255E, '+'}, {0x255F, '+'},
    {0x255A, '+'}, {0x2554, '+'}, {0x2569, '+'}, {0x2566, '+'},
    {0x2560, '+'}, {0x2550, '='}, {0x256C, '+'}, {0x2567, '+'},
    {0x2568, '+'}, {0x2564, '+'}, {0x2565, '+'}, {0x2559, '+'}, // 0xD0
    {0x2558, '+'}, {0x2552, '+'}, {0x2553, '+'}, {0x256B, '+'},
    {0x256A, '+'}, {0x2518, '+'}, {0x250C, '+'}, {0x2588, '#'},
    {0x2584, '#'}, {0x258C, '#'}, {0x2590, '#'}, {0x2580, '#'},
    {0x03B1, 'a'}, {0x00DF, 'B'}, {0x0393, 'G'}, {0x03C0, 'p'}, // 0xE0
    {0x03A3, 'S'}, {0x03C3, 's'}, {0x00B5, 'u'}, {0x03C4, 't'},
    {0x03A6, 'F'}, {0x0398, 'O'}, {0x03A9, 'O'}, {0x03B4, 'd'},
    {0x221E, '8'}, {0x03C6, 'f'}, {0x03B5, 'e'}, {0x2229, 'n'},
    {0x2261, '='}, {0x00B1, '+'}, {0x2265, '>'}, {0x2264, '<'}, // 0xF0
    {0x2320, '|'}, {0x2321, '|'}, {0x00F7, '/'}, {0x2248, '~'},
    {0x00B0, 'o'}, {0x2219, '.'}, {0x00B7, '.'}, {0x221A, 'v'},
    {0x207F, 'n'}, {0x00B2, '2'}, {0x25A0, '#'}, {0x00A0, ' '},
};

cp437_form console_form = cp437_form::utf8;

bool acts_as_control(unsigned char byte)
{
    return byte == 0x07 || byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0D;
}

int utf8(std::uint16_t code, char out[3])
{
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
}

int show(const glyph& g, char out[3], cp437_form form)
{
    if (form == cp437_form::ascii) {
        out[0] = g.ascii;
        return 1;
    }
    return utf8(g.code, out);
}

} // namespace

int cp437_render_as(unsigned char byte, char out[3], cp437_form form)
{
    if (byte >= 0x80)
        return show(high_glyphs[byte - 0x80], out, form);
    if (byte == 0x7F)
        return show(house, out, form);
    if (byte < 0x20 && !acts_as_control(byte))
        return show(low_glyphs[byte], out, form);
    out[0] = static_cast<char>(byte);
    return 1;
}

void cp437_use(cp437_form form)
{
    console_form = form;
}

int cp437_render(unsigned char byte, char out[3])
{
    return cp437_render_as(byte, out, console_form);
}

namespace {

// The length of the well-formed UTF-8 character at `text` (2 to 4), or 0.
// No overlong forms, no surrogates, nothing beyond U+10FFFF, and no C1
// control (U+0080 to U+009F), which a terminal would obey.
int utf8_length(const unsigned char* text, int count)
{
    unsigned char b = text[0];
    int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || b > 0xF4 || length > count)
        return 0;
    std::uint32_t code = b & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (text[i] & 0x3F);
    }
    static constexpr std::uint32_t least[5] = {0, 0, 0xA0, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

int cp437_render_typed(const unsigned char* text, int count, int* used, char out[4])
{
    unsigned char b = text[0];
    *used = 1;
    if (b < 0x20)
        return show(low_glyphs[b], out, console_form);
    if (b == 0x7F)
        return show(house, out, console_form);
    if (b < 0x80) {
        out[0] = static_cast<char>(b);
        return 1;
    }
    if (console_form == cp437_form::ascii) {
        // The terminal's own 8-bit character set; only its C1 controls are not shown as they are.
        if (b < 0xA0)
            return show(high_glyphs[b - 0x80], out, console_form);
        out[0] = static_cast<char>(b);
        return 1;
    }
    int length = utf8_length(text, count);
    if (length == 0)
        return show(high_glyphs[b - 0x80], out, console_form);
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<char>(text[i]);
    *used = length;
    return length;
}
