// SPDX-License-Identifier: MIT
// gpx.cpp - GPX written.
#include "gpx.h"

#include "sentence.h"

namespace {

// Writes just the two attributes, so the caller opens the tag before this and closes it after.
// West longitudes are negative, and a longitude of exactly 180 degrees changes sign here, while
// -180 stays as it is.
void write_coordinates(std::FILE* out, long latitude, long longitude)
{
    char lat[32];
    char lon[32];
    // GPX's longitudes are -180 inclusive to 180 exclusive.
    if (longitude == 180 * coord_units_per_degree)
        longitude = -longitude;
    coord_to_degrees(latitude, lat, sizeof lat);
    coord_to_degrees(longitude, lon, sizeof lon);
    std::fprintf(out, "lat=\"%s\" lon=\"%s\"", lat, lon);
}

} // namespace

// Goes over the input once and never over its own output, so the ampersand of a replacement isn't
// escaped again; text that already holds "&lt;" becomes "&amp;lt;". The bytes of a multi-byte
// UTF-8 character match no case and pass through whole.
std::string gpx_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

void gpx_write_start(std::FILE* out, const char* version)
{
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<gpx version=\"1.1\" creator=\"wpconv %s\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n",
                 version);
}

// `element` goes into the tags unescaped, so it must be a valid XML name.
void gpx_write_waypoint(std::FILE* out, const char* element, const std::string& name, long latitude,
                        long longitude, const char* indent)
{
    std::fprintf(out, "%s<%s ", indent, element);
    write_coordinates(out, latitude, longitude);
    if (name.empty())
        std::fputs("/>\n", out);
    else
        std::fprintf(out, "><name>%s</name></%s>\n", gpx_escape(name).c_str(), element);
}

// Leaves the <rte> element open: its points come next, then gpx_write_route_end.
void gpx_write_route_start(std::FILE* out, const std::string& name)
{
    std::fputs("  <rte>\n", out);
    if (!name.empty())
        std::fprintf(out, "    <name>%s</name>\n", gpx_escape(name).c_str());
}

void gpx_write_route_end(std::FILE* out)
{
    std::fputs("  </rte>\n", out);
}

void gpx_write_track_point(std::FILE* out, const track_point& p)
{
    std::fputs("      <trkpt ", out);
    write_coordinates(out, p.latitude, p.longitude);
    if (!p.has_elevation && !p.has_time) {
        std::fputs("/>\n", out);
        return;
    }
    std::fputs(">", out);
    // GPX 1.1 fixes the order of a point's children, <ele> before <time>.
    if (p.has_elevation)
        std::fprintf(out, "<ele>%s</ele>", p.elevation);
    if (p.has_time) {
        char time[32];
        track_time_text(p.time, time);
        std::fprintf(out, "<time>%s</time>", time);
    }
    std::fputs("</trkpt>\n", out);
}

void gpx_write_end(std::FILE* out)
{
    std::fputs("</gpx>\n", out);
}
