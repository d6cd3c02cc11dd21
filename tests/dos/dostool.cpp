// SPDX-License-Identifier: MIT
// dostool.cpp - DOSTOOL.COM, a helper the DOSBox tests run in the batch file
// around the programs under test.
//
//   DOSTOOL WAIT ticks     wait that many timer ticks (18.2 a second), so
//                          that the emulator sends out what the UART still
//                          holds before it is told to quit
//   DOSTOOL SCREEN file    write the text screen to `file`, one line per row,
//                          trailing blanks dropped, and the cursor position
//                          as "cursor ROW COL" on a last line
//   DOSTOOL PUT file text  write `text` and a newline to `file`: the batch
//                          file's way to record an exit status, since a
//                          redirection on an IF line is made whether or not
//                          the condition holds
//   DOSTOOL KEYS file      read key codes with pc_getch until it gives -1,
//                          and write them to `file`, one a line, -1 last
//   DOSTOOL READERR in out read `in` line by line as wpsend does, but after
//                          the first line close its DOS handle behind the
//                          stream's back, so that DOS fails the next read
//                          (carry set, invalid handle); write each line's
//                          length to `out`, one a line, then -1 and
//                          pc_ferror's reason
//   DOSTOOL MIDNIGHT file  set the BIOS clock to 1.5 s before midnight, start
//                          the runtime's clock afresh, wait until it shows
//                          2.5 s, and write "ELAPSED START END" to `file`:
//                          its reading and the BIOS counts at either end.
//                          DOSBox 0.74's timer interrupt counts on past a
//                          day's 0x1800B0 ticks, so the wait does at midnight
//                          what a PC BIOS does: count from 0 again and set
//                          the midnight flag.
#include "backend.h"
#include "dos.h"

namespace {

constexpr std::uint16_t bios_data = 0x0040;

bool same(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20))
            return false;
    return *a == *b;
}

int wait_ticks(long ticks)
{
    std::uint32_t start = pc_ticks();
    while (pc_ticks() - start < static_cast<std::uint32_t>(ticks))
        asm volatile("sti\n\thlt");
    return 0;
}

int dump_screen(const char* name)
{
    pc_file* out = pc_open_write(name);
    if (out == nullptr) {
        pc_printf("cannot write %s\n", name);
        return 2;
    }
    std::uint8_t mode = dos_peek8(bios_data, 0x49);
    std::uint16_t columns = dos_peek16(bios_data, 0x4A);
    std::uint16_t page_start = dos_peek16(bios_data, 0x4E);
    std::uint8_t page = dos_peek8(bios_data, 0x62);
    std::uint16_t cursor = dos_peek16(bios_data, static_cast<std::uint16_t>(0x50 + 2 * page));
    int rows = dos_peek8(bios_data, 0x84) + 1;
    if (rows == 1)
        rows = 25;
    std::uint16_t segment = mode == 7 ? 0xB000 : 0xB800;
    for (int row = 0; row < rows; ++row) {
        char line[256];
        int length = 0;
        for (int col = 0; col < columns && col < 255; ++col) {
            line[col] = static_cast<char>(
                dos_peek8(segment, static_cast<std::uint16_t>(page_start + 2 * (row * columns + col))));
            if (line[col] != ' ' && line[col] != '\0')
                length = col + 1;
        }
        for (int i = 0; i < length; ++i)
            pc_fputc(static_cast<unsigned char>(line[i]), out);
        pc_fputc('\n', out);
    }
    pc_fprintf(out, "cursor %u %u\n", cursor >> 8, cursor & 0xFF);
    return pc_fclose(out) == 0 ? 0 : 2;
}

int put(const char* name, const char* text)
{
    pc_file* out = pc_open_write(name);
    if (out == nullptr)
        return 2;
    pc_fprintf(out, "%s\n", text);
    return pc_fclose(out) == 0 ? 0 : 2;
}

int read_keys(const char* name)
{
    pc_file* out = pc_open_write(name);
    if (out == nullptr)
        return 2;
    int key;
    do {
        key = pc_getch();
        pc_fprintf(out, "%d\n", key);
    } while (key >= 0);
    return pc_fclose(out) == 0 ? 0 : 2;
}

int read_error(const char* in, const char* out_name)
{
    pc_file* out = pc_open_write(out_name);
    if (out == nullptr)
        return 2;
    // DOS gives the lowest free handle, so the stream gets the one found here.
    int handle = raw_open_read(in);
    if (handle < 0)
        return 2;
    raw_close(handle);
    pc_file* f = pc_open_read(in);
    if (f == nullptr)
        return 2;
    char line[180];
    int n = pc_read_line(line, sizeof line, f);
    pc_fprintf(out, "%d\n", n);
    raw_close(handle);
    while ((n = pc_read_line(line, sizeof line, f)) > 0)
        pc_fprintf(out, "%d\n", n);
    const char* reason = pc_ferror(f);
    pc_fprintf(out, "%d %s\n", n, reason != nullptr ? reason : "(none)");
    return pc_fclose(out) == 0 ? 0 : 2;
}

std::uint32_t bios_ticks()
{
    return dos_peek16(bios_data, 0x6C) | static_cast<std::uint32_t>(dos_peek16(bios_data, 0x6E)) << 16;
}

void set_bios_clock(std::uint32_t ticks, std::uint8_t midnight)
{
    asm volatile("pushw %%es\n\t"
                 "movw %w2, %%es\n\t"
                 "movl %0, %%es:0x6C\n\t"
                 "movb %b1, %%es:0x70\n\t"
                 "popw %%es"
                 :
                 : "r"(ticks), "q"(midnight), "r"(bios_data)
                 : "memory");
}

int across_midnight(const char* name)
{
    constexpr std::uint32_t ticks_per_day = 0x1800B0;
    pc_disable();
    set_bios_clock(ticks_per_day - 27, 0);
    pc_enable();
    dos_clock_start();
    std::uint32_t start = bios_ticks();
    std::uint32_t elapsed;
    while ((elapsed = pc_ticks()) < 45) {
        pc_disable();
        std::uint32_t now = bios_ticks();
        if (now >= ticks_per_day)
            set_bios_clock(now - ticks_per_day, 1);
        pc_enable();
        asm volatile("sti\n\thlt");
    }
    std::uint32_t end = bios_ticks();
    pc_file* out = pc_open_write(name);
    if (out == nullptr)
        return 2;
    pc_fprintf(out, "%lu %lu %lu\n", static_cast<unsigned long>(elapsed), static_cast<unsigned long>(start),
               static_cast<unsigned long>(end));
    return pc_fclose(out) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && same(argv[1], "wait"))
        return wait_ticks(pc_atol(argv[2]));
    if (argc == 3 && same(argv[1], "screen"))
        return dump_screen(argv[2]);
    if (argc == 4 && same(argv[1], "put"))
        return put(argv[2], argv[3]);
    if (argc == 3 && same(argv[1], "keys"))
        return read_keys(argv[2]);
    if (argc == 4 && same(argv[1], "readerr"))
        return read_error(argv[2], argv[3]);
    if (argc == 3 && same(argv[1], "midnight"))
        return across_midnight(argv[2]);
    pc_printf("usage: DOSTOOL WAIT ticks | SCREEN file | PUT file text | KEYS file | READERR in out | MIDNIGHT file\n");
    return 1;
}
