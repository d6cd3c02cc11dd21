// SPDX-License-Identifier: MIT
// messages.cpp - what wpconv says, and text from files made safe to show.
#include "wpconv.h"

#include <cstdarg>
#include <cstdint>

void say(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("wpconv: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] of a character
// past ASCII, with its code point; 0 when the bytes there are not one.
std::size_t utf8_sequence(const std::string& text, std::size_t i, std::uint32_t* code)
{
    unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t c;
    std::uint32_t least;
    if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1Fu, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0Fu, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (i + extra >= text.size())
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (next & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code = c;
    return extra + 1;
}

// Characters that a terminal acts on, or that turn or break the text
// around them, though they are well-formed UTF-8.
bool acts_on_terminal(std::uint32_t c)
{
    return (c >= 0x80 && c <= 0x9F)                    // C1 controls
        || c == 0x061C || c == 0x200E || c == 0x200F   // bidirectional marks
        || (c >= 0x202A && c <= 0x202E)                // embeddings and overrides
        || (c >= 0x2066 && c <= 0x2069)                // isolates
        || c == 0x2028 || c == 0x2029;                 // line and paragraph separators
}

} // namespace

std::string shown(const std::string& text, std::size_t limit)
{
    std::string out;
    char hex[16];
    for (std::size_t i = 0; i < text.size();) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        std::size_t n = c >= 0x80 ? utf8_sequence(text, i, &code) : 0;
        if (n == 0) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            ++i;
        } else if (acts_on_terminal(code)) {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(code));
            out += hex;
            i += n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}
