// SPDX-License-Identifier: MIT
// lines.h - the waypoint lines wpconv writes and reads: $--WPL (a waypoint)
// and $--RTE (a route, by its waypoints' names), with checksums.
//
//   $GPWPL,5412.3840,N,00251.9070,W,HRWCARPK*hh
//   $GPRTE,2,1,c,FELLWALK,HRWCARPK,STILE1,CAIRN,...*hh
//   $GPRTE,2,2,c,FELLWALK,TARN,FOOTBRDG*hh
//
// A route's names are spread over as many $--RTE sentences as it takes to
// keep each within sentence_max_length (82 characters, "$" to LF); the
// first two fields count them and number each.  Mode "c" is a complete
// route (the only kind written; "w", a working route, is read too).
#pragma once

#include "sentence.h"

#include <string>
#include <vector>

// The lines, without their line ends (CR LF is added as they are written).
std::string waypoint_sentence(const char* talker, long latitude, long longitude, const std::string& name);
std::vector<std::string> route_sentences(const char* talker, const std::string& route,
                                         const std::vector<std::string>& names);

struct waypoint {
    std::string name;
    long latitude;
    long longitude;
};

struct route_part {
    long total;  // sentences in the route
    long number; // this one's, 1 to total
    char mode;   // 'c' or 'w'
    std::string route;
    std::vector<std::string> names;
};

// The fields of a $--WPL or $--RTE sentence (as sentence_split gives them,
// the address first) into the waypoint or route part: 0, or -1 with *why
// saying what is wrong (a message for the user, such as
// "the latitude is not ddmm.mmmm").
int read_waypoint(const sentence_field* fields, int count, waypoint* out, const char** why);
int read_route_part(const sentence_field* fields, int count, route_part* out, const char** why);

// What is wrong with a position's fields, by coord_from_fields' result:
// a message for the user, such as "the latitude's minutes are 60 or more".
const char* position_fault(int result, coord_axis axis);

// The kind of sentence from its address: the last three characters of a
// talker's five ("WPL" of "GPWPL"); "" for a proprietary ("P...") or short one.
std::string sentence_type(const sentence_field& address);
