// SPDX-License-Identifier: MIT
// xml_expat.cpp - the XML parser on Linux: expat, kept to the rules of
// xml_reader.h.
#include "xml_reader.h"

#include <expat.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Expat joins a namespace and a local name with this character, which no
// URI holds.
constexpr char ns_separator = ' ';

// Where the namespace of an element's start came from: none, the one
// kept from the element before, or another (which is kept from then on).
enum element_ns_kind { ns_unknown, ns_none, ns_kept, ns_other };

} // namespace

struct xml_parser {
    XML_Parser expat;
    const xml_handler* handler;
    // The start event's names, kept between events so that their room is
    // made once.
    std::string element_ns;
    element_ns_kind last_ns; // the last start's namespace (ns_unknown before the first)
    std::vector<std::string> attribute_ns;
    std::vector<xml_attribute> attributes;
    xml_stop stop;
    bool text_wanted;     // expat's text handler is on_text, else on_text_passed
    long long fed;        // bytes fed so far
    long long last_event; // where the last piece of markup or text began
};

namespace {

// Stop from inside one of expat's handlers.
void stop(xml_parser* p, const std::string& why)
{
    if (xml_note_stop(p, why.c_str()))
        XML_StopParser(p->expat, XML_FALSE);
}

// A handler asked to stop: it has told why through xml_fail.
void handler_stops(xml_parser* p)
{
    xml_note_stop(p, "stopped");
    XML_StopParser(p->expat, XML_FALSE);
}

void note_event(xml_parser* p)
{
    XML_Index at = XML_GetCurrentByteIndex(p->expat);
    if (at >= 0)
        p->last_event = at;
}

// Expat's "namespace local" (or "local") into its two parts; the namespace
// is put in `ns_buffer`.  *kept (when given) is true when the namespace
// is what `ns_buffer` held already.
const char* split_name(const XML_Char* full, std::string* ns_buffer, const char** ns, bool* kept_ns = nullptr)
{
    // Mostly the namespace of the element before, which holds no
    // separator: when the name begins with it and the separator, that is
    // where the name splits, found without a look along the namespace.
    std::size_t kept = ns_buffer->size();
    if (kept > 0 && std::strncmp(full, ns_buffer->data(), kept) == 0 && full[kept] == ns_separator) {
        *ns = ns_buffer->c_str();
        if (kept_ns)
            *kept_ns = true;
        return full + kept + 1;
    }
    if (kept_ns)
        *kept_ns = false;
    const char* sep = std::strchr(full, ns_separator);
    if (!sep) {
        *ns = "";
        return full;
    }
    ns_buffer->assign(full, static_cast<std::size_t>(sep - full));
    *ns = ns_buffer->c_str();
    return sep + 1;
}

void XMLCALL on_text(void* data, const XML_Char* text, int length);

// Most text (the blanks between elements, what is in elements passed
// over) is wanted by no one, but where it begins still counts for the
// markup limit: while the handler takes none, expat hands it here.
void XMLCALL on_text_passed(void* data, const XML_Char*, int)
{
    note_event(static_cast<xml_parser*>(data));
}

// After each of the handler's events: expat's text handler set to what
// the handler wants now.
void follow_text(xml_parser* p)
{
    bool wanted = p->handler->text != nullptr;
    if (wanted == p->text_wanted)
        return;
    p->text_wanted = wanted;
    XML_SetCharacterDataHandler(p->expat, wanted ? on_text : on_text_passed);
}

void XMLCALL on_text(void* data, const XML_Char* text, int length)
{
    xml_parser* p = static_cast<xml_parser*>(data);
    note_event(p);
    if (p->stop.stopped)
        return;
    if (p->handler->text && p->handler->text(p->handler->context, text, static_cast<std::size_t>(length)) != 0)
        handler_stops(p);
    follow_text(p);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes)
{
    xml_parser* p = static_cast<xml_parser*>(data);
    note_event(p);
    if (p->stop.stopped)
        return;
    const char* ns;
    bool kept;
    const char* local = split_name(name, &p->element_ns, &ns, &kept);
    // The same namespace as the start before: in none again, or in the
    // one element_ns held then and holds still.
    element_ns_kind kind = ns[0] == '\0' ? ns_none : kept ? ns_kept : ns_other;
    bool same_ns = kind != ns_other && kind == p->last_ns;
    p->last_ns = kind == ns_other ? ns_kept : kind;
    p->attributes.clear();
    std::size_t spaced = 0; // attributes in a namespace
    for (int i = 0; attributes[i]; i += 2) {
        xml_attribute a;
        a.ns = "";
        a.local = attributes[i];
        if (std::strchr(attributes[i], ns_separator)) {
            if (p->attribute_ns.size() <= spaced)
                p->attribute_ns.emplace_back();
            a.local = split_name(attributes[i], &p->attribute_ns[spaced++], &a.ns);
            // The next attribute's string may move this one's: its
            // namespace is pointed at below, once all are in place.
            a.ns = nullptr;
        }
        a.value = attributes[i + 1];
        p->attributes.push_back(a);
    }
    // The namespaces' strings do not move once all are in place.
    for (std::size_t i = 0, k = 0; spaced > 0 && i < p->attributes.size(); ++i)
        if (p->attributes[i].ns == nullptr)
            p->attributes[i].ns = p->attribute_ns[k++].c_str();
    if (p->handler->start(p->handler->context, ns, same_ns, local, p->attributes.data(),
                          static_cast<int>(p->attributes.size())) != 0)
        handler_stops(p);
    follow_text(p);
}

void XMLCALL on_end(void* data, const XML_Char*)
{
    xml_parser* p = static_cast<xml_parser*>(data);
    note_event(p);
    // Expat may still end the element whose start stopped the parser.
    if (p->stop.stopped)
        return;
    if (p->handler->end(p->handler->context) != 0)
        handler_stops(p);
    follow_text(p);
}

void XMLCALL on_markup(void* data, const XML_Char*, const XML_Char*)
{
    note_event(static_cast<xml_parser*>(data));
}

void XMLCALL on_comment(void* data, const XML_Char*)
{
    note_event(static_cast<xml_parser*>(data));
}

void XMLCALL on_cdata(void* data)
{
    note_event(static_cast<xml_parser*>(data));
}

void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*)
{
    stop(static_cast<xml_parser*>(data), "the document declares entities of its own (<!ENTITY>); not accepted");
}

void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int)
{
    stop(static_cast<xml_parser*>(data), std::string("the entity &") + name + "; is not defined");
}

} // namespace

xml_parser* xml_open(const xml_handler* handler)
{
    xml_parser* p = new (std::nothrow) xml_parser();
    if (!p)
        return nullptr;
    p->expat = XML_ParserCreateNS(nullptr, ns_separator);
    if (!p->expat) {
        delete p;
        return nullptr;
    }
    p->handler = handler;
    XML_SetUserData(p->expat, p);
    XML_SetElementHandler(p->expat, on_start, on_end);
    p->text_wanted = true;
    XML_SetCharacterDataHandler(p->expat, on_text);
    XML_SetProcessingInstructionHandler(p->expat, on_markup);
    XML_SetCommentHandler(p->expat, on_comment);
    XML_SetCdataSectionHandler(p->expat, on_cdata, on_cdata);
    XML_SetEntityDeclHandler(p->expat, on_entity_declaration);
    XML_SetSkippedEntityHandler(p->expat, on_skipped_entity);
    // No external entity handler and no parameter entity parsing: expat
    // then loads nothing from outside the document.
    XML_SetParamEntityParsing(p->expat, XML_PARAM_ENTITY_PARSING_NEVER);
    return p;
}

namespace {

// After expat has parsed `n` more bytes (to `status`): 0, or -1 when it
// stopped or the markup runs on too long.
int parsed(xml_parser* p, XML_Status status, std::size_t n)
{
    if (status != XML_STATUS_OK) {
        xml_note_stop(p, XML_ErrorString(XML_GetErrorCode(p->expat)));
        return -1;
    }
    p->fed += static_cast<long long>(n);
    if (p->fed - p->last_event > xml_markup_limit) {
        stop(p, "a tag or other markup runs on for more than 4 MiB: not a GPX or KML file");
        return -1;
    }
    return 0;
}

// Expat takes at most INT_MAX bytes at a time.
constexpr std::size_t piece = 1 << 20;

} // namespace

int xml_feed(xml_parser* p, const char* data, std::size_t length, bool last)
{
    if (p->stop.stopped)
        return -1;
    do {
        std::size_t n = length < piece ? length : piece;
        bool final_piece = last && n == length;
        if (parsed(p, XML_Parse(p->expat, data, static_cast<int>(n), final_piece ? XML_TRUE : XML_FALSE), n) != 0)
            return -1;
        data += n;
        length -= n;
    } while (length > 0);
    return 0;
}

// Expat's own buffer, which XML_Parse would copy the piece into.
char* xml_room(xml_parser* p, std::size_t size)
{
    if (p->stop.stopped || size > piece)
        return nullptr;
    return static_cast<char*>(XML_GetBuffer(p->expat, static_cast<int>(size)));
}

int xml_feed_room(xml_parser* p, std::size_t length)
{
    if (p->stop.stopped)
        return -1;
    return parsed(p, XML_ParseBuffer(p->expat, static_cast<int>(length), XML_FALSE), length);
}

void xml_where(const xml_parser* p, long* line, long* column)
{
    *line = static_cast<long>(XML_GetCurrentLineNumber(p->expat));
    *column = static_cast<long>(XML_GetCurrentColumnNumber(p->expat)) + 1;
}

xml_stop* xml_stop_of(xml_parser* p)
{
    return &p->stop;
}

const xml_stop* xml_stop_of(const xml_parser* p)
{
    return &p->stop;
}

void xml_close(xml_parser* p)
{
    if (!p)
        return;
    XML_ParserFree(p->expat);
    delete p;
}
