// program_options.h - what wpsend and wprecv answer before anything else:
// --help (or -h) and --version, and only as the one argument, so that with a
// port after it such a word is a file name like any other.  Answered before
// the screen is cleared or a port is touched.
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
// program with status 0.  Any other command line returns.
inline void answer_options(int argc, char** argv, const char* name, void (*help)())
{
    if (argc != 2)
        return;
    if (asks_for_help(argv[1])) {
        help();
        pc_exit(0);
    }
    if (same_text(argv[1], "--version")) {
        pc_printf("%s (waypoints) %s\n", name, WP_VERSION);
        pc_exit(0);
    }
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
