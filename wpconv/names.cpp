// SPDX-License-Identifier: MIT
// names.cpp - folding names to a sentence's characters, and telling apart
// names that come out equal.
#include "names.h"

#if WP_HAVE_ICU
#include <unicode/uclean.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>
#include <unicode/uversion.h>
#if WP_ICU_LOADED_LATER
#include <dlfcn.h>
#endif
#endif

#include <cstdlib>
#include <cstring>

namespace {

// U+00C0 to U+017F, each as the ASCII it folds to ("" for the stand-in).
constexpr const char* latin_fold[] = {
    // U+00C0: À Á Â Ã Ä Å Æ Ç È É Ê Ë Ì Í Î Ï
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    // U+00D0: Ð Ñ Ò Ó Ô Õ Ö × Ø Ù Ú Û Ü Ý Þ ß
    "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",
    // U+00E0: à á â ã ä å æ ç è é ê ë ì í î ï
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00F0: ð ñ ò ó ô õ ö ÷ ø ù ú û ü ý þ ÿ
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    // U+0100: Ā ā Ă ă Ą ą Ć ć Ĉ ĉ Ċ ċ Č č Ď ď
    "A", "a", "A", "a", "A", "a", "C", "c", "C", "c", "C", "c", "C", "c", "D", "d",
    // U+0110: Đ đ Ē ē Ĕ ĕ Ė ė Ę ę Ě ě Ĝ ĝ Ğ ğ
    "D", "d", "E", "e", "E", "e", "E", "e", "E", "e", "E", "e", "G", "g", "G", "g",
    // U+0120: Ġ ġ Ģ ģ Ĥ ĥ Ħ ħ Ĩ ĩ Ī ī Ĭ ĭ Į į
    "G", "g", "G", "g", "H", "h", "H", "h", "I", "i", "I", "i", "I", "i", "I", "i",
    // U+0130: İ ı Ĳ ĳ Ĵ ĵ Ķ ķ ĸ Ĺ ĺ Ļ ļ Ľ ľ Ŀ
    "I", "i", "IJ", "ij", "J", "j", "K", "k", "k", "L", "l", "L", "l", "L", "l", "L",
    // U+0140: ŀ Ł ł Ń ń Ņ ņ Ň ň ŉ Ŋ ŋ Ō ō Ŏ ŏ
    "l", "L", "l", "N", "n", "N", "n", "N", "n", "n", "N", "n", "O", "o", "O", "o",
    // U+0150: Ő ő Œ œ Ŕ ŕ Ŗ ŗ Ř ř Ś ś Ŝ ŝ Ş ş
    "O", "o", "OE", "oe", "R", "r", "R", "r", "R", "r", "S", "s", "S", "s", "S", "s",
    // U+0160: Š š Ţ ţ Ť ť Ŧ ŧ Ũ ũ Ū ū Ŭ ŭ Ů ů
    "S", "s", "T", "t", "T", "t", "T", "t", "U", "u", "U", "u", "U", "u", "U", "u",
    // U+0170: Ű ű Ų ų Ŵ ŵ Ŷ ŷ Ÿ Ź ź Ż ż Ž ž ſ
    "U", "u", "U", "u", "W", "w", "Y", "y", "Y", "Z", "z", "Z", "z", "Z", "z", "s",
};
static_assert(sizeof latin_fold / sizeof latin_fold[0] == 0x180 - 0xC0, "one entry per code point");

// Characters with a meaning in a sentence: "$" and "!" start one, "*"
// starts its checksum, "," separates fields, "\" "^" "~" are reserved.
bool reserved(std::uint32_t c)
{
    return c == '$' || c == '*' || c == ',' || c == '!' || c == '\\' || c == '^' || c == '~';
}

bool blank(std::uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Marks that combine with the letter before them: a decomposed accent.
bool combining(std::uint32_t c)
{
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)
        || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Typographic punctuation, and a few signs, in ASCII.
struct ascii_form {
    std::uint32_t code;
    const char* text;
};
constexpr ascii_form punctuation[] = {
    {0x00AB, "\""}, {0x00B4, "'"},  {0x00B7, "."},   {0x00BB, "\""}, {0x00BF, "?"},  {0x00F7, "/"},  {0x02B9, "'"},
    {0x02BC, "'"},  {0x02C6, "^"},  {0x02DC, "~"},   {0x2010, "-"},  {0x2011, "-"},  {0x2012, "-"},
    {0x2013, "-"},  {0x2014, "-"},  {0x2015, "-"},   {0x2018, "'"},  {0x2019, "'"},  {0x201A, "'"},
    {0x201B, "'"},  {0x201C, "\""}, {0x201D, "\""},  {0x201E, "\""}, {0x201F, "\""}, {0x2024, "."},
    {0x2026, "..."}, {0x2032, "'"}, {0x2033, "\""},  {0x2039, "<"},  {0x203A, ">"},  {0x2044, "/"},
    {0x2212, "-"},
};

// Decode one UTF-8 character at text[*at]; a malformed or overlong sequence,
// a surrogate or a value past U+10FFFF takes one byte and gives 0xFFFD.
std::uint32_t next_char(const std::string& text, std::size_t* at)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t i = *at;
    unsigned char b = s[i];
    int extra;
    std::uint32_t c;
    std::uint32_t least;
    if (b < 0x80) {
        *at = i + 1;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07, least = 0x10000;
    } else {
        *at = i + 1;
        return 0xFFFD;
    }
    if (i + static_cast<std::size_t>(extra) >= n) {
        *at = i + 1;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            *at = i + 1;
            return 0xFFFD;
        }
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        *at = i + 1;
        return 0xFFFD;
    }
    *at = i + 1 + extra;
    return c;
}

// The ASCII a character folds to without a library: "" when none.
const char* fold_here(std::uint32_t c)
{
    if (c >= 0xC0 && c < 0x180 && latin_fold[c - 0xC0][0] != '\0')
        return latin_fold[c - 0xC0];
    for (const ascii_form& p : punctuation)
        if (p.code == c)
            return p.text;
    return "";
}

#if WP_HAVE_ICU
// ICU's transliterators are in a library of their own, large and slow to
// load: on Linux it is loaded when a name first needs it, not at every
// start.  Its functions' names carry ICU's version, as the headers name
// them.
#define WP_ICU_TEXT(x) #x
#define WP_ICU_NAME(x) WP_ICU_TEXT(x)
#define WP_ICU_MAJOR WP_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)

using open_function = decltype(&utrans_openU);
using transliterate_function = decltype(&utrans_transUChars);
transliterate_function transliterate_with;

// Other scripts to Latin, then to ASCII: ICU's Any-Latin and Latin-ASCII,
// made once when first needed.  Nullptr when ICU cannot.
UTransliterator* open_to_ascii()
{
#if WP_ICU_LOADED_LATER
    void* library = ::dlopen("libicui18n.so." WP_ICU_MAJOR, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    open_function open_with = reinterpret_cast<open_function>(::dlsym(library, WP_ICU_NAME(utrans_openU)));
    transliterate_with = reinterpret_cast<transliterate_function>(::dlsym(library, WP_ICU_NAME(utrans_transUChars)));
    if (!open_with || !transliterate_with)
        return nullptr;
#else
    open_function open_with = utrans_openU;
    transliterate_with = utrans_transUChars;
#endif
    UChar id[32];
    u_uastrcpy(id, "Any-Latin; Latin-ASCII");
    UErrorCode error = U_ZERO_ERROR;
    UTransliterator* made = open_with(id, -1, UTRANS_FORWARD, nullptr, 0, nullptr, &error);
    return U_FAILURE(error) ? nullptr : made;
}

// `utf8` in other scripts to ASCII; false when ICU cannot.
bool transliterate(const std::string& utf8, std::string* out)
{
    static UTransliterator* to_ascii;
    static bool tried;
    UErrorCode error = U_ZERO_ERROR;
    if (!tried) {
        tried = true;
        to_ascii = open_to_ascii();
    }
    if (!to_ascii)
        return false;
    // Transliterated text can be several times as long (a syllable for
    // each character); the room is made to fit.
    std::vector<UChar> text(utf8.size() * 6 + 16);
    int32_t length = 0;
    error = U_ZERO_ERROR;
    u_strFromUTF8Lenient(text.data(), static_cast<int32_t>(text.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), &error);
    if (U_FAILURE(error))
        return false;
    int32_t limit = length;
    error = U_ZERO_ERROR;
    transliterate_with(to_ascii, text.data(), &length, static_cast<int32_t>(text.size()), 0, &limit, &error);
    if (U_FAILURE(error))
        return false;
    std::vector<char> bytes(static_cast<std::size_t>(length) * 3 + 1);
    int32_t written = 0;
    error = U_ZERO_ERROR;
    u_strToUTF8(bytes.data(), static_cast<int32_t>(bytes.size()), &written, text.data(), length, &error);
    if (U_FAILURE(error))
        return false;
    out->assign(bytes.data(), static_cast<std::size_t>(written));
    return true;
}
#endif

#if WP_HAVE_ICU
// Whether a character is one a library is needed for: neither ASCII,
// nor a blank or mark, nor folded here.
bool needs_library(std::uint32_t c)
{
    return c >= 0x80 && c != 0xFFFD && !blank(c) && !combining(c) && *fold_here(c) == '\0';
}
#endif

// The fold of one character onto `out`, its changes in *changes.
void append_folded(std::string& out, std::uint32_t c, unsigned* changes)
{
    if (c >= 0x21 && c <= 0x7E && !reserved(c)) {
        out += static_cast<char>(c);
        return;
    }
    if (combining(c)) {
        *changes |= change_ascii;
        return;
    }
    const char* ascii = fold_here(c);
    if (*ascii != '\0') {
        *changes |= change_ascii;
        for (const char* a = ascii; *a; ++a)
            append_folded(out, static_cast<unsigned char>(*a), changes);
        return;
    }
    out += name_stand_in;
    *changes |= change_stand_in;
}

// The whole name folded, blanks made single spaces and trimmed.  A run of
// characters in other scripts is transliterated as one (when the library
// is there and `transliterating`), and what comes of it folded in turn.
std::string fold_whole(const std::string& utf8, unsigned* changes, bool transliterating)
{
    std::string out;
    out.reserve(utf8.size());
    bool pending_space = false;
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::size_t start = at;
        std::uint32_t c = next_char(utf8, &at);
        if (blank(c)) {
            pending_space = !out.empty();
            continue;
        }
#if WP_HAVE_ICU
        std::string latin;
        if (transliterating && needs_library(c)) {
            std::size_t end = at;
            for (std::size_t next = at; next < utf8.size(); end = next) {
                std::uint32_t more = next_char(utf8, &next);
                if (!needs_library(more) && !combining(more))
                    break;
            }
            if (transliterate(utf8.substr(start, end - start), &latin)) {
                std::string folded = fold_whole(latin, changes, false);
                *changes |= change_ascii;
                if (!folded.empty()) {
                    if (pending_space)
                        out += ' ';
                    pending_space = false;
                    out += folded;
                }
                at = end;
                continue;
            }
        }
#else
        (void)start;
        (void)transliterating;
#endif
        if (pending_space && !combining(c))
            out += ' ';
        pending_space = false;
        append_folded(out, c, changes);
    }
    return out;
}

// A name that folds to itself: printable ASCII a sentence carries, single
// spaces between words.
bool plain(const std::string& name)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ' ' ? i == 0 || i + 1 == name.size() || name[i + 1] == ' ' : c < 0x21 || c > 0x7E || reserved(c))
            return false;
    }
    return true;
}

} // namespace

std::string name_fold(const std::string& utf8, int max_length, unsigned* changes, std::string* whole)
{
    unsigned changed = 0;
    std::string folded = plain(utf8) ? utf8 : fold_whole(utf8, &changed, true);
    if (whole)
        *whole = folded;
    if (folded.size() > static_cast<std::size_t>(max_length)) {
        folded.resize(static_cast<std::size_t>(max_length));
        changed |= change_cut;
        while (!folded.empty() && folded.back() == ' ')
            folded.pop_back();
    }
    if (changes)
        *changes = changed;
    return folded;
}

const char* name_transliteration()
{
#if WP_HAVE_ICU
    static char version[32];
    if (!version[0]) {
        UVersionInfo info;
        char text[U_MAX_VERSION_STRING_LENGTH];
        u_getVersion(info);
        u_versionToString(info, text);
        std::snprintf(version, sizeof version, "ICU %s", text);
    }
    return version;
#else
    return "";
#endif
}

namespace {

// `name` with `digits` at its end, within `max_length`.
std::string with_digits(const std::string& name, const std::string& digits, int max_length)
{
    std::string out = name.substr(0, static_cast<std::size_t>(max_length) - digits.size());
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out + digits;
}

// The digits a name ends in.
std::string trailing_digits(const std::string& name)
{
    std::size_t i = name.size();
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9')
        --i;
    return name.substr(i);
}

// `candidate` given to the point at `here` (or a route) in place of the
// name it asked for.
name_claim_result renamed(name_table& table, const std::string& candidate, const std::string& here, long latitude,
                          long longitude, bool is_route, std::string* given)
{
    name_add(table, candidate, latitude, longitude);
    if (!is_route)
        name_keys_set(table, table.renamed, here, candidate);
    *given = candidate;
    return name_renamed;
}

} // namespace

name_claim_result name_claim(name_table& table, const std::string& name, const std::string& whole, long latitude,
                             long longitude, bool is_route, int max_length, std::string* given)
{
    name_table::place at;
    if (!name_find_or_add(table, name, latitude, longitude, &at)) {
        *given = name;
        return name_new;
    }
    std::string here;
    if (!is_route) {
        if (at.latitude == latitude && at.longitude == longitude) {
            *given = name;
            return name_same_point;
        }
        here = name + name_place_key(latitude, longitude);
        if (name_keys_find(table, table.renamed, here, given))
            return name_same_point;
    }
    // What told the names apart before the cut, if it was digits at the end.
    std::string digits = whole.size() > name.size() ? trailing_digits(whole) : std::string();
    if (!digits.empty() && digits.size() < static_cast<std::size_t>(max_length)) {
        std::string candidate = with_digits(name, digits, max_length);
        if (candidate != name && !name_find(table, candidate, &at))
            return renamed(table, candidate, here, latitude, longitude, is_route, given);
    }
    std::string next;
    long suffix = name_keys_find(table, table.suffixes, name, &next) ? std::atol(next.c_str()) : 2;
    for (;; ++suffix) {
        std::string number = std::to_string(suffix);
        if (number.size() > static_cast<std::size_t>(max_length))
            return name_exhausted;
        std::string candidate = with_digits(name, number, max_length);
        if (!name_find(table, candidate, &at)) {
            name_keys_set(table, table.suffixes, name, std::to_string(suffix + 1));
            return renamed(table, candidate, here, latitude, longitude, is_route, given);
        }
    }
}
