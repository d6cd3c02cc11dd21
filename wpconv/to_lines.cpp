// SPDX-License-Identifier: MIT
// to_lines.cpp - wpconv to-lines: GPX or KML to a waypoint file for wpsend,
// $--WPL for each waypoint and route point, $--RTE for each route, and
// what was changed on the way told once for each kind of change.
#include "wpconv.h"

#include "document.h"
#include "lines.h"
#include "names.h"
#include "sentence.h"

#include <string>
#include <utility>
#include <vector>

#ifdef WP_PIPELINE
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#endif

namespace {

// What to-lines changes, each told as a count with its first example.
enum change_kind {
    changed_ascii,
    changed_stand_in,
    changed_cut,
    changed_renamed,
    changed_route_renamed,
    changed_unnamed,
    changed_repeated,
    changed_dropped, // and on: one for each doc_drop
    change_kinds = changed_dropped + drop_kinds
};

// A point's name as the file has it, folded and cut (names.h).
struct folded_name {
    std::string name;  // cut to the length
    std::string whole; // not cut
    unsigned changes;
};

struct change_count {
    long count;
    std::string from; // the first example: the name as the file had it
    std::string to;   // and as it is written
};

struct to_lines {
    output* out;
    const input* in;
    const to_lines_options* options;
    name_table points;
    name_table routes;
    long points_seen;
    long routes_seen;
    long faults;
    change_count changes[change_kinds];
    std::string line; // a sentence being made, its room kept
    // A waypoint is handled when the next one has come (or anything else
    // does: a route, the end of a piece of the file), so that the table's
    // slot for its name is fetched while the next one is read.
    bool holding;
    doc_point held; // its name, where it is and what it dropped
    long held_latitude;
    long held_longitude;
    folded_name held_name;
    folded_name next_name;
};

// What each kind of dropped detail is called.
const char* const dropped_what[drop_kinds] = {
    "elevations", "times", "descriptions", "symbols", "links", "other details (such as extensions)",
};

void note(to_lines* s, change_kind kind, const std::string& from, const std::string& to)
{
    change_count& c = s->changes[kind];
    if (c.count++ == 0) {
        c.from = from;
        c.to = to;
    }
}

// Whether each point's changes are told (-v): the messages are made only
// then.
bool every(const to_lines* s)
{
    return s->options->told == verbosity_every;
}

// What was done to one point, with where it is.
void tell_point(const to_lines* s, const doc_point& p, const std::string& what)
{
    say("%s:%ld:%ld: %s\n", s->in->name.c_str(), p.line, p.column, what.c_str());
}

std::string quoted(const std::string& name)
{
    return "\"" + shown(name) + "\"";
}

const char* position_problem(int result)
{
    return result == coord_out_of_range ? "is out of range" : "is not a decimal number of degrees";
}

// The point's position, or false after telling why it is left out.
bool point_position(to_lines* s, const doc_point& p, const char* what, long* lat, long* lon)
{
    const char* where = s->in->name.c_str();
    if (!p.has_latitude || !p.has_longitude) {
        say("%s:%ld:%ld: %s \"%s\" has no %s; left out\n", where, p.line, p.column, what, shown(p.name).c_str(),
            p.has_latitude ? "longitude (lon)" : "latitude (lat)");
        ++s->faults;
        return false;
    }
    int r = coord_from_degrees(p.latitude.data(), p.latitude.size(), axis_latitude, lat);
    if (r != coord_ok) {
        say("%s:%ld:%ld: %s \"%s\": the latitude \"%s\" %s (-90 to 90); left out\n", where, p.line, p.column, what,
            shown(p.name).c_str(), shown(p.latitude, 30).c_str(), position_problem(r));
        ++s->faults;
        return false;
    }
    r = coord_from_degrees(p.longitude.data(), p.longitude.size(), axis_longitude, lon);
    if (r != coord_ok) {
        say("%s:%ld:%ld: %s \"%s\": the longitude \"%s\" %s (-180 to 180); left out\n", where, p.line, p.column,
            what, shown(p.name).c_str(), shown(p.longitude, 30).c_str(), position_problem(r));
        ++s->faults;
        return false;
    }
    return true;
}

// What folding did to a name that is written: noted, and told for -v.
void note_fold(to_lines* s, const doc_point& p, unsigned changes, const std::string& name)
{
    if (changes & change_ascii)
        note(s, changed_ascii, p.name, name);
    if (changes & change_stand_in)
        note(s, changed_stand_in, p.name, name);
    if (changes & change_cut)
        note(s, changed_cut, p.name, name);
    if (changes == 0 || !every(s))
        return;
    std::string how;
    if (changes & change_ascii)
        how = "written in ASCII";
    if (changes & change_stand_in)
        how += std::string(how.empty() ? "" : ", ") + "characters a sentence cannot carry written as _";
    if (changes & change_cut)
        how += std::string(how.empty() ? "" : ", ") + "shortened to " + std::to_string(s->options->name_length)
            + " characters";
    tell_point(s, p, quoted(p.name) + " is written " + name + " (" + how + ")");
}

// The point's name in the sentence; *fresh when its $--WPL is still to be
// written (false when the same point went out before).  False after
// telling why the point is left out.
bool point_name(to_lines* s, const doc_point& p, folded_name& folded, bool is_waypoint, long lat, long lon,
                std::string* given, bool* fresh)
{
    unsigned changes = folded.changes;
    std::string& whole = folded.whole;
    std::string& name = folded.name;
    bool unnamed = name.empty();
    if (unnamed) {
        name = name_fold("WP" + std::to_string(s->points_seen), s->options->name_length, nullptr, &whole);
        changes = 0;
    }
    name_claim_result r = name_claim(s->points, name, whole, lat, lon, false, s->options->name_length, given);
    *fresh = r != name_same_point;
    if (r == name_exhausted) {
        say("%s:%ld:%ld: \"%s\" cannot be told apart from other points' names within %d characters; left out\n",
            s->in->name.c_str(), p.line, p.column, shown(p.name).c_str(), s->options->name_length);
        ++s->faults;
        return false;
    }
    if (!*fresh) {
        // A route point that is also a waypoint, or a route that comes
        // back to its start, is the same point by design.
        if (is_waypoint) {
            note(s, changed_repeated, p.name, *given);
            if (every(s))
                tell_point(s, p, quoted(p.name) + " comes again at the same place; written once");
        }
        return true;
    }
    if (unnamed) {
        note(s, changed_unnamed, p.name, *given);
        if (every(s))
            tell_point(s, p, "a point without a name is named " + *given);
    }
    note_fold(s, p, changes, name);
    if (r == name_renamed) {
        note(s, changed_renamed, p.name.empty() ? name : p.name, *given);
        if (every(s))
            tell_point(s, p, quoted(p.name) + " is named " + *given + ": " + name + " is another point's name");
    }
    return true;
}

void note_dropped(to_lines* s, const doc_point& p, const std::string& given)
{
    if (p.dropped == 0)
        return;
    std::string which;
    for (int k = 0; k < drop_kinds; ++k) {
        if (p.dropped & (1u << k)) {
            note(s, static_cast<change_kind>(changed_dropped + k), p.name.empty() ? given : p.name, given);
            if (every(s))
                which += std::string(which.empty() ? "" : ", ") + dropped_what[k];
        }
    }
    if (every(s))
        tell_point(s, p, quoted(p.name.empty() ? given : p.name) + ": " + which + " left out");
}

// One point of a waypoint or a route, its position read: its $--WPL
// sentence, written once however often the point comes.  False when it is
// left out; `name` is the name it goes by.
bool point_written(to_lines* s, const doc_point& p, folded_name& folded, bool is_waypoint, long lat, long lon,
                   std::string* name)
{
    bool fresh;
    if (!point_name(s, p, folded, is_waypoint, lat, lon, name, &fresh))
        return false;
    note_dropped(s, p, *name);
    if (fresh)
        write_line(s->out, waypoint_sentence(s->options->talker.c_str(), lat, lon, *name));
    return true;
}

void fold(const to_lines* s, const std::string& name, folded_name* folded)
{
    folded->name = name_fold(name, s->options->name_length, &folded->changes, &folded->whole);
}

// The waypoint held back, handled now.
void take_held(to_lines* s)
{
    if (!s->holding)
        return;
    s->holding = false;
    std::string name;
    point_written(s, s->held, s->held_name, true, s->held_latitude, s->held_longitude, &name);
}

// A waypoint: its position read now, the rest when the next comes.  What
// the rest needs of it is kept (its name, where it is, what it dropped);
// its coordinates' text is told only here.
void lines_waypoint(void* context, const doc_point& p)
{
    to_lines* s = static_cast<to_lines*>(context);
    fold(s, p.name, &s->next_name);
    if (!s->next_name.name.empty())
        name_prefetch(s->points, s->next_name.name);
    take_held(s);
    ++s->points_seen;
    long lat, lon;
    if (!point_position(s, p, "waypoint", &lat, &lon))
        return;
    s->held.name = p.name;
    s->held.line = p.line;
    s->held.column = p.column;
    s->held.dropped = p.dropped;
    s->held_latitude = lat;
    s->held_longitude = lon;
    std::swap(s->held_name, s->next_name);
    s->holding = true;
}

void lines_route(void* context, const doc_route& r)
{
    to_lines* s = static_cast<to_lines*>(context);
    take_held(s);
    const char* where = s->in->name.c_str();
    ++s->routes_seen;
    std::vector<std::string> names;
    for (const doc_point& p : r.points) {
        ++s->points_seen;
        long lat, lon;
        std::string name;
        if (!point_position(s, p, "route point", &lat, &lon))
            continue;
        fold(s, p.name, &s->next_name);
        if (point_written(s, p, s->next_name, false, lat, lon, &name))
            names.push_back(name);
    }
    std::string title = !r.name.empty() ? r.name : !r.number.empty() ? r.number : std::to_string(s->routes_seen);
    std::string whole;
    std::string route = name_fold(title, s->options->name_length, nullptr, &whole);
    if (route.empty())
        route = whole = std::to_string(s->routes_seen);
    if (names.empty()) {
        say("%s:%ld:%ld: route \"%s\" has no points; no route sentence for it\n", where, r.line, r.column,
            shown(title).c_str());
        return;
    }
    std::string given;
    name_claim_result claimed = name_claim(s->routes, route, whole, 0, 0, true, s->options->name_length, &given);
    if (claimed == name_exhausted) {
        say("%s:%ld:%ld: route \"%s\" cannot be told apart from other routes within %d characters; left out\n",
            where, r.line, r.column, shown(title).c_str(), s->options->name_length);
        ++s->faults;
        return;
    }
    if (claimed == name_renamed) {
        note(s, changed_route_renamed, title, given);
        if (s->options->told == verbosity_every)
            say("%s:%ld:%ld: route \"%s\" is named %s: %s is another route's name\n", where, r.line, r.column,
                shown(title).c_str(), given.c_str(), route.c_str());
    }
    for (const std::string& line : route_sentences(s->options->talker.c_str(), given, names))
        write_line(s->out, line);
}

#ifdef WP_PIPELINE
// ---------------------------------------------------------------------------
// Where threads are at hand, the file is read and parsed on one and its
// waypoints handled on another (folded, named, written, told), passed
// between them in order through a ring of records of a fixed size.  Only
// one of the two says anything at a time, and nothing the reading side
// says is said before every waypoint before it is handled: it waits for
// the ring to empty (settle) before it tells a fault, ends the file, or
// handles itself what a record cannot carry (a route, or a waypoint whose
// name or coordinates are longer than a record's room), so messages and
// output come in the order of the file, as on one thread.
// ---------------------------------------------------------------------------

// A record is four cache lines; a point's name and coordinates are kept
// one after the other after its header, so that most points fill one.
constexpr std::size_t record_size = 256;

struct record_header {
    bool under_way; // not a point: the output is sent on its way here
    bool has_latitude;
    bool has_longitude;
    unsigned char name_length;
    unsigned char latitude_length;
    unsigned char longitude_length;
    unsigned dropped;
    long line;
    long column;
};

constexpr std::size_t record_text_room = record_size - sizeof(record_header);

struct alignas(64) point_record {
    record_header h;
    char text[record_text_room]; // the name, the latitude, the longitude
};

constexpr unsigned long ring_records = 1024;
// The handling side is woken for this many records at a time (or when
// the reading side waits for it to finish), the reading side when there
// is room for as many: each side sleeps and is woken a few thousand times
// for a million waypoints, not once for each.
constexpr unsigned long ring_batch = 512;
// The handling side tells how far it is every so many records (and at the
// end of what it found), so that the count does not go back and forth
// between the two processors for each one.
constexpr unsigned long taken_told = 32;
// Looks at the other side's progress before going to sleep.
constexpr int ring_spins = 200;
// The reading side tells the other how far it is every so many records
// (and whenever it waits or settles): telling is a locked instruction,
// and the count's cache line goes over to the other processor each time.
constexpr unsigned long made_told = 16;
// The record this far ahead of the one being filled is asked for, to be
// written, while this one is filled: its cache lines were last read by
// the other processor, and fetching them would otherwise stall the parse.
constexpr unsigned long ring_ahead = 8;

// What each side writes often is on a cache line of its own.
constexpr std::size_t cache_line = 64;

struct pipeline {
    to_lines* s;
    point_record ring[ring_records];
    // Written by the reading side.
    alignas(cache_line) std::atomic<unsigned long> published{0}; // records put in the ring, ever, as told
    std::atomic<unsigned long> wanted{0}; // handled up to here without waiting for a batch
    std::atomic<unsigned long> needed{0}; // what the reading side waits for taken to reach
    std::atomic<bool> closing{false};     // no more records come
    unsigned long taken_seen;             // the reading side's last look at taken
    unsigned long made;                   // records put in the ring, ever (published lags behind)
    // Written by the handling side.
    alignas(cache_line) std::atomic<unsigned long> taken{0}; // records handled, ever
    doc_point point; // a record as the document gave it
    // Written by a side that goes to sleep.
    alignas(cache_line) std::atomic<int> sleepers{0};
    std::mutex lock;
    std::condition_variable woken;
    pthread_t thread;
};

// Until `ready()`: it is looked at for a while, then slept on.  A side
// counts itself among the sleepers before it looks for the last time, and
// the other looks at that count after each step it takes, so no wake-up
// is missed.
template <typename Ready>
void wait_for(pipeline* w, Ready ready)
{
    for (int i = 0; i < ring_spins; ++i)
        if (ready())
            return;
    std::unique_lock<std::mutex> hold(w->lock);
    w->sleepers.fetch_add(1);
    w->woken.wait(hold, ready);
    w->sleepers.fetch_sub(1);
}

void wake(pipeline* w)
{
    if (w->sleepers.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
    }
    w->woken.notify_all();
}

bool batch_ready(const pipeline* w, unsigned long taken)
{
    return w->published.load() - taken >= ring_batch || w->wanted.load() > taken || w->closing.load();
}

void handle_record(pipeline* w, const point_record& r)
{
    if (r.h.under_way) {
        output_under_way(w->s->out);
        return;
    }
    doc_point& p = w->point;
    const char* text = r.text;
    p.name.assign(text, r.h.name_length);
    text += r.h.name_length;
    p.latitude.assign(text, r.h.latitude_length);
    text += r.h.latitude_length;
    p.longitude.assign(text, r.h.longitude_length);
    p.has_latitude = r.h.has_latitude;
    p.has_longitude = r.h.has_longitude;
    p.line = r.h.line;
    p.column = r.h.column;
    p.dropped = r.h.dropped;
    lines_waypoint(w->s, p);
}

// The handling side: each record in turn, until no more come.
void* handle_points(void* context)
{
    pipeline* w = static_cast<pipeline*>(context);
    unsigned long taken = 0;
    for (;;) {
        wait_for(w, [w, taken] { return batch_ready(w, taken); });
        unsigned long end = w->published.load();
        if (end == taken && w->closing.load())
            return nullptr;
        while (taken < end) {
            handle_record(w, w->ring[taken % ring_records]);
            ++taken;
            if (taken % taken_told != 0 && taken != end)
                continue;
            w->taken.store(taken);
            if (w->sleepers.load() > 0 && taken >= w->needed.load())
                wake(w);
        }
    }
}

// Every record made told to the handling side, woken for them if it
// sleeps and they are a batch.
void publish(pipeline* w)
{
    w->published.store(w->made);
    if (w->sleepers.load() > 0 && batch_ready(w, w->taken.load()))
        wake(w);
}

// The reading side waits until every record put in the ring is handled;
// what the handling side did is then seen here.
void settle(pipeline* w)
{
    if (!w)
        return;
    unsigned long all = w->made;
    w->published.store(all);
    w->needed.store(all);
    w->wanted.store(all);
    wake(w);
    wait_for(w, [w, all] { return w->taken.load() >= all; });
}

// The next record to fill, once there is room for it.
point_record* ring_room(pipeline* w)
{
    unsigned long at = w->made;
    if (at - w->taken_seen >= ring_records) {
        w->taken_seen = w->taken.load();
        if (at - w->taken_seen >= ring_records) {
            publish(w);
            w->needed.store(at - ring_records + ring_batch);
            wait_for(w, [w, at] { return w->taken.load() >= at - ring_records + ring_batch; });
            w->taken_seen = w->taken.load();
        }
    }
    const char* ahead = reinterpret_cast<const char*>(&w->ring[(at + ring_ahead) % ring_records]);
    __builtin_prefetch(ahead, 1);
    __builtin_prefetch(ahead + cache_line, 1);
    return &w->ring[at % ring_records];
}

void ring_publish(pipeline* w)
{
    if (++w->made % made_told == 0)
        publish(w);
}

void queue_under_way(pipeline* w)
{
    ring_room(w)->h.under_way = true;
    ring_publish(w);
}

char* copy_text(const std::string& text, char* room, unsigned char* length)
{
    std::memcpy(room, text.data(), text.size());
    *length = static_cast<unsigned char>(text.size());
    return room + text.size();
}

void piped_waypoint(void* context, const doc_point& p)
{
    pipeline* w = static_cast<pipeline*>(context);
    if (p.name.size() + p.latitude.size() + p.longitude.size() > record_text_room) {
        settle(w);
        lines_waypoint(w->s, p);
        return;
    }
    point_record* r = ring_room(w);
    r->h.under_way = false;
    r->h.has_latitude = p.has_latitude;
    r->h.has_longitude = p.has_longitude;
    r->h.dropped = p.dropped;
    r->h.line = p.line;
    r->h.column = p.column;
    char* text = copy_text(p.name, r->text, &r->h.name_length);
    text = copy_text(p.latitude, text, &r->h.latitude_length);
    copy_text(p.longitude, text, &r->h.longitude_length);
    ring_publish(w);
}

void piped_route(void* context, const doc_route& r)
{
    pipeline* w = static_cast<pipeline*>(context);
    settle(w);
    lines_route(w->s, r);
}

// A file this small is read in a few milliseconds: starting the handling
// side and handing its records over would cost more than it saves.
constexpr off_t small_file_bytes = 1 << 20;

bool small_file(const input* in)
{
    struct stat st;
    return fstat(fileno(in->file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < small_file_bytes;
}

// The handling side started, or nullptr when it cannot be or would not
// pay (all is then done on this thread).
pipeline* pipeline_start(to_lines* s)
{
    if (small_file(s->in))
        return nullptr;
    pipeline* w = new (std::nothrow) pipeline();
    if (!w)
        return nullptr;
    w->s = s;
    if (pthread_create(&w->thread, nullptr, handle_points, w) != 0) {
        delete w;
        return nullptr;
    }
    return w;
}

// Every record handled, the handling side ended.
void pipeline_end(pipeline* w)
{
    if (!w)
        return;
    settle(w);
    w->closing.store(true);
    wake(w);
    pthread_join(w->thread, nullptr);
    delete w;
}
#else
// One thread: everything is done as it is read.
struct pipeline;

pipeline* pipeline_start(to_lines*)
{
    return nullptr;
}

void settle(pipeline*) {}
void pipeline_end(pipeline*) {}
void queue_under_way(pipeline*) {}
void piped_waypoint(void*, const doc_point&) {}
void piped_route(void*, const doc_route&) {}
#endif

std::string plural(long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One line for each kind of change, with its count and first example.
void summary(const to_lines* s, const doc_passed& passed)
{
    const char* where = s->in->name.c_str();
    const change_count* c = s->changes;
    auto example = [](const change_count& k) { return shown(k.from) + " \u2192 " + k.to; };
    if (c[changed_ascii].count)
        say("%s: %s written in ASCII, e.g. %s\n", where, plural(c[changed_ascii].count, "name", "names").c_str(),
            example(c[changed_ascii]).c_str());
    if (c[changed_stand_in].count)
        say("%s: %s with characters a sentence cannot carry, written as _, e.g. %s\n", where,
            plural(c[changed_stand_in].count, "name", "names").c_str(), example(c[changed_stand_in]).c_str());
    if (c[changed_cut].count)
        say("%s: %s shortened to %d characters, e.g. %s\n", where,
            plural(c[changed_cut].count, "name", "names").c_str(), s->options->name_length,
            example(c[changed_cut]).c_str());
    if (c[changed_renamed].count)
        say("%s: %s renamed, %s, e.g. %s\n", where, plural(c[changed_renamed].count, "point", "points").c_str(),
            c[changed_renamed].count == 1 ? "its name being another point's" : "their names being other points'",
            example(c[changed_renamed]).c_str());
    if (c[changed_route_renamed].count)
        say("%s: %s renamed, %s, e.g. %s\n", where,
            plural(c[changed_route_renamed].count, "route", "routes").c_str(),
            c[changed_route_renamed].count == 1 ? "its name being another route's" : "their names being other routes'",
            example(c[changed_route_renamed]).c_str());
    if (c[changed_unnamed].count)
        say("%s: %s without a name named by %s place in the file, e.g. %s\n", where,
            plural(c[changed_unnamed].count, "point", "points").c_str(), c[changed_unnamed].count == 1 ? "its" : "their",
            c[changed_unnamed].to.c_str());
    if (c[changed_repeated].count)
        say("%s: %s that came again at the same place written once, e.g. %s\n", where,
            plural(c[changed_repeated].count, "waypoint", "waypoints").c_str(), c[changed_repeated].to.c_str());
    for (int k = 0; k < drop_kinds; ++k) {
        const change_count& d = c[changed_dropped + k];
        if (d.count)
            say("%s: %s of %s left out (a sentence carries a position and a name), e.g. of \"%s\"\n", where,
                dropped_what[k], plural(d.count, "point", "points").c_str(), shown(d.from).c_str());
    }
    if (passed.track_points > 0 || passed.tracks > 0)
        say("%s: %s (%s) passed over: tracks are not waypoints\n", where,
            plural(passed.tracks, "track", "tracks").c_str(), plural(passed.track_points, "point", "points").c_str());
    if (passed.placemarks > 0)
        say("%s: %s passed over: neither a Point nor a LineString\n", where,
            plural(passed.placemarks, "Placemark", "Placemarks").c_str());
}

// The first piece of a file that is plainly a waypoint file (no markup
// first, a line that begins with "$"), told with a hint at the commands
// that read it.
bool waypoint_file(const input* in, const char* data, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    if (i == length || data[i] == '<')
        return false;
    std::string start(data, length);
    if (start[0] != '$' && start.find("\n$") == std::string::npos)
        return false;
    say("%s: this is a waypoint file, not GPX or KML: not read (wpconv to-gpx and wpconv check read it)\n",
        in->name.c_str());
    return true;
}

// The output is sent on its way every so many pieces read (8 MiB).
constexpr long under_way_pieces = 128;

} // namespace

int run_to_lines(input* in, output* out, const to_lines_options& options, bool* keep)
{
    to_lines s{};
    s.out = out;
    s.in = in;
    s.options = &options;
    *keep = false;
    pipeline* piped = pipeline_start(&s);
    doc_sink sink = piped ? doc_sink{piped, piped_waypoint, piped_route} : doc_sink{&s, lines_waypoint, lines_route};
    doc_reader* reader = doc_open(&sink);
    if (!reader) {
        pipeline_end(piped);
        say("out of memory\n");
        return exit_usage;
    }
    // A file that cannot be read to its end, or is not well-formed GPX or
    // KML, is not converted at all: what came before the fault is not
    // given out as the file's waypoints.
    // Each piece is read into the parser's own room where it has one.
    std::vector<char> buffer;
    int status = exit_ok;
    bool first = true;
    for (long pieces = 1;; ++pieces) {
        if (pieces % under_way_pieces == 0) {
            if (piped)
                queue_under_way(piped);
            else
                output_under_way(out);
        }
        char* room = doc_room(reader, read_piece);
        if (!room) {
            buffer.resize(read_piece);
            room = buffer.data();
        }
        int error = 0;
        long n = read_input_untold(in, room, read_piece, &error);
        if (n < 0) {
            settle(piped);
            tell_unreadable(in, error);
            status = exit_usage;
            break;
        }
        if (first && waypoint_file(in, room, static_cast<std::size_t>(n))) {
            status = exit_faults;
            break;
        }
        first = false;
        int fed = room != buffer.data() && n > 0 ? doc_feed_room(reader, static_cast<std::size_t>(n))
                                                 : doc_feed(reader, room, static_cast<std::size_t>(n), n == 0);
        // The waypoint held back is handled at the end of each piece; on
        // two threads only before the file's end or a fault is told.
        if (!piped || fed != 0 || n == 0) {
            settle(piped);
            take_held(&s);
        }
        if (fed != 0) {
            long line, column;
            const char* why = doc_error(reader, &line, &column);
            say("%s:%ld:%ld: %s\n", in->name.c_str(), line, column, why);
            status = exit_faults;
            break;
        }
        if (n == 0)
            break;
    }
    pipeline_end(piped);
    *keep = status == exit_ok;
    if (status == exit_ok) {
        if (options.told != verbosity_quiet)
            summary(&s, doc_passed_over(reader));
        if (s.points_seen == 0 && s.routes_seen == 0)
            say("%s: no waypoints or routes in it\n", in->name.c_str());
        if (s.faults > 0)
            status = exit_faults;
    }
    doc_close(reader);
    return status;
}
