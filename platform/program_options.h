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

// With --help or -h as the one argument, `help` shows the program's help;
// with --version, "NAME (waypoints) VERSION" is shown.  Either ends the
// program with status 0, its lines ended as the host's own text is, so that
// a script that takes them holds no CR.  Any other word beginning with "-"
// as the one argument ("-" itself aside) is an option the program does not
// have: refused with status 1.  Any other command line returns.
inline void answer_options(int argc, char** argv, const char* name, void (*help)())
{
    if (argc != 2)
        return;
    if (same_text(argv[1], "--help") || same_text(argv[1], "-h")) {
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
    const char* variable = pc_port_variable(0);
    if (variable != nullptr && names_a_device(argv[2]))
        pc_eprintf("%s: com_port must be 1 (COM1) or 2 (COM2), not %s; to use that device as COM1, set %s to it\n",
                   name, argv[2], variable);
    else
        pc_eprintf("%s: com_port must be 1 (COM1) or 2 (COM2), not %s\n", name, argv[2]);
    pc_exit(1);
}

// The help's lines on the two ports: what plays COM1 and COM2 here.
inline void print_port_help()
{
    pc_printf("com_port:\n");
    pc_printf("  1  COM1, the default: %s\n", pc_port_description(0));
    pc_printf("  2  COM2: %s\n", pc_port_description(1));
}
