// SPDX-License-Identifier: MIT
// xml_reader.h - the XML parser beneath wpconv's document reader.
//
// The parser turns the bytes of a document into three kinds of event, an
// element's start (its namespace, local name and attributes), its end, and
// character data, and hands them to a handler; what the events mean (GPX,
// KML, waypoints) is the handler's business (document.cpp), which knows
// nothing of the parser.  On Linux the parser is expat (xml_expat.cpp); a
// second one plugs in by implementing these six functions in a file of its
// own, linked in place of that one.
//
// What every parser must do, whichever it is:
//   - read UTF-8 and UTF-16 (by the byte order mark) and the encodings a
//     document declares that it knows (at least ISO-8859-1 and US-ASCII),
//     and hand every name, value and text on as UTF-8, entities and
//     character references decoded, CDATA as text;
//   - load nothing from outside the document (no DTD, no external
//     entity), and refuse a document that declares entities of its own
//     or uses one that is not defined;
//   - refuse, rather than buffer, a single tag or other piece of markup
//     that runs on for more than xml_markup_limit bytes;
//   - split qualified names by the namespaces in scope: an element or
//     attribute in no namespace has ns "".
// Comments, processing instructions and the document type are passed over.
#pragma once

#include <cstddef>
#include <string>

constexpr long xml_markup_limit = 4L * 1024 * 1024;

struct xml_attribute {
    const char* ns;    // "" when in no namespace
    const char* local;
    const char* value;
};

// Where the parser hands its events; `context` is passed back.  Each
// returns 0 to go on, or -1 to stop the parser (after xml_fail).  Text may
// come in pieces of any size, also for one run of text.  The handler may
// change `text` between events (the parser looks at it for each piece of
// text): nullptr while it wants none.  A start's `same_ns` is true when its
// namespace is the same text as the start before it had, which the parser
// knows at no cost (so that the handler need not compare it again); a
// parser may always say false.
struct xml_handler {
    void* context;
    int (*start)(void* context, const char* ns, bool same_ns, const char* local, const xml_attribute* attributes,
                 int count);
    int (*end)(void* context);
    int (*text)(void* context, const char* text, std::size_t length);
};

struct xml_parser;

// A parser handing its events to `handler`; nullptr when out of memory.
xml_parser* xml_open(const xml_handler* handler);

// The next piece of the document; `last` after the final one (which may be
// empty).  0, or -1 once the document is not well formed, is refused, or
// a handler stopped it: xml_error then tells why and where.  Nothing more
// may be fed after -1.
int xml_feed(xml_parser* parser, const char* data, std::size_t length, bool last);

// Room in the parser for the next piece of the document, at most `size`
// bytes, to be read straight into and handed on with xml_feed_room (the
// bytes are not copied again); nullptr when there is none, and xml_feed
// is then used.  The room lasts until the next call on the parser.
char* xml_room(xml_parser* parser, std::size_t size);
// The first `length` bytes of that room, as xml_feed takes a piece (not
// the last: that one goes by xml_feed).
int xml_feed_room(xml_parser* parser, std::size_t length);

// Where the parser is now, line and column from 1: inside a start event,
// where the element's tag begins.
void xml_where(const xml_parser* parser, long* line, long* column);

// From a handler, before it returns -1: why it stops, taken with where
// the parser is now.  The first reason given is the one kept.
void xml_fail(xml_parser* parser, const char* why);

// Why the parser stopped, with its line and column.
const char* xml_error(const xml_parser* parser, long* line, long* column);

void xml_close(xml_parser* parser);

// For the parsers themselves: why and where one stopped, kept alike by
// every parser (xml_stop.cpp, which gives xml_fail and xml_error).
struct xml_stop {
    bool stopped;
    std::string error;
    long line;
    long column;
};

// The parser's own record of why it stopped.
xml_stop* xml_stop_of(xml_parser* parser);
const xml_stop* xml_stop_of(const xml_parser* parser);

// Note why the parser stops, and where it is now; false when it had
// stopped already (the first reason is the one told).
bool xml_note_stop(xml_parser* parser, const char* why);
