// SPDX-License-Identifier: MIT
// The GPX and KML reader under arbitrary documents.
//
// The first byte of the input chooses the size of the pieces the rest is
// fed in (1 to 256 bytes).  Each run checks:
//   - the same document fed whole and in pieces gives the same waypoints and
//     routes, and fails or succeeds alike;
//   - no name is longer than doc_text_limit;
//   - a latitude or longitude that reads as a position comes back the same
//     from decimal degrees and from a sentence's fields;
//   - a name folded for a sentence is printable ASCII with none of the
//     characters a sentence reserves, within the length asked for.
#include "document.h"
#include "names.h"
#include "sentence.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "gpx: %s\n", what);
    std::abort();
}

void check_position(const std::string& text, coord_axis axis)
{
    long units;
    if (coord_from_degrees(text.data(), text.size(), axis, &units) != coord_ok)
        return;
    long limit = (axis == axis_latitude ? 90 : 180) * coord_units_per_degree;
    if (units < -limit || units > limit)
        fail("a position out of range was taken");
    char degrees[32];
    char fields[32];
    long back;
    if (coord_to_degrees(units, degrees, sizeof degrees) != coord_ok
        || coord_from_degrees(degrees, std::strlen(degrees), axis, &back) != coord_ok || back != units)
        fail("decimal degrees do not come back the same");
    if (coord_to_fields(units, axis, fields, sizeof fields) != coord_ok)
        fail("no room for the fields");
    const char* comma = std::strchr(fields, ',');
    sentence_field value{fields, static_cast<int>(comma - fields)};
    sentence_field hemisphere{comma + 1, 1};
    if (coord_from_fields(value, hemisphere, axis, &back) != coord_ok || back != units)
        fail("the sentence's fields do not come back the same");
}

void check_name(const std::string& name)
{
    if (name.size() > doc_text_limit)
        fail("a name longer than the limit");
    for (int length : {1, 8, name_length_max}) {
        std::string folded = name_fold(name, length);
        if (folded.size() > static_cast<std::size_t>(length))
            fail("a folded name is too long");
        for (char c : folded)
            if (c < 0x20 || c > 0x7E || std::strchr("$*,!\\^~", c))
                fail("a folded name has a character a sentence cannot carry");
    }
}

std::string describe(const doc_point& p)
{
    check_name(p.name);
    check_position(p.latitude, axis_latitude);
    check_position(p.longitude, axis_longitude);
    return "(" + p.latitude + "|" + p.longitude + "|" + p.name + "|" + std::to_string(p.has_latitude)
        + std::to_string(p.has_longitude) + ")";
}

void on_waypoint(void* context, const doc_point& p)
{
    static_cast<std::vector<std::string>*>(context)->push_back("w" + describe(p));
}

void on_route(void* context, const doc_route& r)
{
    check_name(r.name);
    std::string e = "r(" + r.name + "|" + r.number + ")";
    for (const doc_point& p : r.points)
        e += describe(p);
    static_cast<std::vector<std::string>*>(context)->push_back(e);
}

int read(const std::uint8_t* data, std::size_t size, std::size_t piece, std::vector<std::string>* events)
{
    doc_sink sink{events, on_waypoint, on_route};
    doc_reader* r = doc_open(&sink);
    if (!r)
        fail("no reader");
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t at = 0;
    int result;
    do {
        std::size_t n = size - at < piece ? size - at : piece;
        result = doc_feed(r, text + at, n, at + n == size);
        at += n;
    } while (result == 0 && at < size);
    if (result != 0) {
        long line, column;
        const char* why = doc_error(r, &line, &column);
        if (!why || !*why || line < 1 || column < 1)
            fail("an error without a reason or a position");
    }
    doc_close(r);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t piece = 1 + data[0];
    std::vector<std::string> whole;
    std::vector<std::string> pieces;
    int a = read(data + 1, size - 1, size, &whole);
    int b = read(data + 1, size - 1, piece, &pieces);
    if ((a == 0) != (b == 0))
        fail("whole and in pieces, one failed and the other did not");
    // Events up to a failure may differ only in how far the reader got.
    if (a == 0 && whole != pieces)
        fail("whole and in pieces give different waypoints or routes");
    return 0;
}
