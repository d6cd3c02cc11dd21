// SPDX-License-Identifier: MIT
// to_gpx.cpp - wpconv to-gpx: a waypoint file (a capture as wprecv stores
// it, or any file of sentences) to GPX 1.1: its waypoints, its routes and
// the track of its fixes.
#include "wpconv.h"

#include "gpx.h"
#include "names.h"
#include "reading.h"
#include "version.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Converts a stream of sentences to GPX in one pass over the input. read_lines hands each line to
// gpx_line, which checks it, has it read and passes it on by meaning, all sharing one to_gpx.
// Waypoints are written as they come; routes wait in memory and track points in a scratch file,
// because the output has waypoints first, then routes, then the track. Once the input has ended,
// run_to_gpx finishes the track, then calls write_routes and write_track in that order.
struct to_gpx {
    output* out;
    const input* in;
    verbosity told;
    name_table positions; // every waypoint's name, with its position
    std::vector<complete_route> routes;
    route_builder builder;
    other_kinds others;
    track_builder track;
    track_sink track_to;
    std::FILE* track_file; // the track's points, written after the routes
    long waypoints;
    long unchecked_fixes; // told together
    // Counts what was left out as wrong; above 0 the exit status is exit_faults, though the output
    // is still kept.
    long faults;
};

// Names as GPX gets them: printable ASCII, anything else "?".
std::string printable(const std::string& name, bool* changed)
{
    std::string out = name;
    *changed = false;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            c = '?';
            *changed = true;
        }
    }
    return out;
}

void track_point_out(void* context, const track_point& p, bool new_segment)
{
    to_gpx* s = static_cast<to_gpx*>(context);
    // The segment count is taken to include the new one: at 1 there is no earlier segment to
    // close. The last segment is closed by write_track.
    if (new_segment)
        std::fputs(s->track.segments == 1 ? "    <trkseg>\n" : "    </trkseg>\n    <trkseg>\n", s->track_file);
    gpx_write_track_point(s->track_file, p);
}

void take_waypoint(to_gpx* s, const line_event& e, const waypoint& wp)
{
    const char* where = s->in->name.c_str();
    bool changed;
    std::string name = printable(wp.name, &changed);
    if (changed)
        say("%s:%ld: the name has bytes that are not printable ASCII; they are written as ?\n", where, e.number);
    name_table::place at;
    // Only the first position of a name goes into the table, as name_add needs a name that is not
    // there yet. A second point of that name elsewhere is still written and counted; an exact
    // repeat is neither.
    if (name_find(s->positions, name, &at)) {
        if (at.latitude == wp.latitude && at.longitude == wp.longitude)
            return; // the same waypoint again
        say("%s:%ld: a second waypoint named %s, at another place; routes use the first\n", where, e.number,
            shown(name).c_str());
    } else {
        name_add(s->positions, name, wp.latitude, wp.longitude);
    }
    ++s->waypoints;
    gpx_write_waypoint(s->out->file, "wpt", name, wp.latitude, wp.longitude, "  ");
}

void take_route(to_gpx* s, const line_event& e, const route_part& part)
{
    const char* where = s->in->name.c_str();
    route_drop dropped;
    complete_route done;
    route_step step = route_take(&s->builder, part, e.number, &dropped, &done);
    // One sentence can both end an unfinished route and be refused itself. If 4 of 5 comes after
    // 2, the route is dropped with came 2 and the sentence is out of order: two faults. The other
    // fields of dropped are set only when came is above 0.
    if (dropped.came > 0) {
        say("%s:%ld: route %s is not complete: %ld of its %ld sentences came; left out\n", where, e.number,
            shown(dropped.name).c_str(), dropped.came, dropped.total);
        ++s->faults;
    }
    if (step == step_out_of_order) {
        say("%s:%ld: route sentence %ld of %ld of route %s does not follow the one before; left out\n", where,
            e.number, part.number, part.total, shown(part.route).c_str());
        ++s->faults;
    }
    if (step == step_complete) {
        bool changed;
        done.name = printable(done.name, &changed);
        // The same replacement as for waypoint names, so that write_routes finds these names in
        // the table.
        for (std::string& n : done.names)
            n = printable(n, &changed);
        // Kept until the input ends, since a route may name waypoints that come after it.
        s->routes.push_back(done);
    }
}

void gpx_line(void* context, const line_event& e)
{
    to_gpx* s = static_cast<to_gpx*>(context);
    const std::string& text = *e.text;
    if (text.empty() || text[0] != '$')
        return;
    const char* where = s->in->name.c_str();
    // Tested before the checksum, so a line that is too long is told as that and not as damaged or
    // unchecked.
    if (e.cut) {
        say("%s:%ld: longer than %zu characters: not a sentence; left out\n", where, e.number, line_limit);
        ++s->faults;
        return;
    }
    int computed = 0;
    sentence_kind kind = sentence_classify_strict(text.data(), text.size(), &computed);
    if (kind == sentence_damaged) {
        say("%s:%ld: checksum damaged (%s, should be *%02X); left out: %s\n", where, e.number,
            shown(text.substr(text.find('*')), 12).c_str(), computed, shown(text, 90).c_str());
        ++s->faults;
        return;
    }
    // Read before a missing checksum is told, so kinds not converted cause no message of their
    // own, only a count. A damaged line of such a kind has already been counted as a fault above.
    sentence_reading r = read_sentence(text, &s->others);
    if (r.meaning == meaning_unknown)
        return;
    // A stream of fixes without checksums is told once, at the end.
    if (kind == sentence_unchecked) {
        // Only fixes that could be read are counted for the summary; an invalid one without a
        // checksum is told by line instead, unless quiet.
        if (r.meaning == meaning_fix && s->told != verbosity_every)
            ++s->unchecked_fixes;
        else if (s->told != verbosity_quiet)
            say("%s:%ld: no checksum; taken as it stands\n", where, e.number);
    }
    if (r.meaning == meaning_invalid) {
        say("%s:%ld: %s; left out: %s\n", where, e.number, r.why, shown(text, 90).c_str());
        ++s->faults;
        return;
    }
    // Unknown and invalid readings have returned by now, so the last branch is a fix.
    if (r.meaning == meaning_waypoint)
        take_waypoint(s, e, r.wp);
    else if (r.meaning == meaning_route)
        take_route(s, e, r.part);
    else
        track_take(&s->track, r.fix);
}

// The routes, after all the waypoints as GPX has them, each point with its
// waypoint's position.
void write_routes(to_gpx* s)
{
    const char* where = s->in->name.c_str();
    for (const complete_route& r : s->routes) {
        gpx_write_route_start(s->out->file, r.name);
        for (const std::string& name : r.names) {
            name_table::place at;
            // A point without a waypoint is skipped but its route is still written, even if no
            // point remains.
            if (!name_find(s->positions, name, &at)) {
                say("%s:%ld: route %s: waypoint %s is not in the file; left out of the route\n", where, r.line,
                    shown(r.name).c_str(), shown(name).c_str());
                ++s->faults;
                continue;
            }
            gpx_write_waypoint(s->out->file, "rtept", name, at.latitude, at.longitude, "    ");
        }
        gpx_write_route_end(s->out->file);
    }
}

// The track, after the routes.  0, or -1 after telling it could not be
// written.
int write_track(to_gpx* s)
{
    // Without points no segment was opened, so there is no closing tag to write.
    if (s->track.points == 0)
        return 0;
    std::fputs("    </trkseg>\n", s->track_file);
    std::fputs("  <trk>\n", s->out->file);
    // The copy goes straight to the file descriptor, so text still in the output's stdio buffer
    // must be flushed first or it would land after the track points.
    int error = std::fflush(s->out->file) != 0 ? errno : copy_file(s->track_file, fileno(s->out->file));
    if (error != 0) {
        say("%s: cannot be written (%s)\n", s->out->name.c_str(), std::strerror(error));
        return -1;
    }
    std::fputs("  </trk>\n", s->out->file);
    return 0;
}

void summary(const to_gpx* s)
{
    const char* where = s->in->name.c_str();
    if (s->told == verbosity_quiet)
        return;
    const track_builder& t = s->track;
    if (t.fixes > 0) {
        // This line is put together in pieces: it has no line end here, the invalid count may
        // follow, and the fputs below ends it.
        say("%s: %ld fix%s: a track of %ld point%s in %ld segment%s", where, t.fixes, t.fixes == 1 ? "" : "es",
            t.points, t.points == 1 ? "" : "s", t.segments, t.segments == 1 ? "" : "s");
        if (t.invalid > 0)
            std::fprintf(stderr, "; %ld the receiver marked invalid, left out", t.invalid);
        std::fputs("\n", stderr);
    }
    if (s->unchecked_fixes > 0)
        say("%s: %ld fix sentence%s without a checksum, taken as they stand\n", where, s->unchecked_fixes,
            s->unchecked_fixes == 1 ? "" : "s");
    if (s->others.total > 0)
        say("%s: %ld sentence%s of other kinds passed over (%s)\n", where, s->others.total,
            s->others.total == 1 ? "" : "s", kinds_list(s->others).c_str());
}

} // namespace

int run_to_gpx(input* in, output* out, verbosity told, bool* keep)
{
    *keep = false;
    // The braces zero the counts and leave the builder without an open route.
    to_gpx s{};
    s.out = out;
    s.in = in;
    s.told = told;
    // The sink carries the address of s, which track_point_out gets back as its context, so s must
    // outlive the track.
    s.track_to = track_sink{&s, track_point_out};
    track_start(&s.track, &s.track_to);
    s.track_file = scratch_file(out->name.c_str());
    if (!s.track_file)
        return exit_usage;
    gpx_write_start(out->file, WP_VERSION);
    long ctrl_z_line;
    int read = read_lines(in, &ctrl_z_line, gpx_line, &s);
    int status = read == -1 ? exit_usage : read == -2 ? exit_faults : exit_ok;
    // After a failed read neither routes nor track are written, and keep stays false.
    if (status == exit_ok) {
        track_finish(&s.track);
        // route_take gives up a route only when another route sentence comes, so one still open at
        // the end has to be told here.
        if (s.builder.open) {
            say("%s: route %s is not complete: %ld of its %ld sentences came; left out\n", in->name.c_str(),
                shown(s.builder.route.route).c_str(), s.builder.next - 1, s.builder.route.total);
            ++s.faults;
        }
        write_routes(&s);
        if (write_track(&s) != 0)
            status = exit_usage;
    }
    // Closed before the status is looked at, so a failure does not leave the scratch file open.
    std::fclose(s.track_file);
    if (status != exit_ok)
        return status;
    gpx_write_end(out->file);
    summary(&s);
    // With faults the reader has already been told why nothing came out, so this is said only when
    // there were none.
    if (s.waypoints == 0 && s.routes.empty() && s.track.fixes == 0 && s.faults == 0)
        say("%s: no waypoints, routes or fixes in it\n", in->name.c_str());
    *keep = true;
    return s.faults > 0 ? exit_faults : exit_ok;
}
