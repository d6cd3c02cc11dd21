// files.cpp - raw file handles for the text streams: Windows file handles.
//
// The streams number their handles as DOS and POSIX do (1 standard output,
// 2 standard error); a small table maps the numbers of opened files to
// Windows handles.  Standard output and standard error go through the
// console (console.cpp), which shows them as the PC's screen does.  A
// read-only file and a directory are refused for writing and left as they
// are, as DOS refuses them.
#include "backend.h"
#include "platform.h"
#include "win_host.h"

#include <windows.h>

namespace {

constexpr int first_file = 3;
constexpr int file_slots = 6;
HANDLE files[file_slots];
DWORD last_error; // of the raw call that failed last

int failed()
{
    last_error = GetLastError();
    return -1;
}

int new_handle(HANDLE h)
{
    for (int i = 0; i < file_slots; ++i)
        if (files[i] == nullptr) {
            files[i] = h;
            return first_file + i;
        }
    CloseHandle(h);
    return -1;
}

HANDLE file_of(int handle)
{
    int i = handle - first_file;
    return i >= 0 && i < file_slots ? files[i] : nullptr;
}

} // namespace

int raw_open_read(const char* name)
{
    win_console_init();
    // A directory cannot be opened this way (that needs backup semantics).
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    return new_handle(h);
}

int raw_open_write(const char* name)
{
    win_console_init();
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        last_error = ERROR_ACCESS_DENIED;
        return -1; // left as it is
    }
    HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    return new_handle(h);
}

int raw_read(int handle, unsigned char* buf, int count)
{
    HANDLE h = file_of(handle);
    if (h == nullptr)
        return -1;
    DWORD got = 0;
    if (ReadFile(h, buf, static_cast<DWORD>(count), &got, nullptr))
        return static_cast<int>(got);
    if (GetLastError() == ERROR_BROKEN_PIPE)
        return 0; // a pipe's writer closed: its end
    return failed();
}

int raw_write(int handle, const unsigned char* buf, int count)
{
    if (handle == 1 || handle == 2)
        return win_console_write(handle, buf, count) == 0 ? 0 : failed();
    HANDLE h = file_of(handle);
    if (h == nullptr)
        return -1;
    while (count > 0) {
        DWORD done = 0;
        if (!WriteFile(h, buf, static_cast<DWORD>(count), &done, nullptr) || done == 0)
            return failed();
        buf += done;
        count -= static_cast<int>(done);
    }
    return 0;
}

// The console here does not stall once Quick Edit is off (console.cpp), so
// these write as DOS does: everything at once.  A pipe nobody empties can
// still hold a write up.
int raw_write_nowait(int handle, const unsigned char* buf, int count)
{
    return raw_write(handle, buf, count) == 0 ? count : -1;
}

bool raw_write_held(int)
{
    return false;
}

int raw_last_error()
{
    return static_cast<int>(last_error);
}

// The system's own words, without the closing full stop and line end.
const char* raw_error_text(int code)
{
    static char text[160];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text,
                             nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.' || text[n - 1] == ' '))
        --n;
    text[n] = '\0';
    if (n == 0)
        return "unknown error";
    return text;
}

int raw_close(int handle)
{
    HANDLE h = file_of(handle);
    if (h == nullptr)
        return -1;
    files[handle - first_file] = nullptr;
    return CloseHandle(h) ? 0 : failed();
}

bool raw_is_console(int handle)
{
    return win_console_is_console(handle);
}

[[noreturn]] void raw_exit(int status)
{
    win_line_close_all();
    win_console_restore();
    ExitProcess(static_cast<UINT>(status));
}

bool pc_exists(const char* name)
{
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}
