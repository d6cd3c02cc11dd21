// SPDX-License-Identifier: MIT
// console.cpp - the keyboard, the screen and breaks on a Windows console.
//
// While standard input is the console, its input mode is set to deliver
// keys one at a time without echo or line editing, Ctrl-C still being a
// break (ENABLE_PROCESSED_INPUT), and with Quick Edit off, so that a click
// in the window cannot freeze the program's output mid-capture.  The mode is
// given back on the way out.  Key events come from ReadConsoleInputW and are
// mapped to the PC's codes (win_keys.cpp).  When standard input is a pipe or
// a file its bytes are the key codes, as under DOS redirection; a thread of
// its own reads them, so the idle wait can sleep on an event for them.
//
// Output to the console goes through WriteConsoleW, each byte shown as the
// PC's screen shows it (code page 437 glyphs for control and high bytes,
// only BEL, BS, TAB, LF and CR acting); output to a file or pipe is the
// bytes as they are.
//
// Ctrl-C, Ctrl-Break, closing the window, log-off and shut-down reach the
// Ctrl handler (on a thread of its own).  They never end the program by
// themselves: the break is noted, waits are cut short, and the program
// takes its orderly way out.  For the last three Windows ends the process
// once the handler returns, so the handler holds on while that way out is
// taken (ExitProcess ends it).
//
// Keys, from the console or redirected, are read by a thread of their own,
// which hands them over in chunks with an event: the idle wait sleeps on
// that event, never on the console's handle.
//
// Threads: the Ctrl handler's and the reader of the keys never end
// by themselves while the program runs; once done they sleep until
// ExitProcess ends them (a close's handler returns only when Windows is to
// end the process anyway).  Under Wine a thread that ends on its own just as
// another calls ExitProcess can leave the process hung in its exit (the
// ending thread dies holding the host's loader lock, which the exit then
// waits for), until Wine kills it and the exit status is lost.
#include "win_host.h"
#include "win_keys.h"

#include "cp437.h"

#include <windows.h>

#include <atomic>

namespace {

constexpr DWORD close_grace_ms = 4500; // Windows allows 5 s after a close
// Keys from a pipe end when its writer ends, and Ctrl-C ends the writer as
// it breaks this program: the end waits this long for a break that comes
// with it, so that the break, not the end of the keys, decides.
constexpr DWORD pipe_end_grace_ms = 500;
constexpr DWORD cut_retry_ms = 10;

bool initialised;
std::atomic<int> break_status;
HANDLE break_event; // set once a break is noted

// A read on the program's thread that a break cancels (win_cut_begin).
CRITICAL_SECTION cut_lock;
bool cut_armed;
HANDLE main_thread;

HANDLE std_in;
HANDLE std_out[3]; // [1] standard output, [2] standard error
int out_is_console[3] = {-1, -1, -1};

bool in_is_console;
DWORD in_saved_mode;
bool in_mode_changed;

// Redirected input: one chunk at a time from the reader thread.
CRITICAL_SECTION in_lock;
HANDLE in_ready;  // set while a chunk (or the end) waits to be taken
HANDLE in_taken;  // set when the thread may read the next chunk
unsigned char in_chunk[64];
int in_chunk_size;
int in_chunk_next;
bool in_ended;    // no more input will come (set by the thread, under the lock)
bool in_posted;   // a chunk has been handed over and not yet all taken
bool in_started;

constexpr int key_queue_size = 16;
int key_queue[key_queue_size];
int key_head;
int key_count;

void push_keys(const int* codes, int n)
{
    for (int i = 0; i < n && key_count < key_queue_size; ++i) {
        key_queue[(key_head + key_count) % key_queue_size] = codes[i];
        ++key_count;
    }
}

// A read that the program's thread has begun (or is about to begin) when a
// break comes is cancelled, again until it has ended: a cancel that comes
// just before the read starts finds nothing to cancel.
void cut_read()
{
    for (;;) {
        EnterCriticalSection(&cut_lock);
        bool armed = cut_armed;
        if (armed)
            CancelSynchronousIo(main_thread);
        LeaveCriticalSection(&cut_lock);
        if (!armed)
            return;
        Sleep(cut_retry_ms);
    }
}

BOOL WINAPI on_ctrl(DWORD type)
{
    int status = 130; // Ctrl-C, Ctrl-Break: as SIGINT on a host, and DOS's exit code
    if (type == CTRL_CLOSE_EVENT)
        status = 129; // the terminal went away: as SIGHUP
    else if (type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        status = 143; // as SIGTERM
    int none = 0;
    break_status.compare_exchange_strong(none, status);
    SetEvent(break_event);
    cut_read();
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        Sleep(close_grace_ms); // the orderly way out ends the process meanwhile
        return TRUE;
    }
    for (;;)
        Sleep(INFINITE); // see the note on threads above
}

// On a reader thread: hand the program one chunk of key codes, or the end
// of them, and wait until it has taken the chunk.
void post_chunk(const unsigned char* codes, int count, bool ended)
{
    EnterCriticalSection(&in_lock);
    if (ended) {
        in_ended = true;
    } else {
        for (int i = 0; i < count; ++i)
            in_chunk[i] = codes[i];
        in_chunk_size = count;
        in_chunk_next = 0;
        in_posted = true;
    }
    ResetEvent(in_taken);
    SetEvent(in_ready);
    LeaveCriticalSection(&in_lock);
    if (!ended)
        WaitForSingleObject(in_taken, INFINITE);
}

// Redirected input: its bytes are the key codes.
DWORD WINAPI input_reader(void*)
{
    for (;;) {
        unsigned char buf[sizeof in_chunk];
        DWORD got = 0;
        BOOL ok = ReadFile(std_in, buf, sizeof buf, &got, nullptr);
        bool ended = !ok || got == 0; // end of file, a closed pipe, or an error
        if (ended && GetFileType(std_in) == FILE_TYPE_PIPE)
            WaitForSingleObject(break_event, pipe_end_grace_ms);
        post_chunk(buf, static_cast<int>(got), ended);
        if (ended)
            break;
    }
    for (;;)
        Sleep(INFINITE); // the end is noted; see the note on threads above
}

// The console: a read that waits for its events, so that the program's own
// thread sleeps on an event of ours (a wait on the console's handle itself
// ends many times a second under Wine with no key at all).
DWORD WINAPI console_reader(void*)
{
    for (;;) {
        INPUT_RECORD recs[16];
        DWORD n = 0;
        if (!ReadConsoleInputW(std_in, recs, 16, &n))
            break; // the console is gone: no key will come, and nothing ends either
        unsigned char codes[sizeof in_chunk];
        int count = 0;
        for (DWORD i = 0; i < n; ++i) {
            if (recs[i].EventType != KEY_EVENT)
                continue; // focus, mouse, window size: not keys
            const KEY_EVENT_RECORD& k = recs[i].Event.KeyEvent;
            win_key_event e{k.bKeyDown != 0, k.wVirtualKeyCode, k.wVirtualScanCode, k.uChar.UnicodeChar,
                            k.dwControlKeyState};
            int key[2];
            int made = win_key_codes(e, key);
            // A held key reported once with a count gives its code that often.
            for (WORD r = 0; r < (made == 1 && k.wRepeatCount > 1 ? k.wRepeatCount : 1); ++r)
                for (int c = 0; c < made && count < static_cast<int>(sizeof codes); ++c)
                    codes[count++] = static_cast<unsigned char>(key[c]);
        }
        if (count > 0)
            post_chunk(codes, count, false);
    }
    for (;;)
        Sleep(INFINITE); // see the note on threads above
}

// Take what is waiting now, without waiting.
void read_keys()
{
    if (!in_started)
        return;
    EnterCriticalSection(&in_lock);
    while (in_chunk_next < in_chunk_size && key_count < key_queue_size) {
        int code = in_chunk[in_chunk_next++];
        push_keys(&code, 1);
    }
    if (in_posted && in_chunk_next >= in_chunk_size) {
        in_posted = false;
        in_chunk_size = in_chunk_next = 0;
        ResetEvent(in_ready);
        SetEvent(in_taken);
    }
    LeaveCriticalSection(&in_lock);
}

bool output_is_console(int handle)
{
    if (handle != 1 && handle != 2)
        return false;
    if (out_is_console[handle] < 0) {
        DWORD mode;
        out_is_console[handle] = GetConsoleMode(std_out[handle], &mode) ? 1 : 0;
    }
    return out_is_console[handle] == 1;
}

bool acts_as_control(unsigned char byte)
{
    return byte == 0x07 || byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0D;
}

// The UTF-16 of how the PC's screen shows `byte` (every glyph of code page
// 437 lies in the Basic Multilingual Plane: one code unit).
wchar_t glyph(unsigned char byte)
{
    if (acts_as_control(byte))
        return byte;
    char u[3];
    int n = cp437_render(byte, u);
    auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(u[i])); };
    if (n == 1)
        return static_cast<wchar_t>(b(0));
    if (n == 2)
        return static_cast<wchar_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
    return static_cast<wchar_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
}

int write_file_all(HANDLE h, const unsigned char* buf, int count)
{
    while (count > 0) {
        DWORD done = 0;
        if (!WriteFile(h, buf, static_cast<DWORD>(count), &done, nullptr) || done == 0)
            return -1;
        buf += done;
        count -= static_cast<int>(done);
    }
    return 0;
}

int write_console_all(HANDLE h, const wchar_t* text, int count)
{
    while (count > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(h, text, static_cast<DWORD>(count), &done, nullptr) || done == 0)
            return -1;
        text += done;
        count -= static_cast<int>(done);
    }
    return 0;
}

} // namespace

void win_console_init()
{
    if (initialised)
        return;
    initialised = true;
    break_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    InitializeCriticalSection(&cut_lock);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    std_in = GetStdHandle(STD_INPUT_HANDLE);
    std_out[1] = GetStdHandle(STD_OUTPUT_HANDLE);
    std_out[2] = GetStdHandle(STD_ERROR_HANDLE);
    SetConsoleCtrlHandler(on_ctrl, TRUE);

    DWORD mode = 0;
    in_is_console = std_in != nullptr && std_in != INVALID_HANDLE_VALUE && GetConsoleMode(std_in, &mode);
    if (in_is_console) {
        in_saved_mode = mode;
        if (SetConsoleMode(std_in, ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS))
            in_mode_changed = true;
    }
    InitializeCriticalSection(&in_lock);
    in_ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    in_taken = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (std_in == nullptr || std_in == INVALID_HANDLE_VALUE || in_ready == nullptr || in_taken == nullptr) {
        in_ended = !in_is_console; // no standard input at all
        return;
    }
    HANDLE t = static_cast<HANDLE>(win_start_thread(in_is_console ? console_reader : input_reader, nullptr));
    if (t == nullptr) {
        in_ended = !in_is_console;
        return;
    }
    CloseHandle(t);
    in_started = true;
}

void win_console_restore()
{
    if (in_mode_changed) {
        SetConsoleMode(std_in, in_saved_mode);
        in_mode_changed = false;
    }
}

bool win_console_key_ready()
{
    win_console_init();
    read_keys();
    return key_count > 0;
}

int win_console_key()
{
    if (!win_console_key_ready())
        return -1;
    int code = key_queue[key_head];
    key_head = (key_head + 1) % key_queue_size;
    --key_count;
    return code;
}

bool win_console_input_ended()
{
    win_console_init();
    if (in_is_console)
        return false; // a console's keys never end
    if (!in_started)
        return true;
    EnterCriticalSection(&in_lock);
    bool ended = in_ended && in_chunk_next >= in_chunk_size;
    LeaveCriticalSection(&in_lock);
    return ended && key_count == 0;
}

bool win_wait(int ms, void* const* extra, int extra_count)
{
    win_console_init();
    if (win_console_key_ready() || break_status.load() != 0)
        return key_count > 0;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    handles[n++] = break_event;
    if (in_started && !win_console_input_ended())
        handles[n++] = in_ready;
    for (int i = 0; i < extra_count && n < MAXIMUM_WAIT_OBJECTS; ++i)
        if (extra[i] != nullptr)
            handles[n++] = extra[i];
    WaitForMultipleObjects(n, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return win_console_key_ready();
}

int win_break_status()
{
    return break_status.load();
}

bool win_console_is_console(int handle)
{
    win_console_init();
    return output_is_console(handle);
}

namespace {

// The PC's bytes, each as its glyph, or the user's own text
// (cp437_render_typed), on the console; elsewhere the bytes as they are.
int write_shown(int handle, const unsigned char* buf, int count, bool typed)
{
    win_console_init();
    if (handle != 1 && handle != 2)
        return -1;
    HANDLE h = std_out[handle];
    if (!output_is_console(handle))
        return write_file_all(h, buf, count);
    wchar_t text[256];
    int used = 0;
    for (int i = 0; i < count;) {
        if (used > static_cast<int>(sizeof text / sizeof text[0]) - 2) {
            if (write_console_all(h, text, used) != 0)
                return -1;
            used = 0;
        }
        if (!typed) {
            text[used++] = glyph(buf[i++]);
            continue;
        }
        char u[4];
        int took = 1;
        int n = cp437_render_typed(buf + i, count - i, &took, u);
        used += MultiByteToWideChar(CP_UTF8, 0, u, n, text + used, 2);
        i += took;
    }
    return write_console_all(h, text, used);
}

} // namespace

int win_console_write(int handle, const unsigned char* buf, int count)
{
    return write_shown(handle, buf, count, false);
}

int win_console_write_typed(int handle, const unsigned char* buf, int count)
{
    return write_shown(handle, buf, count, true);
}

bool win_cut_begin()
{
    win_console_init();
    EnterCriticalSection(&cut_lock);
    bool go = break_status.load() == 0;
    cut_armed = go;
    LeaveCriticalSection(&cut_lock);
    return go;
}

void win_cut_end()
{
    EnterCriticalSection(&cut_lock);
    cut_armed = false;
    LeaveCriticalSection(&cut_lock);
}

void win_console_clear()
{
    win_console_init();
    if (!output_is_console(1))
        return; // only a console has a screen to clear; a file or pipe gets nothing
    HANDLE h = std_out[1];
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info))
        return;
    DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    COORD home{0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterW(h, L' ', cells, home, &done);
    FillConsoleOutputAttribute(h, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(h, home);
}
