// SPDX-License-Identifier: MIT
// document.cpp - GPX and KML from the XML parser's events: which element
// is open, what it means, and where its text goes.
#include "document.h"

#include "xml_reader.h"

#include <cstring>
#include <new>

namespace {

const char* const gpx_namespaces[] = {
    "http://www.topografix.com/GPX/1/1",
    "http://www.topografix.com/GPX/1/0",
};

const char* const kml_namespaces[] = {
    "http://www.opengis.net/kml/2.2",
    "http://earth.google.com/kml/2.2",
    "http://earth.google.com/kml/2.1",
    "http://earth.google.com/kml/2.0",
};

// What an open element is to the reader.
enum element_role {
    role_root,      // <gpx> or <kml>
    role_waypoint,  // GPX <wpt>
    role_route,     // GPX <rte>
    role_point,     // GPX <rtept>
    role_name,      // the <name> of a waypoint, route point, route or Placemark
    role_number,    // GPX <number> of a route
    role_track,     // GPX <trk>
    role_dropped,   // a child of a point that its sentence cannot carry
    role_container, // KML <Document> or <Folder>
    role_placemark, // KML <Placemark>
    role_shape,     // KML <Point> or <LineString> of a Placemark
    role_coordinates,
    role_other,     // anything else: passed over, with what is inside it
};

// A KML Placemark's shape.
enum shape_kind { shape_none, shape_point, shape_line, shape_other };

// GPX children of a point that a sentence cannot carry, by kind; the rest
// are drop_other.
struct drop_name {
    const char* local;
    doc_drop kind;
};
constexpr drop_name gpx_drops[] = {
    {"ele", drop_elevation}, {"time", drop_time}, {"desc", drop_description}, {"cmt", drop_description},
    {"sym", drop_symbol},    {"link", drop_link},
};
constexpr drop_name kml_drops[] = {
    {"description", drop_description}, {"TimeStamp", drop_time}, {"TimeSpan", drop_time},
};

bool in(const char* ns, const char* const* list, std::size_t count)
{
    if (ns[0] == '\0')
        return true;
    for (std::size_t i = 0; i < count; ++i)
        if (std::strcmp(ns, list[i]) == 0)
            return true;
    return false;
}

// Whether `local` is the name `name`, compared here rather than by a call
// for each of the many names an element is tried against (most differ in
// their first character).
inline bool is(const char* local, const char* name)
{
    for (; *local == *name; ++local, ++name)
        if (*name == '\0')
            return true;
    return false;
}

} // namespace

struct doc_reader {
    xml_parser* parser;
    const doc_sink* sink;
    xml_handler handler;
    doc_kind kind;
    std::vector<element_role> open; // the elements open now, outermost first
    doc_point point;
    doc_route route;
    std::string* text; // where character data goes, or nullptr
    bool last_own;     // the last element begun is in the document's namespace
    // KML: the Placemark being read, and the coordinate being read.
    shape_kind shape;
    std::string tuple;
    bool tuple_cut;
    doc_passed passed;
    std::string version;
    std::string why; // a reason the reader gave for stopping
};

namespace {

int fail(doc_reader* r, const std::string& why)
{
    r->why = why;
    xml_fail(r->parser, r->why.c_str());
    return -1;
}

bool ours(const doc_reader* r, const char* ns)
{
    if (r->kind == doc_kml)
        return in(ns, kml_namespaces, sizeof kml_namespaces / sizeof kml_namespaces[0]);
    return in(ns, gpx_namespaces, sizeof gpx_namespaces / sizeof gpx_namespaces[0]);
}

bool attribute(const xml_attribute* attributes, int count, const char* want, std::string* value)
{
    for (int i = 0; i < count; ++i) {
        if (attributes[i].ns[0] == '\0' && is(attributes[i].local, want)) {
            *value = attributes[i].value;
            return true;
        }
    }
    return false;
}

void begin_point(doc_reader* r, const xml_attribute* attributes, int count)
{
    // Emptied field by field rather than made anew: the strings keep
    // their room from one point to the next.
    doc_point& p = r->point;
    p.name.clear();
    p.dropped = 0;
    p.has_latitude = attribute(attributes, count, "lat", &p.latitude);
    if (!p.has_latitude)
        p.latitude.clear();
    p.has_longitude = attribute(attributes, count, "lon", &p.longitude);
    if (!p.has_longitude)
        p.longitude.clear();
    xml_where(r->parser, &r->point.line, &r->point.column);
}

// The kind of a point's (or Placemark's) child that its sentence cannot carry.
doc_drop drop_kind(const doc_reader* r, bool own, const char* local)
{
    if (!own)
        return drop_other;
    const drop_name* table = r->kind == doc_kml ? kml_drops : gpx_drops;
    std::size_t count = r->kind == doc_kml ? sizeof kml_drops / sizeof kml_drops[0]
                                           : sizeof gpx_drops / sizeof gpx_drops[0];
    for (std::size_t i = 0; i < count; ++i)
        if (is(local, table[i].local))
            return table[i].kind;
    return drop_other;
}

// Where the text of a <name> or <number> goes, by the element `holder` it
// is in.
std::string* text_holder(doc_reader* r, element_role role, element_role holder)
{
    if (role == role_number)
        return &r->route.number;
    return holder == role_route || holder == role_placemark ? &r->route.name : &r->point.name;
}

element_role gpx_role(element_role parent, const char* local)
{
    switch (parent) {
    case role_root:
        if (is(local, "wpt"))
            return role_waypoint;
        if (is(local, "rte"))
            return role_route;
        if (is(local, "trk"))
            return role_track;
        return role_other;
    case role_waypoint:
    case role_point:
        return is(local, "name") ? role_name : role_dropped;
    case role_route:
        if (is(local, "rtept"))
            return role_point;
        if (is(local, "name"))
            return role_name;
        if (is(local, "number"))
            return role_number;
        return role_other;
    default:
        return role_other;
    }
}

element_role kml_role(doc_reader* r, element_role parent, const char* local)
{
    switch (parent) {
    case role_root:
    case role_container:
        if (is(local, "Document") || is(local, "Folder"))
            return role_container;
        return is(local, "Placemark") ? role_placemark : role_other;
    case role_placemark:
        if (is(local, "name"))
            return role_name;
        if (is(local, "Point") || is(local, "LineString")) {
            if (r->shape != shape_none)
                return role_other; // one shape to a Placemark
            r->shape = is(local, "Point") ? shape_point : shape_line;
            return role_shape;
        }
        if (is(local, "MultiGeometry") || is(local, "Polygon") || is(local, "LinearRing") || is(local, "Model")
            || is(local, "Track") || is(local, "MultiTrack")) {
            if (r->shape == shape_none)
                r->shape = shape_other;
            return role_other;
        }
        return drop_kind(r, true, local) == drop_other ? role_other : role_dropped;
    case role_shape:
        return is(local, "coordinates") ? role_coordinates : role_other;
    default:
        return role_other;
    }
}

// The document's root: its kind, or a refusal.
int begin_root(doc_reader* r, const char* ns, const char* local, const xml_attribute* attributes, int count)
{
    if (is(local, "gpx"))
        r->kind = doc_gpx;
    else if (is(local, "kml"))
        r->kind = doc_kml;
    else
        return fail(r, std::string("the document is <") + local + ">, not <gpx> or <kml>: not a GPX or KML file");
    if (!ours(r, ns)) {
        const char* whose = r->kind == doc_gpx ? "GPX 1.1's or 1.0's" : "KML 2.2's";
        std::string what = r->kind == doc_gpx ? "GPX" : "KML";
        r->kind = doc_unknown;
        return fail(r, std::string("the document's <") + local + "> is in the namespace " + ns + ", not " + whose
                           + ": not a " + what + " file");
    }
    attribute(attributes, count, "version", &r->version);
    r->open.push_back(role_root);
    return 0;
}

// The end of one coordinate tuple of KML, "lon,lat[,alt]": a point.
void end_tuple(doc_reader* r)
{
    if (r->tuple.empty() && !r->tuple_cut)
        return;
    doc_point p{};
    p.line = r->route.line;
    p.column = r->route.column;
    std::string::size_type comma = r->tuple.find(',');
    p.has_longitude = true;
    p.longitude = r->tuple.substr(0, comma);
    if (comma != std::string::npos) {
        std::string::size_type next = r->tuple.find(',', comma + 1);
        p.has_latitude = true;
        p.latitude = r->tuple.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        if (next != std::string::npos) {
            std::string alt = r->tuple.substr(next + 1);
            if (alt.find_first_not_of("0.+-") != std::string::npos)
                p.dropped |= 1u << drop_elevation;
        }
    }
    if (r->tuple_cut)
        p.longitude += "...";
    r->tuple.clear();
    r->tuple_cut = false;
    if (r->shape == shape_point && !r->route.points.empty())
        return; // a Point has one coordinate
    r->route.points.push_back(p);
}

void coordinates_text(doc_reader* r, const char* text, std::size_t length)
{
    constexpr std::size_t tuple_limit = 100;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // "lon, lat" written with a blank after the comma is one tuple.
            if (!r->tuple.empty() && r->tuple.back() != ',')
                end_tuple(r);
        } else if (r->tuple.size() < tuple_limit) {
            r->tuple += c;
        } else {
            r->tuple_cut = true;
        }
    }
}

void begin_placemark(doc_reader* r)
{
    r->route = doc_route();
    r->point = doc_point();
    r->shape = shape_none;
    xml_where(r->parser, &r->route.line, &r->route.column);
}

// The end of a Placemark: a waypoint, a route, or counted.
void end_placemark(doc_reader* r)
{
    if (r->shape == shape_point && !r->route.points.empty()) {
        doc_point p = r->route.points[0];
        p.name = r->route.name;
        p.dropped |= r->point.dropped;
        r->sink->waypoint(r->sink->context, p);
    } else if (r->shape == shape_line) {
        r->sink->route(r->sink->context, r->route);
    } else {
        ++r->passed.placemarks;
    }
    r->route = doc_route();
}

int on_text(void* context, const char* text, std::size_t length);

// Text is asked of the parser only where it is kept: in a name, a number or
// coordinates.
void want_text(doc_reader* r)
{
    bool wanted = r->text || (!r->open.empty() && r->open.back() == role_coordinates);
    r->handler.text = wanted ? on_text : nullptr;
}

int on_start(void* context, const char* ns, bool same_ns, const char* local, const xml_attribute* attributes,
             int count)
{
    doc_reader* r = static_cast<doc_reader*>(context);
    if (r->open.empty()) {
        int begun = begin_root(r, ns, local, attributes, count);
        r->last_own = true; // the root is in the document's namespace, or nothing follows
        want_text(r);
        return begun;
    }
    if (static_cast<int>(r->open.size()) >= doc_depth_limit)
        return fail(r, "elements nested more than " + std::to_string(doc_depth_limit)
                           + " deep: not a GPX or KML file");
    element_role parent = r->open.back();
    // Whether the element is the document's: mostly in the namespace of
    // the element before, whose answer holds.
    bool own = same_ns ? r->last_own : ours(r, ns);
    r->last_own = own;
    // Inside a passed-over element everything is passed over, except that
    // a track's points are counted.
    element_role role = role_other;
    if (parent == role_dropped || parent == role_other || parent == role_track || parent == role_name
        || parent == role_number || parent == role_coordinates) {
        role = role_other;
    } else if (!own) {
        role = parent == role_waypoint || parent == role_point ? role_dropped : role_other;
    } else {
        role = r->kind == doc_kml ? kml_role(r, parent, local) : gpx_role(parent, local);
    }
    if (r->kind == doc_gpx && own && is(local, "trkpt"))
        ++r->passed.track_points;
    r->text = nullptr;
    switch (role) {
    case role_waypoint:
    case role_point:
        begin_point(r, attributes, count);
        break;
    case role_route:
        r->route = doc_route();
        xml_where(r->parser, &r->route.line, &r->route.column);
        break;
    case role_track:
        ++r->passed.tracks;
        break;
    case role_placemark:
        begin_placemark(r);
        break;
    case role_dropped:
        r->point.dropped |= 1u << drop_kind(r, own, local);
        break;
    case role_coordinates:
        r->tuple.clear();
        r->tuple_cut = false;
        break;
    case role_name:
    case role_number:
        r->text = text_holder(r, role, parent);
        r->text->clear();
        break;
    default:
        break;
    }
    r->open.push_back(role);
    want_text(r);
    return 0;
}

int on_end(void* context)
{
    doc_reader* r = static_cast<doc_reader*>(context);
    if (r->open.empty())
        return 0;
    element_role role = r->open.back();
    r->open.pop_back();
    r->text = nullptr;
    switch (role) {
    case role_waypoint:
        r->sink->waypoint(r->sink->context, r->point);
        break;
    case role_point:
        r->route.points.push_back(r->point);
        break;
    case role_route:
        r->sink->route(r->sink->context, r->route);
        r->route = doc_route();
        break;
    case role_coordinates:
        end_tuple(r);
        break;
    case role_placemark:
        end_placemark(r);
        break;
    default:
        break;
    }
    // Text of a name stops at a child element and goes on after it.
    if (!r->open.empty() && (r->open.back() == role_name || r->open.back() == role_number)) {
        element_role holder = r->open.size() >= 2 ? r->open[r->open.size() - 2] : role_other;
        r->text = text_holder(r, r->open.back(), holder);
    }
    want_text(r);
    return 0;
}

int on_text(void* context, const char* text, std::size_t length)
{
    doc_reader* r = static_cast<doc_reader*>(context);
    if (!r->open.empty() && r->open.back() == role_coordinates) {
        coordinates_text(r, text, length);
        return 0;
    }
    if (!r->text || r->text->size() >= doc_text_limit)
        return 0;
    std::size_t room = doc_text_limit - r->text->size();
    r->text->append(text, length < room ? length : room);
    return 0;
}

} // namespace

doc_reader* doc_open(const doc_sink* sink)
{
    doc_reader* r = new (std::nothrow) doc_reader();
    if (!r)
        return nullptr;
    r->sink = sink;
    r->handler = xml_handler{r, on_start, on_end, on_text};
    r->parser = xml_open(&r->handler);
    if (!r->parser) {
        delete r;
        return nullptr;
    }
    r->open.reserve(doc_depth_limit);
    return r;
}

int doc_feed(doc_reader* r, const char* data, std::size_t length, bool last)
{
    return xml_feed(r->parser, data, length, last);
}

char* doc_room(doc_reader* r, std::size_t size)
{
    return xml_room(r->parser, size);
}

int doc_feed_room(doc_reader* r, std::size_t length)
{
    return xml_feed_room(r->parser, length);
}

const char* doc_error(const doc_reader* r, long* line, long* column)
{
    return xml_error(r->parser, line, column);
}

doc_kind doc_kind_of(const doc_reader* r)
{
    return r->kind;
}

doc_passed doc_passed_over(const doc_reader* r)
{
    return r->passed;
}

const char* doc_version(const doc_reader* r)
{
    return r->version.c_str();
}

void doc_close(doc_reader* r)
{
    if (!r)
        return;
    xml_close(r->parser);
    delete r;
}
