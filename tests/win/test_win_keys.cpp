// SPDX-License-Identifier: MIT
// Windows console key events to PC key codes, through the mapping the
// Windows console uses: the codes the PC gives for each key.
#include "check.h"
#include "win_keys.h"

#include <vector>

namespace {

// These are the bit values that dwControlKeyState has in a Windows console key event, joined with
// | in the cases. right_alt | left_ctrl (0x09) is how Windows reports AltGr, so that pair has to
// type a character where left_alt alone gives an Alt code.
enum : std::uint32_t { right_alt = 0x01, left_alt = 0x02, left_ctrl = 0x08, shift = 0x10, enhanced = 0x100 };

struct key_case {
    const char* name;
    // Filled by position in the table: key down, virtual-key code, scan code, character (0 for
    // none), then the modifier bits above.
    win_key_event event;
    // What a program must read, in order: one code for a character, 0 and then a second code for
    // an extended key, or empty when the key gives nothing.
    std::vector<int> codes;
};

} // namespace

int main()
{
    // Each case stands alone. For the arrows the second code is the scan code itself (Up: 72 gives
    // 0, 72), but others are renumbered: Alt+1 has scan code 2 and gives 0, 120, and Alt+0 has 11
    // and gives 0, 129.
    const key_case cases[] = {
        {"letter", {true, 'Y', 21, 'y', 0}, {'y'}},
        {"key release gives nothing", {false, 'Y', 21, 'y', 0}, {}},
        {"Enter", {true, 0x0D, 28, '\r', 0}, {13}},
        {"Esc as Windows reports it", {true, 0x1B, 1, 27, 0}, {27}},
        {"Esc as Wine reports it (no character)", {true, 0x1B, 1, 0, 0}, {27}},
        {"Backspace", {true, 0x08, 14, 8, 0}, {8}},
        {"Ctrl-Backspace (DEL) is Backspace", {true, 0x08, 14, 0x7F, left_ctrl}, {8}},
        {"Tab", {true, 0x09, 15, '\t', 0}, {9}},
        {"Shift-Tab", {true, 0x09, 15, '\t', shift}, {0, 15}},
        {"Up", {true, 0x26, 72, 0, enhanced}, {0, 72}},
        {"Shift-Up drops the modifier", {true, 0x26, 72, 0, enhanced | shift}, {0, 72}},
        {"Ctrl-Right drops the modifier", {true, 0x27, 77, 0, enhanced | left_ctrl}, {0, 77}},
        {"Home", {true, 0x24, 71, 0, enhanced}, {0, 71}},
        {"End", {true, 0x23, 79, 0, enhanced}, {0, 79}},
        {"PgUp", {true, 0x21, 73, 0, enhanced}, {0, 73}},
        {"PgDn", {true, 0x22, 81, 0, enhanced}, {0, 81}},
        {"Ins", {true, 0x2D, 82, 0, enhanced}, {0, 82}},
        {"Del", {true, 0x2E, 83, 0, enhanced}, {0, 83}},
        {"F1", {true, 0x70, 59, 0, 0}, {0, 59}},
        {"F10", {true, 0x79, 68, 0, 0}, {0, 68}},
        {"Shift-F1 is F1", {true, 0x70, 59, 0, shift}, {0, 59}},
        {"F11 (scan 87 on Windows, 133 on the PC)", {true, 0x7A, 87, 0, 0}, {0, 133}},
        {"F12", {true, 0x7B, 88, 0, 0}, {0, 134}},
        {"Alt+Q", {true, 'Q', 16, 'q', left_alt}, {0, 16}},
        {"Alt+M", {true, 'M', 50, 'm', left_alt}, {0, 50}},
        {"Alt+1", {true, '1', 2, '1', left_alt}, {0, 120}},
        {"Alt+0", {true, '0', 11, '0', left_alt}, {0, 129}},
        {"Alt with a key the PC has no code for", {true, 0xBE, 52, '.', left_alt}, {}},
        {"AltGr+Q types its character (@ on a German layout)", {true, 'Q', 16, '@', right_alt | left_ctrl}, {'@'}},
        {"Ctrl-2 is Ctrl-@", {true, '2', 3, 0, left_ctrl}, {0, 3}},
        {"Ctrl-Space with a character is a space", {true, 0x20, 57, ' ', left_ctrl}, {' '}},
        {"Ctrl-C when it is not a break", {true, 'C', 46, 3, left_ctrl}, {3}},
        {"Shift alone", {true, 0x10, 42, 0, shift}, {}},
        {"Caps Lock alone", {true, 0x14, 58, 0, 0}, {}},
        {"e acute is the PC's 0x82", {true, 0xDE, 40, 0x00E9, 0}, {0x82}},
        {"no-break space is 0xFF", {true, 0x20, 57, 0x00A0, 0}, {0xFF}},
        {"pound sign is 0x9C", {true, '3', 4, 0x00A3, shift}, {0x9C}},
        {"a character code page 437 lacks gives nothing", {true, 'E', 18, 0x20AC, right_alt | left_ctrl}, {}},
        {"keypad digit with Num Lock", {true, 0x65, 76, '5', 0}, {'5'}},
    };
    for (const key_case& c : cases) {
        // Two places hold the longest expected sequence, 0 and a second code. The array starts
        // uninitialised, so only the first n entries may be read.
        int out[2];
        int n = win_key_codes(c.event, out);
        // With n of 0 the range is empty and equals an expected {}, so keys that give nothing take
        // the same path.
        check_codes(std::string("win keys: ") + c.name, std::vector<int>(out, out + n), c.codes);
    }
    // Its result becomes the exit status, so it has to come after the last case.
    return checks_done("all Windows key checks passed");
}
