// SPDX-License-Identifier: MIT
// platform.h - the machine as the serial driver and the two programs see it.
//
// Everything that touches the machine goes through these functions: the I/O
// port bus, the processor's interrupt flag, the interrupt vector table, the
// BIOS data area, the timer tick, files as DOS text streams, the console, the
// keyboard's break request and program end.  Two backends provide them: one
// for MS-DOS on a PC (platform/dos), and one for a Linux host, where a small
// model of the PC's 8250 UARTs and 8259 interrupt controller (platform/pc)
// stands in for the hardware, its serial ports bound to host tty devices by
// the POSIX host (platform/posix).  doc/design.md shows how they fit.
//
// Results follow one rule: a negative value is a failure, zero or more is
// success.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// PC hardware
// ---------------------------------------------------------------------------

// Read / write one byte at an I/O port address (IN / OUT).
std::uint8_t pc_inportb(std::uint16_t port);
void pc_outportb(std::uint16_t port, std::uint8_t value);

// Clear / set the processor's interrupt flag (CLI / STI).  Between the two no
// interrupt handler runs; a request raised meanwhile is taken after STI.
void pc_disable();
void pc_enable();

// A far code pointer as the interrupt vector table holds it.
struct pc_vector {
    std::uint16_t offset;
    std::uint16_t segment;
};

inline bool operator==(pc_vector a, pc_vector b)
{
    return a.offset == b.offset && a.segment == b.segment;
}

// Get / set an interrupt vector (DOS functions 35h and 25h).  A vector set
// is entered on the next interrupt through it.
pc_vector pc_getvect(int number);
void pc_setvect(int number, pc_vector handler);

// The body of an interrupt handler.  The processor enters it through an entry
// stub that saves every register and loads the program's data segment, and
// returns from the interrupt (IRET) after it, restoring the registers.
using pc_isr = void (*)();

// Number of handler entry stubs the platform has.
constexpr int pc_isr_slots = 2;

// The far pointer of entry stub `slot` (0 .. pc_isr_slots - 1), bound to
// `body`: the value to pass to pc_setvect.
pc_vector pc_isr_entry(int slot, pc_isr body);

// Read a word of the BIOS data area, segment 0x0040.  Offset 0 holds the base
// I/O address of COM1, offset 2 that of COM2; 0 means the port is absent.
std::uint16_t pc_bios_word(std::uint16_t offset);

// Timer ticks since program start, 18.2 a second, counting on past midnight.
std::uint32_t pc_ticks();

// Whether the device behind the UART at `base` is still there.  Returns
// nullptr while it is (always, on a PC: a cable pulled out just goes quiet),
// or a one-line reason once the host device has gone away (a USB adapter
// unplugged, the far side of a pty closed).  The text names the port and the
// device, without a trailing newline.
const char* pc_line_lost(std::uint16_t base);

// How many of the bytes the transmitter at `base` took have not gone out
// on the line: the one its THR still holds, if any, and those a host line
// holds back to write them together.  For a line that stopped taking
// bytes, what never went out.
int pc_line_unsent(std::uint16_t base);

// What plays serial port `index` (0 for COM1, 1 for COM2) on this machine,
// for the programs' help: one line without a trailing newline, such as "the
// PC's own port, IRQ 4", or on a host the variable that names its device.
const char* pc_port_description(int index);

// How this system's users ask a program for help besides --help and -h
// ("/?" on Windows), or nullptr where there is no other way.
const char* pc_help_switch();

// Where this system's users find the manual, for the end of the help
// ("README.txt, beside the programs" on Windows), or nullptr where it is
// the manual page ("man wpsend").
const char* pc_manual_place();
// The environment variable that names the device of serial port `index` on
// this machine ("WP_COM1", "WP_COM2"), or nullptr where no variable does
// (on a PC the BIOS gives the ports).
const char* pc_port_variable(int index);

// ---------------------------------------------------------------------------
// Text streams
// ---------------------------------------------------------------------------
//
// Files and the standard streams follow the DOS text convention.  Reading
// drops every CR byte (0x0D) wherever it stands and ends at the first Ctrl-Z
// (0x1A).  Writing stores each LF (0x0A) as CR LF and every other byte,
// CR and Ctrl-Z included, unchanged.

struct pc_file;

// The standard output and standard error streams.  Standard error is
// unbuffered.  Standard output on the console is written out at each
// newline, at pc_fflush, and before anything is written to standard error;
// elsewhere it is buffered like a file.
pc_file* pc_stdout();
pc_file* pc_stderr();

// From here on standard output ends its lines as the host's own text does:
// LF alone on a POSIX host, CR LF (as always) under DOS and Windows.  For a
// program's help and version, which are read by the host's own tools (a
// shell's $(...)), not for the program's messages and data.
void pc_stdout_host_lines();

// Open `name` for reading; nullptr when it cannot be read (absent, a
// directory, no permission).
pc_file* pc_open_read(const char* name);

// Create `name`, or truncate it to empty when it exists, for writing;
// nullptr when it cannot be written (a read-only file, a directory).
pc_file* pc_open_write(const char* name);

// Whether a file or directory called `name` exists, whatever its attributes.
bool pc_exists(const char* name);

// Read one line into `buf` of `size` bytes (size >= 2): at most size - 1
// bytes, stopping after a newline, which is stored too, then a NUL.  NUL
// bytes of the file are stored like any other.  Returns the number of bytes
// stored, or -1 at end of file or on a read error when nothing was stored.
// A read error that cuts a line short still returns the bytes before it;
// pc_ferror tells the two apart: once it gives a reason, the bytes of the
// last call are not a whole line (nor a whole 179-byte piece of one), and
// the file cannot be read any further.
int pc_read_line(char* buf, int size, pc_file* file);

// The file's next `count` bytes as they stand in it (a CR and a Ctrl-Z
// among them, not yet taken as the text convention takes them), without
// reading past them: the number given, fewer at the end of the file.
// pc_skip passes over bytes that pc_peek gave.  For what a file's first
// bytes say of it (a byte order mark).
int pc_peek(pc_file* file, unsigned char* buf, int count);
void pc_skip(pc_file* file, int count);

// nullptr while every read and write of the stream has worked; after a
// failure, why, in a few words of the system's own ("Input/output error" on
// a host; under DOS the DOS error, such as "read fault").  It stays until
// the stream is closed.
const char* pc_ferror(pc_file* file);

// Write one byte (0..255).  Returns 0, or -1 when the stream could not be
// written (the failure sticks until the stream is closed).
int pc_fputc(int byte, pc_file* file);

// Write out what the stream holds in its buffer.  0, or -1 on failure.
int pc_fflush(pc_file* file);

// Output that must never wait, for a program whose own work cannot stop for
// a screen that stopped taking output (a terminal held with Scroll Lock or
// XOFF, a pipe nobody empties).  pc_fputc_nowait puts one byte (0..255) in
// the stream's buffer, in the text convention, if it has room, first handing
// the device what it takes at once when the buffer is full: 1 when the byte
// was taken, 0 when it was not (the buffer is full and the device takes
// nothing now; the byte is not written at all), -1 when the stream failed.
// Bytes taken wait in the buffer until the device takes them: each call of
// pc_fflush_nowait hands it what it takes now, and gives 0 once nothing is
// held any more, 1 while something still is, -1 on failure.  Neither call
// waits.  Under DOS, where console output never stalls, the bytes are
// simply written.  Ordinary writes to the same stream come after what is
// held, and wait for it.
int pc_fputc_nowait(int byte, pc_file* file);
int pc_fflush_nowait(pc_file* file);

// The two in one call, for the last byte of a run (at a line's pace, every
// byte is one): pc_fputc_nowait's result, with pc_fflush_nowait's, which
// follows it, stored in `*held`.
int pc_fputc_flush_nowait(int byte, pc_file* file, int* held);

// Write text the user gave, such as a file name from the command line, as
// the user's own characters: on a host's console the characters of its
// bytes in the console's character set, not the PC's glyph of each byte
// (control characters are still shown as glyphs).  Under DOS the bytes are
// already the screen's own.  0, or -1 on failure.
int pc_fputs_typed(const char* text, pc_file* file);

// Flush and close.  0, or -1 when buffered bytes could not be written.
int pc_fclose(pc_file* file);

// printf-style output to standard output / standard error / a stream.
// Conversions: %d %i %u %x %X %c %s %%, with l for long, a field width and
// the - and 0 flags.  Return the number of bytes written, or -1.
int pc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int pc_eprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int pc_fprintf(pc_file* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Decimal text to a number, as the C library's atoi: leading white space, an
// optional sign, then digits up to the first other character; 0 when there
// are no digits.  Values beyond the range of long saturate at its limits.
long pc_atol(const char* text);

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

// Blank the whole text screen and put the cursor at its top left corner.
void pc_clrscr();

// Whether a key code can be read without waiting.  While none is waiting the
// call may idle briefly (until a key, an interrupt or a few milliseconds have
// passed), so that a loop around it does not keep a processor busy.  Also
// true once redirected input has ended: no key will come, and pc_getch
// returns -1 at once.
bool pc_kbhit();

// Read one key code without echo, waiting for one if need be: the key's
// character code; a key without one (function keys, cursor keys, Alt
// combinations) gives 0 and then its extended code at the next read.
// Returns -1 instead when no key can come: a break cut the wait short, or
// redirected input has ended.
int pc_getch();

// Whether the end of redirected key input ends a wait that only a key
// could end otherwise (a capture that waits for Esc).  True under MS-DOS,
// where a key file's end is the only end such a wait can have.  False on
// a POSIX host: a signal ends any wait there, and standard input that was
// never keys (/dev/null, as a shell gives a background job, or a service)
// must not end the program's work; pc_kbhit then only idles.
bool pc_end_of_keys_ends_wait();

// Whether a break was requested (Ctrl-C, Ctrl-Break; on a host also SIGTERM,
// SIGHUP and every other signal that would end the process).  A break never
// ends the program by itself: the program sees it here and takes its own
// orderly way out.  Returns 0, or the exit status that way out should end
// with.
int pc_break_requested();

// ---------------------------------------------------------------------------
// Program end
// ---------------------------------------------------------------------------

// The program is on its way out, its ports closed with com_close: a host
// gives the devices behind them back now (what was sent goes out first,
// within bounds), so that another program can open them while this one
// still writes to its screen; and from here output that does not move on
// within a moment is given up, as after a break.  Under MS-DOS com_close
// has given the port back and the console never stalls: nothing to do.
void pc_exit_begin();

// Flush and close every open stream, give back the console as it was found,
// and end the program with `status`.
[[noreturn]] void pc_exit(int status);
