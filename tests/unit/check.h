// SPDX-License-Identifier: MIT
// check.h - the unit tests' few helpers: a failed check is printed and
// counted, and the test program's status says whether any failed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

inline int failures;

// Count and print a check that did not hold.
inline void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        ++failures;
    }
}

// Count and print key codes that are not those expected, as
// "what: got 0 59, expected 0 60".
inline void check_codes(const std::string& what, const std::vector<int>& got, const std::vector<int>& expected)
{
    if (got == expected)
        return;
    std::printf("FAIL: %s: got", what.c_str());
    for (int v : got)
        std::printf(" %d", v);
    std::printf(", expected");
    for (int v : expected)
        std::printf(" %d", v);
    std::printf("\n");
    ++failures;
}

// Bytes in quotes, those outside printable ASCII as \xHH.
inline std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        char hex[8];
        if (c < 0x20 || c > 0x7E) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The program's exit status: 1 after saying how many checks failed, or 0
// after `passed` (what held, for the log).
inline int checks_done(const char* passed)
{
    if (failures != 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("%s\n", passed);
    return 0;
}
