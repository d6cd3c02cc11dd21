// SPDX-License-Identifier: MIT
// win_keys.h - Windows console key events to PC key codes.
//
// ReadConsoleInputW reports each key press with its virtual key, its scan
// code, the character it makes (0 for none) and the modifier state.  A PC
// program reads a key with a character as that character, and a key without
// one as 0 followed by its extended code, the same codes the terminal key
// decoder of the Linux host gives:
//   Up 72, Down 80, Left 75, Right 77, Home 71, End 79, PgUp 73, PgDn 81,
//   Ins 82, Del 83, F1-F10 59-68, F11 133, F12 134, Shift-Tab 15,
//   Alt+letter: its scan code (Alt+Q 16 ... Alt+M 50), Alt+1..Alt+0 120-129,
//   Ctrl-@ (Ctrl-2, or a terminal's Ctrl-Space, which sends NUL) 0 then 3.
// Modifiers on cursor and function keys are dropped (Shift-Up is Up), Esc is
// 27, Backspace 8, Enter 13, and a character above 0x7F its code page 437
// byte (é is 0x82).  Key releases, modifier keys alone and keys the
// PC has no code for give nothing.
//
// This file knows no Windows header: the event's fields come in as numbers,
// so the mapping is tested anywhere.
#pragma once

#include <cstdint>

struct win_key_event {
    bool down;
    std::uint16_t virtual_key; // VK_...
    std::uint16_t scan_code;
    std::uint16_t character;   // UTF-16; 0 when the key makes none
    std::uint32_t modifiers;   // dwControlKeyState
};

// Writes 0, 1 or 2 key codes to `out` and returns how many.
int win_key_codes(const win_key_event& event, int out[2]);
