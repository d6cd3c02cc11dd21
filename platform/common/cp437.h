// SPDX-License-Identifier: MIT
// cp437.h - the PC's screen font on a host terminal.
//
// The PC's text screen shows every byte as a glyph of code page 437: the
// smileys, arrows and card suits below 0x20, the house at 0x7F, accented
// letters and box drawing above.  Only BEL, BS, TAB, LF and CR act as
// controls on the DOS console.  A host terminal would act on the other
// control bytes instead (ESC starts a command sequence), so received data
// could move the cursor, retitle the window or worse; rendering them as the
// PC's glyphs keeps the screen as DOS showed it and the terminal safe.
//
// A UTF-8 terminal gets the glyphs themselves.  A terminal of another
// character set (the C locale, Latin-1 on the Linux console) gets a plain
// printable ASCII stand-in for each: a byte of 0x80 or above would be a
// different character there, and 0x80-0x9F are the C1 controls (0x9B is
// CSI) that an 8-bit terminal obeys.
#pragma once

enum class cp437_form {
    utf8,  // the glyph as UTF-8: 1 to 3 bytes
    ascii, // a printable ASCII stand-in: 1 byte, never 0x80 or above
};

// How `byte` shows on a terminal of `form`: writes 1 to 3 bytes to `out` and
// returns the count.  NUL shows as a space; printable ASCII and the five
// console controls show as themselves in both forms.
int cp437_render_as(unsigned char byte, char out[3], cp437_form form);

// The form the console renders in (UTF-8 until told otherwise), and the
// rendering of `byte` in it.
void cp437_use(cp437_form form);
int cp437_render(unsigned char byte, char out[3]);

// Text the user gave (a file name typed on the command line) is not the
// PC's bytes but the user's own characters, in the console's character
// set: they are shown as they are, so that "café.txt" reads as typed.
// Only what could act on the terminal is drawn as the PC's glyph instead:
// every control character (C0, DEL, and in UTF-8 the C1 controls) and, on a
// UTF-8 console, every byte that is not part of a well-formed character.
// Renders the character at the start of `text` (`count` >= 1 bytes): writes
// 1 to 4 bytes to `out`, returns their count and sets `used` to the bytes of
// `text` it took.
int cp437_render_typed(const unsigned char* text, int count, int* used, char out[4]);
