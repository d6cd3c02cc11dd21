// SPDX-License-Identifier: MIT
// The sentence reader under arbitrary lines, as wpconv's to-gpx and check
// take them: checksum, fields, $--WPL and $--RTE.  Each run checks:
//   - a good checksum is the XOR of the bytes between "$" and "*", and a
//     line with a "*" has a checksum, good or damaged;
//   - the fields, joined with commas, are the body of the sentence, up to
//     its first "*";
//   - a waypoint read is in range, and written again as a sentence reads
//     back as the same position with a good checksum;
//   - a route part's number is between 1 and its count.
#include "lines.h"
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
    std::fprintf(stderr, "sentence: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    int computed = -1;
    sentence_kind kind = sentence_classify_strict(line.data(), line.size(), &computed);
    if (kind == sentence_good) {
        int sum = 0;
        for (std::size_t i = 1; i + 3 < line.size(); ++i)
            sum ^= static_cast<unsigned char>(line[i]);
        if (sum != computed || std::strtol(line.substr(line.size() - 2).c_str(), nullptr, 16) != sum)
            fail("a good checksum that is not the XOR");
    }
    std::vector<sentence_field> fields(line.size() + 1);
    int count = sentence_split(line.data(), line.size(), fields.data(), static_cast<int>(fields.size()));
    if ((count < 0) != (line.empty() || line[0] != '$'))
        fail("split refused a sentence or took a line that is not one");
    if (count < 0)
        return 0;
    std::string joined;
    for (int i = 0; i < count; ++i)
        joined += (i ? "," : "") + std::string(fields[i].text, static_cast<std::size_t>(fields[i].length));
    std::size_t star = line.find('*');
    std::size_t body = star == std::string::npos ? line.size() - 1 : star - 1;
    if ((kind == sentence_unchecked) != (star == std::string::npos))
        fail("a line with a \"*\" taken as one without a checksum, or the other way");
    if (joined != line.substr(1, body))
        fail("the fields are not the body");

    std::string type = sentence_type(fields[0]);
    const char* why = "";
    waypoint wp;
    if (type == "WPL" && read_waypoint(fields.data(), count, &wp, &why) == 0) {
        if (wp.latitude < -90 * coord_units_per_degree || wp.latitude > 90 * coord_units_per_degree
            || wp.longitude < -180 * coord_units_per_degree || wp.longitude > 180 * coord_units_per_degree)
            fail("a waypoint out of range");
        std::string again = waypoint_sentence("GP", wp.latitude, wp.longitude, "X");
        int c2;
        if (sentence_classify(again.data(), again.size(), &c2) != sentence_good)
            fail("a waypoint written again has a bad checksum");
        sentence_field f2[8];
        waypoint back;
        int n2 = sentence_split(again.data(), again.size(), f2, 8);
        if (read_waypoint(f2, n2, &back, &why) != 0 || back.latitude != wp.latitude
            || back.longitude != wp.longitude)
            fail("a waypoint written again does not read back the same");
    }
    route_part part;
    if (type == "RTE" && read_route_part(fields.data(), count, &part, &why) == 0)
        if (part.number < 1 || part.number > part.total)
            fail("a route sentence numbered outside its count");
    return 0;
}
