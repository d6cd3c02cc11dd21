// SPDX-License-Identifier: MIT
// text.cpp - vreceiver's command line, durations, upload framing and
// received lines; see text.h.
#include "text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char ctrl_z = 0x1A;
constexpr std::int64_t longest_delay_s = 86400L * 365;

// The walk of fixes: from the car park at the foot of Harrowby Fell
// (5412.3840 N, 00251.9070 W), north-east and uphill at about 1.4 m/s.
// Positions in units of 0.0001 minute (sentence.h), elevations in
// decimetres.
constexpr int walk_fixes = 12;
// Kept as seconds since midnight (36900), so that fix i is this plus i and make_fix_walk splits
// the sum back into hours, minutes and seconds.
constexpr int walk_first_second = (10 * 60 + 15) * 60; // 10:15:00 UTC ...
constexpr char walk_date[] = "030525";                 // ... on 3 May 2025
// Minutes times 10000 on top of the whole degrees: 12.3840 minutes gives 123840. South and west
// are negative, so the longitude below negates degrees and minutes together.
constexpr long walk_start_lat = 54 * coord_units_per_degree + 123840;
constexpr long walk_start_lon = -(2 * coord_units_per_degree + 519070);
// 0.0006 minute north is about 1.1 m, and 0.0008 minute east about 0.9 m at this latitude:
// together 1.4 m/s on a course of 38 degrees. The "2.7,38.0" in make_fix_walk's RMC sentence
// states the same motion in knots and degrees, so a change here needs one there.
constexpr long walk_lat_step = 6; // a second's walk
constexpr long walk_lon_step = 8;
constexpr long walk_start_dm = 2120;
constexpr long walk_climb_dm = 3;
constexpr int walk_no_position_yet = 0; // the fix before the receiver has one
constexpr int walk_stray = 7;           // a stray fix, marked invalid
constexpr long walk_stray_offset = 500; // 0.05 minute, some 90 m off the path

// The value of option `name` at argv[*i]: "--name VALUE" or "--name=VALUE".
// Returns nullptr when argv[*i] is not that option, or when it is but no
// argument follows (*missing is set then).
const char* option_value(int argc, char** argv, int* i, const char* name, bool* missing)
{
    // Comparing only the first `len` characters lets one test serve both forms; the character
    // after them decides. "--save=x" gives "x", "--save" takes the next argument, and "--saved" is
    // not this option at all and leaves *missing alone.
    std::size_t len = std::strlen(name);
    const char* arg = argv[*i];
    if (std::strncmp(arg, name, len) != 0)
        return nullptr;
    if (arg[len] == '=')
        return arg + len + 1;
    if (arg[len] != '\0')
        return nullptr;
    if (*i + 1 >= argc) {
        *missing = true;
        return nullptr;
    }
    // Moves the caller's loop past the value, so that it is not read again as an option. The value
    // is taken whatever it looks like: "--save --once" saves to a file named "--once".
    ++*i;
    return argv[*i];
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

const char usage_text[] =
    "usage: vreceiver [options] [-- command [args...]]\n"
    "\n"
    "A virtual GPS receiver on a pty at 4800 baud 8N1.  It prints the pty's\n"
    "path; point WP_COM1 (or WP_COM2) at it to use it with wpsend and wprecv.\n"
    "\n"
    "Download: every line a program sends is stored unchanged and shown, with\n"
    "its checksum checked when it is a \"$...*hh\" sentence.\n"
    "Upload: a file (or what was stored) is sent at 480 bytes a second, each\n"
    "line ending CR LF.\n"
    "\n"
    "options:\n"
    "  --link PATH       keep a symlink PATH to the pty while running; an old\n"
    "                    link of ours to a pty that is gone is replaced, anything\n"
    "                    else at PATH is refused\n"
    "  --save FILE       on exit, write the received bytes to FILE as they came;\n"
    "                    FILE is checked (and made, if new) at the start, an\n"
    "                    existing FILE is kept as it is until then; FILE must\n"
    "                    be a regular file (not a symbolic link, FIFO or device)\n"
    "  --upload FILE     what an upload sends (default: the lines received)\n"
    "  --delay SECONDS   start an upload SECONDS after start (scripted mode)\n"
    "  --pace-log FILE   write one line per uploaded byte: its number, the time\n"
    "                    it was handed to the pty (microseconds since start) and\n"
    "                    its value in hex; a regular file, as for --save\n"
    "  --fixes           what an upload sends is a short walk of GPS fixes, as a\n"
    "                    receiver streams its position when not transferring:\n"
    "                    $GPGGA, $GPGLL and $GPRMC, one fix a second\n"
    "  --once            end when the first program that opened the port closes it\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n"
    "  -- command ...    run command with WP_COM1 set to the pty; end when it ends\n"
    "                    and return its status\n"
    "\n"
    "keys (when standard input is a terminal and no command is given):\n"
    "  u  start an upload     q  quit\n"
    "\n"
    "exit status: 0 after a clean end (q, --once, SIGINT, SIGQUIT, SIGTERM,\n"
    "SIGHUP); 1 for a usage error or a setup failure (a --save FILE that cannot\n"
    "be written among them); 2 when received bytes could not be\n"
    "stored or saved; with a command, the command's status (127 if it could not\n"
    "be run), or 2 when it succeeded but the saving failed.\n";

// Each turn of the loop handles one option, and option_value moves `i` on when the value is a
// separate argument. Values are not copied: *opt points into argv, which must outlive it. An
// option given twice keeps its last value.
args_result parse_arguments(int argc, char** argv, options* opt, const char** culprit)
{
    *opt = options{};
    *culprit = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool missing = false;
        const char* value = nullptr;
        *culprit = arg;
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 >= argc)
                return args_no_command;
            // The command is the tail of argv itself, so it ends with the null pointer that closes
            // main's argv. Leaving the loop here keeps the command's own options from being read
            // as vreceiver's.
            opt->command = argv + i + 1;
            break;
        }
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
            return args_help;
        if (std::strcmp(arg, "--version") == 0)
            return args_version;
        if (std::strcmp(arg, "--once") == 0) {
            opt->once = true;
        } else if ((value = option_value(argc, argv, &i, "--link", &missing)) != nullptr) {
            opt->link_path = value;
        } else if ((value = option_value(argc, argv, &i, "--save", &missing)) != nullptr) {
            opt->save_path = value;
        } else if ((value = option_value(argc, argv, &i, "--upload", &missing)) != nullptr) {
            opt->upload_path = value;
        } else if ((value = option_value(argc, argv, &i, "--pace-log", &missing)) != nullptr) {
            opt->pace_log_path = value;
        } else if (std::strcmp(arg, "--fixes") == 0) {
            opt->fixes = true;
        } else if ((value = option_value(argc, argv, &i, "--delay", &missing)) != nullptr) {
            // The culprit becomes the value here, where the other refusals in the loop name the
            // argument.
            if (!parse_seconds(value, &opt->delay_us)) {
                *culprit = value;
                return args_bad_delay;
            }
            opt->delay_given = true;
        } else if (missing) {
            // Set by the one option_value call whose name matched; the later calls in the chain
            // fail on the name and leave it set. It has to be tested before the last branch, or a
            // bare "--save" at the end would be called unknown.
            return args_needs_value;
        } else {
            return args_unknown;
        }
        // Catches "--save=" as well as an empty separate argument. `value` is still null after
        // --once and --fixes, which take none; an empty --delay was already refused by
        // parse_seconds.
        if (value != nullptr && *value == '\0')
            return args_needs_value;
    }
    *culprit = nullptr;
    // Checked after the loop because the two options may come in either order. No single argument
    // is to blame, so the culprit stays null.
    if (opt->fixes && opt->upload_path != nullptr)
        return args_two_uploads;
    return args_run;
}

// Adds up the whole seconds and the decimals separately, in integers, so no rounding comes in:
// "2.25" is 2 * 1000000 + 250000. *result is written only on success.
bool parse_seconds(const char* text, std::int64_t* result)
{
    std::int64_t whole = 0;
    const char* p = text;
    if (!is_digit(*p))
        return false;
    while (is_digit(*p)) {
        whole = whole * 10 + (*p - '0');
        // Tested after every digit, not at the end, so that a long run of digits is refused before
        // `whole` can overflow.
        if (whole > longest_delay_s)
            return false;
        ++p;
    }
    std::int64_t micro = 0;
    if (*p == '.') {
        ++p;
        // The first decimal is worth 100000 microseconds and each further one a tenth of that:
        // ".25" is 200000 + 50000. After the sixth digit the scale is 0, so further digits are
        // still checked but add nothing.
        std::int64_t scale = 100000;
        if (!is_digit(*p))
            return false;
        while (is_digit(*p)) {
            micro += (*p - '0') * scale;
            scale /= 10;
            ++p;
        }
    }
    if (*p != '\0')
        return false;
    *result = whole * 1000000 + micro;
    return true;
}

// Walks `src` once, with `begin` at the start of the current line, and copies a line when its end
// is found. "ab\r\ncd" becomes "ab\r\ncd\r\n", 8 bytes. On -1 the lines that did fit are already
// in `out`.
long frame_upload(const unsigned char* src, long length, bool stop_at_ctrl_z, unsigned char* out, long size)
{
    long out_length = 0;
    long begin = 0;
    // Runs one past the last byte, so that a last line without LF is closed by the same code.
    // src[length] is never read: `at_end` is settled by the index first.
    for (long i = 0; i <= length; ++i) {
        bool at_end = i == length || (stop_at_ctrl_z && src[i] == ctrl_z);
        if (!at_end && src[i] != '\n')
            continue;
        long end = i;
        while (end > begin && src[end - 1] == '\r')
            --end;
        // `i == begin` tells a true end of input from a last line made only of CR bytes: "\r"
        // alone still gives an empty line, and so does a blank line in the middle.
        if (!(at_end && end == begin && i == begin)) { // nothing after the last LF
            long need = end - begin + 2;
            if (out_length + need > size)
                return -1;
            std::memcpy(out + out_length, src + begin, static_cast<std::size_t>(end - begin));
            out_length += end - begin;
            out[out_length++] = '\r';
            out[out_length++] = '\n';
        }
        if (at_end)
            break;
        begin = i + 1;
    }
    return out_length;
}

namespace {

// The sentence of `body` ("$", the body, "*hh", CR LF) at out[*length]:
// false when it does not fit in `size`.
bool append_sentence(const char* body, unsigned char* out, long size, long* length)
{
    char line[128];
    int n = sentence_make(body, line, sizeof line);
    // Room for the CR LF is checked along with the sentence, so a sentence is added whole or
    // *length stays as it was.
    if (n < 0 || *length + n + 2 > size)
        return false;
    std::memcpy(out + *length, line, static_cast<std::size_t>(n));
    *length += n;
    out[(*length)++] = '\r';
    out[(*length)++] = '\n';
    return true;
}

} // namespace

long make_fix_walk(unsigned char* out, long size)
{
    long length = 0;
    for (int i = 0; i < walk_fixes; ++i) {
        bool has_position = i != walk_no_position_yet;
        // Three cases follow: fix 0 has neither position nor validity, fix 7 has a position but is
        // invalid, and the others have both.
        bool valid = has_position && i != walk_stray;
        long lat = walk_start_lat + i * walk_lat_step + (i == walk_stray ? walk_stray_offset : 0);
        long lon = walk_start_lon + i * walk_lon_step;
        int second = walk_first_second + i;
        char time[16];
        // Fix 7 is second 36907: 10 hours, 615 % 60 = 15 minutes and 7 seconds, so "101507.00".
        std::snprintf(time, sizeof time, "%02d%02d%02d.00", second / 3600, second / 60 % 60, second % 60);
        // "ddmm.mmmm,N,dddmm.mmmm,W", or its four fields empty.
        char position[48] = ",,,";
        if (has_position) {
            char lat_fields[24], lon_fields[24];
            if (coord_to_fields(lat, axis_latitude, lat_fields, sizeof lat_fields) != coord_ok
                || coord_to_fields(lon, axis_longitude, lon_fields, sizeof lon_fields) != coord_ok)
                return -1;
            std::snprintf(position, sizeof position, "%s,%s", lat_fields, lon_fields);
        }
        long dm = walk_start_dm + i * walk_climb_dm;
        char elevation[24] = ",,,"; // elevation and the geoid's height, with their units
        // Decimetres split into metres and one decimal: fix 7 has 2120 + 21 = 2141, shown as
        // "214.1".
        if (has_position)
            std::snprintf(elevation, sizeof elevation, "%ld.%ld,M,49.6,M", dm / 10, dm % 10);
        const char* status = valid ? "A" : "V";
        const char* mode = valid ? "A" : "N";
        char body[128];
        std::snprintf(body, sizeof body, "GPGGA,%s,%s,%d,%s,%s,%s,,", time, position, valid ? 1 : 0,
                      valid ? "08" : has_position ? "03" : "00", valid ? "1.1" : "9.9", elevation);
        if (!append_sentence(body, out, size, &length))
            return -1;
        std::snprintf(body, sizeof body, "GPGLL,%s,%s,%s,%s", position, time, status, mode);
        if (!append_sentence(body, out, size, &length))
            return -1;
        // Speed and course are one argument here, so without a position a lone "," keeps both
        // fields in place, empty. The two empty fields after the date are the magnetic variation.
        std::snprintf(body, sizeof body, "GPRMC,%s,%s,%s,%s,%s,,,%s", time, status, position,
                      has_position ? "2.7,38.0" : ",", walk_date, mode);
        if (!append_sentence(body, out, size, &length))
            return -1;
    }
    return length;
}

int show_byte(unsigned char byte, char out[4])
{
    static const char hex[] = "0123456789ABCDEF";
    // Comes before the printable range, which contains the backslash too. Doubling it keeps a
    // received "\x41" apart from an escaped byte.
    if (byte == '\\') {
        out[0] = out[1] = '\\';
        return 2;
    }
    if (byte >= 0x20 && byte < 0x7F) {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[byte >> 4];
    out[3] = hex[byte & 0x0F];
    return 4;
}

// Only lengths and flags are returned, so the caller keeps `bytes` to show the text. "ab\r\n"
// gives length 2; "a\r\r\n" also gives 2, the first CR staying in the text that is classified.
// Without a LF, a final CR is text too.
received_line describe_line(const unsigned char* bytes, long count, bool ended)
{
    received_line line{};
    line.length = count;
    line.ended = ended;
    if (ended && line.length > 0) {
        --line.length; // the LF
        if (line.length > 0 && bytes[line.length - 1] == '\r') {
            --line.length;
            line.had_cr = true;
        }
    }
    line.kind = sentence_classify(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(line.length), &line.computed);
    return line;
}

// The checksum kind is asked first and the length only after it, so each line lands in exactly one
// count and the four add up to `total`.
void count_line(line_counts* counts, const received_line& line)
{
    ++counts->total;
    if (line.kind == sentence_good)
        ++counts->good;
    else if (line.kind == sentence_damaged)
        ++counts->damaged;
    else if (line.length == 0)
        ++counts->empty;
    else
        ++counts->other;
}
