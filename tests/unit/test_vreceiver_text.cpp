// SPDX-License-Identifier: MIT
// vreceiver's text handling: its command line and durations, the framing
// of an upload, how bytes are shown and how received lines are told apart
// and counted.
#include "text.h"

#include "check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A null pointer must not reach a std::string, so it becomes a word. Two nulls then compare equal,
// and a null compared with a real path shows up as a readable difference.
std::string text(const char* s)
{
    return s != nullptr ? s : "(none)";
}

// ---------------------------------------------------------------------------

void test_arguments()
{
    // A row for a run has its options compared and must leave no culprit. A refusal has only its
    // culprit compared, and the help and version rows only their result.
    struct row {
        std::vector<const char*> args; // after argv[0]
        args_result result;
        const char* culprit;           // for a refusal
        // For args_run: what was taken.
        const char* link;
        const char* save;
        const char* upload;
        // Microseconds, so "0.5" on the command line is 500000 here. Zero would be a delay that
        // was given, which is why -1 marks none.
        long long delay_us;            // -1: no --delay
        bool once;
        // Counted without the program name: in "--save a -- wpsend --help" the command is at 3,
        // which is argv[4].
        int command_at;                // index into args of the command, or -1
    };
    const row rows[] = {
        {{}, args_run, nullptr, nullptr, nullptr, nullptr, -1, false, -1},
        {{"--link", "/tmp/gps", "--save=got.txt", "--once"}, args_run, nullptr, "/tmp/gps", "got.txt", nullptr, -1,
         true, -1},
        {{"--upload", "up.txt", "--delay", "0.5"}, args_run, nullptr, nullptr, nullptr, "up.txt", 500000, false, -1},
        {{"--delay=2"}, args_run, nullptr, nullptr, nullptr, nullptr, 2000000, false, -1},
        // The last of an option given twice counts.
        {{"--save", "a", "--save", "b"}, args_run, nullptr, nullptr, "b", nullptr, -1, false, -1},
        // A value is taken as it is, even one that looks like an option.
        {{"--upload", "--once"}, args_run, nullptr, nullptr, nullptr, "--once", -1, false, -1},
        // After "--" everything is the command's, options and "--" too.
        {{"--save", "a", "--", "wpsend", "--help"}, args_run, nullptr, nullptr, "a", nullptr, -1, false, 3},
        {{"--", "--"}, args_run, nullptr, nullptr, nullptr, nullptr, -1, false, 1},
        {{"--"}, args_no_command, "--", nullptr, nullptr, nullptr, -1, false, -1},
        // The first argument that decides wins.
        {{"--help", "--frobnicate"}, args_help, nullptr, nullptr, nullptr, nullptr, -1, false, -1},
        {{"--frobnicate", "--help"}, args_unknown, "--frobnicate", nullptr, nullptr, nullptr, -1, false, -1},
        {{"--once", "-h"}, args_help, nullptr, nullptr, nullptr, nullptr, -1, false, -1},
        {{"--version"}, args_version, nullptr, nullptr, nullptr, nullptr, -1, false, -1},
        {{"--save"}, args_needs_value, "--save", nullptr, nullptr, nullptr, -1, false, -1},
        {{"--save", ""}, args_needs_value, "--save", nullptr, nullptr, nullptr, -1, false, -1},
        {{"--link="}, args_needs_value, "--link=", nullptr, nullptr, nullptr, -1, false, -1},
        {{"--delay", "soon"}, args_bad_delay, "soon", nullptr, nullptr, nullptr, -1, false, -1},
        {{"--delay=1.5s"}, args_bad_delay, "1.5s", nullptr, nullptr, nullptr, -1, false, -1},
        // An option's name is matched whole, not as a prefix.
        {{"--saved", "x"}, args_unknown, "--saved", nullptr, nullptr, nullptr, -1, false, -1},
        {{"--sav", "x"}, args_unknown, "--sav", nullptr, nullptr, nullptr, -1, false, -1},
        {{"-s"}, args_unknown, "-s", nullptr, nullptr, nullptr, -1, false, -1},
        {{"got.txt"}, args_unknown, "got.txt", nullptr, nullptr, nullptr, -1, false, -1},
    };
    for (const row& r : rows) {
        std::vector<char*> argv;
        // Owns writable copies of the arguments, since argv holds plain char pointers. It must not
        // grow or go away while argv points into it.
        std::vector<std::string> storage(r.args.begin(), r.args.end());
        argv.push_back(const_cast<char*>("vreceiver"));
        for (std::string& a : storage)
            argv.push_back(&a[0]);
        // The list ends in a null pointer as main's does. It is not an argument, so the count
        // passed below is one less than the vector's size.
        argv.push_back(nullptr);
        std::string name = "arguments";
        for (const char* a : r.args)
            name += " " + quoted(a);

        options opt;
        std::memset(&opt, 0x5A, sizeof opt); // cleared by the parser, whatever it held
        // A parser that forgot to clear the culprit on a run would leave this text behind and fail
        // the null check below.
        const char* culprit = "unset";
        args_result result = parse_arguments(static_cast<int>(argv.size() - 1), argv.data(), &opt, &culprit);
        check(result == r.result, name + ": result " + std::to_string(result));
        // With the wrong result the other fields have nothing to be compared with, so the row ends
        // after one failure.
        if (result != r.result)
            continue;
        if (r.result == args_run) {
            check(culprit == nullptr, name + ": a culprit for a run");
            check(text(opt.link_path) == text(r.link), name + ": link " + text(opt.link_path));
            check(text(opt.save_path) == text(r.save), name + ": save " + text(opt.save_path));
            check(text(opt.upload_path) == text(r.upload), name + ": upload " + text(opt.upload_path));
            // No row asks for a pace log, so this pointer can only be null if the parser cleared
            // the 0x5A bytes put there above.
            check(opt.pace_log_path == nullptr, name + ": a pace log");
            check(opt.delay_given == (r.delay_us >= 0) && (r.delay_us < 0 || opt.delay_us == r.delay_us),
                  name + ": delay " + std::to_string(opt.delay_us));
            check(opt.once == r.once, name + ": once");
            // Compared as an address and not as text: the command has to point into the caller's
            // own argv, where the command's arguments follow it up to the closing null.
            check(r.command_at < 0 ? opt.command == nullptr : opt.command == argv.data() + 1 + r.command_at,
                  name + ": the command");
        } else if (r.culprit != nullptr) {
            check(culprit != nullptr && std::strcmp(culprit, r.culprit) == 0, name + ": culprit " + text(culprit));
        }
    }
}

void test_seconds()
{
    struct row {
        const char* text;
        // No accepted duration is negative, so the sign alone tells a refusal from a result.
        long long us; // -1: refused
    };
    const row rows[] = {
        {"0", 0},
        {"12", 12000000},
        {"0.5", 500000},
        {"2.25", 2250000},
        {"007.000001", 7000001},
        {"1.0000009", 1000000}, // past a microsecond: dropped, not rounded
        {"31536000", 31536000000000LL}, // a year
        {"31536001", -1},
        {"99999999999999999999999", -1}, // no overflow on the way
        {"", -1},
        {".5", -1},
        {"5.", -1},
        {"-1", -1},
        {"+1", -1},
        {" 1", -1},
        {"1 ", -1},
        {"1e3", -1},
        {"1.5s", -1},
        {"1..5", -1},
        {"1,5", -1},
    };
    for (const row& r : rows) {
        // A value that no accepted text can give. If it is still there after a refusal, the parser
        // left the caller's variable alone.
        std::int64_t us = -7;
        bool ok = parse_seconds(r.text, &us);
        check(ok == (r.us >= 0), "seconds " + quoted(r.text) + (ok ? ": taken" : ": refused"));
        // A text that was taken wrongly has failed already, and is not compared with its -1 as
        // well.
        if (ok && r.us >= 0)
            check(us == r.us, "seconds " + quoted(r.text) + ": " + std::to_string(us));
        if (!ok)
            check(us == -7, "seconds " + quoted(r.text) + ": refused, but the result was written");
    }
}

void test_framing()
{
    struct row {
        // A std::string and not a C string, because one row holds a NUL byte that has to come
        // through as part of the line.
        std::string in;
        // True for a file to upload, whose first 0x1A byte ends it; false for received lines,
        // where that byte is passed on like any other.
        bool ctrl_z;
        std::string out;
    };
    const row rows[] = {
        {"", true, ""},
        {"a", true, "a\r\n"},
        {"a\n", true, "a\r\n"},
        {"a\r\n", true, "a\r\n"},
        {"a\r\r\nb", true, "a\r\nb\r\n"},
        {"\n", true, "\r\n"}, // an empty line is a line
        {"\n\n", true, "\r\n\r\n"},
        {"\r", true, "\r\n"}, // a CR at the end belongs to the line end
        {"a\rb\n", true, "a\rb\r\n"}, // a CR inside a line is the line's
        {"$A*41\r\n$B\n$C", true, "$A*41\r\n$B\r\n$C\r\n"},
        // A file ends at its first Ctrl-Z; the lines received do not.
        {"a\nb\x1a$NEVER*00\r\n", true, "a\r\nb\r\n"},
        {"a\nb\x1a$NEVER*00\r\n", false, "a\r\nb\x1a$NEVER*00\r\n"},
        {"\x1a", true, ""},
        {"a\n\x1a\n", true, "a\r\n"},
        {std::string("a\0b\n", 4), true, std::string("a\0b\r\n", 5)},
    };
    for (const row& r : rows) {
        // Room for the worst case: a lone LF doubles to CR LF, and a last line without an end
        // gains two bytes. "a" needs 3 of its 4 bytes. The 2 also keeps the buffer from being
        // empty for empty input.
        std::vector<unsigned char> out(2 * r.in.size() + 2);
        long n = frame_upload(reinterpret_cast<const unsigned char*>(r.in.data()), static_cast<long>(r.in.size()),
                              r.ctrl_z, out.data(), static_cast<long>(out.size()));
        // A refusal is -1, which must not be used as an offset from begin().
        std::string got = n < 0 ? "(did not fit)" : std::string(out.begin(), out.begin() + n);
        check(got == r.out, "framing " + quoted(r.in) + (r.ctrl_z ? " (file)" : "") + ": " + quoted(got));
        // Exactly the room it needs is enough; one byte less is not.
        long need = static_cast<long>(r.out.size());
        const unsigned char* in = reinterpret_cast<const unsigned char*>(r.in.data());
        // The buffer stays as large as before and only the room stated shrinks. The bytes were
        // compared above, so the count returned is enough here.
        check(frame_upload(in, static_cast<long>(r.in.size()), r.ctrl_z, out.data(), need) == need,
              "framing " + quoted(r.in) + " in exactly its room");
        // An output of no bytes has no smaller room to try; need - 1 would be negative.
        if (need > 0)
            check(frame_upload(in, static_cast<long>(r.in.size()), r.ctrl_z, out.data(), need - 1) == -1,
                  "framing " + quoted(r.in) + " in one byte less");
    }
}

void test_show_byte()
{
    struct row {
        unsigned char byte;
        const char* shown;
    };
    // The rows sit on both sides of each border: 0x1F and the space, "~" and 0x7F. A backslash is
    // doubled so that a shown escape can't be mistaken for text that was received.
    const row rows[] = {
        {'a', "a"}, {' ', " "}, {'~', "~"}, {'$', "$"}, {'\\', "\\\\"}, {0x00, "\\x00"}, {'\r', "\\x0D"},
        {0x1B, "\\x1B"}, {0x1F, "\\x1F"}, {0x7F, "\\x7F"}, {0x80, "\\x80"}, {0xAB, "\\xAB"}, {0xFF, "\\xFF"},
    };
    for (const row& r : rows) {
        // Exactly the longest form, such as \x0D, with no place for a terminating NUL. The text is
        // therefore built from the count returned.
        char out[4];
        int n = show_byte(r.byte, out);
        check(std::string(out, static_cast<std::size_t>(n)) == r.shown,
              "show byte " + std::to_string(r.byte) + ": " + quoted(std::string(out, static_cast<std::size_t>(n))));
    }
}

void test_received_lines()
{
    // The values double as indexes into the expected counts below.
    enum bucket { good, damaged, other, empty };
    struct row {
        std::string bytes; // as stored, line end included
        bool ended;
        // Without the line end: "$A*41" is 5 whether CR LF or a lone LF followed it.
        long length;
        bool had_cr;
        sentence_kind kind;
        int computed; // for good and damaged
        bucket counted;
    };
    // The checksum of a body "A" is the letter's own code, 0x41, so *41 is good and *40 is damaged
    // with 0x41 still computed. In the "$B*42" row the CR left over stands after the digits, so
    // the line no longer ends in a checksum.
    const row rows[] = {
        {"$A*41\r\n", true, 5, true, sentence_good, 0x41, good},
        {"$A*41\n", true, 5, false, sentence_good, 0x41, good},
        {"$A*40\r\n", true, 5, true, sentence_damaged, 0x41, damaged},
        // Only one CR is part of the line end: the line itself ends in CR.
        {"$B*42\r\r\n", true, 6, true, sentence_unchecked, 0, other},
        {"$GPWPL,1\r\n", true, 8, true, sentence_unchecked, 0, other},
        {"route notes\r\n", true, 11, true, sentence_other, 0, other},
        {"\r\n", true, 0, true, sentence_other, 0, empty},
        {"\n", true, 0, false, sentence_other, 0, empty},
        {"$tail", false, 5, false, sentence_unchecked, 0, other},
        {"tail\r", false, 5, false, sentence_other, 0, other}, // no LF: the CR is text
    };
    // Shared by all rows and starting at zero, since the counts are only compared once the last
    // line is in.
    line_counts counts{};
    unsigned long expected[4] = {};
    for (const row& r : rows) {
        received_line line = describe_line(reinterpret_cast<const unsigned char*>(r.bytes.data()),
                                           static_cast<long>(r.bytes.size()), r.ended);
        std::string name = "line " + quoted(r.bytes);
        check(line.length == r.length, name + ": length " + std::to_string(line.length));
        check(line.ended == r.ended && line.had_cr == r.had_cr, name + ": line end");
        check(line.kind == r.kind, name + ": kind " + std::to_string(line.kind));
        // The other kinds have no checksum result to compare; their 0 in the table only fills the
        // column.
        if (r.kind == sentence_good || r.kind == sentence_damaged)
            check(line.computed == r.computed, name + ": computed " + std::to_string(line.computed));
        count_line(&counts, line);
        ++expected[r.counted];
    }
    // Empty lines are part of the total. It is 10 for this table: 2 good, 1 damaged, 5 other and 2
    // empty.
    check(counts.total == sizeof rows / sizeof rows[0], "lines counted");
    check(counts.good == expected[good] && counts.damaged == expected[damaged] && counts.other == expected[other]
              && counts.empty == expected[empty],
          "lines counted by kind");
}

} // namespace

// The tests share no state and could run in any order. A failed check doesn't end the run, and the
// outcome of them all becomes the exit status.
int main()
{
    test_arguments();
    test_seconds();
    test_framing();
    test_show_byte();
    test_received_lines();
    return checks_done("all vreceiver command line, duration, framing and line checks passed");
}
