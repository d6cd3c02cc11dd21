// SPDX-License-Identifier: MIT
// gpx.h - GPX 1.1 written: waypoints, routes and tracks.
#pragma once

#include "fixes.h"

#include <cstdio>
#include <string>

// Writing GPX 1.1, creator "wpconv VERSION": the start, a waypoint, a
// route, a track's point, the end.  Coordinates are in units of 0.0001
// minute (see sentence.h); 180 degrees east is written as -180, as GPX
// has it.  Names are written as given, escaped; they must be UTF-8.
void gpx_write_start(std::FILE* out, const char* version);
void gpx_write_waypoint(std::FILE* out, const char* element, const std::string& name,
                        long latitude, long longitude, const char* indent);
void gpx_write_route_start(std::FILE* out, const std::string& name);
void gpx_write_route_end(std::FILE* out);
// A <trkpt> of a <trkseg>, with its <ele> and <time> where the point has them.
void gpx_write_track_point(std::FILE* out, const track_point& point);
void gpx_write_end(std::FILE* out);

// `text` with & < > " ' written as entity references.
std::string gpx_escape(const std::string& text);
