// SPDX-License-Identifier: MIT
// reading.h - what a "$" line of a waypoint file says, for to-gpx and
// check: a waypoint, a part of a route, a fix, or a kind passed over; and
// routes put together from their numbered sentences.
#pragma once

#include "fixes.h"
#include "lines.h"

#include <map>
#include <string>

enum line_meaning {
    meaning_waypoint, // $--WPL
    meaning_route,    // $--RTE
    meaning_fix,      // $--GGA, $--RMC, $--GLL
    meaning_unknown,  // a kind of sentence not converted here
    meaning_invalid,  // a sentence of a kind read here whose fields are wrong
};

// Sentences of kinds not converted here, counted by their address (the
// first few addresses by name, the rest together).
struct other_kinds {
    std::map<std::string, long> by_address;
    long total;
};

struct sentence_reading {
    line_meaning meaning;
    std::string address; // the first field, such as "GPWPL"
    waypoint wp;         // meaning_waypoint
    route_part part;     // meaning_route
    fix_part fix;        // meaning_fix
    const char* why;     // meaning_invalid: what is wrong
};

// Read a "$" line; one of a kind not converted here is counted in *others.
sentence_reading read_sentence(const std::string& text, other_kinds* others);

// "GPGGA 1, PGRMZ 1".
std::string kinds_list(const other_kinds& kinds);

// Routes come in numbered sentences; this puts them together.
struct route_builder {
    bool open;
    route_part route; // so far: names of the sentences taken
    long next;        // the number of the sentence expected next
    long first_line;
};

struct complete_route {
    std::string name;
    std::vector<std::string> names;
    long line;
};

enum route_step {
    step_taken,        // part of a route still coming
    step_complete,     // the last sentence of a route: *done is the route
    step_out_of_order, // not the next of the route, nor a route's first: not taken
};

// A route given up unfinished: how many of its sentences came.
struct route_drop {
    long came;
    long total;
    std::string name;
};

// Take one route sentence.  An unfinished route is given up (told in
// *dropped, came > 0) when a sentence comes that does not continue it.
route_step route_take(route_builder* b, const route_part& part, long line, route_drop* dropped,
                      complete_route* done);
