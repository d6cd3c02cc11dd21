// files.cpp - raw file handles for the text streams: Windows file handles.
//
// The streams number their handles as DOS and POSIX do (1 standard output,
// 2 standard error); a small table maps the numbers of opened files to
// Windows handles.  Standard output and standard error go through the
// console (console.cpp), which shows them as the PC's screen does.  A
// read-only file and a directory are refused for writing and left as they
// are, as DOS refuses them.
//
// Writes that must never wait: Windows has no non-blocking write to a
// console or an anonymous pipe, and a pipe nobody empties (`wprecv up.txt
// | more` paused at a page) would hold the program, and with it the
// serial line, for as long as it is not read.  So each standard stream
// has a writer thread of its own beneath a small queue: raw_write_nowait
// puts in the queue what fits, and the thread writes it out, waiting on
// the device itself.  An ordinary write to the same stream goes through
// the queue too, after what it holds, and waits until all of it is
// written; once a break is requested, output that does not move on within
// a second is given up, so a stream that stopped cannot hold the program
// past it.
#include "backend.h"
#include "platform.h"
#include "win_host.h"

#include <windows.h>

namespace {

// ---- the standard streams' writers ----

constexpr int queue_size = 4096;
constexpr DWORD stuck_after_break_ms = 1000;

struct out_queue {
    bool started;
    bool broken;             // the thread could not be started: write directly
    CRITICAL_SECTION lock;
    HANDLE has_data;         // auto-reset: the thread has something to write
    HANDLE moved;            // auto-reset: the thread wrote something out
    unsigned char bytes[queue_size];
    int head;
    int count;               // bytes not yet written out, those being written among them
    bool failed;             // a write failed; the stream takes nothing more
    DWORD error;
};

out_queue queues[3]; // [1] standard output, [2] standard error

DWORD last_error; // of the raw call that failed last

DWORD WINAPI writer_main(void* arg)
{
    int handle = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
    out_queue& q = queues[handle];
    for (;;) {
        WaitForSingleObject(q.has_data, INFINITE);
        for (;;) {
            EnterCriticalSection(&q.lock);
            int n = q.count;
            if (q.head + n > queue_size)
                n = queue_size - q.head; // up to the end of the ring
            int at = q.head;
            LeaveCriticalSection(&q.lock);
            if (n == 0)
                break;
            bool ok = win_console_write(handle, q.bytes + at, n) == 0;
            DWORD err = ok ? ERROR_SUCCESS : GetLastError();
            EnterCriticalSection(&q.lock);
            q.head = (q.head + n) % queue_size;
            q.count -= n;
            if (!ok && !q.failed) {
                q.failed = true;
                q.error = err;
                q.count = 0; // a stream that failed takes nothing more
            }
            LeaveCriticalSection(&q.lock);
            SetEvent(q.moved);
        }
    }
}

// The writer of handle 1 or 2, started at its first use; false when it
// cannot be (writes are then direct, and may wait).
bool writer(int handle)
{
    out_queue& q = queues[handle];
    if (q.started)
        return !q.broken;
    q.started = true;
    win_console_is_console(handle); // the console's view of the handle, taken on this thread
    InitializeCriticalSection(&q.lock);
    q.has_data = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    q.moved = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = q.has_data != nullptr && q.moved != nullptr
                   ? CreateThread(nullptr, 0, writer_main, reinterpret_cast<void*>(static_cast<INT_PTR>(handle)), 0,
                                  nullptr)
                   : nullptr;
    if (t == nullptr) {
        q.broken = true;
        return false;
    }
    CloseHandle(t);
    return true;
}

// Put what fits of `buf` in the queue: the number of bytes taken, or -1
// once the stream has failed.
int enqueue(int handle, const unsigned char* buf, int count)
{
    out_queue& q = queues[handle];
    EnterCriticalSection(&q.lock);
    int n = -1;
    if (!q.failed) {
        n = 0;
        while (n < count && q.count < queue_size) {
            q.bytes[(q.head + q.count) % queue_size] = buf[n++];
            ++q.count;
        }
    } else {
        last_error = q.error;
    }
    LeaveCriticalSection(&q.lock);
    if (n > 0)
        SetEvent(q.has_data);
    return n;
}

// Bytes not yet written out (-1 once the stream has failed).
int queued(int handle)
{
    out_queue& q = queues[handle];
    EnterCriticalSection(&q.lock);
    int n = q.failed ? -1 : q.count;
    if (q.failed)
        last_error = q.error;
    LeaveCriticalSection(&q.lock);
    return n;
}

// Wait for the writer to move on; false when a break was requested and
// nothing has moved for a second since.
bool wait_moved(int handle, DWORD* still_ms)
{
    DWORD start = GetTickCount();
    bool moved = WaitForSingleObject(queues[handle].moved, 100) == WAIT_OBJECT_0;
    *still_ms = moved ? 0 : *still_ms + (GetTickCount() - start);
    if (win_break_status() != 0 && *still_ms >= stuck_after_break_ms) {
        last_error = ERROR_TIMEOUT;
        return false;
    }
    return true;
}

// Everything of `buf` through the queue, then wait until it is written out.
int write_standard(int handle, const unsigned char* buf, int count)
{
    DWORD still_ms = 0;
    while (count > 0) {
        int n = enqueue(handle, buf, count);
        if (n < 0)
            return -1;
        buf += n;
        count -= n;
        if (count > 0 && !wait_moved(handle, &still_ms))
            return -1;
    }
    for (;;) {
        int left = queued(handle);
        if (left < 0)
            return -1;
        if (left == 0)
            return 0;
        if (!wait_moved(handle, &still_ms))
            return -1;
    }
}

// ---- files ----

constexpr int first_file = 3;
constexpr int file_slots = 6;
HANDLE files[file_slots];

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
    if (handle == 1 || handle == 2) {
        if (writer(handle))
            return write_standard(handle, buf, count);
        return win_console_write(handle, buf, count) == 0 ? 0 : failed();
    }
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

// A file is written at once, as on DOS; a standard stream takes what its
// queue has room for.
int raw_write_nowait(int handle, const unsigned char* buf, int count)
{
    if ((handle == 1 || handle == 2) && writer(handle))
        return enqueue(handle, buf, count);
    return raw_write(handle, buf, count) == 0 ? count : -1;
}

bool raw_write_held(int handle)
{
    return (handle == 1 || handle == 2) && queues[handle].started && !queues[handle].broken && queued(handle) > 0;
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

bool pc_exists(const char* name)
{
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}
