// wpconv - waypoints between GPX files and the receiver's lines.
//
//   wpconv to-lines FILE.gpx   GPX (1.1 or 1.0) to a waypoint file for wpsend:
//                              $GPWPL for each waypoint and route point,
//                              $GPRTE for each route, with checksums, CR LF.
//   wpconv to-gpx FILE.txt     a capture (as wprecv stores it) or any waypoint
//                              file to GPX 1.1.
//   wpconv check FILE.txt      every "$" line with its checksum: good,
//                              damaged (and what it should be), or absent.
//
// A Linux tool: it reads and writes ordinary files and standard streams,
// and never touches a serial port.  Faults in the input are told on
// standard error as "wpconv: FILE:LINE: ..."; the status says whether any
// were found.  With -o, the output file is replaced only when the whole
// input has been read: a file that is not GPX, or cannot be read to its
// end, leaves it as it was.
#include "gpx.h"
#include "lines.h"
#include "names.h"
#include "sentence.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;  // usage, or a file that cannot be read or written
constexpr int exit_faults = 2; // faults in the input: told, and left out
constexpr std::size_t line_limit = 4096;
constexpr std::size_t read_piece = 64 * 1024;
constexpr unsigned char ctrl_z = 0x1A;

const char usage_text[] =
    "usage: wpconv to-lines [-t XX] [-n N] [-o FILE] FILE.gpx\n"
    "       wpconv to-gpx [-o FILE] FILE.txt\n"
    "       wpconv check [-o FILE] FILE.txt\n"
    "\n"
    "Waypoints between GPX files and the receiver's lines (NMEA 0183).\n"
    "\n"
    "  to-lines  GPX 1.1 or 1.0 to a waypoint file for wpsend: each waypoint as\n"
    "            a $GPWPL sentence, each route as its points' $GPWPL sentences\n"
    "            and $GPRTE sentences naming them, with checksums, lines ending\n"
    "            CR LF; names made safe for a sentence and told apart\n"
    "  to-gpx    a capture as wprecv stores it, or any waypoint file, to GPX 1.1:\n"
    "            the $--WPL waypoints and $--RTE routes in it; sentences with a\n"
    "            damaged checksum are told and left out\n"
    "  check     every \"$\" line with its checksum: good, damaged (and what it\n"
    "            should be) or absent\n"
    "\n"
    "options:\n"
    "  -o, --output FILE       write to FILE (default: standard output)\n"
    "  -t, --talker XX         to-lines: the talker ID, two capital letters (GP)\n"
    "  -n, --name-length N     to-lines: the longest name the receiver takes,\n"
    "                          1 to 20 (8)\n"
    "  -h, --help              show this text\n"
    "FILE may be - for standard input.\n"
    "\n"
    "exit status: 0 all converted; 1 usage, or a file that cannot be read or\n"
    "written; 2 faults in the input (each told on standard error), or a\n"
    "damaged sentence found by check.\n";

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

void say(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("wpconv: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Text from a file as it may be shown on a terminal: printable ASCII and
// UTF-8 as they are, control bytes as \xHH, at most `limit` bytes.
std::string shown(const std::string& text, std::size_t limit = 60)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0
            && static_cast<unsigned char>(text[i + 1]) >= 0x80;
        char hex[8];
        if (c < 0x20 || c == 0x7F || c == '\\') {
            std::snprintf(hex, sizeof hex, c == '\\' ? "\\\\" : "\\x%02X", c);
            out += hex;
        } else if (c1) {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[++i]));
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Output: standard output, or a file replaced only when all went well
// ---------------------------------------------------------------------------

struct output {
    std::FILE* file;
    std::string path; // as given; empty for standard output
    std::string target;
    std::string temp;
};

int open_output(output* out, const std::string& path)
{
    out->path = path;
    if (path.empty() || path == "-") {
        out->path.clear();
        out->file = stdout;
        return 0;
    }
    // Write beside the file, under a temporary name, and rename it over the
    // file at the end; a link is followed, so the file it names is replaced.
    out->target = path;
    char resolved[PATH_MAX];
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && ::realpath(path.c_str(), resolved))
        out->target = resolved;
    std::string::size_type slash = out->target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : out->target.substr(0, slash + 1);
    if (dir.empty())
        dir = "/";
    std::string base = slash == std::string::npos ? out->target : out->target.substr(slash + 1);
    out->temp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".wpconv-XXXXXX";
    std::vector<char> name(out->temp.begin(), out->temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        say("%s: cannot be written (%s)\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    out->temp = name.data();
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    out->file = ::fdopen(fd, "wb");
    if (!out->file) {
        say("%s: cannot be written (%s)\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(out->temp.c_str());
        return -1;
    }
    return 0;
}

// Finish the output: keep it when `keep`, else drop it (a file given with
// -o is then left as it was).  0, or -1 when it could not be written.
int close_output(output* out, bool keep)
{
    const char* what = out->path.empty() ? "standard output" : out->path.c_str();
    bool failed = std::fflush(out->file) != 0 || std::ferror(out->file);
    int error = errno;
    if (out->path.empty()) {
        if (failed)
            say("%s: cannot be written (%s)\n", what, std::strerror(error));
        return failed ? -1 : 0;
    }
    if (!failed && keep && ::fsync(fileno(out->file)) != 0) {
        failed = true;
        error = errno;
    }
    if (std::fclose(out->file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (!failed && keep && std::rename(out->temp.c_str(), out->target.c_str()) != 0) {
        failed = true;
        error = errno;
    }
    if (failed || !keep)
        ::unlink(out->temp.c_str());
    if (failed) {
        say("%s: cannot be written (%s); it is left as it was\n", what, std::strerror(error));
        return -1;
    }
    if (!keep)
        say("%s: not written; it is left as it was\n", what);
    return 0;
}

void write_line(output* out, const std::string& line)
{
    std::fputs(line.c_str(), out->file);
    std::fputs("\r\n", out->file);
}

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------

struct input {
    std::FILE* file;
    std::string name; // for messages
    bool is_stdin;
};

int open_input(input* in, const std::string& path)
{
    if (path == "-") {
        in->file = stdin;
        in->name = "standard input";
        in->is_stdin = true;
        return 0;
    }
    in->name = path;
    in->is_stdin = false;
    in->file = std::fopen(path.c_str(), "rb");
    if (!in->file) {
        say("%s: cannot be opened (%s)\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

void close_input(input* in)
{
    if (!in->is_stdin)
        std::fclose(in->file);
}

// A piece of the input: its length, 0 at the end, -1 after a read error
// (told).
long read_input(input* in, char* buffer, std::size_t size)
{
    std::size_t n = std::fread(buffer, 1, size, in->file);
    if (n == 0 && std::ferror(in->file)) {
        say("%s: cannot be read (%s)\n", in->name.c_str(), std::strerror(errno));
        return -1;
    }
    return static_cast<long>(n);
}

// The lines of a waypoint file, read as wpsend reads it: every CR dropped,
// the first Ctrl-Z ends it.  `take` gets each line (without its LF) and its
// number; a line longer than line_limit comes cut, with `cut` set.
struct line_event {
    long number;
    const std::string* text;
    bool cut;
};

template <typename Take>
int read_lines(input* in, long* ctrl_z_line, Take take)
{
    std::vector<char> buffer(read_piece);
    std::string line;
    bool cut = false;
    long number = 1;
    *ctrl_z_line = 0;
    for (;;) {
        long n = read_input(in, buffer.data(), buffer.size());
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        for (long i = 0; i < n; ++i) {
            char c = buffer[static_cast<std::size_t>(i)];
            if (static_cast<unsigned char>(c) == ctrl_z) {
                *ctrl_z_line = number;
                goto done;
            }
            if (c == '\r')
                continue;
            if (c == '\n') {
                take(line_event{number, &line, cut});
                line.clear();
                cut = false;
                ++number;
            } else if (line.size() < line_limit) {
                line += c;
            } else {
                cut = true;
            }
        }
    }
done:
    if (!line.empty() || cut)
        take(line_event{number, &line, cut});
    return 0;
}

// ---------------------------------------------------------------------------
// to-lines
// ---------------------------------------------------------------------------

struct to_lines {
    output* out;
    const input* in;
    std::string talker;
    int name_length;
    name_table points;
    name_table routes;
    long points_seen;
    long routes_seen;
    long written;
    long faults;
};

const char* position_problem(int result)
{
    switch (result) {
    case coord_out_of_range:
        return "is out of range";
    default:
        return "is not a decimal number of degrees";
    }
}

// The point's position, or false after telling why it is left out.
bool point_position(to_lines* s, const gpx_point& p, const char* what, long* lat, long* lon)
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

// The point's name in the sentence; *fresh when its $--WPL is still to be
// written (false when the same point went out before).  False after
// telling why the point is left out.
bool point_name(to_lines* s, const gpx_point& p, long lat, long lon, std::string* given, bool* fresh)
{
    const char* where = s->in->name.c_str();
    std::string name = name_fold(p.name, s->name_length);
    if (name.empty()) {
        name = name_fold("WP" + std::to_string(s->points_seen), s->name_length);
        say("%s:%ld:%ld: a point without a name is named %s\n", where, p.line, p.column, name.c_str());
    }
    name_claim_result r = name_claim(s->points, name, lat, lon, false, s->name_length, given);
    *fresh = r != name_same_point;
    if (r == name_exhausted) {
        say("%s:%ld:%ld: \"%s\" cannot be told apart from other points' names within %d characters; left out\n",
            where, p.line, p.column, shown(p.name).c_str(), s->name_length);
        ++s->faults;
        return false;
    }
    if (r == name_renamed)
        say("%s:%ld:%ld: \"%s\" is named %s: %s is another point's name\n", where, p.line, p.column,
            shown(p.name).c_str(), given->c_str(), name.c_str());
    return true;
}

// One point of a waypoint or a route: its $GPWPL sentence, written once
// however often the point comes.  False when it is left out; `name` is the
// name it goes by.
bool lines_point(to_lines* s, const gpx_point& p, const char* what, std::string* name)
{
    ++s->points_seen;
    long lat, lon;
    bool fresh;
    if (!point_position(s, p, what, &lat, &lon) || !point_name(s, p, lat, lon, name, &fresh))
        return false;
    if (fresh) {
        write_line(s->out, waypoint_sentence(s->talker.c_str(), lat, lon, *name));
        ++s->written;
    }
    return true;
}

void lines_waypoint(void* context, const gpx_point& p)
{
    std::string name;
    lines_point(static_cast<to_lines*>(context), p, "waypoint", &name);
}

void lines_route(void* context, const gpx_route& r)
{
    to_lines* s = static_cast<to_lines*>(context);
    const char* where = s->in->name.c_str();
    ++s->routes_seen;
    std::vector<std::string> names;
    for (const gpx_point& p : r.points) {
        std::string name;
        if (lines_point(s, p, "route point", &name))
            names.push_back(name);
    }
    std::string title = !r.name.empty() ? r.name : !r.number.empty() ? r.number : std::to_string(s->routes_seen);
    std::string route = name_fold(title, s->name_length);
    if (route.empty())
        route = std::to_string(s->routes_seen);
    if (names.empty()) {
        say("%s:%ld:%ld: route \"%s\" has no points; no route sentence for it\n", where, r.line, r.column,
            shown(title).c_str());
        return;
    }
    std::string given;
    name_claim_result claimed = name_claim(s->routes, route, 0, 0, true, s->name_length, &given);
    if (claimed == name_exhausted) {
        say("%s:%ld:%ld: route \"%s\" cannot be told apart from other routes within %d characters; left out\n",
            where, r.line, r.column, shown(title).c_str(), s->name_length);
        ++s->faults;
        return;
    }
    if (claimed == name_renamed)
        say("%s:%ld:%ld: route \"%s\" is named %s: %s is another route's name\n", where, r.line, r.column,
            shown(title).c_str(), given.c_str(), route.c_str());
    for (const std::string& line : route_sentences(s->talker.c_str(), given, names))
        write_line(s->out, line);
    ++s->written;
}

int run_to_lines(input* in, output* out, const std::string& talker, int name_length, bool* keep)
{
    to_lines s{};
    s.out = out;
    s.in = in;
    s.talker = talker;
    s.name_length = name_length;
    gpx_sink sink{&s, lines_waypoint, lines_route};
    gpx_reader* reader = gpx_open(&sink);
    if (!reader) {
        say("out of memory\n");
        *keep = false;
        return exit_usage;
    }
    // A file that cannot be read to its end, or is not well-formed GPX, is
    // not converted at all: what came before the fault is not given out as
    // the file's waypoints.
    std::vector<char> buffer(read_piece);
    int status = exit_ok;
    for (;;) {
        long n = read_input(in, buffer.data(), buffer.size());
        if (n < 0) {
            status = exit_usage;
            break;
        }
        if (gpx_feed(reader, buffer.data(), static_cast<std::size_t>(n), n == 0) != 0) {
            long line, column;
            const char* why = gpx_error(reader, &line, &column);
            say("%s:%ld:%ld: %s\n", in->name.c_str(), line, column, why);
            status = exit_faults;
            break;
        }
        if (n == 0)
            break;
    }
    *keep = status == exit_ok;
    if (status == exit_ok) {
        if (gpx_track_points(reader) > 0 || gpx_tracks(reader) > 0)
            say("%s: %ld track%s (%ld point%s) passed over: tracks are not waypoints\n", in->name.c_str(),
                gpx_tracks(reader), gpx_tracks(reader) == 1 ? "" : "s", gpx_track_points(reader),
                gpx_track_points(reader) == 1 ? "" : "s");
        if (s.points_seen == 0 && s.routes_seen == 0)
            say("%s: no waypoints or routes in it\n", in->name.c_str());
        if (s.faults > 0)
            status = exit_faults;
    }
    gpx_close(reader);
    return status;
}

// ---------------------------------------------------------------------------
// Reading sentences: shared by to-gpx and check
// ---------------------------------------------------------------------------

// What a "$" line is, beyond its checksum.
enum line_meaning {
    meaning_waypoint,
    meaning_route,
    meaning_unknown, // a kind of sentence not converted here
    meaning_invalid, // a waypoint or route sentence whose fields are wrong
};

// Sentences of kinds not converted here, counted by their address.
struct other_kinds {
    std::map<std::string, long> by_address;
    long total;
};

// A "$" line, read for what it means.
struct sentence_reading {
    line_meaning meaning;
    std::string address; // the first field, such as "GPWPL"
    waypoint wp;         // for meaning_waypoint
    route_part part;     // for meaning_route
    const char* why;     // for meaning_invalid: what is wrong
};

// Read a "$" line; one of a kind not converted here is counted in *others.
sentence_reading read_sentence(const std::string& text, other_kinds* others)
{
    sentence_reading r{};
    r.why = "";
    // A line of n bytes has at most n fields.
    std::vector<sentence_field> fields(text.size() + 1);
    int count = sentence_split(text.data(), text.size(), fields.data(), static_cast<int>(fields.size()));
    std::string type;
    if (count >= 1) {
        r.address = std::string(fields[0].text, static_cast<std::size_t>(fields[0].length));
        type = sentence_type(fields[0]);
    }
    if (type == "WPL")
        r.meaning = read_waypoint(fields.data(), count, &r.wp, &r.why) == 0 ? meaning_waypoint : meaning_invalid;
    else if (type == "RTE")
        r.meaning = read_route_part(fields.data(), count, &r.part, &r.why) == 0 ? meaning_route : meaning_invalid;
    else
        r.meaning = meaning_unknown;
    if (r.meaning == meaning_unknown) {
        ++others->by_address[r.address];
        ++others->total;
    }
    return r;
}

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
                      complete_route* done)
{
    dropped->came = 0;
    bool starts = part.number == 1;
    bool follows = b->open && part.route == b->route.route && part.total == b->route.total
        && part.number == b->next;
    if (b->open && !follows) {
        dropped->came = b->next - 1;
        dropped->total = b->route.total;
        dropped->name = b->route.route;
        b->open = false;
    }
    if (!starts && !follows)
        return step_out_of_order;
    if (starts) {
        b->open = true;
        b->route = part;
        b->next = 2;
        b->first_line = line;
    } else {
        b->route.names.insert(b->route.names.end(), part.names.begin(), part.names.end());
        ++b->next;
    }
    if (b->next > b->route.total) {
        b->open = false;
        done->name = b->route.route;
        done->names = b->route.names;
        done->line = b->first_line;
        return step_complete;
    }
    return step_taken;
}

std::string kinds_list(const other_kinds& kinds)
{
    std::string out;
    for (const auto& k : kinds.by_address) {
        if (!out.empty())
            out += ", ";
        out += shown(k.first, 12) + " " + std::to_string(k.second);
    }
    return out;
}

// ---------------------------------------------------------------------------
// to-gpx
// ---------------------------------------------------------------------------

struct to_gpx {
    output* out;
    const input* in;
    std::unordered_map<std::string, std::pair<long, long>> positions;
    std::vector<complete_route> routes;
    route_builder builder;
    other_kinds others;
    long sentences;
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

void gpx_line(to_gpx* s, const line_event& e)
{
    const std::string& text = *e.text;
    if (text.empty() || text[0] != '$')
        return;
    const char* where = s->in->name.c_str();
    ++s->sentences;
    if (e.cut) {
        say("%s:%ld: longer than %zu characters: not a sentence; left out\n", where, e.number, line_limit);
        ++s->faults;
        return;
    }
    int computed = 0;
    sentence_kind kind = sentence_classify(text.data(), text.size(), &computed);
    if (kind == sentence_damaged) {
        say("%s:%ld: checksum damaged (%s, should be *%02X); left out: %s\n", where, e.number,
            text.substr(text.size() - 3).c_str(), computed, shown(text, 90).c_str());
        ++s->faults;
        return;
    }
    sentence_reading r = read_sentence(text, &s->others);
    if (r.meaning == meaning_unknown)
        return;
    if (kind == sentence_unchecked)
        say("%s:%ld: no checksum; taken as it stands\n", where, e.number);
    if (r.meaning == meaning_invalid) {
        say("%s:%ld: %s; left out: %s\n", where, e.number, r.why, shown(text, 90).c_str());
        ++s->faults;
        return;
    }
    if (r.meaning == meaning_waypoint) {
        const waypoint& wp = r.wp;
        bool changed;
        std::string name = printable(wp.name, &changed);
        if (changed)
            say("%s:%ld: the name has bytes that are not printable ASCII; they are written as ?\n", where,
                e.number);
        auto found = s->positions.find(name);
        if (found != s->positions.end()) {
            if (found->second.first == wp.latitude && found->second.second == wp.longitude)
                return; // the same waypoint again
            say("%s:%ld: a second waypoint named %s, at another place; routes use the first\n", where, e.number,
                shown(name).c_str());
        } else {
            s->positions.emplace(name, std::make_pair(wp.latitude, wp.longitude));
        }
        gpx_write_waypoint(s->out->file, "wpt", name, wp.latitude, wp.longitude, "  ");
        return;
    }
    const route_part& part = r.part;
    route_drop dropped;
    complete_route done;
    route_step step = route_take(&s->builder, part, e.number, &dropped, &done);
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
        for (std::string& n : done.names)
            n = printable(n, &changed);
        s->routes.push_back(done);
    }
}

int run_to_gpx(input* in, output* out, bool* keep)
{
    to_gpx s{};
    s.out = out;
    s.in = in;
    gpx_write_start(out->file);
    long ctrl_z_line;
    if (read_lines(in, &ctrl_z_line, [&s](const line_event& e) { gpx_line(&s, e); }) != 0) {
        *keep = false;
        return exit_usage;
    }
    const char* where = in->name.c_str();
    if (s.builder.open) {
        say("%s: route %s is not complete: %ld of its %ld sentences came; left out\n", where,
            shown(s.builder.route.route).c_str(), s.builder.next - 1, s.builder.route.total);
        ++s.faults;
    }
    for (const complete_route& r : s.routes) {
        gpx_write_route_start(out->file, r.name);
        for (const std::string& name : r.names) {
            auto found = s.positions.find(name);
            if (found == s.positions.end()) {
                say("%s:%ld: route %s: waypoint %s is not in the file; left out of the route\n", where, r.line,
                    shown(r.name).c_str(), shown(name).c_str());
                ++s.faults;
                continue;
            }
            gpx_write_waypoint(out->file, "rtept", name, found->second.first, found->second.second, "    ");
        }
        gpx_write_route_end(out->file);
    }
    gpx_write_end(out->file);
    if (s.others.total > 0)
        say("%s: %ld sentence%s of other kinds passed over (%s)\n", where, s.others.total,
            s.others.total == 1 ? "" : "s", kinds_list(s.others).c_str());
    if (s.positions.empty() && s.routes.empty() && s.faults == 0)
        say("%s: no waypoints or routes in it\n", where);
    *keep = true;
    return s.faults > 0 ? exit_faults : exit_ok;
}

// ---------------------------------------------------------------------------
// check
// ---------------------------------------------------------------------------

struct checker {
    output* out;
    long lines;
    long good;
    long damaged;
    long absent;
    long invalid;
    other_kinds others;
    route_builder builder;
};

void check_line(checker* c, const line_event& e)
{
    const std::string& text = *e.text;
    if (text.empty() || text[0] != '$')
        return;
    std::FILE* out = c->out->file;
    ++c->lines;
    if (e.cut) {
        std::fprintf(out, "line %ld: damaged: longer than %zu characters: %s\n", e.number, line_limit,
                     shown(text, 90).c_str());
        ++c->damaged;
        return;
    }
    int computed = 0;
    sentence_kind kind = sentence_classify(text.data(), text.size(), &computed);
    char status[64];
    if (kind == sentence_good) {
        std::snprintf(status, sizeof status, "checksum good");
        ++c->good;
    } else if (kind == sentence_damaged) {
        std::snprintf(status, sizeof status, "checksum damaged, should be *%02X", computed);
        ++c->damaged;
    } else {
        std::snprintf(status, sizeof status, "no checksum (it would be *%02X)", computed);
        ++c->absent;
    }
    std::string note;
    if (kind != sentence_damaged) {
        sentence_reading r = read_sentence(text, &c->others);
        if (r.meaning == meaning_unknown) {
            note = "; kind " + shown(r.address, 12) + " not known, passed over";
        } else if (r.meaning == meaning_invalid) {
            ++c->invalid;
            note = std::string("; not valid: ") + r.why;
        } else if (r.meaning == meaning_route) {
            route_drop dropped;
            complete_route done;
            route_step step = route_take(&c->builder, r.part, e.number, &dropped, &done);
            if (dropped.came > 0) {
                ++c->invalid;
                note = "; route " + shown(dropped.name) + " before it is not complete (" + std::to_string(dropped.came)
                    + " of " + std::to_string(dropped.total) + " sentences)";
            }
            if (step == step_out_of_order) {
                ++c->invalid;
                note += "; not valid: does not follow the route sentence before it";
            }
        }
    }
    std::fprintf(out, "line %ld: %s%s: %s\n", e.number, status, note.c_str(), shown(text, 90).c_str());
}

int run_check(input* in, output* out, bool* keep)
{
    checker c{};
    c.out = out;
    long ctrl_z_line;
    if (read_lines(in, &ctrl_z_line, [&c](const line_event& e) { check_line(&c, e); }) != 0) {
        *keep = false;
        return exit_usage;
    }
    std::FILE* f = out->file;
    if (c.builder.open) {
        std::fprintf(f, "route %s is not complete: %ld of its %ld sentences came\n",
                     shown(c.builder.route.route).c_str(), c.builder.next - 1, c.builder.route.total);
        ++c.invalid;
    }
    if (ctrl_z_line > 0)
        std::fprintf(f, "the file ends at the Ctrl-Z on line %ld; what follows is not read\n", ctrl_z_line);
    std::fprintf(f, "%ld \"$\" line%s: %ld with a good checksum, %ld damaged, %ld without a checksum", c.lines,
                 c.lines == 1 ? "" : "s", c.good, c.damaged, c.absent);
    if (c.invalid > 0)
        std::fprintf(f, "; %ld not valid", c.invalid);
    if (c.others.total > 0)
        std::fprintf(f, "; %ld of kinds not known, passed over (%s)", c.others.total,
                     kinds_list(c.others).c_str());
    std::fputs(".\n", f);
    *keep = true;
    return c.damaged > 0 || c.invalid > 0 ? exit_faults : exit_ok;
}

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------

enum command { command_to_lines, command_to_gpx, command_check };

struct options {
    command what;
    std::string input;
    std::string output;
    std::string talker;
    int name_length;
    bool talker_given;
    bool length_given;
};

// Tell a usage error (a message with at most one %s) and the usage line.
int usage_error(const char* format, const char* value = "")
{
    say(format, value);
    std::fputs("usage: wpconv to-lines|to-gpx|check [options] FILE (wpconv --help tells more)\n", stderr);
    return exit_usage;
}

bool valid_talker(const std::string& t)
{
    return t.size() == 2 && t[0] >= 'A' && t[0] <= 'Z' && t[1] >= 'A' && t[1] <= 'Z';
}

int parse_length(const std::string& text)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int n = std::atoi(text.c_str());
    return n >= 1 && n <= name_length_max ? n : -1;
}

// 0 and the options, or an exit status (after the help text, or a usage
// error told), with *done set.
int parse_arguments(int argc, char** argv, options* o, bool* done)
{
    *done = true;
    o->talker = "GP";
    o->name_length = name_length_default;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            return exit_ok;
        }
    }
    if (argc < 2)
        return usage_error("no command given\n");
    std::string cmd = argv[1];
    if (cmd == "to-lines")
        o->what = command_to_lines;
    else if (cmd == "to-gpx")
        o->what = command_to_gpx;
    else if (cmd == "check")
        o->what = command_check;
    else
        return usage_error("unknown command \"%s\"\n", shown(cmd).c_str());

    bool have_input = false;
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool has_value = false;
        std::string name = a;
        if (!options_end && a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            name = a.substr(0, a.find('='));
            value = a.substr(a.find('=') + 1);
            has_value = true;
        }
        bool is_output = name == "-o" || name == "--output";
        bool is_talker = name == "-t" || name == "--talker";
        bool is_length = name == "-n" || name == "--name-length";
        if (!options_end && (is_output || is_talker || is_length)) {
            if (!has_value) {
                if (i + 1 >= argc)
                    return usage_error("%s needs a value\n", shown(a).c_str());
                value = argv[++i];
            }
            if (is_output) {
                o->output = value;
            } else if (o->what != command_to_lines) {
                return usage_error("%s is for to-lines only\n", shown(name).c_str());
            } else if (is_talker) {
                if (!valid_talker(value))
                    return usage_error("the talker ID is two capital letters, such as GP, not \"%s\"\n",
                                       shown(value).c_str());
                o->talker = value;
            } else {
                o->name_length = parse_length(value);
                if (o->name_length < 0)
                    return usage_error("the name length is a number from 1 to 20, not \"%s\"\n",
                                       shown(value).c_str());
            }
            continue;
        }
        if (!options_end && a == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && a.size() > 1 && a[0] == '-')
            return usage_error("unknown option %s\n", shown(a).c_str());
        if (have_input)
            return usage_error("one input file only, not also \"%s\"\n", shown(a).c_str());
        o->input = a;
        have_input = true;
    }
    if (!have_input)
        return usage_error("no input file given (- for standard input)\n");
    *done = false;
    return exit_ok;
}

} // namespace

int main(int argc, char** argv)
{
    options o{};
    bool done;
    int status = parse_arguments(argc, argv, &o, &done);
    if (done)
        return status;

    input in;
    if (open_input(&in, o.input) != 0)
        return exit_usage;
    output out;
    if (open_output(&out, o.output) != 0) {
        close_input(&in);
        return exit_usage;
    }
    bool keep = false;
    if (o.what == command_to_lines)
        status = run_to_lines(&in, &out, o.talker, o.name_length, &keep);
    else if (o.what == command_to_gpx)
        status = run_to_gpx(&in, &out, &keep);
    else
        status = run_check(&in, &out, &keep);
    close_input(&in);
    if (close_output(&out, keep) != 0)
        return exit_usage;
    return status;
}
