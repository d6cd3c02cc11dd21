// names.h - waypoint and route names as a sentence can carry them.
//
// A name in a sentence is printable ASCII without the characters that
// have a meaning in NMEA 0183 ("$" "*" "," "!" "\" "^" "~"), and no longer
// than the receiver takes.  Names from GPX are UTF-8 and may be anything,
// so they are folded: accented Latin letters become their base letters
// (Latin-1 Supplement and Latin Extended-A; "ß" becomes "ss", "Æ" "AE"),
// other characters the stand-in "_", runs of blanks one space; then cut to
// length.  Two different points whose names come out equal are told apart
// by digits at the end, within the length.
#pragma once

#include <string>
#include <unordered_map>

constexpr char name_stand_in = '_';
constexpr int name_length_default = 8;
constexpr int name_length_max = 20; // keeps any route sentence within 82 characters

// `utf8` folded as above and cut to `max_length` characters; trailing and
// leading blanks dropped.  Malformed UTF-8 gives a stand-in for each bad byte.
std::string name_fold(const std::string& utf8, int max_length);

// Names given out so far, each with the position of the point it names
// (routes: 0, 0).  About 80 bytes a name: the one thing that grows with the
// number of points.
struct name_table {
    struct place {
        long latitude;
        long longitude;
    };
    std::unordered_map<std::string, place> taken;
    std::unordered_map<std::string, long> next_suffix; // per name asked for
    // For points that were renamed: the name asked for and the position, and
    // the name given, so that the same point asked for again (a route point
    // that is also a waypoint) gets the same name.
    std::unordered_map<std::string, std::string> renamed_at;
};

enum name_claim_result {
    name_new,        // the name was free and is now taken
    name_same_point, // given already to this name at this position
    name_renamed,    // taken by another point: *given is a new name
    name_exhausted,  // no free name with digits fits in max_length
};

// Claim `name` (already folded) for the point at (latitude, longitude), or
// for a route when `is_route` (any earlier use is then another route).
// *given is the name to use.
name_claim_result name_claim(name_table& table, const std::string& name, long latitude, long longitude,
                             bool is_route, int max_length, std::string* given);
