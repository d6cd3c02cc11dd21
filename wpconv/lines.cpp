// SPDX-License-Identifier: MIT
// lines.cpp - making and reading $--WPL and $--RTE sentences.
#include "lines.h"

#include <cstring>

namespace {

// Zero or a negative number counts as one digit.
int digits_of(long n)
{
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Cutting the string to the length sentence_make returns drops the spare NUL, which would
// otherwise be part of the line.
std::string with_checksum(const std::string& body)
{
    std::string line(body.size() + 5, '\0'); // "$", the body, "*hh" and a NUL
    line.resize(static_cast<std::size_t>(sentence_make(body.c_str(), &line[0], line.size())));
    return line;
}

// The characters of a route sentence before its names: "$GPRTE,t,n,c,ROUTE".
std::size_t route_head_length(const char* talker, int total_digits, long number, const std::string& route)
{
    // For talker GP, one-digit count and number and route FELLWALK: 1 + 2 + 4 + 1 + 1 + 1 + 3 + 8
    // = 21, the length of "$GPRTE,2,1,c,FELLWALK". The 4 is "RTE,", the 3 is ",c,".
    return 1 + std::strlen(talker) + 4 + static_cast<std::size_t>(total_digits) + 1
        + static_cast<std::size_t>(digits_of(number)) + 3 + route.size();
}

// How many sentences the names take when the count has `total_digits`
// digits; where each sentence begins, in *starts.
long pack_route(const char* talker, int total_digits, const std::string& route,
                const std::vector<std::string>& names, std::vector<std::size_t>* starts)
{
    // "*hh" and CR LF after the last name.
    constexpr std::size_t tail = 5;
    // The first sentence begins at name 0 even when there are no names, so the result is at least
    // 1.
    starts->assign(1, 0);
    std::size_t length = route_head_length(talker, total_digits, 1, route);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t more = 1 + names[i].size();
        // With a head of 21 and the tail of 5, a limit of 82 leaves 56 characters: six names of
        // eight letters, each with its comma. The test against the last start lets a sentence's
        // first name in whatever its length; without it, a name too long for the limit would leave
        // an empty sentence before it.
        if (length + more + tail > static_cast<std::size_t>(sentence_max_length) && i != starts->back()) {
            starts->push_back(i);
            length = route_head_length(talker, total_digits, static_cast<long>(starts->size()), route);
        }
        length += more;
    }
    return static_cast<long>(starts->size());
}

// An empty field is not a number.
bool all_digits(const sentence_field& f)
{
    if (f.length < 1)
        return false;
    for (int i = 0; i < f.length; ++i)
        if (f.text[i] < '0' || f.text[i] > '9')
            return false;
    return true;
}

// Expects a field that all_digits has passed. The bound on n stops the loop before a long run of
// digits could overflow.
long number_of(const sentence_field& f)
{
    long n = 0;
    for (int i = 0; i < f.length && n < 1000000; ++i)
        n = n * 10 + (f.text[i] - '0');
    return n;
}

std::string text_of(const sentence_field& f)
{
    return std::string(f.text, static_cast<std::size_t>(f.length));
}

} // namespace

// Meant for results other than coord_ok, which has no case of its own and would be told as a
// malformed field.
const char* position_fault(int result, coord_axis axis)
{
    bool lat = axis == axis_latitude;
    switch (result) {
    case coord_out_of_range:
        return lat ? "the latitude is beyond 90 degrees" : "the longitude is beyond 180 degrees";
    case coord_bad_hemisphere:
        return lat ? "the latitude's hemisphere is not N or S" : "the longitude's hemisphere is not E or W";
    case coord_bad_minutes:
        return lat ? "the latitude's minutes are 60 or more" : "the longitude's minutes are 60 or more";
    default:
        return lat ? "the latitude is not ddmm.mmmm" : "the longitude is not dddmm.mmmm";
    }
}

std::string waypoint_sentence(const char* talker, long latitude, long longitude, const std::string& name)
{
    // "$", the body, "*hh": made in place, the checksum taken on the way.
    static const char hex[] = "0123456789ABCDEF";
    // "$", the talker, "WPL,", 24 characters for each coordinate, the name and "*hh". The comma
    // after a coordinate needs no room of its own, as it takes the place of the NUL.
    std::string line(1 + 2 + 4 + 2 * 24 + name.size() + 3, '\0');
    char* start = &line[0];
    char* o = start;
    *o++ = '$';
    *o++ = talker[0];
    *o++ = talker[1];
    std::memcpy(o, "WPL,", 4);
    o += 4;
    coord_to_fields(latitude, axis_latitude, o, 24);
    // Finds the NUL that ends the coordinate's text; the comma is written over it.
    while (*o)
        ++o;
    *o++ = ',';
    coord_to_fields(longitude, axis_longitude, o, 24);
    while (*o)
        ++o;
    *o++ = ',';
    std::memcpy(o, name.data(), name.size());
    o += name.size();
    // The sum covers what stands between "$" and "*", neither included, so it must be taken before
    // the "*" is written. It is then written high digit first: 74 is 4 * 16 + 10, giving "4A".
    int sum = sentence_checksum(start + 1, static_cast<std::size_t>(o - start - 1));
    *o++ = '*';
    *o++ = hex[sum >> 4];
    *o++ = hex[sum & 15];
    // Coordinates seldom fill their room, so the unused end is cut off.
    line.resize(static_cast<std::size_t>(o - start));
    return line;
}

std::vector<std::string> route_sentences(const char* talker, const std::string& route,
                                         const std::vector<std::string>& names)
{
    // The count's own width changes what fits: pack, and pack again while
    // the count came out with more digits than assumed.
    std::vector<std::size_t> starts;
    int total_digits = 1;
    long total = pack_route(talker, total_digits, route, names, &starts);
    // A wider count lengthens every head, so the total can grow but not shrink, and the loop ends
    // once the assumed width holds. Ten sentences packed for a one-digit count are packed again
    // for two digits; if that makes eleven, the width still fits.
    while (digits_of(total) > total_digits) {
        total_digits = digits_of(total);
        total = pack_route(talker, total_digits, route, names, &starts);
    }
    std::vector<std::string> out;
    for (long k = 0; k < total; ++k) {
        std::size_t from = starts[static_cast<std::size_t>(k)];
        // A sentence's names run up to the next one's start, the last one's to the end of the
        // list.
        std::size_t to = k + 1 < total ? starts[static_cast<std::size_t>(k + 1)] : names.size();
        // Must keep the layout that route_head_length counts, or the packing no longer matches the
        // lines made.
        std::string body = std::string(talker) + "RTE," + std::to_string(total) + "," + std::to_string(k + 1)
            + ",c," + route;
        for (std::size_t i = from; i < to; ++i)
            body += "," + names[i];
        out.push_back(with_checksum(body));
    }
    return out;
}

std::string sentence_type(const sentence_field& address)
{
    // The length is tested first, so an empty address is never looked into.
    if (address.length != 5 || address.text[0] == 'P')
        return "";
    return std::string(address.text + 2, 3);
}

int read_waypoint(const sentence_field* fields, int count, waypoint* out, const char** why)
{
    // The count takes in the address, hence 6 for five fields.
    if (count != 6) {
        *why = "a waypoint sentence has 5 fields";
        return -1;
    }
    // Stored at once, so a fault in the longitude leaves *out with the new latitude and the old
    // name.
    int r = coord_from_fields(fields[1], fields[2], axis_latitude, &out->latitude);
    if (r != coord_ok) {
        *why = position_fault(r, axis_latitude);
        return -1;
    }
    r = coord_from_fields(fields[3], fields[4], axis_longitude, &out->longitude);
    if (r != coord_ok) {
        *why = position_fault(r, axis_longitude);
        return -1;
    }
    out->name = text_of(fields[5]);
    return 0;
}

int read_route_part(const sentence_field* fields, int count, route_part* out, const char** why)
{
    if (count < 5) {
        *why = "a route sentence has at least 4 fields";
        return -1;
    }
    // Six digits at most, leading zeros included, keeps both values within what number_of reads in
    // full.
    if (!all_digits(fields[1]) || !all_digits(fields[2]) || fields[1].length > 6 || fields[2].length > 6) {
        *why = "the route's sentence count or number is not a number";
        return -1;
    }
    out->total = number_of(fields[1]);
    out->number = number_of(fields[2]);
    if (out->total < 1 || out->number < 1 || out->number > out->total) {
        *why = "the route's sentence number is not between 1 and the count";
        return -1;
    }
    if (fields[3].length != 1 || (fields[3].text[0] != 'c' && fields[3].text[0] != 'w')) {
        *why = "the route's mode is not c or w";
        return -1;
    }
    out->mode = fields[3].text[0];
    out->route = text_of(fields[4]);
    // The names are appended below, so a route_part used again would otherwise keep those of the
    // sentence before.
    out->names.clear();
    // Empty fields are passed over: "A,,B" gives two names, and a sentence with no names at all is
    // still good.
    for (int i = 5; i < count; ++i)
        if (fields[i].length > 0)
            out->names.push_back(text_of(fields[i]));
    return 0;
}
