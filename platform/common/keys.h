// SPDX-License-Identifier: MIT
// keys.h - terminal key sequences to PC key codes.
//
// A terminal sends a cursor or function key as an escape sequence (CSI
// "ESC [ ... final" or SS3 "ESC O x"); the PC's keyboard gives such a key
// as 0 followed by its extended code.  The decoder takes the bytes read from
// the terminal one at a time and gives the key codes a PC program reads:
//   Up 72, Down 80, Left 75, Right 77, Home 71, End 79, PgUp 73, PgDn 81,
//   Ins 82, Del 83, F1-F10 59-68, F11 133, F12 134, Shift-Tab 15,
//   Alt+letter or digit: its scan code.
// Modifiers on cursor and function keys are dropped (Shift-Up is Up).  A
// sequence it does not know is swallowed whole, so it never reaches the
// program as stray characters.  Esc alone is 27, known only once no byte
// has followed it within a short wait: the caller asks keys_expire then.
// DEL (0x7F, the Backspace key of most terminals) gives 8, as on the PC.
#pragma once

struct key_decoder {
    int state;      // 0 while no sequence is pending
    int param;      // first numeric parameter of a CSI sequence
    int param_count;
    int length;     // bytes of the sequence so far
};

// Bytes a sequence may hold before it is given up as garbage.
constexpr int key_sequence_limit = 32;

// Feed one byte.  Writes 0, 1 or 2 key codes to `out` and returns how many.
// (A byte that breaks off a pending Esc can give Esc and itself: 2.)
int keys_feed(key_decoder& d, unsigned char byte, int out[2]);

// No byte came within the wait: a pending lone Esc is 27 now, an
// unfinished sequence is dropped.  Returns the count written to `out`.
int keys_expire(key_decoder& d, int out[2]);

// Whether bytes are held waiting for the rest of a sequence.
inline bool keys_pending(const key_decoder& d)
{
    return d.state != 0;
}
