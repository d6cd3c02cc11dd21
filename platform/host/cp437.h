// cp437.h - the PC's screen font on a UTF-8 terminal.
//
// The PC's text screen shows every byte as a glyph of code page 437: the
// smileys, arrows and card suits below 0x20, the house at 0x7F, accented
// letters and box drawing above.  Only BEL, BS, TAB, LF and CR act as
// controls on the DOS console.  A host terminal would act on the other
// control bytes instead (ESC starts a command sequence), so received data
// could move the cursor, retitle the window or worse; rendering them as the
// PC's glyphs keeps the screen as DOS showed it and the terminal safe.
#pragma once

// The UTF-8 form of how the console shows `byte`: writes 1 to 3 bytes to
// `out` and returns the count.  NUL shows as a space.
int cp437_render(unsigned char byte, char out[3]);
