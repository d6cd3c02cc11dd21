// SPDX-License-Identifier: MIT
// files_win.cpp - wpconv's input and output on Windows (files.cpp on a
// POSIX host), with the same rules: nothing is given out until the command
// is done and keeps what it wrote; a file given with -o is written beside
// it and put in its place at the end; standard output is spooled; a
// directory, a device or a pipe given by name is refused.  Names come in
// UTF-8 (the programs' entry takes the command line in UTF-16) and go to
// the W functions.
#include "wpconv.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// wpconv's messages and output are UTF-8: a console shows them so while it
// runs, and gets its own code page back at the end.
UINT console_code_page;

void give_back_code_page()
{
    SetConsoleOutputCP(console_code_page);
}

bool console_in_utf8()
{
    console_code_page = GetConsoleOutputCP();
    if (console_code_page != 0 && console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(give_back_code_page);
    return true;
}

const bool console_set = console_in_utf8();

std::wstring wide(const std::string& text)
{
    std::wstring out;
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1)
        return out;
    out.resize(static_cast<std::size_t>(n - 1));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    return out;
}

// The system's words for an error, without the closing full stop.
std::string error_words(DWORD error)
{
    wchar_t text[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 256, nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.' || text[n - 1] == L' '))
        --n;
    if (n == 0)
        return "error " + std::to_string(error);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), &out[0], bytes, nullptr, nullptr);
    return out;
}

// What `path` is when it is not a file on a disk: "a device", "a pipe", or
// nullptr.  Windows' device names (NUL, CON, COM1, "aux.txt") resolve to
// "\\.\NAME".
const char* not_a_file(const std::wstring& path)
{
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (path.compare(0, 2, L"\\\\") != 0 && n > 4 && n < MAX_PATH && std::wcsncmp(full, L"\\\\.\\", 4) == 0)
        return "a device";
    return nullptr;
}

const char* kind_of(HANDLE h)
{
    DWORD type = GetFileType(h);
    return type == FILE_TYPE_DISK ? nullptr : type == FILE_TYPE_PIPE ? "a pipe" : "a device";
}

int cannot_write(const output* out, const std::string& why)
{
    say("%s: cannot be written (%s)\n", out->name.c_str(), why.c_str());
    return -1;
}

int refuse(const output* out, const char* what)
{
    say("%s: not written: it is %s, not a file\n", out->name.c_str(), what);
    return -1;
}

// A file beside `target` to write under, or nullptr.
std::FILE* file_beside(output* out)
{
    std::wstring target = wide(out->target);
    std::wstring::size_type slash = target.find_last_of(L"\\/");
    std::wstring dir = slash == std::wstring::npos ? L"." : target.substr(0, slash + 1);
    wchar_t temp[MAX_PATH + 16];
    if (GetTempFileNameW(dir.c_str(), L"wpc", 0, temp) == 0)
        return nullptr;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, temp, -1, nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, temp, -1, &name[0], bytes, nullptr, nullptr);
    out->temp = name;
    std::FILE* f = _wfopen(temp, L"wb");
    if (!f)
        DeleteFileW(temp);
    return f;
}

int open_replace(output* out, const std::string& path)
{
    out->way = output_replace;
    out->target = path;
    out->file = file_beside(out);
    if (!out->file)
        return cannot_write(out, error_words(GetLastError()));
    return 0;
}

} // namespace

int open_input(input* in, const std::string& path)
{
    if (path == "-") {
        _setmode(_fileno(stdin), _O_BINARY);
        in->file = stdin;
        in->name = "standard input";
        in->is_stdin = true;
        return 0;
    }
    in->name = path;
    in->is_stdin = false;
    std::wstring w = wide(path);
    if (const char* what = not_a_file(w)) {
        say("%s: cannot be opened (it is %s, not a file)\n", path.c_str(), what);
        return -1;
    }
    in->file = _wfopen(w.c_str(), L"rb");
    if (!in->file) {
        say("%s: cannot be opened (%s)\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

std::FILE* scratch_file(const char* what_for)
{
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 16];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"wpc", 0, name) == 0) {
        say("%s: cannot be written: no room for a file in the temporary folder (%s)\n", what_for,
            error_words(GetLastError()).c_str());
        return nullptr;
    }
    // Removed as it is closed (D), kept in memory where it can be (T).
    std::FILE* file = _wfopen(name, L"w+bTD");
    if (!file) {
        say("%s: cannot be written (%s)\n", what_for, std::strerror(errno));
        DeleteFileW(name);
    }
    return file;
}

int copy_file(std::FILE* from, int destination)
{
    if (std::fflush(from) != 0 || std::ferror(from))
        return errno ? errno : EIO;
    int fd = _fileno(from);
    if (_lseeki64(fd, 0, SEEK_SET) != 0)
        return errno;
    std::vector<char> buffer(read_piece);
    for (;;) {
        int n = _read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        const char* at = buffer.data();
        while (n > 0) {
            int w = _write(destination, at, static_cast<unsigned>(n));
            if (w <= 0)
                return errno ? errno : EIO;
            at += w;
            n -= w;
        }
    }
}

int open_output(output* out, const std::string& path)
{
    *out = output();
    out->destination = -1;
    if (path.empty() || path == "-") {
        out->name = "standard output";
        out->is_stdout = true;
        _setmode(1, _O_BINARY);
        return open_spool(out, 1);
    }
    out->name = path;
    std::wstring w = wide(path);
    if (const char* what = not_a_file(w))
        return refuse(out, what);
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return cannot_write(out, error_words(error));
        return open_replace(out, path);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return cannot_write(out, std::strerror(EISDIR));
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return cannot_write(out, error_words(ERROR_ACCESS_DENIED));
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const char* what = h == INVALID_HANDLE_VALUE ? nullptr : kind_of(h);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (what)
        return refuse(out, what);
    return open_replace(out, path);
}

// Nothing to start early here: the output is put in place as it is at
// the end.
void output_under_way(output*)
{
}

int close_output(output* out, bool keep)
{
    int error = 0;
    if (out->way == output_spool) {
        if (keep)
            error = copy_file(out->file, out->destination);
        std::fclose(out->file);
        if (error != 0) {
            say("%s: cannot be written (%s)\n", out->name.c_str(), std::strerror(error));
            return -1;
        }
        return 0;
    }
    std::string why;
    if (std::fflush(out->file) != 0 || std::ferror(out->file))
        why = std::strerror(errno ? errno : EIO);
    if (why.empty() && keep && _commit(_fileno(out->file)) != 0)
        why = std::strerror(errno);
    if (std::fclose(out->file) != 0 && why.empty())
        why = std::strerror(errno);
    std::wstring temp = wide(out->temp);
    if (why.empty() && keep &&
        !MoveFileExW(temp.c_str(), wide(out->target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        why = error_words(GetLastError());
    if (!why.empty() || !keep)
        DeleteFileW(temp.c_str());
    if (!why.empty()) {
        say("%s: cannot be written (%s); it is left as it was\n", out->name.c_str(), why.c_str());
        return -1;
    }
    if (!keep)
        say("%s: not written; it is left as it was\n", out->name.c_str());
    return 0;
}
