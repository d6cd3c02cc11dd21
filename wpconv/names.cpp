// names.cpp - folding names to a sentence's characters, and telling apart
// names that come out equal.
#include "names.h"

#include <cstdint>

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
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0;
}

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

void append_folded(std::string& out, std::uint32_t c)
{
    if (c >= 0x21 && c <= 0x7E && !reserved(c)) {
        out += static_cast<char>(c);
        return;
    }
    if (c >= 0xC0 && c < 0x180 && latin_fold[c - 0xC0][0] != '\0') {
        out += latin_fold[c - 0xC0];
        return;
    }
    out += name_stand_in;
}

} // namespace

std::string name_fold(const std::string& utf8, int max_length)
{
    std::string out;
    bool pending_space = false;
    std::size_t at = 0;
    while (at < utf8.size() && out.size() < static_cast<std::size_t>(max_length)) {
        std::uint32_t c = next_char(utf8, &at);
        if (blank(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        append_folded(out, c);
    }
    if (out.size() > static_cast<std::size_t>(max_length))
        out.resize(static_cast<std::size_t>(max_length));
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

name_claim_result name_claim(name_table& table, const std::string& name, long latitude, long longitude,
                             bool is_route, int max_length, std::string* given)
{
    auto found = table.taken.find(name);
    if (found == table.taken.end()) {
        table.taken.emplace(name, name_table::place{latitude, longitude});
        *given = name;
        return name_new;
    }
    std::string here;
    if (!is_route) {
        if (found->second.latitude == latitude && found->second.longitude == longitude) {
            *given = name;
            return name_same_point;
        }
        here = name + '\0' + std::to_string(latitude) + ',' + std::to_string(longitude);
        auto before = table.renamed_at.find(here);
        if (before != table.renamed_at.end()) {
            *given = before->second;
            return name_same_point;
        }
    }
    long& suffix = table.next_suffix[name];
    if (suffix < 2)
        suffix = 2;
    for (;; ++suffix) {
        std::string digits = std::to_string(suffix);
        if (digits.size() > static_cast<std::size_t>(max_length))
            return name_exhausted;
        std::string candidate = name.substr(0, static_cast<std::size_t>(max_length) - digits.size()) + digits;
        if (table.taken.find(candidate) == table.taken.end()) {
            table.taken.emplace(candidate, name_table::place{latitude, longitude});
            if (!is_route)
                table.renamed_at.emplace(here, candidate);
            ++suffix;
            *given = candidate;
            return name_renamed;
        }
    }
}
