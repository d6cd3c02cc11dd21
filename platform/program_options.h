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

// With --help or -h as the one argument, `help` shows the program's help;
// with --version, "NAME (waypoints) VERSION" is shown.  Either ends the
// program with status 0.  Any other command line returns.
inline void answer_options(int argc, char** argv, const char* name, void (*help)())
{
    if (argc != 2)
        return;
    if (same_text(argv[1], "--help") || same_text(argv[1], "-h")) {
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
