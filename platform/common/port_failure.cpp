// SPDX-License-Identifier: MIT
// port_failure.cpp - the messages of port_failure.h, in one table.
#include "port_failure.h"

#include "platform.h"

namespace {

// In the order of port_failure.
constexpr const char* failure_text[] = {
    "not found",
    "permission denied",
    "in use by another program",
    "in use by another program, or left marked exclusive by one that was killed",
    "not a terminal device",
    "not a serial device",
    "the terminal this program runs on",
    "the name is too long",
    "cannot be opened",
};

// The enum value is the index into the table, so cannot_open must stay the last cause. This
// catches a missing message but not two in the wrong order, which would report the wrong cause.
static_assert(sizeof failure_text / sizeof failure_text[0] == static_cast<int>(port_failure::cannot_open) + 1,
              "one message for each cause");

} // namespace

const char* port_failure_text(port_failure cause)
{
    return failure_text[static_cast<int>(cause)];
}

// `com` counts from 0, so 0 is shown as COM1. `hint` must point to a string, empty for none,
// because its first character decides whether "; " is printed.
void port_failure_report(const char* program, int com, const char* device, port_failure cause, const char* hint)
{
    pc_eprintf("%s: COM%d (%s): %s%s%s\n", program, com + 1, device, port_failure_text(cause), hint[0] ? "; " : "",
               hint);
}

// `com` counts from 0 here as well.
void port_failure_report_empty(const char* program, int com, const char* variable, const char* noun,
                               const char* default_name)
{
    pc_eprintf("%s: COM%d: %s is empty; set it to the serial %s to use, or unset it for %s\n", program, com + 1,
               variable, noun, default_name);
}
