// SPDX-License-Identifier: MIT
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
#include <cstdio>
#include <string>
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

// The names given out, each with the position of the point it names, in
// little memory: the names and positions are records in a scratch file
// (written a block at a time, read back only to tell apart names that
// look alike in memory), and memory holds an open table of 4 bytes a slot
// (a record's place and, in the bits that place leaves over, some of its
// name's hash), rebuilt from the records when it grows or the place needs
// another bit.  Up to 31 slots in 32 are taken, so about 4 to 8 bytes a
// name, whatever its length.
struct name_store {
    std::FILE* file;           // nullptr until the first block is written, or when none can be made
    std::vector<char> pending; // the records after the file's end
    std::uint64_t flushed;     // bytes in the file
};

// One table of records: a key and its value.
struct name_keys {
    std::uint8_t id;
    std::vector<std::uint32_t> slots; // 0 when free, else hash bits above `bits`, a record's offset / 8 + 1 below
    int bits;                         // the low bits that hold the offset
    std::size_t count;
};

struct name_table {
    struct place {
        long latitude;
        long longitude;
    };
    name_store store;
    name_keys places;   // name: position
    name_keys renamed;  // name asked for and position: the name given (for the same point asked again)
    name_keys suffixes; // name: the number to try next, for a name that came more than once
    name_table();
    ~name_table();
    name_table(const name_table&) = delete;
    name_table& operator=(const name_table&) = delete;
};

// Whether `key` is in one of the table's sets of records, with its value;
// and `key` set to `value` there, whether it was there or not.
bool name_keys_find(name_table& table, const name_keys& keys, const std::string& key, std::string* value);
void name_keys_set(name_table& table, name_keys& keys, const std::string& key, const std::string& value);
// A position as the key or value of a record.
std::string name_place_key(long latitude, long longitude);

// The place of `name`, or, when it is not in the table, the name put
// there at (latitude, longitude): true when it was there already.
bool name_find_or_add(name_table& table, const std::string& name, long latitude, long longitude,
                      name_table::place* at);
// Whether `name` is in the table, with its place.
bool name_find(name_table& table, const std::string& name, name_table::place* at);
// Put `name` (not in it yet) in the table.
void name_add(name_table& table, const std::string& name, long latitude, long longitude);

// Start fetching the table's memory where `name` is looked for, a while
// before name_claim looks for it: the table is too large to stay in the
// cache while the file streams past.
void name_prefetch(const name_table& table, const std::string& name);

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
