// names.h - waypoint and route names as a sentence can carry them.
//
// A name in a sentence is printable ASCII without the characters that
// have a meaning in NMEA 0183 ("$" "*" "," "!" "\" "^" "~"), and no longer
// than the receiver takes.  Names from GPX and KML are UTF-8 and may be
// anything, so they are folded as a reader would: accented Latin letters
// to their base letters whether the accent is composed or decomposed ("ß"
// becomes "ss", "Æ" "AE"), typographic punctuation to its ASCII form
// (curly quotes, dashes, the ellipsis), other scripts transliterated to
// Latin and then ASCII (with ICU, when wpconv is built with it), runs of
// blanks one space; what is left, and the reserved characters, become the
// stand-in "_".  Then the name is cut to length.
//
// Two different points whose names come out equal are told apart: by the
// digits the original ended in, where the cut took them, else by
// numbering in order (CAIRN, CAIRN2, CAIRN3, ...), within the length.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

constexpr char name_stand_in = '_';
constexpr int name_length_default = 8;
constexpr int name_length_max = 20; // keeps any route sentence within 82 characters

// What folding did to a name.
enum name_change {
    change_ascii = 1,    // letters or punctuation written in ASCII
    change_stand_in = 2, // characters a sentence cannot carry written as "_"
    change_cut = 4,      // shortened to the length
};

// `utf8` folded as above and cut to `max_length` characters; leading and
// trailing blanks dropped.  Malformed UTF-8 gives a stand-in for each bad
// byte.  *changes (when given) gets the name_change bits; *whole (when
// given) the name folded but not cut.
std::string name_fold(const std::string& utf8, int max_length, unsigned* changes = nullptr,
                      std::string* whole = nullptr);

// Whether names in other scripts are transliterated (wpconv built with
// ICU), and by which version: "ICU 72.1", or "" when they are not.
const char* name_transliteration();

// A set of names, each with the position of the point it names, kept
// compactly: a name's bytes and position in one record of a block, the
// set an open table of record numbers.  About 25 bytes a name of 8
// characters.
struct name_table {
    struct place {
        long latitude;
        long longitude;
    };
    std::vector<std::vector<char>> blocks; // records: latitude, longitude, length, bytes
    std::vector<std::uint32_t> slots;      // 0 when free, else the record's offset + 1
    std::vector<std::uint8_t> tags;        // a few bits of each slot's name's hash, to pass over most others
    std::size_t count;
    // Only for names that came more than once: where numbering goes on,
    // and which name a renamed point was given (by the name asked for and
    // its position), so that the same point asked for again (a route point
    // that is also a waypoint) gets the same name.
    std::unordered_map<std::string, long> next_suffix;
    std::unordered_map<std::string, std::string> renamed_at;
};

// Whether `name` is in the table, with its place.
bool name_find(const name_table& table, const std::string& name, name_table::place* at);
// Put `name` (not in it yet) in the table.
void name_add(name_table& table, const std::string& name, long latitude, long longitude);

enum name_claim_result {
    name_new,        // the name was free and is now taken
    name_same_point, // given already to this name at this position
    name_renamed,    // taken by another point: *given is a new name
    name_exhausted,  // no free name with digits fits in max_length
};

// Claim `name` (folded and cut; `whole` is the name folded but not cut) for
// the point at (latitude, longitude), or for a route when `is_route` (any
// earlier use is then another route).  *given is the name to use.
name_claim_result name_claim(name_table& table, const std::string& name, const std::string& whole, long latitude,
                             long longitude, bool is_route, int max_length, std::string* given);
