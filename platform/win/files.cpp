// SPDX-License-Identifier: MIT
// files.cpp - raw file handles for the text streams: Windows file handles.
//
// The streams number their handles as DOS and POSIX do (1 standard output,
// 2 standard error); a small table maps the numbers of opened files to
// Windows handles.  Standard output and standard error go through the
// console (console.cpp), which shows them as the PC's screen does, each
// written out by a thread of its own (std_streams.cpp).  A read-only file
// and a directory are refused for writing and left as they are, as DOS
// refuses them.
#include "backend.h"
#include "platform.h"
#include "win_host.h"

#include <windows.h>

DWORD win_last_error; // of the raw call that failed last

int win_raw_failed()
{
    win_last_error = GetLastError();
    return -1;
}

namespace {

// ---- files ----

constexpr int first_file = 3;
constexpr int file_slots = 6;
HANDLE files[file_slots];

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

namespace {

// ---- paths ----
//
// Names come in UTF-8 (entry.cpp) and go to the W functions in UTF-16, so
// every name a user can type reaches its own file.  A path too long for
// the system's old limit of MAX_PATH is made whole and given the "\\?\"
// prefix, which the W functions take up to 32,767 characters long.

constexpr int path_size = 32768;
constexpr int short_path_most = MAX_PATH - 12; // what every W function takes as it is
wchar_t typed_path[path_size];
wchar_t full_path[path_size];
wchar_t long_path[path_size + 8];

bool starts_with(const wchar_t* text, const wchar_t* start)
{
    while (*start != L'\0')
        if (*text++ != *start++)
            return false;
    return true;
}

// `name` in UTF-16, or nullptr (win_last_error says why).
const wchar_t* wide(const char* name)
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, typed_path, path_size) <= 0) {
        win_last_error = ERROR_INVALID_NAME;
        return nullptr;
    }
    return typed_path;
}

// The whole path of `name` as the system resolves it, or nullptr.
const wchar_t* full(const wchar_t* name)
{
    DWORD n = GetFullPathNameW(name, path_size, full_path, nullptr);
    if (n == 0 || n >= path_size) {
        win_last_error = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        return nullptr;
    }
    return full_path;
}

// The form of `name` to open: as typed while it is short, else whole with
// the long-path prefix ("\\?\C:\...", "\\?\UNC\server\share\...").
const wchar_t* path_to_open(const char* name)
{
    const wchar_t* w = wide(name);
    if (w == nullptr)
        return nullptr;
    int length = 0;
    while (w[length] != L'\0')
        ++length;
    if (length < short_path_most || starts_with(w, L"\\\\?\\") || starts_with(w, L"\\\\.\\"))
        return w;
    const wchar_t* f = full(w);
    if (f == nullptr)
        return nullptr;
    bool unc = starts_with(f, L"\\\\");
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    int at = 0;
    while (prefix[at] != L'\0') {
        long_path[at] = prefix[at];
        ++at;
    }
    for (const wchar_t* q = unc ? f + 1 : f; *q != L'\0' && at < path_size + 7; ++q)
        long_path[at++] = *q;
    long_path[at] = L'\0';
    return long_path;
}

// Whether a name typed as a file's is one of Windows' devices: "nul.txt",
// "aux", "COM1" resolve to "\\.\NUL" and the like.
bool names_device(const char* name)
{
    const wchar_t* w = wide(name);
    if (w == nullptr || starts_with(w, L"\\\\"))
        return false; // a path in a namespace of its own is judged once open
    const wchar_t* f = full(w);
    return f != nullptr && starts_with(f, L"\\\\.\\");
}

// A capture or a waypoint file is a file on a disk: a device (NUL, AUX, a
// COM port, the console), a pipe or anything else that is not is refused,
// and said so, before a byte goes to or comes from it.
int refuse_device(const char* name, const char* what)
{
    pc_eprintf("%s: ", win_program_name());
    pc_fputs_typed(name, pc_stderr());
    pc_eprintf(" is %s, not a file\n", what);
    win_last_error = ERROR_INVALID_NAME;
    return -1;
}

int open_file(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD attributes)
{
    if (names_device(name))
        return refuse_device(name, "a device");
    const wchar_t* path = path_to_open(name);
    if (path == nullptr)
        return -1;
    HANDLE h = CreateFileW(path, access, share, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win_raw_failed();
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        CloseHandle(h);
        return refuse_device(name, type == FILE_TYPE_PIPE ? "a pipe" : "a device");
    }
    return new_handle(h);
}

DWORD attributes_of(const char* name)
{
    const wchar_t* path = path_to_open(name);
    return path == nullptr ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
}

} // namespace

int raw_open_read(const char* name)
{
    win_console_init();
    // A directory cannot be opened this way (that needs backup semantics).
    return open_file(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

int raw_open_write(const char* name)
{
    win_console_init();
    DWORD attributes = attributes_of(name);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        win_last_error = ERROR_ACCESS_DENIED;
        return -1; // left as it is
    }
    // A hidden or system file is overwritten only when asked for with its
    // own attributes (otherwise CREATE_ALWAYS is refused with "access
    // denied"), and so it keeps them.
    DWORD kept = FILE_ATTRIBUTE_NORMAL;
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
        kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    return open_file(name, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, kept);
}

int raw_read(int handle, unsigned char* buf, int count)
{
    HANDLE h = file_of(handle);
    if (h == nullptr)
        return -1;
    // A read from a slow share can wait long: a break cuts it short.
    win_line_before_wait();
    if (!win_cut_begin()) {
        win_last_error = ERROR_OPERATION_ABORTED;
        return -1;
    }
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, static_cast<DWORD>(count), &got, nullptr);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    win_cut_end();
    if (ok)
        return static_cast<int>(got);
    if (err == ERROR_BROKEN_PIPE)
        return 0; // a pipe's writer closed: its end
    win_last_error = err;
    return -1;
}

int raw_write_typed(int handle, const unsigned char* buf, int count)
{
    if (handle == 1 || handle == 2)
        return win_stream_write(handle, buf, count, true);
    return raw_write(handle, buf, count);
}

int raw_write(int handle, const unsigned char* buf, int count)
{
    if (handle == 1 || handle == 2)
        return win_stream_write(handle, buf, count, false);
    HANDLE h = file_of(handle);
    if (h == nullptr)
        return -1;
    while (count > 0) {
        DWORD done = 0;
        if (!WriteFile(h, buf, static_cast<DWORD>(count), &done, nullptr) || done == 0)
            return win_raw_failed();
        buf += done;
        count -= static_cast<int>(done);
    }
    return 0;
}

int raw_last_error()
{
    return static_cast<int>(win_last_error);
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
    return CloseHandle(h) ? 0 : win_raw_failed();
}

bool raw_is_console(int handle)
{
    return win_console_is_console(handle);
}

bool raw_lines_end_lf()
{
    return false;
}

[[noreturn]] void raw_exit(int status)
{
    win_line_close_all();
    win_console_restore();
    ExitProcess(static_cast<UINT>(status));
}

// A device is not a file that exists: a name such as "nul.txt" is refused
// when it is opened, without a question about over-writing it first.
bool pc_exists(const char* name)
{
    return !names_device(name) && attributes_of(name) != INVALID_FILE_ATTRIBUTES;
}
