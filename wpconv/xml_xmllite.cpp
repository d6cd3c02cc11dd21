// SPDX-License-Identifier: MIT
// xml_xmllite.cpp - the XML parser on Windows: XmlLite, the reader Windows
// ships (xmllite.dll, in every Windows since Vista and in Wine), kept to
// the rules of xml_reader.h.
//
// A document in an encoding of a code page (ISO-8859-1, US-ASCII,
// Windows-1252) is made UTF-8 first: XmlLite itself reads only UTF-8 and
// UTF-16 where Windows' MLang is not there.
//
// XmlLite is found at run time (CreateXmlReader from xmllite.dll), so no
// import library is needed.  It reads with document types prohibited: a
// DTD of any kind, and so every entity declaration and everything from
// outside the document, is refused.  XmlLite pulls its input from a
// stream, so the pieces fed are gathered and read when the last one has
// come; a tag that runs on for more than xml_markup_limit is refused as
// the pieces come in.
#include "xml_reader.h"

#include <windows.h>
#include <xmllite.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

using create_reader_fn = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// The gathered document, as the stream XmlLite reads.
class memory_stream : public ISequentialStream {
public:
    explicit memory_stream(const std::vector<char>* bytes) : bytes_(bytes) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(ISequentialStream)) {
            *out = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; } // owned by the parser
    HRESULT STDMETHODCALLTYPE Read(void* out, ULONG size, ULONG* got) override
    {
        std::size_t left = bytes_->size() - at_;
        ULONG n = left < size ? static_cast<ULONG>(left) : size;
        std::memcpy(out, bytes_->data() + at_, n);
        at_ += n;
        if (got)
            *got = n;
        return n < size ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    const std::vector<char>* bytes_;
    std::size_t at_ = 0;
    ULONG refs_ = 1;
};

std::string utf8(const WCHAR* text, UINT length)
{
    std::string out;
    if (length == 0)
        return out;
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

// XmlLite's own errors in words, as expat would say them; others with
// their number.
std::string error_words(HRESULT hr)
{
    switch (static_cast<unsigned long>(hr)) {
    case MX_E_INPUTEND: return "no element found";
    case WC_E_ELEMENTMATCH: return "mismatched tag";
    case WC_E_DTDPROHIBITED:
        return "the document has a document type (<!DOCTYPE>), which may declare entities; not accepted";
    case WC_E_UNDECLAREDENTITY: return "undefined entity";
    case WC_E_XMLCHARACTER:
    case WC_E_SYNTAX:
    case WC_E_NAMECHARACTER: return "not well-formed (invalid token)";
    case NC_E_UNDECLAREDPREFIX: return "unbound prefix";
    case MX_E_ENCODING:
    case MX_E_ENCODINGSWITCH:
    case MX_E_ENCODINGSIGNATURE:
    case XML_E_INVALIDENCODING: return "unknown encoding";
    case SC_E_MAXELEMENTDEPTH: return "elements nested too deep: not a GPX or KML file";
    default: {
        char text[64];
        std::snprintf(text, sizeof text, "not well-formed (XmlLite error 0x%08lX)", static_cast<unsigned long>(hr));
        return text;
    }
    }
}

// The code page of an encoding a document may declare that XmlLite itself
// may not know (it knows UTF-8 and UTF-16; others only where Windows'
// MLang is there): 0 for UTF-8, UTF-16 and names not in this table.
UINT declared_code_page(const std::string& name)
{
    struct known {
        const char* name;
        UINT code_page;
    };
    static const known table[] = {
        {"iso-8859-1", 28591}, {"latin1", 28591}, {"iso_8859-1", 28591}, {"us-ascii", 20127},
        {"ascii", 20127}, {"windows-1252", 1252}, {"cp1252", 1252}, {"iso-8859-15", 28605},
    };
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const known& k : table)
        if (lower == k.name)
            return k.code_page;
    return 0;
}

// A document whose declaration names such an encoding, in UTF-8 with its
// declaration saying so.
void to_utf8(std::vector<char>* document)
{
    std::vector<char>& d = *document;
    if (d.size() < 6 || std::memcmp(d.data(), "<?xml", 5) != 0)
        return;
    std::string head(d.data(), d.size() < 512 ? d.size() : 512);
    std::string::size_type end = head.find("?>");
    std::string::size_type at = head.find("encoding");
    if (end == std::string::npos || at == std::string::npos || at > end)
        return;
    std::string::size_type quote = head.find_first_of("\"'", at);
    if (quote == std::string::npos || quote > end)
        return;
    std::string::size_type close = head.find(head[quote], quote + 1);
    if (close == std::string::npos || close > end)
        return;
    UINT code_page = declared_code_page(head.substr(quote + 1, close - quote - 1));
    if (code_page == 0)
        return;
    std::vector<char> rest(d.begin() + static_cast<long>(close), d.end());
    int units = MultiByteToWideChar(code_page, 0, rest.data(), static_cast<int>(rest.size()), nullptr, 0);
    std::vector<WCHAR> wide(static_cast<std::size_t>(units));
    MultiByteToWideChar(code_page, 0, rest.data(), static_cast<int>(rest.size()), wide.data(), units);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::vector<char> out(d.begin(), d.begin() + static_cast<long>(quote + 1));
    const char utf8_name[] = "UTF-8";
    out.insert(out.end(), utf8_name, utf8_name + 5);
    std::size_t from = out.size();
    out.resize(from + static_cast<std::size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, out.data() + from, bytes, nullptr, nullptr);
    d.swap(out);
}

} // namespace

struct xml_parser {
    const xml_handler* handler;
    IXmlReader* reader;
    std::vector<char> document;
    bool in_tag;
    std::size_t tag_start;
    long depth;     // elements open
    bool had_root;
    xml_stop stop;
    std::vector<char> room; // xml_room's
};

namespace {

// The markup of a new piece: a tag still open after xml_markup_limit bytes
// is refused before more is gathered.
bool markup_within_limit(xml_parser* p, std::size_t from)
{
    for (std::size_t i = from; i < p->document.size(); ++i) {
        char c = p->document[i];
        if (c == '<') {
            p->in_tag = true;
            p->tag_start = i;
        } else if (c == '>') {
            p->in_tag = false;
        }
    }
    return !p->in_tag || p->document.size() - p->tag_start <= static_cast<std::size_t>(xml_markup_limit);
}

// The element the reader is on: its start, with its attributes (the
// namespace declarations among them left out), and its end when empty.
int element(xml_parser* p)
{
    IXmlReader* r = p->reader;
    BOOL empty = r->IsEmptyElement();
    const WCHAR* text = nullptr;
    UINT length = 0;
    r->GetNamespaceUri(&text, &length);
    std::string ns = utf8(text, length);
    r->GetLocalName(&text, &length);
    std::string local = utf8(text, length);
    std::vector<std::string> names; // namespace, local name, value of each
    for (HRESULT hr = r->MoveToFirstAttribute(); hr == S_OK; hr = r->MoveToNextAttribute()) {
        r->GetNamespaceUri(&text, &length);
        std::string attribute_ns = utf8(text, length);
        if (attribute_ns == "http://www.w3.org/2000/xmlns/")
            continue;
        names.push_back(attribute_ns);
        r->GetLocalName(&text, &length);
        names.push_back(utf8(text, length));
        r->GetValue(&text, &length);
        names.push_back(utf8(text, length));
    }
    r->MoveToElement();
    std::vector<xml_attribute> attributes;
    for (std::size_t i = 0; i + 3 <= names.size(); i += 3)
        attributes.push_back({names[i].c_str(), names[i + 1].c_str(), names[i + 2].c_str()});
    const xml_handler* h = p->handler;
    if (h->start(h->context, ns.c_str(), false, local.c_str(), attributes.data(), static_cast<int>(attributes.size()))
        != 0)
        return -1;
    if (empty && h->end(h->context) != 0)
        return -1;
    return 0;
}

// Read the whole gathered document, handing on its events.
int read_document(xml_parser* p)
{
    to_utf8(&p->document);
    memory_stream stream(&p->document);
    if (FAILED(p->reader->SetInput(&stream))) {
        xml_note_stop(p, "XmlLite cannot read the document");
        return -1;
    }
    const xml_handler* h = p->handler;
    int result = 0;
    for (;;) {
        XmlNodeType type;
        HRESULT hr = p->reader->Read(&type);
        if (hr == S_FALSE) {
            // The end: of a whole document only once its root is closed
            // (some readers end early without a word).
            if (p->depth != 0 || !p->had_root) {
                xml_note_stop(p, p->had_root ? "no element found" : "not well-formed (invalid token)");
                result = -1;
            }
            break;
        }
        if (FAILED(hr)) {
            xml_note_stop(p, error_words(hr).c_str());
            result = -1;
            break;
        }
        int r = 0;
        if (type == XmlNodeType_Element) {
            p->had_root = true;
            bool empty = p->reader->IsEmptyElement();
            r = element(p);
            if (!empty)
                ++p->depth;
        } else if (type == XmlNodeType_EndElement) {
            --p->depth;
            r = h->end(h->context);
        } else if ((type == XmlNodeType_Text || type == XmlNodeType_CDATA || type == XmlNodeType_Whitespace)
                   && h->text) {
            const WCHAR* text = nullptr;
            UINT length = 0;
            p->reader->GetValue(&text, &length);
            std::string piece = utf8(text, length);
            r = h->text(h->context, piece.data(), piece.size());
        }
        if (r != 0) {
            xml_note_stop(p, "stopped");
            result = -1;
            break;
        }
    }
    p->reader->SetInput(nullptr);
    return result;
}

} // namespace

xml_parser* xml_open(const xml_handler* handler)
{
    static create_reader_fn create = nullptr;
    if (create == nullptr) {
        HMODULE dll = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (dll == nullptr)
            dll = LoadLibraryW(L"xmllite.dll"); // a system without the search flags (Windows 7 before KB2533623)
        if (dll != nullptr)
            create = reinterpret_cast<create_reader_fn>(reinterpret_cast<void*>(GetProcAddress(dll, "CreateXmlReader")));
        if (create == nullptr)
            return nullptr;
    }
    xml_parser* p = new (std::nothrow) xml_parser();
    if (!p)
        return nullptr;
    p->handler = handler;
    if (FAILED(create(__uuidof(IXmlReader), reinterpret_cast<void**>(&p->reader), nullptr))) {
        delete p;
        return nullptr;
    }
    p->reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    return p;
}

// The room is the parser's own, copied from as xml_feed copies any piece.
char* xml_room(xml_parser* p, std::size_t size)
{
    p->room.resize(size);
    return p->room.data();
}

int xml_feed_room(xml_parser* p, std::size_t length)
{
    return xml_feed(p, p->room.data(), length, false);
}

int xml_feed(xml_parser* p, const char* data, std::size_t length, bool last)
{
    if (p->stop.stopped)
        return -1;
    std::size_t from = p->document.size();
    p->document.insert(p->document.end(), data, data + length);
    if (!markup_within_limit(p, from)) {
        xml_note_stop(p, "a tag or other markup runs on for more than 4 MiB: not a GPX or KML file");
        return -1;
    }
    if (!last)
        return 0;
    return read_document(p);
}

void xml_where(const xml_parser* p, long* line, long* column)
{
    UINT l = 0, c = 0;
    p->reader->GetLineNumber(&l);
    p->reader->GetLinePosition(&c);
    *line = l == 0 ? 1 : static_cast<long>(l);
    *column = c == 0 ? 1 : static_cast<long>(c);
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
    p->reader->Release();
    delete p;
}
