// SPDX-License-Identifier: MIT
// wprecv - capture what the receiver sends during an upload into a file.
//
// Everything that arrives on the port is stored in the file and shown on the
// console, until the user presses Esc.  The received bytes are not looked
// at: no content check, no end-of-transfer detection, no time-out.  Keys
// during capture: Esc ends it, "c" clears the screen; others are ignored.
// Keys redirected from a pipe or file that end without the awaited key
// answer as the user would who has nothing more to say: no to the overwrite
// question.  During the capture their end is the end only where nothing
// else could end it (MS-DOS, pc_end_of_keys_ends_wait); on a host the
// capture goes on until Esc or a signal, so that a program started with no
// keys at all (a background job's /dev/null) still captures.
//
// The file is what the user keeps, so the screen never holds the capture
// back: each byte goes to the file first, and to the screen only as far as
// the screen takes output without waiting.  While it takes none (a terminal
// held by Scroll Lock or XOFF, a pipe nobody reads) what does not fit in the
// stream's buffer is not shown, only counted, and once the screen moves
// again a line says how many bytes it missed.
#include "platform.h"
#include "program_options.h"
#include "serial.h"

namespace {

constexpr std::uint16_t line_baud = 4800;
constexpr int key_yes = 'y';
constexpr int key_escape = 27;
constexpr int key_clear = 'c';

// The file's buffer is written out at most this often while bytes come in,
// so that a failing disk shows up during the capture, and a lost process
// loses little.
constexpr std::uint32_t flush_interval_ticks = 18;

std::int16_t port;
std::uint16_t baud;
const char* file_name;
pc_file* file;
pc_file* screen; // standard output
bool file_failed;
bool line_reported;
bool mid_line; // the console's last byte of received data was not a newline
unsigned long not_shown;     // bytes the screen missed since it last moved
bool clear_wanted;           // "c" pressed while the screen was held
// Whether a flush of the screen now could do anything: 1 while it may
// (bytes put since its last flush, what it missed to be told, a clear
// wanted), 0 once it took everything and nothing waits to be told, -1 once
// its output failed (it never takes anything again).
int screen_state = 1;

// A message of ours starts on a line of its own, not after part of the data.
void end_console_line()
{
    if (mid_line)
        pc_fputc('\n', screen);
    mid_line = false;
    pc_fflush(screen);
}

// "N bytes were not shown ...", on a line of its own, with output that
// does not wait: it is written only once the screen has taken everything
// before it, so the stream's buffer has room for all of it.
void report_not_shown()
{
    char text[120];
    int n = 0;
    if (mid_line)
        text[n++] = '\n';
    char digits[12];
    int d = 0;
    unsigned long value = not_shown;
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (d > 0)
        text[n++] = digits[--d];
    const char* rest = not_shown == 1 ? " byte was not shown: the screen did not take it; the file has it.\n"
                                      : " bytes were not shown: the screen did not take them; the file has them all.\n";
    while (*rest != '\0')
        text[n++] = *rest++;
    for (int i = 0; i < n; ++i)
        pc_fputc_nowait(static_cast<unsigned char>(text[i]), screen);
    screen_state = 1;
    not_shown = 0;
    mid_line = false;
}

// The screen has taken everything: it is moving.  Say what it missed, and
// clear it if that was asked meanwhile.
void screen_moved()
{
    if (not_shown != 0) {
        report_not_shown();
        screen_state = pc_fflush_nowait(screen);
    }
    if (clear_wanted && screen_state == 0) {
        clear_wanted = false;
        pc_clrscr();
    }
}

// The screen's flush gave `state`.  A screen whose output failed (a
// terminal hung up) is told nothing more.
void screen_flushed(int state)
{
    screen_state = state;
    if (state == 0 && (not_shown != 0 || clear_wanted))
        screen_moved();
}

// Hand the screen what it takes now, unless that could do nothing.
void move_screen()
{
    if (screen_state > 0)
        screen_flushed(pc_fflush_nowait(screen));
}

// The port is given back before anything waits on the screen: com_close,
// and on a host its device closed (pc_exit_begin).  Once only.
void give_port_back()
{
    static bool given_back;
    if (given_back)
        return;
    given_back = true;
    com_close(port);
    pc_exit_begin();
}

// The port is given back and the file closed first, so that both are
// safe whatever the screen does; then the screen gets what it was still
// to show, and the count of what it missed.  A screen that does not move
// on within a moment is given up (pc_exit_begin), and that is said once,
// on standard error.
[[noreturn]] void close_and_exit(int status)
{
    give_port_back();
    if (file != nullptr && pc_fclose(file) != 0 && !file_failed) {
        file_failed = true;
        end_console_line();
        pc_eprintf("wprecv: the file could not be written; the capture is incomplete.\n");
    }
    bool screen_was_ok = pc_ferror(screen) == nullptr; // a screen gone before is told nothing more
    bool screen_ok = pc_fflush(screen) == 0;
    if (screen_ok && not_shown != 0) {
        report_not_shown();
        screen_ok = pc_fflush(screen) == 0;
    }
    if (screen_was_ok && !screen_ok && file != nullptr)
        pc_eprintf("wprecv: the screen did not take the last of the capture; the file has it all.\n");
    if (file != nullptr) {
        unsigned long lost = com_overwritten(port);
        if (lost != 0) {
            end_console_line();
            pc_eprintf("wprecv: %lu received bytes were lost before they could be stored (the receive buffer "
                       "overflowed); the file is incomplete.\n", lost);
            if (status == 0)
                status = 2;
        }
    }
    pc_exit(file_failed && status == 0 ? 2 : status);
}

[[noreturn]] void stop_for_break(int status)
{
    end_console_line();
    // Before the file is opened (at the overwrite question) nothing of
    // it has been touched.
    if (file == nullptr) {
        pc_eprintf("wprecv: interrupted; nothing was received into ");
        pc_fputs_typed(file_name, pc_stderr());
        pc_eprintf(", which is left as it was.\n");
    } else
        pc_eprintf("wprecv: interrupted; what was received so far is kept.\n");
    close_and_exit(status);
}

void check_break()
{
    if (int status = pc_break_requested())
        stop_for_break(status);
}

void note_file_failure()
{
    if (file_failed)
        return;
    file_failed = true;
    end_console_line();
    pc_eprintf("wprecv: the file could not be written; capture goes on only on the screen.\n");
}

// A byte for the screen, as far as it takes it without waiting.  Once it
// missed one, what comes until it moves again is only counted.
void show(int byte)
{
    if (not_shown == 0 && pc_fputc_nowait(byte, screen) > 0)
        mid_line = byte != '\n';
    else
        ++not_shown;
    screen_state = 1;
}

// The last byte of a drain, and the screen's flush with it, in one call.
void show_last(int byte)
{
    if (not_shown != 0) {
        ++not_shown;
        screen_flushed(pc_fflush_nowait(screen));
        return;
    }
    if (pc_fputc_flush_nowait(byte, screen, &screen_state) > 0) {
        mid_line = byte != '\n';
        if (clear_wanted && screen_state == 0) // nothing missed to be told
            screen_moved();
    } else {
        ++not_shown;
        screen_flushed(screen_state);
    }
}

// Move every waiting byte to the file, then to the screen as far as it
// takes it without waiting, and hand the screen what it takes now.
// What the ring holds, taken a run at a time: each byte to the file, then
// to the screen, the last of the drain with the screen's flush.  A run that
// fills `taken` is followed by the next; a shorter one is all there was.
bool drain()
{
    static unsigned char taken[1024];
    constexpr int room = static_cast<int>(sizeof taken);
    int count = com_take(taken, room, port);
    if (count == 0) {
        move_screen();
        return false;
    }
    for (;;) {
        // A file that failed takes nothing more: its stream refuses each
        // byte, and the failure is told once.
        for (int i = 0; i < count - 1; ++i) {
            if (pc_fputc(taken[i], file) != 0)
                note_file_failure();
            show(taken[i]);
        }
        int last = taken[count - 1];
        if (pc_fputc(last, file) != 0)
            note_file_failure();
        if (count == room && (count = com_take(taken, room, port)) > 0) {
            show(last);
            continue;
        }
        show_last(last);
        return true;
    }
}

void check_line()
{
    if (line_reported)
        return;
    if (const char* reason = com_line_lost(port)) {
        line_reported = true;
        end_console_line();
        pc_eprintf("wprecv: %s; what was received is kept, hit escape to finish.\n", reason);
    }
}

void print_help()
{
    pc_printf("wprecv %s: receives waypoints from the Orveth receiver into a file.\n", WP_VERSION);
    pc_printf("usage: wprecv file_name [com_port (1 or 2)]\n");
    print_help_usage("wprecv");
    pc_printf("\n");
    pc_printf("Everything that arrives at 4800 baud, 8 data bits, no parity, 1 stop bit is\n");
    pc_printf("shown and stored in file_name until you press Esc.  When file_name exists,\n");
    pc_printf("wprecv asks first whether to over-write it.\n");
    pc_printf("\n");
    pc_printf("keys:\n");
    pc_printf("  y       at the question: over-write the file; any other key keeps it\n");
    pc_printf("  Esc     ends the capture\n");
    pc_printf("  c       clears the screen; the capture goes on\n");
    pc_printf("  Ctrl-C  ends the program; what was received is kept\n");
    pc_printf("When standard input is not a terminal, its bytes are the keys.\n");
    pc_printf("\n");
    print_port_help();
    pc_printf("\n");
    print_help_end("wprecv", "used");
}

} // namespace

int main(int argc, char** argv)
{
    screen = pc_stdout();
    answer_options(argc, argv, "wprecv", print_help);
    if (argc < 2) {
        pc_printf("This program receives waypoints from the Orveth receiver\n");
        pc_printf("into the specified waypoint file.\n");
        pc_printf("usage: wprecv file_name [com_port (1 or 2)]\n");
        pc_exit(1);
    }
    file_name = argv[1];

    long com_port = com_port_argument(argc, argv, "wprecv");

    pc_clrscr();
    port = static_cast<std::int16_t>(com_port - 1);
    baud = line_baud;
    if (com_setup(port, baud, 0, 8, 1) != 0) {
        pc_printf("error opening serial port %d at %u baud\n", port, baud);
        pc_exit(1);
    }
    // From here on, bytes that arrive wait in the driver's ring.

    if (pc_exists(file_name)) {
        pc_printf("The file ");
        pc_fputs_typed(file_name, screen);
        pc_printf(" already exists.  Do you wish to over-write it?\n");
        pc_fflush(screen); // a pipe's reader sees the question while it waits
        while (!pc_kbhit())
            check_break();
        check_break();
        int answer = pc_getch();
        if (answer < 0)
            check_break(); // a break cut the wait short
        if (answer != key_yes) { // -1 here: the keys ended without an answer
            give_port_back();
            pc_printf("Upload terminated upon user request.\n");
            close_and_exit(1);
        }
        pc_printf("Overwriting file ");
        pc_fputs_typed(file_name, screen);
        pc_printf(".\n");
    }

    file = pc_open_write(file_name);
    if (file == nullptr) {
        give_port_back();
        pc_printf("error in opening file ");
        pc_fputs_typed(file_name, screen);
        pc_printf("\n");
        close_and_exit(0);
    }

    pc_printf("Start the upload at the receiver and hit escape here when it ");
    pc_printf("is complete.\n");
    pc_fflush(screen);

    std::uint32_t last_flush = pc_ticks();
    bool dirty = false;
    bool running = true;
    while (running) {
        if (int status = pc_break_requested())
            stop_for_break(status);
        // The screen may have moved again while the program waited: what
        // comes now is shown, not counted as missed.
        move_screen();
        if (drain())
            dirty = true;
        if (dirty && pc_ticks() - last_flush >= flush_interval_ticks) {
            if (!file_failed && pc_fflush(file) != 0)
                note_file_failure();
            dirty = false;
            last_flush = pc_ticks();
        }
        check_line();
        if (pc_kbhit()) {
            int key = pc_getch();
            if (key < 0)
                check_break(); // a break cut the wait short
            if (key == key_escape || (key < 0 && pc_end_of_keys_ends_wait())) // < 0: the keys ended
                running = false;
            else if (key == key_clear) {
                clear_wanted = true;
                screen_state = 1;
            }
            move_screen();
        }
    }
    close_and_exit(0);
}
