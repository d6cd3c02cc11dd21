// SPDX-License-Identifier: MIT
// port_failure.h - why a serial port cannot be used, the same for every
// host: each cause with its message, once.  A host maps its own error codes
// (errno, GetLastError) to a cause and adds a hint of its own where one
// helps (who may open the device, the ports the machine has).
#pragma once

enum class port_failure : unsigned char {
    not_found,
    permission_denied,
    in_use,           // another program holds the port (or its lock)
    in_use_or_marked, // marked exclusive, with no lock to say who holds it
    not_a_terminal,
    not_a_serial_device,
    own_terminal,     // the terminal the program runs on
    name_too_long,
    cannot_open,      // any other reason, which the hint gives
};

// The cause's message, such as "in use by another program".
const char* port_failure_text(port_failure cause);

// One line on standard error: "PROGRAM: COMn (DEVICE): CAUSE", followed by
// "; HINT" when `hint` is not empty.
void port_failure_report(const char* program, int com, const char* device, port_failure cause, const char* hint);

// The variable that names port `com`'s device is set but empty (a mistake,
// not a wish for the default): "PROGRAM: COMn: VARIABLE is empty; set it to
// the serial NOUN to use, or unset it for DEFAULT", the noun being what the
// host calls a port ("device", "port").
void port_failure_report_empty(const char* program, int com, const char* variable, const char* noun,
                               const char* default_name);
