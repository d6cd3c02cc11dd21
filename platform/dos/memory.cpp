// SPDX-License-Identifier: MIT
// memory.cpp - the block operations the compiler may call on its own for
// copies and fills of structures and arrays.
#include <cstddef>

extern "C" {

// Bytes go in ascending order, so an overlapping source must not start below the destination;
// memmove handles that case.
void* memcpy(void* to, const void* from, std::size_t count)
{
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    while (count-- != 0)
        *d++ = *s++;
    return to;
}

void* memmove(void* to, const void* from, std::size_t count)
{
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    if (d < s) {
        while (count-- != 0)
            *d++ = *s++;
    } else {
        // Going down from the end reads each source byte before it is overwritten: with d = s + 1
        // and count 3, the indexes run 2, 1, 0.
        while (count-- != 0)
            d[count] = s[count];
    }
    return to;
}

void* memset(void* to, int value, std::size_t count)
{
    unsigned char* d = static_cast<unsigned char*>(to);
    // Only the low eight bits of value are stored: 0x1FF fills with 0xFF.
    while (count-- != 0)
        *d++ = static_cast<unsigned char>(value);
    return to;
}

int memcmp(const void* a, const void* b, std::size_t count)
{
    // Unsigned bytes make 0x80 rank above 0x7F.
    const unsigned char* p = static_cast<const unsigned char*>(a);
    const unsigned char* q = static_cast<const unsigned char*>(b);
    for (; count != 0; --count, ++p, ++q)
        if (*p != *q)
            return *p < *q ? -1 : 1;
    return 0;
}

} // extern "C"
