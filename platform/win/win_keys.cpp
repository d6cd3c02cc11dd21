// SPDX-License-Identifier: MIT
// win_keys.cpp - Windows console key events to PC key codes.
#include "win_keys.h"

#include "cp437.h"

namespace {

// Virtual key codes and modifier bits, as Windows numbers them.
enum : std::uint16_t {
    vk_back = 0x08, vk_tab = 0x09, vk_escape = 0x1B, vk_space = 0x20,
    vk_prior = 0x21, vk_next = 0x22, vk_end = 0x23, vk_home = 0x24,
    vk_left = 0x25, vk_up = 0x26, vk_right = 0x27, vk_down = 0x28,
    vk_insert = 0x2D, vk_delete = 0x2E, vk_f1 = 0x70, vk_f10 = 0x79, vk_f11 = 0x7A, vk_f12 = 0x7B,
};
enum : std::uint32_t {
    right_alt = 0x01, left_alt = 0x02, right_ctrl = 0x04, left_ctrl = 0x08, shift = 0x10,
};

struct extended_key {
    std::uint16_t virtual_key;
    int code;
};

// Keys without a character, by virtual key: the PC's extended codes.
constexpr extended_key extended_keys[] = {
    {vk_up, 72},     {vk_down, 80},  {vk_left, 75},   {vk_right, 77},
    {vk_home, 71},   {vk_end, 79},   {vk_prior, 73},  {vk_next, 81},
    {vk_insert, 82}, {vk_delete, 83}, {vk_f11, 133},  {vk_f12, 134},
};

// The PC keyboard's scan codes, which Alt+letter gives as its extended code.
constexpr char scan_letters[] = "QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
constexpr int scan_first_letter = 16; // Q

// Ctrl-@ makes NUL; the PC gives that key as 0 then 3.
constexpr int ctrl_at_code = 3;

int extended(int code, int out[2])
{
    out[0] = 0;
    out[1] = code;
    return 2;
}

int extended_code(std::uint16_t vk)
{
    if (vk >= vk_f1 && vk <= vk_f10)
        return 59 + (vk - vk_f1);
    for (const extended_key& k : extended_keys)
        if (k.virtual_key == vk)
            return k.code;
    return -1;
}

int alt_code(std::uint16_t vk)
{
    if (vk >= 'A' && vk <= 'Z') {
        for (int i = 0; i < static_cast<int>(sizeof scan_letters) - 1; ++i)
            if (scan_letters[i] == static_cast<char>(vk))
                return scan_first_letter + i;
    }
    if (vk >= '1' && vk <= '9')
        return 120 + (vk - '1'); // Alt+1 is 120 ... Alt+9 is 128
    if (vk == '0')
        return 129;
    return -1;
}

// The code page 437 byte whose glyph is `ch`, or -1: a key that types "é"
// gives the PC's 0x82.
int cp437_byte(std::uint16_t ch)
{
    if (ch < 0x80)
        return ch;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char utf8[3];
        int n = cp437_render(static_cast<unsigned char>(byte), utf8);
        std::uint16_t glyph = n == 2 ? static_cast<std::uint16_t>(((utf8[0] & 0x1F) << 6) | (utf8[1] & 0x3F))
                                     : static_cast<std::uint16_t>(((utf8[0] & 0x0F) << 12) |
                                                                  ((utf8[1] & 0x3F) << 6) | (utf8[2] & 0x3F));
        if (glyph == ch)
            return byte;
    }
    return -1;
}

} // namespace

int win_key_codes(const win_key_event& e, int out[2])
{
    if (!e.down)
        return 0;
    bool alt = (e.modifiers & (left_alt | right_alt)) != 0;
    bool ctrl = (e.modifiers & (left_ctrl | right_ctrl)) != 0;

    int code = extended_code(e.virtual_key);
    if (code >= 0)
        return extended(code, out); // modifiers dropped, as the Linux host does
    if (e.virtual_key == vk_escape) {
        out[0] = 27; // Wine's console gives Esc no character
        return 1;
    }
    if (e.virtual_key == vk_tab && (e.modifiers & shift))
        return extended(15, out);
    if (e.virtual_key == vk_back) {
        out[0] = 8;
        return 1;
    }
    // Alt with a letter or digit; Ctrl+Alt with a character is AltGr, which
    // types that character on many layouts.
    if (alt && !(ctrl && e.character != 0)) {
        int a = alt_code(e.virtual_key);
        return a >= 0 ? extended(a, out) : 0;
    }
    if (ctrl && e.character == 0 && (e.virtual_key == '2' || e.virtual_key == vk_space))
        return extended(ctrl_at_code, out);
    if (e.character == 0)
        return 0; // Shift, Ctrl, Caps Lock alone; keys the PC does not have
    int byte = cp437_byte(e.character);
    if (byte < 0)
        return 0;
    out[0] = byte;
    return 1;
}
