// gpx.h - reading and writing GPX (1.1 and 1.0): waypoints and routes.
//
// The reader is a stream: the file goes in as pieces of any size, and each
// waypoint (<wpt>) is handed on at its closing tag, each route (<rte>) at
// its own, so memory is bounded by the largest route, not by the file.
// Parsing is expat's.  Everything else in the file is passed over: the
// metadata, tracks (counted), descriptions, and elements of other
// namespaces, such as other programs' <extensions>.  Elements are GPX's
// when they are in the GPX 1.1 or 1.0 namespace, under any prefix, or in no
// namespace at all.
//
// Safe for any input: no external entity, DTD or other resource is ever
// loaded; a document that declares entities of its own is refused (that
// is how entity expansion attacks work, and GPX has no use for them); a
// single tag or other piece of markup longer than gpx_markup_limit bytes
// is refused rather than buffered.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

constexpr long gpx_markup_limit = 4L * 1024 * 1024;
constexpr std::size_t gpx_text_limit = 4096; // of a name kept; the rest is dropped

struct gpx_point {
    std::string name;      // the text of <name>, entities decoded; may be empty
    std::string latitude;  // the attributes as they stand; empty when missing
    std::string longitude;
    bool has_latitude;
    bool has_longitude;
    long line;             // where the point's tag begins
    long column;
};

struct gpx_route {
    std::string name;   // <name>, or empty
    std::string number; // <number>, or empty
    std::vector<gpx_point> points;
    long line;
    long column;
};

// Where the reader hands what it finds; `context` is passed back.
struct gpx_sink {
    void* context;
    void (*waypoint)(void* context, const gpx_point& point);
    void (*route)(void* context, const gpx_route& route);
};

struct gpx_reader;

// A reader handing its findings to `sink`; nullptr when out of memory.
gpx_reader* gpx_open(const gpx_sink* sink);

// The next piece of the file; `last` after the final one (which may be
// empty).  0, or -1 once the file is found not to be GPX or not well formed:
// gpx_error tells why and where.  Nothing more may be fed after -1.
int gpx_feed(gpx_reader* reader, const char* data, std::size_t length, bool last);

// Why the reader stopped, such as "mismatched tag", with its line and
// column (both from 1).
const char* gpx_error(const gpx_reader* reader, long* line, long* column);

// Tracks and their points, which the reader passes over, and the version
// attribute of <gpx> ("" when none was seen).
long gpx_tracks(const gpx_reader* reader);
long gpx_track_points(const gpx_reader* reader);
const char* gpx_version(const gpx_reader* reader);

void gpx_close(gpx_reader* reader);

// Writing GPX 1.1, creator "wpconv": the start, a waypoint, a route, the end.
// Coordinates are in units of 0.0001 minute (see sentence.h).  Names are
// written as given, escaped; they must be UTF-8.
void gpx_write_start(std::FILE* out);
void gpx_write_waypoint(std::FILE* out, const char* element, const std::string& name,
                        long latitude, long longitude, const char* indent);
void gpx_write_route_start(std::FILE* out, const std::string& name);
void gpx_write_route_end(std::FILE* out);
void gpx_write_end(std::FILE* out);

// `text` with & < > " ' written as entity references.
std::string gpx_escape(const std::string& text);
