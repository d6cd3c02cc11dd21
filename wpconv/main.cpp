// SPDX-License-Identifier: MIT
// wpconv - waypoints between GPX or KML files and the receiver's lines.
//
//   wpconv to-lines FILE       GPX (1.1 or 1.0) or KML to a waypoint file for
//                              wpsend: $GPWPL for each waypoint and route
//                              point, $GPRTE for each route, with checksums,
//                              CR LF.
//   wpconv to-gpx FILE.txt     a capture (as wprecv stores it) or any waypoint
//                              file to GPX 1.1: waypoints, routes, and the
//                              track of the receiver's fixes.
//   wpconv check FILE.txt      every "$" line with its checksum: good,
//                              damaged (and what it should be), or absent.
//
// A host tool: it reads and writes ordinary files and standard streams,
// and never touches a serial port.  Faults in the input are told on
// standard error as "wpconv: FILE:LINE: ..."; the status says whether any
// were found.  Nothing is given out, to a file or to standard output, when
// the input is of the wrong kind or cannot be read to its end.
#include "wpconv.h"

#include "names.h"
#include "version.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char usage_text[] =
    "usage: wpconv to-lines [-t XX] [-n N] [-v|-q] [-o FILE] FILE.gpx|FILE.kml\n"
    "       wpconv to-gpx [-v|-q] [-o FILE] FILE.txt\n"
    "       wpconv check [-o FILE] FILE.txt\n"
    "       wpconv --help | -h | --version\n"
    "\n"
    "  to-lines  GPX 1.1 or 1.0, or KML 2.2, to a waypoint file for wpsend: each\n"
    "            waypoint (a KML Point) as a $GPWPL sentence, each route (a KML\n"
    "            LineString) as its points' $GPWPL sentences and $GPRTE\n"
    "            sentences naming them, with checksums, lines ending CR LF;\n"
    "            names folded to what a sentence carries and told apart, and\n"
    "            what was changed told once for each kind of change\n"
    "  to-gpx    a capture as wprecv stores it, or any waypoint file, to GPX 1.1:\n"
    "            the $--WPL waypoints and $--RTE routes in it, and a track of\n"
    "            the receiver's fixes ($--GGA, $--RMC, $--GLL); sentences with\n"
    "            a damaged checksum are told and left out\n"
    "  check     every \"$\" line with its checksum: good, damaged (and what it\n"
    "            should be) or absent\n"
    "\n"
    "options:\n"
    "  -o, --output FILE       write to FILE (default: standard output)\n"
    "  -t, --talker XX         to-lines: the talker ID, two capital letters (GP)\n"
    "  -n, --name-length N     to-lines: the longest name the receiver takes,\n"
    "                          1 to 20 (8)\n"
    "  -v, --verbose           tell every point that was changed, then the summary\n"
    "  -q, --quiet             tell faults only\n"
    "  -h, --help              show this text\n"
    "      --version           show the version\n"
    "FILE may be - for standard input.\n"
    "\n"
    "exit status: 0 all converted; 1 usage, or a file that cannot be read or\n"
    "written; 2 faults in the input (each told on standard error), input of\n"
    "the wrong kind, or a damaged sentence found by check.\n"
    "The manual: wpconv(1), \"man wpconv\".\n";

enum command { command_to_lines, command_to_gpx, command_check };

struct options {
    command what;
    std::string input;
    std::string output;
    to_lines_options lines;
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

void print_version()
{
    std::printf("wpconv (waypoints) %s\n", WP_VERSION);
    const char* icu = name_transliteration();
    if (*icu)
        std::printf("names in other scripts transliterated with %s\n", icu);
    else
        std::printf("built without ICU: names in other scripts are written as _\n");
}

// An option that takes a value, as given ("-o FILE" or "--output=FILE").
int option_value(int argc, char** argv, int* i, const std::string& a, bool has_value, std::string* value)
{
    if (has_value)
        return 0;
    if (*i + 1 >= argc)
        return usage_error("%s needs a value\n", shown(a).c_str());
    *value = argv[++*i];
    return 0;
}

// 0 and the options, or an exit status (after the help text, the version,
// or a usage error told), with *done set.
int parse_arguments(int argc, char** argv, options* o, bool* done)
{
    *done = true;
    o->lines.talker = "GP";
    o->lines.name_length = name_length_default;
    o->lines.told = verbosity_summary;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("wpconv %s: waypoints between GPX or KML files and the receiver's lines (NMEA 0183).\n",
                        WP_VERSION);
            std::fputs(usage_text, stdout);
            return exit_ok;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            print_version();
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
        bool is_verbose = name == "-v" || name == "--verbose";
        bool is_quiet = name == "-q" || name == "--quiet";
        if (!options_end && (is_verbose || is_quiet)) {
            if (o->what == command_check)
                return usage_error("%s is for to-lines and to-gpx\n", shown(name).c_str());
            o->lines.told = is_verbose ? verbosity_every : verbosity_quiet;
            continue;
        }
        if (!options_end && (is_output || is_talker || is_length)) {
            if (option_value(argc, argv, &i, a, has_value, &value) != 0)
                return exit_usage;
            if (is_output) {
                o->output = value;
            } else if (o->what != command_to_lines) {
                return usage_error("%s is for to-lines only\n", shown(name).c_str());
            } else if (is_talker) {
                if (!valid_talker(value))
                    return usage_error("the talker ID is two capital letters, such as GP, not \"%s\"\n",
                                       shown(value).c_str());
                o->lines.talker = value;
            } else {
                o->lines.name_length = parse_length(value);
                if (o->lines.name_length < 0)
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
        status = run_to_lines(&in, &out, o.lines, &keep);
    else if (o.what == command_to_gpx)
        status = run_to_gpx(&in, &out, o.lines.told, &keep);
    else
        status = run_check(&in, &out, &keep);
    close_input(&in);
    if (close_output(&out, keep) != 0)
        return exit_usage;
    return status;
}
