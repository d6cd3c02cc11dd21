// SPDX-License-Identifier: MIT
// win_host.h - the Windows host beneath the PC model: the serial line, the
// model's line backend over it, the console and program end (the rooms of
// the host and how they meet; private to them).
//
// Each of the PC's UARTs meets a Windows COM port through the narrow line
// interface below: the frame format and speed, the modem lines, one byte
// offered at a time, and received bytes pushed up from the port's own reader
// thread.  The console gives key codes as the PC's keyboard does (0 then the
// extended code for keys without a character), shows bytes as the PC's
// screen does (code page 437 glyphs), and turns Ctrl-C, Ctrl-Break and the
// closing of its window into a noted break that the program takes its
// orderly way out of.
//
// Windows has no SIGIO: bytes arrive on a thread of the line's own, and
// whoever is handed them (the UART model) must take them as the PC takes an
// interrupt.  Waits sleep on handles (win_wait), never spin.
#pragma once

#include <cstdint>

// ---- the COM line (com_line.cpp, com_io.cpp), com = 0 for COM1, 1 for COM2 ----

// Frame format as the UART's LCR gives it.
struct win_line_format {
    int data_bits; // 5..8
    int parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stop_bits; // 1 or 2 (with 5 data bits, 2 is the 8250's 1.5)
};

// What the line tells the one who opened it.  A client that idles in
// win_wait gives it an event that `received` sets, to wake for the bytes.  `received` is called on the
// line's reader thread, never on the thread that calls the functions below;
// `gone` on whichever thread found out (the reader, or a caller of
// win_line_offer whose write failed).
struct win_line_client {
    // `count` (>= 1) bytes have arrived, in order.
    void (*received)(int com, const std::uint8_t* bytes, int count);
    // The port has gone away (win_line_lost_reason says why); nothing more
    // will arrive.  Called once.
    void (*gone)(int com);
};

// Open port `com`: Windows' own COM1 / COM2, or the port named by WP_COM1 /
// WP_COM2 ("COM7", "\\.\COM12"; "COM12" is taken as "\\.\COM12").  The port
// is held exclusively, set to 4800 baud 8N1 with no flow control and DTR and
// RTS low, and its settings are kept to be given back at close.  True when
// usable; otherwise one line on standard error says why, once (not found,
// with the ports this machine has; in use by another program; not a serial
// device).  A second call gives the first one's answer.
bool win_line_open(int com, const win_line_client& client);
bool win_line_is_open(int com);

// The speed (the nearest standard one) and the frame format.
void win_line_set_format(int com, std::uint32_t baud, win_line_format format);

// DTR and RTS.  Silently nothing where the port has no modem lines.
void win_line_set_modem(int com, bool dtr, bool rts);

// Offer one byte to send: 1 taken, 0 the transmitter has no room now (after
// waiting at most `wait_ms`; -1, about one character time), -1 the port has
// gone away.
int win_line_offer(int com, std::uint8_t byte, int wait_ms = -1);

// The bytes taken by win_line_offer that have not gone out: those held to
// be written together and those of the write that is out.
int win_line_unsent(int com);

// Write out the bytes held on every line: called before the program waits
// for anything else (the idle wait, a file, the screen).
void win_line_before_wait();

// Whether a byte offered now would be taken, waiting at most `wait_ms` (-1,
// about one character time) for the transmitter to have room.  True once the
// port is gone: it takes everything, into nowhere.
bool win_line_has_room(int com, int wait_ms = -1);

// "COM1 (COM7): the device has gone away (reason)" once the port has gone
// away (a USB adapter unplugged, a read or write failed), else nullptr.
const char* win_line_lost_reason(int com);

// Stop the reader threads, let what is queued go out (briefly), give every
// port back its own settings and close it.  Waits for a reader that is in
// `received`: call it holding nothing that `received` waits for.
void win_line_close_all();

// The name of this program as messages begin with it: the .exe's own name
// without its folder and extension ("wpsend").
const char* win_program_name();

// ---- the PC model's lines (model_line.cpp) ----

struct pc_line_backend;

// The line backend the model's UARTs use: each COM line's received bytes
// queued for the UART, which takes them on the program's thread.
const pc_line_backend* win_model_lines();

// The program idles, its ring emptied: each line may hand the UART half a
// ring again.
void win_model_new_look();

// An event (a HANDLE) set whenever bytes arrive on a line or a line goes
// away: the idle wait sleeps on it.
void* win_model_input_event();

// A thread of the program's own running `main(arg)`, or nullptr when it
// cannot be started.  It returns once the thread runs: a process that ends
// while a thread of it is still being set up may lose the system's
// connection of that thread (Wine then writes "wine client error" on
// standard error), so none is left half begun.
void* win_start_thread(unsigned long (__stdcall* main)(void*), void* arg);

// ---- the console (console.cpp) ----

// Start-up, done once, before anything else here is used: the standard
// handles, the console's input mode, the Ctrl handler.
void win_console_init();

// Whether a key code can be read now; takes what the console or redirected
// input holds without waiting.
bool win_console_key_ready();
// The next key code, or -1 when none is waiting.
int win_console_key();
// True once redirected input has ended: no key will ever come.
bool win_console_input_ended();

// Sleep until a key, a break, one of `extra` (handles, such as a line's
// event) or `ms` milliseconds (no limit when `ms` < 0).  Returns as
// win_console_key_ready then.
bool win_wait(int ms, void* const* extra = nullptr, int extra_count = 0);

// 0 while no break has been asked for; otherwise the exit status the
// orderly way out ends with: 130 for Ctrl-C and Ctrl-Break, 129 when the
// console window is closed, 143 at log-off or shut-down.
int win_break_status();

// Whether handle 1 (standard output) or 2 (standard error) is the console.
bool win_console_is_console(int handle);

// Write to standard output (1) or standard error (2): on the console as the
// PC's screen shows the bytes, elsewhere (a file, a pipe) the bytes as they
// are.  0, or -1 when they could not all be written.
int win_console_write(int handle, const unsigned char* buf, int count);

// The same for text the user gave (a file name): on the console as the
// user's own characters (cp437_render_typed), elsewhere the bytes.
int win_console_write_typed(int handle, const unsigned char* buf, int count);

// Around a synchronous read on the program's thread that a break must end
// (a file on a slow share): win_cut_begin is false once a break is noted
// (do not read); between it and win_cut_end, a break cancels the read.
bool win_cut_begin();
void win_cut_end();

// Blank the console's screen buffer, cursor home.  Nothing when standard
// output is not the console.
void win_console_clear();

// From here on (the program is on its way out), output to the screen that
// does not move on within a second is given up, as after a break.
void win_output_bounded();

// Give the console its input mode back (called on the way out).
void win_console_restore();

// ---- the files (files.cpp) and the standard streams (std_streams.cpp) ----

// The system's code for the raw call that failed last (raw_last_error).
extern unsigned long win_last_error;

// Takes the system's last error as the failed raw call's; returns -1.
int win_raw_failed();

// All of `buf` to standard output (1) or standard error (2) through the
// stream's writer thread, waiting until it is written out (or written
// directly when the thread could not be started): 0, or -1.  `typed`:
// the user's own text, as win_console_write_typed shows it.
int win_stream_write(int handle, const unsigned char* buf, int count, bool typed);
