// SPDX-License-Identifier: MIT
// check.cpp - wpconv check: every "$" line of a waypoint file with its
// checksum, and the waypoint, route and fix sentences field by field.
#include "wpconv.h"

#include "reading.h"

#include <string>

namespace {

// Carried through read_lines as the callback's context. Each "$" line adds one to lines and one to
// exactly one of good, damaged and absent, so those three sum to lines; invalid is counted on top
// of them, and not once per line.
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

// What the fields of a sentence with a checksum that is not damaged say.
std::string fields_note(checker* c, const std::string& text, long number)
{
    sentence_reading r = read_sentence(text, &c->others);
    switch (r.meaning) {
    case meaning_unknown:
        return "; kind " + shown(r.address, 12) + " not known, passed over";
    case meaning_invalid:
        ++c->invalid;
        return std::string("; not valid: ") + r.why;
    case meaning_fix:
        // Noted in the output but not added to invalid, so such a fix leaves the exit status
        // alone.
        return r.fix.valid ? std::string() : std::string("; the receiver marks the fix invalid");
    case meaning_route: {
        std::string note;
        route_drop dropped;
        complete_route done;
        route_step step = route_take(&c->builder, r.part, number, &dropped, &done);
        // The incomplete route is an earlier one, reported on the line that displaced it. This
        // test and the next are separate, so one line can add two to invalid.
        if (dropped.came > 0) {
            ++c->invalid;
            note = "; route " + shown(dropped.name) + " before it is not complete (" + std::to_string(dropped.came)
                + " of " + std::to_string(dropped.total) + " sentences)";
        }
        if (step == step_out_of_order) {
            ++c->invalid;
            note += "; not valid: does not follow the route sentence before it";
        }
        return note;
    }
    default:
        return std::string();
    }
}

void check_line(void* context, const line_event& e)
{
    checker* c = static_cast<checker*>(context);
    const std::string& text = *e.text;
    if (text.empty() || text[0] != '$')
        return;
    std::FILE* out = c->out->file;
    ++c->lines;
    // A cut line is counted as damaged before any checksum is worked out, and its fields never
    // reach the route builder.
    if (e.cut) {
        std::fprintf(out, "line %ld: damaged: longer than %zu characters: %s\n", e.number, line_limit,
                     shown(text, 90).c_str());
        ++c->damaged;
        return;
    }
    int computed = 0;
    sentence_kind kind = sentence_classify_strict(text.data(), text.size(), &computed);
    std::string status;
    char hex[8];
    // Two digits with a leading zero: a computed value of 10 prints as *0A.
    std::snprintf(hex, sizeof hex, "*%02X", computed);
    if (kind == sentence_good) {
        status = "checksum good";
        ++c->good;
    } else if (kind == sentence_damaged) {
        // Relies on a damaged verdict meaning that there is a '*': without one, substr would
        // throw.
        std::string given = text.substr(text.find('*'));
        int ignored;
        // Where only the strict reading finds damage, the form after the '*' is at fault, not the
        // value, and the message says so.
        bool cut = sentence_classify(text.data(), text.size(), &ignored) != sentence_damaged;
        status = std::string("checksum damaged") + (cut ? " (" + shown(given, 12) + " is not * and two hex digits)" : "")
            + ", should be " + hex;
        ++c->damaged;
    } else {
        status = std::string("no checksum (it would be ") + hex + ")";
        ++c->absent;
    }
    // Fields under a wrong checksum are not read, so a damaged route sentence does not advance its
    // route.
    std::string note = kind == sentence_damaged ? std::string() : fields_note(c, text, e.number);
    std::fprintf(out, "line %ld: %s%s: %s\n", e.number, status.c_str(), note.c_str(), shown(text, 90).c_str());
}

} // namespace

// *keep turns true only once the summary is written, whether or not faults were found.
int run_check(input* in, output* out, bool* keep)
{
    *keep = false;
    checker c{};
    c.out = out;
    long ctrl_z_line;
    int read = read_lines(in, &ctrl_z_line, check_line, &c);
    if (read != 0)
        return read == -2 ? exit_faults : exit_usage;
    std::FILE* f = out->file;
    // No later sentence can displace a route still open at the end, so it is counted here. The
    // builder's next is the sentence awaited: next 3 of total 4 prints "2 of its 4".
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
    // Missing checksums and unknown kinds alone still give exit_ok.
    return c.damaged > 0 || c.invalid > 0 ? exit_faults : exit_ok;
}
