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

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && same(argv[1], "wait"))
        return wait_ticks(pc_atol(argv[2]));
    if (argc == 3 && same(argv[1], "screen"))
        return dump_screen(argv[2]);
    if (argc == 4 && same(argv[1], "put"))
        return put(argv[2], argv[3]);
    pc_printf("usage: DOSTOOL WAIT ticks | DOSTOOL SCREEN file | DOSTOOL PUT file text\n");
    return 1;
}
