// SPDX-License-Identifier: MIT
// wpsend - send the waypoint lines of a text file to the receiver.
//
// A waypoint line is a line whose first character is "$".  Each one goes out
// as it stands in the file (its CR bytes dropped by the text stream), ended
// by CR LF, and is echoed on the console; every other line is skipped.  After
// the last line one more CR LF is sent.  Nothing is read back.
#include "platform.h"
#include "program_options.h"
#include "serial.h"

namespace {

constexpr std::uint16_t line_baud = 4800;
constexpr int line_buffer_size = 180; // 179 characters, the newline included, and a NUL

// A line that has taken nothing for this long (10 s at 18.2 ticks a second)
// has stopped: the transfer ends rather than drop the rest byte by byte.  A
// slow line that moves at all takes a byte far more often than that.
constexpr std::uint32_t stall_ticks = 182;

std::int16_t port;
std::uint16_t baud;
unsigned long bytes_taken;    // handed to the transmitter
unsigned long bytes_dropped;  // refused by it while the line still moved
unsigned long dropped_since_taken;
std::uint32_t last_taken;     // pc_ticks when the transmitter last took a byte
bool mid_line; // the console shows part of a line being sent
pc_file* screen; // standard output

// A message of ours starts on a line of its own, not after half a waypoint.
void end_console_line()
{
    if (mid_line)
        pc_fputc('\n', screen);
    mid_line = false;
    pc_fflush(screen);
}

// Every way out once the port is open: the port is given back first.
[[noreturn]] void close_and_exit(int status)
{
    com_close(port);
    pc_exit(status);
}

void check_break()
{
    if (int status = pc_break_requested()) {
        end_console_line();
        pc_eprintf("wpsend: interrupted; transfer stopped.\n");
        close_and_exit(status);
    }
}

const char* plural(unsigned long n, const char* one, const char* more)
{
    return n == 1 ? one : more;
}

void report_dropped(unsigned long n)
{
    if (n != 0)
        pc_eprintf("wpsend: %lu %s could not be sent: the transmitter did not take %s.\n", n,
                   plural(n, "byte", "bytes"), plural(n, "it", "them"));
}

// The line has taken nothing for stall_ticks.  The last bytes handed over
// have not gone out: the one still in the transmit holding register (that
// is why the next one was refused), or those the line holds back.
[[noreturn]] void stop_stalled()
{
    unsigned long unsent = static_cast<unsigned long>(com_unsent(port));
    unsigned long went_out = bytes_taken > unsent ? bytes_taken - unsent : 0;
    end_console_line();
    report_dropped(bytes_dropped - dropped_since_taken);
    pc_eprintf("wpsend: the line stopped taking bytes (none for 10 seconds) after %lu %s; transfer stopped.\n",
               went_out, plural(went_out, "byte", "bytes"));
    close_and_exit(2);
}

// A byte the transmitter would not take is counted, not silently lost, and
// the transfer goes on while the line moves.  A line that has stopped, a
// device that has gone away, or a break request ends the transfer here.
void send(int byte)
{
    check_break();
    if (com_putc(byte, port) == 0) {
        ++bytes_taken;
        dropped_since_taken = 0;
        last_taken = pc_ticks();
    } else {
        ++bytes_dropped;
        ++dropped_since_taken;
        if (pc_ticks() - last_taken >= stall_ticks)
            stop_stalled();
    }
    if (const char* reason = com_line_lost(port)) {
        end_console_line();
        pc_eprintf("wpsend: %s; transfer stopped.\n", reason);
        close_and_exit(2);
    }
}

void send_line_end()
{
    send('\r');
    send('\n');
}

// Byte order marks at the start of a file, the longer first where one
// begins with another.  A UTF-8 one is passed over; a file in the other
// forms holds two or four bytes for each character, and not one of its
// lines would go out as it should.
struct byte_order_mark {
    const char* bytes;
    int length;
    const char* form; // nullptr: UTF-8, passed over
};

constexpr byte_order_mark byte_order_marks[] = {
    {"\xFF\xFE\x00\x00", 4, "UTF-32 (little-endian)"},
    {"\x00\x00\xFE\xFF", 4, "UTF-32 (big-endian)"},
    {"\xFF\xFE", 2, "UTF-16 (little-endian)"},
    {"\xFE\xFF", 2, "UTF-16 (big-endian)"},
    {"\xEF\xBB\xBF", 3, nullptr},
};

// The mark the file's first bytes begin with, or nullptr.
const byte_order_mark* find_byte_order_mark(const unsigned char* head, int length)
{
    for (const byte_order_mark& m : byte_order_marks) {
        int i = 0;
        while (i < m.length && i < length && head[i] == static_cast<unsigned char>(m.bytes[i]))
            ++i;
        if (i == m.length)
            return &m;
    }
    return nullptr;
}

// A file in UTF-16 or UTF-32 is refused before anything is sent.
[[noreturn]] void refuse_form(const char* file_name, const char* form)
{
    pc_eprintf("wpsend: ");
    pc_fputs_typed(file_name, pc_stderr());
    pc_eprintf(" is saved as %s text, which cannot be sent; nothing was sent. Save it as UTF-8 "
               "or ANSI (plain) text, for instance with Notepad's Save As and its Encoding, and send it again.\n",
               form);
    close_and_exit(1);
}

// Where a file's first text begins as XML does (a GPX or KML file, after
// white space perhaps, its byte order mark passed over): 1 when it does, 0
// when it does not, -1 while the piece holds only white space.
int begins_as_xml(const char* piece)
{
    const char* p = piece;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    if (*p == '\0')
        return -1;
    return *p == '<' ? 1 : 0;
}

void print_help()
{
    pc_printf("wpsend %s: sends the waypoint lines of a file to the Orveth receiver.\n", WP_VERSION);
    pc_printf("usage: wpsend file_name [com_port (1 or 2)]\n");
    print_help_usage("wpsend");
    pc_printf("\n");
    pc_printf("Each line of file_name that begins with \"$\" is shown and sent, followed by\n");
    pc_printf("CR LF, at 4800 baud, 8 data bits, no parity, 1 stop bit; other lines are\n");
    pc_printf("skipped.  Ctrl-C stops the transfer and gives the port back.\n");
    pc_printf("\n");
    print_port_help();
    pc_printf("\n");
    print_help_end("wpsend", "sent");
}

} // namespace

int main(int argc, char** argv)
{
    screen = pc_stdout();
    answer_options(argc, argv, "wpsend", print_help);
    if (argc < 2) {
        pc_printf("This program sends the specified waypoint file to ");
        pc_printf("the Orveth receiver.\n");
        pc_printf("usage: wpsend file_name [com_port (1 or 2)]\n");
        pc_exit(1);
    }
    const char* file_name = argv[1];

    long com_port = com_port_argument(argc, argv, "wpsend");

    pc_clrscr();
    port = static_cast<std::int16_t>(com_port - 1);
    baud = line_baud;
    if (com_setup(port, baud, 0, 8, 1) != 0) {
        pc_printf("error opening serial port %d at %u baud\n", port, baud);
        pc_exit(1);
    }
    last_taken = pc_ticks();

    pc_file* file = pc_open_read(file_name);
    if (file == nullptr) {
        check_break(); // a break ended the wait for a FIFO's writer
        pc_printf("error in opening file ");
        pc_fputs_typed(file_name, screen);
        pc_printf("\n");
        close_and_exit(0);
    }

    // A piece is one line, or up to 179 characters of a longer one.  A piece
    // that starts with "$" but has no newline (the file's last line, or the
    // head of an over-long line) still goes out with CR LF after it, so the
    // receiver always sees whole lines.  A read error is not the end of the
    // file: what it cut short is not sent, and the transfer stops there.
    // The file may begin with a byte order mark: its first bytes as they
    // stand, before a line of it is read, so that a mark takes no room of
    // the first line's piece.
    unsigned char head[4];
    int head_length = pc_peek(file, head, static_cast<int>(sizeof head));
    if (const byte_order_mark* mark = find_byte_order_mark(head, head_length)) {
        if (mark->form != nullptr)
            refuse_form(file_name, mark->form);
        pc_skip(file, mark->length);
    }

    char buffer[line_buffer_size];
    int length;
    bool any_sent = false;
    int xml = -1; // whether the file's text begins as XML; -1 until it begins
    while ((length = pc_read_line(buffer, line_buffer_size, file)) > 0 || pc_ferror(file) != nullptr) {
        check_break();
        if (const char* reason = pc_ferror(file)) {
            end_console_line();
            report_dropped(bytes_dropped);
            pc_eprintf("wpsend: the file could not be read (%s); transfer stopped.\n", reason);
            close_and_exit(2);
        }
        const char* line = buffer;
        if (xml < 0)
            xml = begins_as_xml(line);
        if (length == 0 || line[0] != '$')
            continue;
        any_sent = true;
        int end = line[length - 1] == '\n' ? length - 1 : length;
        for (int i = 0; i < end; ++i) {
            pc_fputc(static_cast<unsigned char>(line[i]), screen);
            mid_line = true;
            send(static_cast<unsigned char>(line[i]));
        }
        pc_fputc('\n', screen);
        mid_line = false;
        send_line_end();
    }
    send_line_end();
    pc_fclose(file);
    // Nothing was shown or sent: a GPX or KML file wants converting first.
    if (!any_sent && xml == 1)
        pc_eprintf("wpsend: %s holds no waypoint lines (lines that begin with \"$\"): it looks like GPX or KML, "
                   "which \"wpconv to-lines\" makes into waypoint lines.\n", file_name);

    if (bytes_dropped != 0) {
        pc_fflush(screen);
        report_dropped(bytes_dropped);
        close_and_exit(2);
    }
    close_and_exit(0);
}
