// SPDX-License-Identifier: MIT
// format.cpp - printf-style output to the text streams, and decimal text
// to a number (pc_printf, pc_eprintf, pc_fprintf, pc_atol).
#include "platform.h"
#include "stream.h"

#include <cstdarg>

namespace {

// Collects formatted output in pieces and hands each to the stream.
struct sink {
    pc_file* file;
    int written;
    bool failed;
};

// Hands one piece to the stream. An empty piece is dropped here, so vformat can pass the text
// between two adjacent conversions without checking it.
void emit(sink& s, const char* text, int length)
{
    if (length <= 0)
        return;
    // A failure is only remembered: later pieces are still tried, and vformat turns the flag into
    // -1 at the end.
    if (stream_put_text(s.file, text, length) != 0)
        s.failed = true;
    // Counts characters as formatted, so an LF is one even where the stream stores CR LF.
    s.written += length;
}

// Pads to at least `width` and never cuts longer text. For "-42", width 6 and pad '0', the sign
// goes out first, leaving "42" in width 5: three zeros, then the digits, "-00042".
void emit_padded(sink& s, const char* text, int length, int width, bool left, char pad)
{
    // With zero padding a sign goes before the zeros.
    if (!left && pad == '0' && length > 0 && text[0] == '-' && width > length) {
        emit(s, text, 1);
        ++text;
        --length;
        --width;
    }
    char fill[1] = {pad};
    if (!left)
        for (int i = length; i < width; ++i)
            emit(s, fill, 1);
    emit(s, text, length);
    // Left-aligned text is filled with spaces whatever `pad` says, since zeros after a number
    // would change its value.
    if (left)
        for (int i = length; i < width; ++i)
            emit(s, " ", 1);
}

// Writes no terminator; the caller must use the returned length. Remainders give the lowest digit
// first, so they collect in `tmp` and are copied out reversed.
int format_unsigned(char* out, unsigned long value, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[24];
    int n = 0;
    // The test comes last so that 0 still gives one digit.
    do {
        tmp[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

int string_length(const char* s)
{
    int n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

int vformat(pc_file* file, const char* format, va_list args)
{
    if (file == nullptr)
        return -1;
    sink s{file, 0, false};
    // `run` is the start of literal text not yet emitted; it goes out when the next '%' or the end
    // is reached.
    const char* run = format;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        emit(s, run, static_cast<int>(p - run));
        ++p;
        bool left = false;
        char pad = ' ';
        // Flags come in any order. A zero after the first width digit belongs to the width, as in
        // "%10d".
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                pad = '0';
            else
                break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (*p++ - '0');
        bool is_long = false;
        if (*p == 'l') {
            is_long = true;
            ++p;
        }
        char number[24];
        switch (*p) {
        case 'd':
        case 'i': {
            long v = is_long ? va_arg(args, long) : va_arg(args, int);
            int n = 0;
            unsigned long magnitude = static_cast<unsigned long>(v);
            if (v < 0) {
                number[n++] = '-';
                // Negating in unsigned arithmetic also works for the lowest long, whose positive
                // value a long cannot hold.
                magnitude = 0UL - magnitude;
            }
            n += format_unsigned(number + n, magnitude, 10, false);
            emit_padded(s, number, n, width, left, pad);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long v = is_long ? va_arg(args, unsigned long) : va_arg(args, unsigned);
            int n = format_unsigned(number, v, *p == 'u' ? 10 : 16, *p == 'X');
            emit_padded(s, number, n, width, left, pad);
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            emit_padded(s, &c, 1, width, left, ' ');
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            // The check comes before string_length, which would read through the null pointer.
            if (text == nullptr)
                text = "(null)";
            emit_padded(s, text, string_length(text), width, left, ' ');
            break;
        }
        case '%':
            emit(s, "%", 1);
            break;
        case '\0':
            // Stepping back puts `run` on the terminator, and the loop's own ++p lands there and
            // stops instead of passing it.
            --p; // a lone % at the end
            break;
        default:
            // An unknown conversion takes no argument and is shown as written: "%q" prints "%q".
            emit(s, p - 1, 2);
            break;
        }
        run = p + 1;
    }
    emit(s, run, string_length(run));
    return s.failed ? -1 : s.written;
}

} // namespace

int pc_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vformat(pc_stdout(), format, args);
    va_end(args);
    return n;
}

int pc_eprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vformat(pc_stderr(), format, args);
    va_end(args);
    return n;
}

int pc_fprintf(pc_file* file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vformat(file, format, args);
    va_end(args);
    return n;
}

// Skips leading white space, takes one optional sign and stops at the first non-digit. Text
// without digits gives 0, and values out of range clamp to the nearest long.
long pc_atol(const char* text)
{
    constexpr long long_max = static_cast<long>(~0UL >> 1);
    constexpr long long_min = -long_max - 1;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    unsigned long value = 0;
    const unsigned long limit = negative ? 0UL - static_cast<unsigned long>(long_min) : static_cast<unsigned long>(long_max);
    bool saturated = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        unsigned digit = static_cast<unsigned>(*text - '0');
        // Tests before multiplying, so `value` never wraps. With a 32-bit long and value
        // 214748364, a digit 7 still fits, but 8 makes the bound 214748363 and saturates.
        if (saturated || value > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (saturated)
        return negative ? long_min : long_max;
    return negative ? static_cast<long>(0UL - value) : static_cast<long>(value);
}
