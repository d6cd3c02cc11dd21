// SPDX-License-Identifier: MIT
// Terminal key sequences to PC key codes, and the console's rendering of
// bytes, through the decoder and renderer the console uses.
#include "check.h"
#include "cp437.h"
#include "keys.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Feed `input` byte by byte, then let the Esc wait expire; the codes given.
std::vector<int> decode(const std::string& input)
{
    key_decoder d{};
    std::vector<int> codes;
    int out[2];
    for (unsigned char c : input) {
        int n = keys_feed(d, c, out);
        codes.insert(codes.end(), out, out + n);
    }
    int n = keys_expire(d, out);
    codes.insert(codes.end(), out, out + n);
    return codes;
}

struct key_case {
    const char* name;
    std::string input;
    std::vector<int> codes;
};

void test_keys()
{
    const key_case cases[] = {
        {"plain letters", "yc", {'y', 'c'}},
        {"Enter", "\r", {13}},
        {"Backspace (DEL)", "\x7f", {8}},
        {"Esc alone", "\x1b", {27}},
        {"Esc Esc", "\x1b\x1b", {27, 27}},
        {"Up Down Right Left", "\x1b[A\x1b[B\x1b[C\x1b[D", {0, 72, 0, 80, 0, 77, 0, 75}},
        {"application cursor keys", "\x1bOA\x1bOD", {0, 72, 0, 75}},
        {"Home End (xterm)", "\x1b[H\x1b[F", {0, 71, 0, 79}},
        {"Home End (VT220)", "\x1b[1~\x1b[4~", {0, 71, 0, 79}},
        {"Ins Del PgUp PgDn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0, 82, 0, 83, 0, 73, 0, 81}},
        {"F1-F4 (SS3)", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0, 59, 0, 60, 0, 61, 0, 62}},
        {"F5 F10 F11 F12", "\x1b[15~\x1b[21~\x1b[23~\x1b[24~", {0, 63, 0, 68, 0, 133, 0, 134}},
        {"Linux console F1", "\x1b[[A", {0, 59}},
        {"modified keys drop the modifier", "\x1b[1;5C\x1b[3;2~\x1b[1;2P", {0, 77, 0, 83, 0, 59}},
        {"Shift-Tab", "\x1b[Z", {0, 15}},
        {"Alt+letter and digit", "\x1bq\x1bM\x1b" "1\x1b" "0", {0, 16, 0, 50, 0, 120, 0, 129}},
        {"unknown sequences are swallowed", "\x1b[99~\x1b[2A\x1b[?1;2cx", {'x'}},
        {"Esc then punctuation", "\x1b.", {27, '.'}},
        {"control byte breaks a sequence", "\x1b[1\r", {13}},
    };
    for (const key_case& c : cases) {
        check_codes(std::string("keys: ") + c.name, decode(c.input), c.codes);
    }

    // A sequence still open is pending until it ends or the wait expires.
    key_decoder d{};
    int out[2];
    keys_feed(d, 0x1b, out);
    keys_feed(d, '[', out);
    if (!keys_pending(d) || keys_expire(d, out) != 0 || keys_pending(d)) {
        std::printf("keys: an expired half sequence must be dropped\n");
        ++failures;
    }
}

struct render_case {
    unsigned char byte;
    const char* utf8;
    const char* ascii;
};

void test_rendering()
{
    const render_case cases[] = {
        {'A', "A", "A"},      {'\n', "\n", "\n"},   {'\r', "\r", "\r"},   {'\t', "\t", "\t"},
        {0x07, "\x07", "\x07"}, {0x08, "\x08", "\x08"}, {0x00, " ", " "},
        {0x1B, "\xe2\x86\x90", "<"}, // ESC shows as the left arrow, never obeyed
        {0x01, "\xe2\x98\xba", "o"}, // smiley
        {0x7F, "\xe2\x8c\x82", "^"}, // house
        {0x82, "\xc3\xa9", "e"},      // e acute
        {0x9B, "\xc2\xa2", "c"},      // cent sign (CSI on an 8-bit terminal)
        {0x9D, "\xc2\xa5", "Y"},      // yen sign (OSC on an 8-bit terminal)
        {0xB3, "\xe2\x94\x82", "|"}, // box drawing vertical
        {0xC9, "\xe2\x95\x94", "+"}, // double corner
        {0xDB, "\xe2\x96\x88", "#"}, // full block
        {0xFF, "\xc2\xa0", " "},      // no-break space
    };
    for (const render_case& c : cases) {
        char out[3];
        int n = cp437_render_as(c.byte, out, cp437_form::utf8);
        if (std::string(out, static_cast<size_t>(n)) != c.utf8) {
            std::printf("cp437: byte 0x%02X rendered wrongly as UTF-8\n", c.byte);
            ++failures;
        }
        n = cp437_render_as(c.byte, out, cp437_form::ascii);
        if (std::string(out, static_cast<size_t>(n)) != c.ascii) {
            std::printf("cp437: byte 0x%02X rendered wrongly as ASCII\n", c.byte);
            ++failures;
        }
    }

    // On a terminal that is not UTF-8 every byte shows as one printable
    // ASCII character, or as one of the console's own controls: nothing of
    // 0x80 and above (a C1 control there, or another character), no other
    // control, no DEL.
    for (int byte = 0; byte < 256; ++byte) {
        char out[3];
        int n = cp437_render_as(static_cast<unsigned char>(byte), out, cp437_form::ascii);
        unsigned char shown = static_cast<unsigned char>(out[0]);
        bool console_control = shown == 0x07 || shown == 0x08 || shown == 0x09 || shown == 0x0A || shown == 0x0D;
        bool printable = shown >= 0x20 && shown < 0x7F;
        if (n != 1 || !(printable || (console_control && shown == byte))) {
            std::printf("cp437: byte 0x%02X has no plain ASCII stand-in\n", static_cast<unsigned>(byte));
            ++failures;
        }
        if (byte >= 0x20 && byte < 0x7F && shown != byte) {
            std::printf("cp437: printable 0x%02X not shown as itself\n", static_cast<unsigned>(byte));
            ++failures;
        }
    }

    // The console's own rendering follows the form it was told to use.
    char out[3];
    cp437_use(cp437_form::ascii);
    int ascii_n = cp437_render(0xC4, out);
    char ascii_first = out[0];
    cp437_use(cp437_form::utf8);
    int utf8_n = cp437_render(0xC4, out);
    if (ascii_n != 1 || ascii_first != '-' || utf8_n != 3) {
        std::printf("cp437: the console's form is not the one chosen\n");
        ++failures;
    }
}

} // namespace

int main()
{
    test_keys();
    test_rendering();
    return checks_done("all key and rendering checks passed");
}
