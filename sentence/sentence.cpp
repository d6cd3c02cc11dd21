// SPDX-License-Identifier: MIT
// sentence.cpp - checksums, fields and positions of NMEA 0183 sentences.
#include "sentence.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the body of a sentence ends: at its first "*", which begins the
// checksum and may be in no field, else at the end.
std::size_t body_end(const char* text, std::size_t length)
{
    const void* star = std::memchr(text, '*', length);
    return star ? static_cast<std::size_t>(static_cast<const char*>(star) - text) : length;
}

bool two_hex_digits(const char* text)
{
    return hex_value(static_cast<unsigned char>(text[0])) >= 0 && hex_value(static_cast<unsigned char>(text[1])) >= 0;
}

// The checksum of a line: with `strict`, the first "*" begins it and
// anything but two hex digits after it is damage; else only a final "*hh"
// is a checksum.
sentence_kind classify(const char* text, std::size_t length, int* computed, bool strict)
{
    if (length < 1 || text[0] != '$')
        return sentence_other;
    std::size_t end = strict ? body_end(text, length) : length;
    if (!strict && length >= 4 && text[length - 3] == '*' && two_hex_digits(text + length - 2))
        end = length - 3;
    *computed = sentence_checksum(text + 1, end - 1);
    if (end == length)
        return sentence_unchecked;
    if (length - end != 3 || !two_hex_digits(text + end + 1))
        return sentence_damaged;
    int given = hex_value(static_cast<unsigned char>(text[length - 2])) * 16
        + hex_value(static_cast<unsigned char>(text[length - 1]));
    return *computed == given ? sentence_good : sentence_damaged;
}

long axis_limit_degrees(coord_axis axis)
{
    return axis == axis_latitude ? 90 : 180;
}

} // namespace

int sentence_checksum(const char* body, std::size_t length)
{
    int sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum ^= static_cast<unsigned char>(body[i]);
    return sum;
}

sentence_kind sentence_classify(const char* text, std::size_t length, int* computed)
{
    return classify(text, length, computed, false);
}

sentence_kind sentence_classify_strict(const char* text, std::size_t length, int* computed)
{
    return classify(text, length, computed, true);
}

int sentence_split(const char* text, std::size_t length, sentence_field* fields, int max_fields)
{
    if (length < 1 || text[0] != '$' || max_fields < 1)
        return -1;
    std::size_t end = body_end(text, length);
    int count = 0;
    std::size_t start = 1;
    for (std::size_t i = 1; i <= end; ++i) {
        if (i < end && text[i] != ',')
            continue;
        if (count == max_fields)
            return -1;
        fields[count].text = text + start;
        fields[count].length = static_cast<int>(i - start);
        ++count;
        start = i + 1;
    }
    return count;
}

int sentence_make(const char* body, char* out, std::size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    std::size_t n = std::strlen(body);
    if (size < n + 5)
        return -1;
    out[0] = '$';
    std::memcpy(out + 1, body, n);
    int sum = sentence_checksum(body, n);
    out[n + 1] = '*';
    out[n + 2] = hex[sum >> 4];
    out[n + 3] = hex[sum & 15];
    out[n + 4] = '\0';
    return static_cast<int>(n + 4);
}

namespace {

// `whole` and the decimals `fraction` (`digits` of them) degrees in units,
// to the nearest, a half rounded up.
template <typename Number>
long units_of(unsigned long whole, const char* fraction, int digits)
{
    Number scale = 1;
    Number part = 0;
    for (int k = 0; k < digits; ++k) {
        scale *= 10;
        part = part * 10 + static_cast<unsigned>(fraction[k] - '0');
    }
    Number numerator = (whole * scale + part) * coord_units_per_degree;
    Number quotient = numerator / scale;
    if ((numerator % scale) * 2 >= scale)
        ++quotient;
    return static_cast<long>(quotient);
}

} // namespace

// Decimal degrees.  The number is read exactly: its digits as an integer
// scaled by 10^fraction_digits, then multiplied by 600000 and divided with
// integer arithmetic, so that a value exactly halfway between two units
// (such as 0.0000025) rounds the same way every time.  Decimals past the
// 24th are ignored: they move the value by less than 10^-24 degree.
int coord_from_degrees(const char* text, std::size_t length, coord_axis axis, long* units)
{
    constexpr int max_fraction = 24;
    std::size_t i = 0;
    while (i < length && is_blank(text[i]))
        ++i;
    while (length > i && is_blank(text[length - 1]))
        --length;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned long whole = 0;
    int digits = 0;
    bool too_big = false;
    for (; i < length && is_digit(text[i]); ++i, ++digits) {
        whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
        if (whole > 1000) {
            too_big = true;
            whole = 1000;
        }
    }
    const char* fraction = text + i;
    int fraction_digits = 0;
    bool fraction_nonzero = false;
    if (i < length && text[i] == '.') {
        fraction = text + ++i;
        for (; i < length && is_digit(text[i]); ++i, ++digits) {
            if (text[i] != '0')
                fraction_nonzero = true;
            if (fraction_digits < max_fraction)
                ++fraction_digits;
        }
    }
    if (i != length || digits == 0)
        return coord_not_a_number;
    unsigned long limit = static_cast<unsigned long>(axis_limit_degrees(axis));
    if (too_big || whole > limit || (whole == limit && fraction_nonzero))
        return coord_out_of_range;

    // Within 64 bits up to 10 decimals (at most 181 * 10^10 * 600000, below
    // 2^64), which is much the quicker; the same sum in 128 bits past them.
    long value = fraction_digits <= 10 ? units_of<std::uint64_t>(whole, fraction, fraction_digits)
                                       : units_of<unsigned __int128>(whole, fraction, fraction_digits);
    *units = negative ? -value : value;
    return coord_ok;
}

int coord_to_degrees(long units, char* out, std::size_t size)
{
    unsigned long magnitude = units < 0 ? static_cast<unsigned long>(-units) : static_cast<unsigned long>(units);
    // 10^7 / 600000 = 50 / 3: ten-millionths of a degree, to the nearest.
    unsigned long tenths7 = (magnitude * 50 + 1) / 3;
    unsigned long degrees = tenths7 / 10000000;
    unsigned long fraction = tenths7 % 10000000;
    int decimals = 7;
    while (decimals > 1 && fraction % 10 == 0) {
        fraction /= 10;
        --decimals;
    }
    int n = std::snprintf(out, size, "%s%lu.%0*lu", units < 0 ? "-" : "", degrees, decimals, fraction);
    return n >= 0 && static_cast<std::size_t>(n) < size ? coord_ok : coord_no_room;
}

int coord_to_fields(long units, coord_axis axis, char* out, std::size_t size)
{
    bool negative = units < 0;
    unsigned long magnitude = negative ? static_cast<unsigned long>(-units) : static_cast<unsigned long>(units);
    unsigned long degrees = magnitude / coord_units_per_degree;
    unsigned long rest = magnitude % coord_units_per_degree;
    char hemisphere = axis == axis_latitude ? (negative ? 'S' : 'N') : (negative ? 'W' : 'E');
    // dd or ddd (more when out of range), mm, ".", mmmm, ",", the hemisphere.
    char digits[24];
    int d = 0;
    for (unsigned long v = degrees; d == 0 || v > 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    int width = axis == axis_latitude ? 2 : 3;
    while (d < width)
        digits[d++] = '0';
    std::size_t length = static_cast<std::size_t>(d) + 10;
    if (length + 1 > size)
        return coord_no_room;
    char* o = out;
    while (d > 0)
        *o++ = digits[--d];
    unsigned long minutes = rest / coord_units_per_minute;
    unsigned long fraction = rest % coord_units_per_minute;
    *o++ = static_cast<char>('0' + minutes / 10);
    *o++ = static_cast<char>('0' + minutes % 10);
    *o++ = '.';
    for (unsigned long scale = 1000; scale > 0; scale /= 10)
        *o++ = static_cast<char>('0' + fraction / scale % 10);
    *o++ = ',';
    *o++ = hemisphere;
    *o = '\0';
    return coord_ok;
}

int coord_from_fields(const sentence_field& value, const sentence_field& hemisphere,
                      coord_axis axis, long* units)
{
    const char* t = value.text;
    int length = value.length;
    int point = 0;
    while (point < length && is_digit(t[point]))
        ++point;
    int max_whole = axis == axis_latitude ? 4 : 5;
    if (point < 3 || point > max_whole)
        return coord_not_a_number;
    if (point < length && t[point] != '.')
        return coord_not_a_number;
    for (int i = point + 1; i < length; ++i)
        if (!is_digit(t[i]))
            return coord_not_a_number;

    long degrees = 0;
    for (int i = 0; i < point - 2; ++i)
        degrees = degrees * 10 + (t[i] - '0');
    long minutes = (t[point - 2] - '0') * 10 + (t[point - 1] - '0');
    if (minutes >= 60)
        return coord_bad_minutes;
    // Four decimals of the minute, the fifth to round, any others only to
    // tell an exact limit from one just past it.
    long fraction = 0;
    int rounding_digit = 0;
    bool beyond = false;
    for (int k = 0; k < 4; ++k) {
        int i = point + 1 + k;
        fraction = fraction * 10 + (i < length ? t[i] - '0' : 0);
    }
    for (int i = point + 5; i < length; ++i) {
        if (i == point + 5)
            rounding_digit = t[i] - '0';
        if (t[i] != '0')
            beyond = true;
    }
    long limit = axis_limit_degrees(axis);
    if (degrees > limit || (degrees == limit && (minutes > 0 || fraction > 0 || beyond)))
        return coord_out_of_range;

    long magnitude = degrees * coord_units_per_degree + minutes * coord_units_per_minute + fraction
        + (rounding_digit >= 5 ? 1 : 0);

    char h = hemisphere.length == 1 ? hemisphere.text[0] : 0;
    bool negative;
    if (axis == axis_latitude && (h == 'N' || h == 'S'))
        negative = h == 'S';
    else if (axis == axis_longitude && (h == 'E' || h == 'W'))
        negative = h == 'W';
    else
        return coord_bad_hemisphere;
    *units = negative ? -magnitude : magnitude;
    return coord_ok;
}
