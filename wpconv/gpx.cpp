// gpx.cpp - GPX through expat, and GPX written.
#include "gpx.h"

#include "sentence.h"

#include <expat.h>

#include <cstring>
#include <new>

namespace {

// Expat joins a namespace and a local name with this character, which no
// URI holds.
constexpr char ns_separator = ' ';

const char* const gpx_namespaces[] = {
    "http://www.topografix.com/GPX/1/1",
    "http://www.topografix.com/GPX/1/0",
};

// What an open element is to the reader.
enum element_role {
    role_root,     // <gpx>
    role_waypoint, // <wpt> under <gpx>
    role_route,    // <rte> under <gpx>
    role_point,    // <rtept> under <rte>
    role_name,     // <name> of a waypoint, route point or route
    role_number,   // <number> of a route
    role_track,    // <trk> under <gpx>
    role_other,    // anything else: passed over, with what is inside it
};

} // namespace

struct gpx_reader {
    XML_Parser parser;
    const gpx_sink* sink;
    std::vector<element_role> open; // the elements open now, outermost first
    gpx_point point;
    gpx_route route;
    std::string* text; // where character data goes, or nullptr
    bool stopped;
    std::string error;
    long error_line;
    long error_column;
    long long fed;        // bytes fed so far
    long long last_event; // where the last piece of markup or text began
    long tracks;
    long track_points;
    std::string version;
};

namespace {

// Split expat's "namespace local" name; true when the element is GPX's.
bool gpx_name(const XML_Char* full, const char** local)
{
    const char* sep = std::strchr(full, ns_separator);
    if (!sep) {
        *local = full;
        return true;
    }
    *local = sep + 1;
    std::size_t ns_length = static_cast<std::size_t>(sep - full);
    for (const char* ns : gpx_namespaces)
        if (std::strlen(ns) == ns_length && std::memcmp(ns, full, ns_length) == 0)
            return true;
    return false;
}

// Where the parser is now: its line and column, both from 1.
void position_now(const gpx_reader* r, long* line, long* column)
{
    *line = static_cast<long>(XML_GetCurrentLineNumber(r->parser));
    *column = static_cast<long>(XML_GetCurrentColumnNumber(r->parser)) + 1;
}

// Note why the reader stops, and where; false when it had stopped already
// (the first reason is the one told).
bool note_stop(gpx_reader* r, const std::string& why)
{
    if (r->stopped)
        return false;
    r->stopped = true;
    r->error = why;
    position_now(r, &r->error_line, &r->error_column);
    return true;
}

// Stop the reader from a handler.
void stop(gpx_reader* r, const std::string& why)
{
    if (note_stop(r, why))
        XML_StopParser(r->parser, XML_FALSE);
}

void note_event(gpx_reader* r)
{
    XML_Index at = XML_GetCurrentByteIndex(r->parser);
    if (at >= 0)
        r->last_event = at;
}

// The attribute `want` (in no namespace) into *value.
bool attribute(const XML_Char** attributes, const char* want, std::string* value)
{
    for (int i = 0; attributes[i]; i += 2) {
        if (std::strcmp(attributes[i], want) == 0) {
            *value = attributes[i + 1];
            return true;
        }
    }
    return false;
}

void begin_point(gpx_reader* r, const XML_Char** attributes)
{
    r->point = gpx_point();
    r->point.has_latitude = attribute(attributes, "lat", &r->point.latitude);
    r->point.has_longitude = attribute(attributes, "lon", &r->point.longitude);
    position_now(r, &r->point.line, &r->point.column);
}

// Where the text of a <name> or <number> goes, by the element `holder` it
// is in.
std::string* text_holder(gpx_reader* r, element_role role, element_role holder)
{
    if (role == role_number)
        return &r->route.number;
    return holder == role_route ? &r->route.name : &r->point.name;
}

element_role role_of(gpx_reader* r, bool ours, const char* local)
{
    element_role parent = r->open.back();
    if (!ours)
        return role_other;
    switch (parent) {
    case role_root:
        if (std::strcmp(local, "wpt") == 0)
            return role_waypoint;
        if (std::strcmp(local, "rte") == 0)
            return role_route;
        if (std::strcmp(local, "trk") == 0)
            return role_track;
        return role_other;
    case role_waypoint:
    case role_point:
        return std::strcmp(local, "name") == 0 ? role_name : role_other;
    case role_route:
        if (std::strcmp(local, "rtept") == 0)
            return role_point;
        if (std::strcmp(local, "name") == 0)
            return role_name;
        if (std::strcmp(local, "number") == 0)
            return role_number;
        return role_other;
    default:
        return role_other;
    }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    gpx_reader* r = static_cast<gpx_reader*>(data);
    note_event(r);
    if (r->stopped)
        return;
    const char* local;
    bool ours = gpx_name(name, &local);
    if (r->open.empty()) {
        if (!ours) {
            std::string ns(name, static_cast<std::size_t>(local - 1 - name));
            stop(r, std::string("the document's <") + local + "> is in the namespace " + ns
                     + ", not GPX 1.1's or 1.0's: not a GPX file");
            return;
        }
        if (std::strcmp(local, "gpx") != 0) {
            stop(r, std::string("the document is <") + local + ">, not <gpx>: not a GPX file");
            return;
        }
        attribute(attributes, "version", &r->version);
        r->open.push_back(role_root);
        return;
    }
    // Inside a passed-over element everything is passed over, except that
    // a track's points are counted.
    element_role role = r->open.back() == role_other || r->open.back() == role_track
        || r->open.back() == role_name || r->open.back() == role_number
        ? role_other
        : role_of(r, ours, local);
    if (ours && std::strcmp(local, "trkpt") == 0)
        ++r->track_points;
    r->text = nullptr;
    switch (role) {
    case role_waypoint:
    case role_point:
        begin_point(r, attributes);
        break;
    case role_route:
        r->route = gpx_route();
        position_now(r, &r->route.line, &r->route.column);
        break;
    case role_track:
        ++r->tracks;
        break;
    case role_name:
    case role_number:
        r->text = text_holder(r, role, r->open.back());
        r->text->clear();
        break;
    default:
        break;
    }
    r->open.push_back(role);
}

void XMLCALL on_end(void* data, const XML_Char*)
{
    gpx_reader* r = static_cast<gpx_reader*>(data);
    note_event(r);
    // Expat may still end the element whose start stopped the reader.
    if (r->stopped || r->open.empty())
        return;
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
        r->route = gpx_route();
        break;
    default:
        break;
    }
    // Text of a name stops at a child element and goes on after it.
    if (!r->open.empty() && (r->open.back() == role_name || r->open.back() == role_number)) {
        element_role holder = r->open.size() >= 2 ? r->open[r->open.size() - 2] : role_other;
        r->text = text_holder(r, r->open.back(), holder);
    }
}

void XMLCALL on_text(void* data, const XML_Char* text, int length)
{
    gpx_reader* r = static_cast<gpx_reader*>(data);
    note_event(r);
    if (r->stopped || !r->text || r->text->size() >= gpx_text_limit)
        return;
    std::size_t room = gpx_text_limit - r->text->size();
    std::size_t n = static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : room;
    r->text->append(text, n);
}

void XMLCALL on_markup(void* data, const XML_Char*, const XML_Char*)
{
    note_event(static_cast<gpx_reader*>(data));
}

void XMLCALL on_comment(void* data, const XML_Char*)
{
    note_event(static_cast<gpx_reader*>(data));
}

void XMLCALL on_cdata(void* data)
{
    note_event(static_cast<gpx_reader*>(data));
}

void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*)
{
    stop(static_cast<gpx_reader*>(data), "the document declares entities of its own (<!ENTITY>); not accepted");
}

void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int)
{
    stop(static_cast<gpx_reader*>(data), std::string("the entity &") + name + "; is not defined");
}

void write_coordinates(std::FILE* out, long latitude, long longitude)
{
    char lat[32];
    char lon[32];
    coord_to_degrees(latitude, lat, sizeof lat);
    coord_to_degrees(longitude, lon, sizeof lon);
    std::fprintf(out, "lat=\"%s\" lon=\"%s\"", lat, lon);
}

} // namespace

gpx_reader* gpx_open(const gpx_sink* sink)
{
    gpx_reader* r = new (std::nothrow) gpx_reader();
    if (!r)
        return nullptr;
    r->parser = XML_ParserCreateNS(nullptr, ns_separator);
    if (!r->parser) {
        delete r;
        return nullptr;
    }
    r->sink = sink;
    XML_SetUserData(r->parser, r);
    XML_SetElementHandler(r->parser, on_start, on_end);
    XML_SetCharacterDataHandler(r->parser, on_text);
    XML_SetProcessingInstructionHandler(r->parser, on_markup);
    XML_SetCommentHandler(r->parser, on_comment);
    XML_SetCdataSectionHandler(r->parser, on_cdata, on_cdata);
    XML_SetEntityDeclHandler(r->parser, on_entity_declaration);
    XML_SetSkippedEntityHandler(r->parser, on_skipped_entity);
    // No external entity handler and no parameter entity parsing: expat
    // then loads nothing from outside the document.
    XML_SetParamEntityParsing(r->parser, XML_PARAM_ENTITY_PARSING_NEVER);
    return r;
}

int gpx_feed(gpx_reader* r, const char* data, std::size_t length, bool last)
{
    if (r->stopped)
        return -1;
    // Expat takes at most INT_MAX bytes at a time.
    constexpr std::size_t piece = 1 << 20;
    do {
        std::size_t n = length < piece ? length : piece;
        bool final_piece = last && n == length;
        if (XML_Parse(r->parser, data, static_cast<int>(n), final_piece ? XML_TRUE : XML_FALSE)
            != XML_STATUS_OK) {
            note_stop(r, XML_ErrorString(XML_GetErrorCode(r->parser)));
            return -1;
        }
        r->fed += static_cast<long long>(n);
        if (r->fed - r->last_event > gpx_markup_limit) {
            stop(r, "a tag or other markup runs on for more than 4 MiB: not a GPX file");
            return -1;
        }
        data += n;
        length -= n;
    } while (length > 0);
    return 0;
}

const char* gpx_error(const gpx_reader* r, long* line, long* column)
{
    *line = r->error_line;
    *column = r->error_column;
    return r->error.c_str();
}

long gpx_tracks(const gpx_reader* r)
{
    return r->tracks;
}

long gpx_track_points(const gpx_reader* r)
{
    return r->track_points;
}

const char* gpx_version(const gpx_reader* r)
{
    return r->version.c_str();
}

void gpx_close(gpx_reader* r)
{
    if (!r)
        return;
    XML_ParserFree(r->parser);
    delete r;
}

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

void gpx_write_start(std::FILE* out)
{
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<gpx version=\"1.1\" creator=\"wpconv\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n",
               out);
}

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

void gpx_write_end(std::FILE* out)
{
    std::fputs("</gpx>\n", out);
}
