// SPDX-License-Identifier: MIT
// com_line.cpp - the Windows COM port at the far side of each UART.
//
// COM1 and COM2 are Windows' own COM1 and COM2 unless WP_COM1 / WP_COM2
// name another port.  A port is opened with no sharing, so no other program
// can use it meanwhile, set raw (binary, no flow control, no error
// characters, no abort on error) and given back with the settings it had.
//
// Its bytes move in com_io.cpp (the reader thread, the batched writes);
// here are the port's opening, its settings, the reasons it cannot be used
// or has gone away, and its close.
#include "com_port.h"
#include "platform.h"
#include "port_failure.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

com_port com_ports[2];

namespace {

constexpr int shown_name_max = 60; // of a name too long to open

const char* const env_name[2] = {"WP_COM1", "WP_COM2"};
const char* const default_name[2] = {"COM1", "COM2"};

// The system's text for an error, without its closing full stop and line end.
void error_text(DWORD err, char* out, int size)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out, static_cast<DWORD>(size), nullptr);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == '.' || out[n - 1] == ' '))
        --n;
    if (n == 0)
        std::snprintf(out, static_cast<size_t>(size), "error %lu", static_cast<unsigned long>(err));
    else
        out[n] = '\0';
}

// One line on standard error: which port, which device, what is wrong.
void report(int com, port_failure cause, const char* hint)
{
    port_failure_report(win_program_name(), com, com_ports[com].name, cause, hint);
}

// The number in "COM12", or 0.
int port_number(const char* name)
{
    if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm')
        return 0;
    int n = 0;
    for (const char* p = name + 3; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 9999)
            return 0;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// "COM7:" as `mode` prints a port is COM7: the colon is dropped, there
// only (the device namespace takes no colon after a port's name).
void drop_mode_colon(char* name)
{
    int n = static_cast<int>(std::strlen(name));
    if (n < 2 || name[n - 1] != ':')
        return;
    name[n - 1] = '\0';
    const char* base = std::strncmp(name, "\\\\.\\", 4) == 0 ? name + 4 : name;
    if (port_number(base) == 0)
        name[n - 1] = ':'; // not a port's name: left as given
}

// ", COM3, COM4" style list of the serial ports Windows knows, in number
// order, from HARDWARE\DEVICEMAP\SERIALCOMM; empty when there are none.
void list_ports(char* out, int size)
{
    out[0] = '\0';
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    constexpr int most = 32;
    char names[most][16];
    int count = 0;
    for (DWORD i = 0; count < most; ++i) {
        char value_name[256];
        DWORD value_name_size = sizeof value_name;
        DWORD type = 0;
        char data[16];
        DWORD data_size = sizeof data - 1;
        LONG r = RegEnumValueA(key, i, value_name, &value_name_size, nullptr, &type,
                               reinterpret_cast<BYTE*>(data), &data_size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[data_size] = '\0';
        if (port_number(data) == 0)
            continue;
        std::snprintf(names[count], sizeof names[count], "%s", data);
        ++count;
    }
    RegCloseKey(key);
    // A few names: sorting them in place is all it takes.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && port_number(names[j]) < port_number(names[j - 1]); --j) {
            char t[16];
            std::memcpy(t, names[j], sizeof t);
            std::memcpy(names[j], names[j - 1], sizeof t);
            std::memcpy(names[j - 1], t, sizeof t);
        }
    int used = 0;
    for (int i = 0; i < count && used < size; ++i)
        used += std::snprintf(out + used, static_cast<size_t>(size - used), "%s%s", i ? ", " : "", names[i]);
}

void report_open_error(int com, DWORD err)
{
    char hint[256];
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST: {
        char known[160];
        list_ports(known, sizeof known);
        std::snprintf(hint, sizeof hint, "set %s to the serial port to use (%s%s)", env_name[com],
                      known[0] ? "this computer has " : "this computer has no serial ports", known);
        report(com, port_failure::not_found, hint);
        return;
    }
    case ERROR_ACCESS_DENIED:      // what Windows says for a port another program holds
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:     // Wine, for a tty another program holds exclusively
    case ERROR_BUSY:
        report(com, port_failure::in_use, "");
        return;
    default:
        error_text(err, hint, sizeof hint);
        report(com, port_failure::cannot_open, hint);
        return;
    }
}

DWORD char_time_us(std::uint32_t baud, win_line_format f)
{
    if (baud == 0)
        baud = 1;
    DWORD bits = 1 + f.data_bits + (f.parity != 0 ? 1 : 0) + f.stop_bits;
    return static_cast<DWORD>(bits * 1000000UL / baud);
}

// Read time-outs: no total, only the gap after a first byte, of a few
// character times (at least 5 ms, as the system's timer is coarse).  A
// write ends after twice its bytes' time on the line and a few character
// times more even when the line does not move, to be tried again: an overlapped write that Wine could not
// finish at once (a pty whose reader stopped) is otherwise never finished.
void set_timeouts(com_port& p)
{
    COMMTIMEOUTS t{};
    DWORD gap = 3 * com_char_time_ms(p);
    t.ReadIntervalTimeout = gap < 5 ? 5 : gap;
    DWORD write_limit = 10 * com_char_time_ms(p);
    t.WriteTotalTimeoutConstant = write_limit < 50 ? 50 : write_limit;
    t.WriteTotalTimeoutMultiplier = 2 * com_char_time_ms(p); // a batch takes its own time on the line
    SetCommTimeouts(p.handle, &t);
}

std::uint32_t nearest_speed(std::uint32_t baud)
{
    static constexpr std::uint32_t speeds[] = {50,   75,   110,  134,   150,   200,   300,   600,   1200,
                                               1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    // 115200 / divisor rarely lands on a standard speed exactly (divisor 7
    // gives 16457).
    std::uint32_t best = speeds[0];
    for (std::uint32_t s : speeds) {
        long d = static_cast<long>(s) - static_cast<long>(baud);
        long bd = static_cast<long>(best) - static_cast<long>(baud);
        if ((d < 0 ? -d : d) < (bd < 0 ? -bd : bd))
            best = s;
    }
    return best;
}

} // namespace

DWORD com_char_time_ms(const com_port& p)
{
    return (p.char_us + 999) / 1000;
}

// The reader and a writer may find out at once: the first one says so.
void com_mark_lost(int com, DWORD err)
{
    com_port& p = com_ports[com];
    EnterCriticalSection(&p.lost_lock);
    bool first = !p.lost.load();
    if (first) {
        char reason[160];
        error_text(err, reason, sizeof reason);
        std::snprintf(p.lost_text, sizeof p.lost_text, "COM%d (%s): the device has gone away (%s)", com + 1,
                      p.name, reason);
        p.lost.store(true);
    }
    LeaveCriticalSection(&p.lost_lock);
    if (first && p.client.gone != nullptr)
        p.client.gone(com);
}

const char* win_program_name()
{
    static char name[MAX_PATH * 3];
    if (name[0] == '\0') {
        wchar_t wide[MAX_PATH];
        char path[MAX_PATH * 3];
        DWORD n = GetModuleFileNameW(nullptr, wide, MAX_PATH);
        if (n == 0 || n >= MAX_PATH || WideCharToMultiByte(CP_UTF8, 0, wide, -1, path, sizeof path, nullptr, nullptr) <= 0)
            std::snprintf(path, sizeof path, "program");
        const char* base = path;
        for (const char* q = path; *q; ++q)
            if (*q == '\\' || *q == '/' || *q == ':')
                base = q + 1;
        std::snprintf(name, sizeof name, "%s", base);
        char* dot = std::strrchr(name, '.');
        if (dot != nullptr && dot != name)
            *dot = '\0';
    }
    return name;
}

bool win_line_open(int com, const win_line_client& client)
{
    com_port& p = com_ports[com];
    if (p.tried)
        return p.usable;
    p.tried = true;
    p.handle = INVALID_HANDLE_VALUE;
    const char* name = std::getenv(env_name[com]);
    if (name != nullptr && name[0] == '\0') {
        // Set but empty is a mistake, not a wish for the default port.
        port_failure_report_empty(win_program_name(), com, env_name[com], "port", default_name[com]);
        return false;
    }
    if (name == nullptr)
        name = default_name[com];
    std::snprintf(p.name, sizeof p.name, "%s", name);
    if (std::strlen(name) >= sizeof p.name) {
        // Cut short, the name could be another port's: shown by its beginning.
        std::snprintf(p.name + shown_name_max, sizeof p.name - shown_name_max, "...");
        report(com, port_failure::name_too_long, "");
        return false;
    }
    drop_mode_colon(p.name);
    name = p.name;

    // "COM10" and above are reached only as "\\.\COM10"; the device
    // namespace works for every port, so every name goes through it.
    char path[name_size + 8];
    if (name[0] == '\\' && name[1] == '\\')
        std::snprintf(path, sizeof path, "%s", name);
    else
        std::snprintf(path, sizeof path, "\\\\.\\%s", name);

    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        report_open_error(com, GetLastError());
        return false;
    }
    // A file, a pipe or a console device is not a port: left as it is.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb)) {
        report(com, port_failure::not_a_serial_device, "");
        CloseHandle(h);
        return false;
    }
    p.saved = dcb;
    p.saved_ok = true;
    if (!GetCommTimeouts(h, &p.saved_timeouts))
        p.saved_timeouts = COMMTIMEOUTS{};

    dcb.BaudRate = 4800;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE; // the UART's MCR raises them
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    SetCommState(h, &dcb);

    InitializeCriticalSection(&p.lost_lock);
    p.handle = h;
    p.char_us = char_time_us(4800, {8, 0, 1});
    set_timeouts(p);
    p.client = client;
    p.write = OVERLAPPED{};
    p.write.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    p.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    p.reader = p.write.hEvent != nullptr && p.stop != nullptr
                   ? static_cast<HANDLE>(
                         win_start_thread(com_reader_main, reinterpret_cast<void*>(static_cast<INT_PTR>(com))))
                   : nullptr;
    if (p.reader == nullptr) {
        char reason[160];
        error_text(GetLastError(), reason, sizeof reason);
        report(com, port_failure::cannot_open, reason);
        SetCommState(h, &p.saved);
        CloseHandle(h);
        p.handle = INVALID_HANDLE_VALUE;
        return false;
    }
    p.usable = true;
    return true;
}

bool win_line_is_open(int com)
{
    return com_ports[com].usable;
}

void win_line_set_format(int com, std::uint32_t baud, win_line_format format)
{
    com_port& p = com_ports[com];
    if (!p.usable || p.lost.load())
        return;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(p.handle, &dcb))
        return;
    static constexpr BYTE parity_codes[5] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    dcb.BaudRate = nearest_speed(baud);
    dcb.ByteSize = static_cast<BYTE>(format.data_bits);
    dcb.Parity = parity_codes[format.parity >= 0 && format.parity <= 4 ? format.parity : 0];
    dcb.fParity = format.parity != 0;
    if (format.stop_bits == 2)
        dcb.StopBits = format.data_bits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        dcb.StopBits = ONESTOPBIT;
    SetCommState(p.handle, &dcb);
    p.char_us = char_time_us(baud, format);
    set_timeouts(p);
}

void win_line_set_modem(int com, bool dtr, bool rts)
{
    com_port& p = com_ports[com];
    if (!p.usable || p.lost.load())
        return;
    // A pty under Wine has no modem lines: ERROR_NOT_SUPPORTED, nothing to do.
    EscapeCommFunction(p.handle, dtr ? SETDTR : CLRDTR);
    EscapeCommFunction(p.handle, rts ? SETRTS : CLRRTS);
}

const char* pc_port_variable(int index)
{
    return env_name[index == 1 ? 1 : 0];
}

const char* pc_port_description(int index)
{
    static char text[2][name_size + 80];
    int com = index == 1 ? 1 : 0;
    const char* name = std::getenv(env_name[com]);
    if (name != nullptr && name[0] != '\0')
        std::snprintf(text[com], sizeof text[com], "the port in %s, now %.*s (default %s)", env_name[com],
                      name_size, name, default_name[com]);
    else
        std::snprintf(text[com], sizeof text[com], "the port in %s (default %s)", env_name[com], default_name[com]);
    return text[com];
}

const char* win_line_lost_reason(int com)
{
    return com_ports[com].lost.load() ? com_ports[com].lost_text : nullptr;
}

void win_line_close_all()
{
    for (int com = 0; com < 2; ++com) {
        com_port& p = com_ports[com];
        if (!p.usable)
            continue;
        p.usable = false; // from here on the UART is not fitted: nothing reaches the port
        SetEvent(p.stop);
        WaitForSingleObject(p.reader, 1000);
        CloseHandle(p.reader);
        if (!p.lost.load()) {
            // Let what is held and queued go out at the line's own speed
            // before the settings change back, but never wait long for a
            // stuck line.
            DWORD start = GetTickCount();
            com_write_done(com);
            DWORD left = static_cast<DWORD>(p.held_count + p.writing_count) + com_output_queue(p);
            DWORD budget_ms = (left + 4) * com_char_time_ms(p) + 200;
            for (;;) {
                com_push(com);
                if (p.lost.load() || (!p.write_pending && p.held_count == 0) || GetTickCount() - start >= budget_ms)
                    break;
                WaitForSingleObject(p.write.hEvent, com_char_time_ms(p) * 4);
            }
            while (!p.lost.load() && com_output_queue(p) > 0 && GetTickCount() - start < budget_ms)
                Sleep(com_char_time_ms(p));
        }
        if (p.write_pending) {
            CancelIo(p.handle);
            DWORD done = 0;
            GetOverlappedResult(p.handle, &p.write, &done, TRUE);
            p.write_pending = false;
        }
        if (!p.lost.load() && p.saved_ok) {
            SetCommState(p.handle, &p.saved);
            SetCommTimeouts(p.handle, &p.saved_timeouts);
        }
        CloseHandle(p.handle);
        p.handle = INVALID_HANDLE_VALUE;
        CloseHandle(p.write.hEvent);
        CloseHandle(p.stop);
    }
}
