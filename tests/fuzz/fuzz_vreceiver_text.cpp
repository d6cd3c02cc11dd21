// SPDX-License-Identifier: MIT
// vreceiver's text handling under arbitrary input.  Each run checks:
//   - an upload framed from the input (as a file, and as lines received)
//     is what a plain split at LF gives, each line without its trailing CRs
//     and ending CR LF, the file cut at its first Ctrl-Z; it fits in
//     2 * length + 2 bytes, and in one byte less than its length it is
//     refused without a byte written past the room;
//   - the input shown byte by byte is printable ASCII and reads back as the
//     input;
//   - the input as one received line: its text is the line without LF and
//     at most one CR, classified as sentence.h classifies that text;
//   - the input up to a NUL as a duration: taken exactly when it is digits,
//     optionally a point and more digits, within a year, with the value
//     those digits give;
//   - the input cut at NUL bytes as a command line: every value taken comes
//     from an argument, a command follows a "--", a refusal names an
//     argument.
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "vreceiver_text: %s\n", what);
    std::abort();
}

std::string reference_frame(std::string in, bool stop_at_ctrl_z)
{
    if (stop_at_ctrl_z && in.find('\x1a') != std::string::npos)
        in.erase(in.find('\x1a'));
    std::string out;
    std::size_t begin = 0;
    while (begin < in.size()) {
        std::size_t lf = in.find('\n', begin);
        std::size_t end = lf == std::string::npos ? in.size() : lf;
        std::string line = in.substr(begin, end - begin);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        out += line + "\r\n";
        if (lf == std::string::npos)
            break;
        begin = lf + 1;
    }
    return out;
}

void check_framing(const std::string& in)
{
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
    long length = static_cast<long>(in.size());
    for (bool file : {true, false}) {
        std::vector<unsigned char> out(2 * in.size() + 2);
        long n = frame_upload(src, length, file, out.data(), static_cast<long>(out.size()));
        if (n < 0)
            fail("a framing refused in 2 * length + 2 bytes");
        if (std::string(out.begin(), out.begin() + n) != reference_frame(in, file))
            fail("a framing that is not the lines, each ending CR LF");
        if (n > 0) {
            std::vector<unsigned char> small(static_cast<std::size_t>(n - 1)); // ASan: nothing past it
            if (frame_upload(src, length, file, small.data(), n - 1) != -1)
                fail("a framing taken in less room than it needs");
        }
    }
}

void check_shown(const std::string& in)
{
    std::string shown;
    for (unsigned char b : in) {
        char out[4];
        int n = show_byte(b, out);
        if (n != 1 && n != 2 && n != 4)
            fail("a byte shown in an odd number of characters");
        shown.append(out, static_cast<std::size_t>(n));
    }
    std::string back;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        char c = shown[i];
        if (c < 0x20 || c > 0x7E)
            fail("a shown character that is not printable ASCII");
        if (c != '\\') {
            back += c;
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            back += '\\';
            ++i;
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x') {
            back += static_cast<char>(std::strtol(shown.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            fail("a backslash that starts nothing");
        }
    }
    if (back != in)
        fail("the bytes shown do not read back as the bytes");
}

void check_line(const std::string& in)
{
    bool ended = !in.empty() && in.back() == '\n';
    long count = static_cast<long>(in.size());
    received_line line = describe_line(reinterpret_cast<const unsigned char*>(in.data()), count, ended);
    long expected = count;
    if (ended) {
        --expected;
        if (expected > 0 && in[static_cast<std::size_t>(expected) - 1] == '\r')
            --expected;
    }
    if (line.length != expected || line.had_cr != (ended && expected == count - 2) || line.ended != ended)
        fail("a line's text is not the line without its line end");
    int computed = 0;
    if (line.kind != sentence_classify(in.data(), static_cast<std::size_t>(expected), &computed))
        fail("a line classified differently from its text");
    line_counts counts{};
    count_line(&counts, line);
    if (counts.total != 1 || counts.good + counts.damaged + counts.other + counts.empty != 1)
        fail("a line counted other than once");
}

void check_seconds(const std::string& in)
{
    std::string text = in.substr(0, in.find('\0'));
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    std::size_t decimals = 0;
    bool form = digits > 0;
    if (form && digits < text.size()) {
        form = text[digits] == '.';
        while (digits + 1 + decimals < text.size() && text[digits + 1 + decimals] >= '0'
               && text[digits + 1 + decimals] <= '9')
            ++decimals;
        form = form && decimals > 0 && digits + 1 + decimals == text.size();
    }
    // The whole seconds, saturated: only whether they exceed a year matters.
    std::int64_t whole = 0;
    for (std::size_t i = 0; i < digits; ++i)
        whole = whole > 100000000 ? whole : whole * 10 + (text[i] - '0');
    std::int64_t micro = 0;
    for (std::size_t i = 0; i < 6; ++i)
        micro = micro * 10 + (i < decimals ? text[digits + 1 + i] - '0' : 0);
    bool taken = form && whole <= 86400L * 365;
    std::int64_t us = -1;
    if (parse_seconds(text.c_str(), &us) != taken)
        fail(taken ? "a duration refused" : "a duration taken that is not one");
    if (taken && us != whole * 1000000 + micro)
        fail("a duration with the wrong value");
}

// Whether `value` is argument `args[i]`, or what follows its first "=".
bool from_argument(const char* value, char** args, int count, bool whole_only)
{
    for (int i = 0; i < count; ++i) {
        if (value == args[i])
            return true;
        const char* eq = std::strchr(args[i], '=');
        if (!whole_only && eq != nullptr && value == eq + 1)
            return true;
    }
    return false;
}

void check_arguments(const std::string& in)
{
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (pieces.size() < 12) {
        std::size_t nul = in.find('\0', begin);
        pieces.push_back(in.substr(begin, nul == std::string::npos ? std::string::npos : nul - begin));
        if (nul == std::string::npos)
            break;
        begin = nul + 1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("vreceiver"));
    for (std::string& p : pieces)
        argv.push_back(&p[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size() - 1);

    options opt;
    const char* culprit = nullptr;
    args_result result = parse_arguments(argc, argv.data(), &opt, &culprit);
    char** args = argv.data() + 1;
    int count = argc - 1;
    switch (result) {
    case args_run:
        for (const char* value : {opt.link_path, opt.save_path, opt.upload_path, opt.pace_log_path})
            if (value != nullptr && (*value == '\0' || !from_argument(value, args, count, false)))
                fail("an option's value that is empty or from nowhere");
        if (opt.command != nullptr
            && (opt.command <= args || opt.command >= args + count || std::strcmp(opt.command[-1], "--") != 0))
            fail("a command that does not follow \"--\"");
        if (opt.delay_given && (opt.delay_us < 0 || opt.delay_us >= (86400LL * 365 + 1) * 1000000))
            fail("a delay out of range");
        break;
    case args_help:
    case args_version:
        break;
    case args_two_uploads:
        if (!opt.fixes || opt.upload_path == nullptr)
            fail("two uploads refused where there were not two");
        break;
    case args_bad_delay:
        if (culprit == nullptr || !from_argument(culprit, args, count, false))
            fail("a bad delay that names no argument");
        break;
    case args_no_command:
    case args_needs_value:
    case args_unknown:
        if (culprit == nullptr || !from_argument(culprit, args, count, true))
            fail("a refusal that names no argument");
        break;
    default:
        fail("a result out of range");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string in(reinterpret_cast<const char*>(data), size);
    check_framing(in);
    check_shown(in);
    check_line(in);
    check_seconds(in);
    check_arguments(in);
    return 0;
}
