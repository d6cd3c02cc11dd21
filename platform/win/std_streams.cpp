// SPDX-License-Identifier: MIT
// std_streams.cpp - standard output and standard error, each written out by
// a thread of its own (files.cpp holds the files and the other raw calls).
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
#include "win_host.h"

#include <windows.h>

namespace {

constexpr int queue_size = 4096;
constexpr DWORD stuck_after_break_ms = 1000;

struct out_queue {
    bool started;
    bool broken;             // the thread could not be started: write directly
    CRITICAL_SECTION lock;
    HANDLE has_data;         // auto-reset: the thread has something to write
    HANDLE moved;            // auto-reset: the thread wrote something out
    unsigned char bytes[queue_size];
    bool typed[queue_size];  // the user's own text (raw_write_typed), not the PC's bytes
    int head;
    int count;               // bytes not yet written out, those being written among them
    bool failed;             // a write failed; the stream takes nothing more
    DWORD error;
};

out_queue queues[3]; // [1] standard output, [2] standard error

bool leaving; // the ports are given back: the program is on its way out

// Where a run of the user's text is cut, a character is not cut in two.
int whole_characters(const unsigned char* run, int n)
{
    for (int back = 1; back <= 3 && back <= n; ++back) {
        unsigned char b = run[n - back];
        if ((b & 0xC0) == 0x80)
            continue;
        int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back && n - back > 0 ? n - back : n;
    }
    return n;
}

DWORD WINAPI writer_main(void* arg)
{
    int handle = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
    out_queue& q = queues[handle];
    unsigned char run[512];
    for (;;) {
        WaitForSingleObject(q.has_data, INFINITE);
        for (;;) {
            // The next run of one kind, the PC's bytes or the user's text.
            EnterCriticalSection(&q.lock);
            int n = 0;
            bool typed = q.count > 0 && q.typed[q.head];
            while (n < q.count && n < static_cast<int>(sizeof run) && q.typed[(q.head + n) % queue_size] == typed) {
                run[n] = q.bytes[(q.head + n) % queue_size];
                ++n;
            }
            LeaveCriticalSection(&q.lock);
            if (n == 0)
                break;
            if (typed && n == static_cast<int>(sizeof run))
                n = whole_characters(run, n);
            bool ok = (typed ? win_console_write_typed(handle, run, n) : win_console_write(handle, run, n)) == 0;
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
                   ? static_cast<HANDLE>(
                         win_start_thread(writer_main, reinterpret_cast<void*>(static_cast<INT_PTR>(handle))))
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
int enqueue(int handle, const unsigned char* buf, int count, bool typed = false)
{
    out_queue& q = queues[handle];
    EnterCriticalSection(&q.lock);
    int n = -1;
    if (!q.failed) {
        n = 0;
        while (n < count && q.count < queue_size) {
            int at = (q.head + q.count) % queue_size;
            q.typed[at] = typed;
            q.bytes[at] = buf[n++];
            ++q.count;
        }
    } else {
        win_last_error = q.error;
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
        win_last_error = q.error;
    LeaveCriticalSection(&q.lock);
    return n;
}

// Wait for the writer to move on; false when a break was requested (or
// the program is on its way out) and nothing has moved for a second since.
bool wait_moved(int handle, DWORD* still_ms)
{
    DWORD start = GetTickCount();
    bool moved = WaitForSingleObject(queues[handle].moved, 100) == WAIT_OBJECT_0;
    *still_ms = moved ? 0 : *still_ms + (GetTickCount() - start);
    if ((win_break_status() != 0 || leaving) && *still_ms >= stuck_after_break_ms) {
        win_last_error = ERROR_TIMEOUT;
        return false;
    }
    return true;
}

// Everything of `buf` through the queue, then wait until it is written out.
int write_standard(int handle, const unsigned char* buf, int count, bool typed)
{
    win_line_before_wait(); // the write may wait
    DWORD still_ms = 0;
    while (count > 0) {
        int n = enqueue(handle, buf, count, typed);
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

} // namespace

int win_stream_write(int handle, const unsigned char* buf, int count, bool typed)
{
    if (writer(handle))
        return write_standard(handle, buf, count, typed);
    int r = typed ? win_console_write_typed(handle, buf, count) : win_console_write(handle, buf, count);
    return r == 0 ? 0 : win_raw_failed();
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

void win_output_bounded()
{
    leaving = true;
}
