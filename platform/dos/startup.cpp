// SPDX-License-Identifier: MIT
// startup.cpp - from crt0.S to main: the command line, the clock's start,
// the break and critical error vectors; and back from main to program end.
#include "dos.h"

#include <cstddef>

namespace {

constexpr std::uint16_t psp_environment = 0x2C; // segment of the environment
constexpr std::uint16_t psp_tail_length = 0x80; // command tail: length byte,
constexpr std::uint16_t psp_tail = 0x81;        // then the text, ended by CR
constexpr int tail_size = 128;
constexpr int max_args = tail_size / 2 + 2;
constexpr std::uint16_t environment_limit = 0x8000; // DOS caps it at 32 KB

char tail[tail_size];
char program_path[tail_size];
pc_vector old_ctrl_break;

// argv[0]: the program's path, which DOS 3.0 and later store after the
// environment strings (a NUL that ends them, then a word count); empty when
// it is not there.
void read_program_path()
{
    std::uint16_t env = dos_peek16(dos_program_segment(), psp_environment);
    if (env == 0)
        return;
    std::uint16_t at = 0;
    while (at < environment_limit && dos_peek8(env, at) != 0) {
        while (at < environment_limit && dos_peek8(env, at) != 0)
            ++at;
        ++at;
    }
    if (at >= environment_limit || dos_peek16(env, at + 1) == 0)
        return;
    at += 3;
    for (int i = 0; i < tail_size - 1; ++i) {
        char c = static_cast<char>(dos_peek8(env, static_cast<std::uint16_t>(at + i)));
        if (c == '\0')
            break;
        program_path[i] = c;
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" {

char* dos_argv[max_args];

// Split the command tail at blanks, as COMMAND.COM passed it (redirections
// already taken out).  Returns argc.
int dos_start()
{
    typedef void (*init_fn)();
    extern init_fn __init_array_start[];
    extern init_fn __init_array_end[];

    dos_clock_start();
    dos_take_vectors();

    read_program_path();
    dos_argv[0] = program_path;
    int argc = 1;

    std::uint16_t segment = dos_program_segment();
    int length = dos_peek8(segment, psp_tail_length);
    if (length > tail_size - 1)
        length = tail_size - 1;
    for (int i = 0; i < length; ++i) {
        char c = static_cast<char>(dos_peek8(segment, static_cast<std::uint16_t>(psp_tail + i)));
        if (c == '\r')
            break;
        tail[i] = c;
    }
    for (char* p = tail; *p != '\0';) {
        if (is_blank(*p)) {
            *p++ = '\0';
            continue;
        }
        dos_argv[argc++] = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
    }
    dos_argv[argc] = nullptr;

    for (init_fn* f = __init_array_start; f != __init_array_end; ++f)
        (*f)();
    return argc;
}

[[noreturn]] void dos_main_returned(int status)
{
    pc_exit(status);
}

} // extern "C"

void dos_take_vectors()
{
    pc_vector breaks{static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(dos_break_handler)), dos_program_segment()};
    pc_vector critical{static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(dos_critical_handler)),
                       dos_program_segment()};
    old_ctrl_break = pc_getvect(0x1B);
    pc_setvect(0x23, breaks);   // DOS restores it from the PSP at exit
    pc_setvect(0x24, critical); // likewise
    pc_setvect(0x1B, breaks);   // the BIOS's: given back by raw_exit
}

void dos_restore_vectors()
{
    pc_setvect(0x1B, old_ctrl_break);
}
