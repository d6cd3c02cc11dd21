// gpx.h - GPX 1.1 written: waypoints, routes and tracks.
#pragma once

#include <cstdio>
#include <string>

// Writing GPX 1.1, creator "wpconv": the start, a waypoint, a route, the end.
// Coordinates are in units of 0.0001 minute (see sentence.h).  Names are
// written as given, escaped; they must be UTF-8.
void gpx_write_start(std::FILE* out);
void gpx_write_waypoint(std::FILE* out, const char* element, const std::string& name,
                        long latitude, long longitude, const char* indent);
void gpx_write_route_start(std::FILE* out, const std::string& name);
void gpx_write_route_end(std::FILE* out);
void gpx_write_end(std::FILE* out);

// `text` with & < > " ' written as entity references.
std::string gpx_escape(const std::string& text);
