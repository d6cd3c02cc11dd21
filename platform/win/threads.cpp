// SPDX-License-Identifier: MIT
// threads.cpp - the program's own threads, started so that none is left
// half begun when the process ends.

#include "win_host.h"

#include <windows.h>

namespace {

struct thread_start {
    LPTHREAD_START_ROUTINE main;
    void* arg;
    HANDLE running;
};

DWORD WINAPI begin_thread(void* p)
{
    thread_start start = *static_cast<thread_start*>(p); // the caller's, gone once it is told
    SetEvent(start.running);
    return start.main(start.arg);
}

} // namespace

void* win_start_thread(unsigned long (__stdcall* main)(void*), void* arg)
{
    thread_start start = {main, arg, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    if (start.running == nullptr)
        return nullptr;
    HANDLE t = CreateThread(nullptr, 0, begin_thread, &start, 0, nullptr);
    if (t != nullptr)
        WaitForSingleObject(start.running, INFINITE);
    CloseHandle(start.running);
    return t;
}
