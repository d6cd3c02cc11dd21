// SPDX-License-Identifier: MIT
// keys.cpp - terminal key sequences to PC key codes.
#include "keys.h"

namespace {

enum : int { idle = 0, after_esc, csi, csi_linux, ss3 };

constexpr int key_escape = 27;

struct named_key {
    int number; // CSI parameter of "ESC [ n ~", or final byte
    int code;
};

// "ESC [ n ~" (VT220 and xterm editing and function keys).
constexpr named_key tilde_keys[] = {
    {1, 71},  {2, 82},  {3, 83},  {4, 79},  {5, 73},  {6, 81},  {7, 71},  {8, 79},
    {11, 59}, {12, 60}, {13, 61}, {14, 62}, {15, 63}, {17, 64}, {18, 65}, {19, 66},
    {20, 67}, {21, 68}, {23, 133}, {24, 134},
};

// "ESC [ x" and "ESC O x" by their final byte.
constexpr named_key final_keys[] = {
    {'A', 72}, {'B', 80}, {'C', 77}, {'D', 75}, {'H', 71}, {'F', 79},
    {'P', 59}, {'Q', 60}, {'R', 61}, {'S', 62}, {'Z', 15},
};

// The PC keyboard's scan codes, which Alt+key gives as its extended code.
constexpr char scan_letters[] = "QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
constexpr int scan_first_letter = 16; // Q

int lookup(const named_key* table, int count, int number)
{
    for (int i = 0; i < count; ++i)
        if (table[i].number == number)
            return table[i].code;
    return -1;
}

template <int n>
int lookup(const named_key (&table)[n], int number)
{
    return lookup(table, n, number);
}

int alt_code(unsigned char byte)
{
    if (byte >= 'a' && byte <= 'z')
        byte = static_cast<unsigned char>(byte - 'a' + 'A');
    if (byte >= 'A' && byte <= 'Z') {
        for (int i = 0; i < static_cast<int>(sizeof scan_letters) - 1; ++i)
            if (scan_letters[i] == static_cast<char>(byte))
                return scan_first_letter + i;
        return -1;
    }
    if (byte >= '1' && byte <= '9')
        return 120 + (byte - '1'); // Alt+1 is 120 ... Alt+9 is 128
    if (byte == '0')
        return 129;
    return -1;
}

int extended(int code, int out[2])
{
    if (code < 0)
        return 0; // a key the PC has no code for: nothing
    out[0] = 0;
    out[1] = code;
    return 2;
}

void reset(key_decoder& d)
{
    d = key_decoder{};
}

// Ctrl-@ (Ctrl-Space on most terminals) sends NUL; the PC gives that key
// as 0 then 3, so a program that reads 0 always finds an extended code next.
constexpr int ctrl_at_code = 3;

int plain(unsigned char byte, int out[2])
{
    if (byte == 0)
        return extended(ctrl_at_code, out);
    out[0] = byte == 0x7F ? 8 : byte;
    return 1;
}

} // namespace

int keys_expire(key_decoder& d, int out[2])
{
    int n = 0;
    if (d.state == after_esc)
        out[n++] = key_escape;
    reset(d);
    return n;
}

int keys_feed(key_decoder& d, unsigned char byte, int out[2])
{
    switch (d.state) {
    case idle:
        if (byte == key_escape) {
            d.state = after_esc;
            d.length = 1;
            return 0;
        }
        return plain(byte, out);

    case after_esc:
        if (byte == '[') {
            d.state = csi;
            d.length = 2;
            return 0;
        }
        if (byte == 'O') {
            d.state = ss3;
            d.length = 2;
            return 0;
        }
        if (byte == key_escape) {
            out[0] = key_escape; // Esc Esc: the first one stands alone
            return 1;
        }
        {
            int alt = alt_code(byte);
            reset(d);
            if (alt >= 0)
                return extended(alt, out);
            out[0] = key_escape;
            if (byte == 0)
                return 1; // Ctrl-@ right after Esc would need a third code: the Esc alone
            return 1 + plain(byte, out + 1);
        }

    case ss3: {
        reset(d);
        return extended(lookup(final_keys, byte), out);
    }

    case csi_linux: // the Linux console's F1-F5: "ESC [ [ A" .. "ESC [ [ E"
        reset(d);
        return byte >= 'A' && byte <= 'E' ? extended(59 + (byte - 'A'), out) : 0;

    case csi:
        ++d.length;
        if (byte == '[' && d.length == 3) {
            d.state = csi_linux;
            return 0;
        }
        if (byte >= '0' && byte <= '9') {
            if (d.param_count == 0)
                d.param_count = 1;
            if (d.param_count == 1 && d.param < 1000)
                d.param = d.param * 10 + (byte - '0');
        } else if (byte == ';' || byte == ':') {
            ++d.param_count;
        } else if (byte >= 0x20 && byte <= 0x3F) {
            // other parameter and intermediate bytes: part of the sequence
        } else if (byte >= 0x40 && byte <= 0x7E) {
            int number = d.param;
            bool had_param = d.param_count > 0;
            reset(d);
            if (byte == '~')
                return extended(lookup(tilde_keys, number), out);
            // "ESC [ 1 ; 5 A" is a modified Up; "ESC [ 2 A" is no key.
            if (had_param && number != 1)
                return 0;
            return extended(lookup(final_keys, byte), out);
        } else {
            // A control byte breaks the sequence off; the byte is a key.
            reset(d);
            return keys_feed(d, byte, out);
        }
        if (d.length >= key_sequence_limit)
            reset(d); // garbage: the rest of it comes through as keys
        return 0;
    }
    reset(d);
    return 0;
}
