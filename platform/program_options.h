// SPDX-License-Identifier: MIT
// program_options.h - what wpsend and wprecv answer before anything else:
// --help (or -h) and --version, and only as the one argument, so that with a
// port after it such a word is a file name like any other; any other word
// that begins with "-" alone is refused as an unknown option.  Then the
// com_port argument.  All of it before the screen is cleared or a port is
// touched.
#pragma once

#include "platform.h"
#include "version.h"

// Whether texts `a` and `b` are the same, byte for byte.
inline bool same_text(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Whether `arg` asks for the help: --help, -h, or the system's own switch.
inline bool asks_for_help(const char* arg)
{
    const char* own = pc_help_switch();
    return same_text(arg, "--help") || same_text(arg, "-h") || (own != nullptr && same_text(arg, own));
}

// With --help or -h (or the system's own switch, such as /?) as the one argument, `help` shows the program's help;
// with --version, "NAME (waypoints) VERSION" is shown.  Either ends the
// program with status 0, its lines ended as the host's own text is, so that
// a script that takes them holds no CR.  Any other word beginning with "-"
// as the one argument ("-" itself aside) is an option the program does not
// have: refused with status 1.  Any other command line returns.
inline void answer_options(int argc, char** argv, const char* name, void (*help)())
{
    if (argc != 2)
        return;
    if (asks_for_help(argv[1])) {
        pc_stdout_host_lines();
        help();
        pc_exit(0);
    }
    if (same_text(argv[1], "--version")) {
        pc_stdout_host_lines();
        pc_printf("%s (waypoints) %s\n", name, WP_VERSION);
        pc_exit(0);
    }
    if (argv[1][0] == '-' && argv[1][1] != '\0') {
        pc_eprintf("%s: unknown option %s (a file of that name is ./%s); %s --help shows the usage\n", name,
                   argv[1], argv[1], name);
        pc_exit(1);
    }
}

// Whether a com_port argument names a device rather than a port number: a
// path (/dev/ttyUSB0, \\.\COM12), or a port beyond COM2 by its name (COM7).
inline bool names_a_device(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            return true;
    bool com = (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
               (text[2] == 'M' || text[2] == 'm') && text[3] >= '0' && text[3] <= '9';
    return com && pc_atol(text + 3) > 2;
}

// The port the command line asks for: 1 (COM1, also when com_port is left
// out) or 2 (COM2).  Anything else is refused with status 1; a device named
// there is sent where this machine names a port's device.
inline long com_port_argument(int argc, char** argv, const char* name)
{
    long com_port = argc > 2 ? pc_atol(argv[2]) : 1;
    if (com_port == 1 || com_port == 2)
        return com_port;
    // The argument is the user's own text: shown as typed.
    const char* variable = pc_port_variable(0);
    pc_eprintf("%s: com_port must be 1 (COM1) or 2 (COM2), not ", name);
    pc_fputs_typed(argv[2], pc_stderr());
    if (variable != nullptr && names_a_device(argv[2]))
        pc_eprintf("; to use that device as COM1, set %s to it", variable);
    pc_eprintf("\n");
    pc_exit(1);
}

// The help's lines on the two ports: what plays COM1 and COM2 here.
inline void print_port_help()
{
    pc_printf("com_port:\n");
    pc_printf("  1  COM1, the default: %s\n", pc_port_description(0));
    pc_printf("  2  COM2: %s\n", pc_port_description(1));
}

// The help's line of the ways to ask: "       wpsend --help | -h | --version".
inline void print_help_usage(const char* name)
{
    const char* own = pc_help_switch();
    pc_printf("       %s %s%s--help | -h | --version\n", name, own != nullptr ? own : "", own != nullptr ? " | " : "");
}

// The help's last lines: the words that are file names with a port after
// them, and where the manual is.
inline void print_help_end(const char* name, const char* verb)
{
    const char* own = pc_help_switch();
    pc_printf("A file named %s%s-h, --help or --version is %s when the port is given too\n",
              own != nullptr ? own : "", own != nullptr ? ", " : "", verb);
    if (const char* place = pc_manual_place())
        pc_printf("(%s -h 1).  The manual: %s.\n", name, place);
    else
        pc_printf("(%s -h 1).  The manual: %s(1), \"man %s\".\n", name, name, name);
}
