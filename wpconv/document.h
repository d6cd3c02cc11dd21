// SPDX-License-Identifier: MIT
// document.h - the waypoints and routes of a GPX (1.1 or 1.0) or KML 2.2
// document, read as a stream.
//
// The document goes in as pieces of any size; its kind is found from its
// root element (<gpx> or <kml>), never from the file's name.  Each
// waypoint is handed on at its end, each route at its own, so memory is
// bounded by the largest route, not by the file.
//
//   GPX: <wpt> a waypoint, <rte> a route of its <rtept> points, with their
//        <name> (and a route's <number>); tracks (<trk>) are counted.
//   KML: a <Placemark> with a <Point> is a waypoint, with a <LineString> a
//        route, named by the Placemark's <name>; <Document> and <Folder>
//        nest them to any depth within the limit; Placemarks of other
//        shapes are counted.
//
// Everything else is passed over: metadata, styles, elements of other
// namespaces such as other programs' extensions.  What a point held that
// a sentence cannot carry (elevation, time, description, ...) is marked
// on it.  Elements are the document's when they are in its namespace
// (GPX 1.1 or 1.0; KML 2.2 or Google's earlier ones), under any prefix, or
// in no namespace.
//
// The events come from the XML parser of xml_reader.h, whichever it is;
// a document nested deeper than doc_depth_limit elements is refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr std::size_t doc_text_limit = 4096; // of a name kept; the rest is dropped
constexpr int doc_depth_limit = 100;         // elements open at once

enum doc_kind { doc_unknown, doc_gpx, doc_kml };

// What a point (or route) held that its sentence cannot carry.
enum doc_drop {
    drop_elevation,
    drop_time,
    drop_description, // <desc>, <cmt>, KML's <description>
    drop_symbol,
    drop_link,
    drop_other, // anything else of the point's, other programs' extensions among them
    drop_kinds
};

struct doc_point {
    std::string name;      // the text of <name>, entities decoded; may be empty
    std::string latitude;  // as written; empty when missing
    std::string longitude;
    bool has_latitude;
    bool has_longitude;
    long line;             // where the point's element begins
    long column;
    unsigned dropped;      // bits (1 << doc_drop)
};

struct doc_route {
    std::string name;   // <name>, or empty
    std::string number; // GPX's <number>, or empty
    std::vector<doc_point> points;
    long line;
    long column;
};

// Where the reader hands what it finds; `context` is passed back.
struct doc_sink {
    void* context;
    void (*waypoint)(void* context, const doc_point& point);
    void (*route)(void* context, const doc_route& route);
};

// What the reader passed over that a user may miss.
struct doc_passed {
    long tracks;       // GPX <trk>
    long track_points; // GPX <trkpt>
    long placemarks;   // KML Placemarks that are neither a Point nor a LineString
};

struct doc_reader;

// A reader handing its findings to `sink`; nullptr when out of memory.
doc_reader* doc_open(const doc_sink* sink);

// The next piece of the document; `last` after the final one (which may
// be empty).  0, or -1 once it is found to be neither GPX nor KML, not well
// formed, or refused: doc_error tells why and where.  Nothing more may be
// fed after -1.
int doc_feed(doc_reader* reader, const char* data, std::size_t length, bool last);

// Room for the next piece of the document (at most `size` bytes), to be
// read straight into and handed on with doc_feed_room, which is then as
// doc_feed of those bytes (not the last piece: that goes by doc_feed);
// nullptr when there is none (doc_feed then).
char* doc_room(doc_reader* reader, std::size_t size);
int doc_feed_room(doc_reader* reader, std::size_t length);

// Why the reader stopped, such as "mismatched tag", with its line and
// column (both from 1).
const char* doc_error(const doc_reader* reader, long* line, long* column);

doc_kind doc_kind_of(const doc_reader* reader);
doc_passed doc_passed_over(const doc_reader* reader);
// The version attribute of <gpx> ("" when none was seen).
const char* doc_version(const doc_reader* reader);

void doc_close(doc_reader* reader);
