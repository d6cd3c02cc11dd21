// SPDX-License-Identifier: MIT
// line_probe - the Windows COM line on its own, for the tests under Wine.
//
//   line_probe open [com]    open COM1 (or COM2: com 2) and close it again
//   line_probe talk BAUD BITS PARITY STOP COUNT
//                            open COM1, set the format, raise DTR and RTS,
//                            say "ready", send the bytes 0..255, then wait
//                            (10 s at most) for COUNT bytes and show them
//   line_probe flood COUNT   open COM1 and send COUNT bytes as fast as it takes them,
//                            saying "full" when the line first has no room
//   line_probe gone          open COM1 and keep sending until the port goes
//
// Results go to standard output as lines the test reads; the line's own
// messages to standard error, as the programs give them.
#include "platform.h"
#include "win_host.h"

#include <windows.h>

namespace {

CRITICAL_SECTION lock;
HANDLE arrived;
unsigned char got[4096];
int got_count;
bool gone_seen;

void on_received(int, const std::uint8_t* bytes, int count)
{
    EnterCriticalSection(&lock);
    for (int i = 0; i < count && got_count < static_cast<int>(sizeof got); ++i)
        got[got_count++] = bytes[i];
    LeaveCriticalSection(&lock);
    SetEvent(arrived);
}

void on_gone(int)
{
    EnterCriticalSection(&lock);
    gone_seen = true;
    LeaveCriticalSection(&lock);
    SetEvent(arrived);
}

const win_line_client client{on_received, on_gone};

int received_now()
{
    EnterCriticalSection(&lock);
    int n = got_count;
    LeaveCriticalSection(&lock);
    return n;
}

// Offer one byte until the transmitter takes it; false once the port is gone.
bool send(std::uint8_t byte, int* refusals)
{
    for (;;) {
        int r = win_line_offer(0, byte);
        if (r == 1)
            return true;
        if (r < 0)
            return false;
        ++*refusals;
    }
}

int talk(char** argv)
{
    win_line_format f{static_cast<int>(pc_atol(argv[3])), static_cast<int>(pc_atol(argv[4])),
                      static_cast<int>(pc_atol(argv[5]))};
    int want = static_cast<int>(pc_atol(argv[6]));
    if (!win_line_open(0, client))
        pc_exit(1);
    win_line_set_format(0, static_cast<std::uint32_t>(pc_atol(argv[2])), f);
    win_line_set_modem(0, true, true);
    pc_printf("ready\n");
    pc_fflush(pc_stdout());
    int refusals = 0;
    for (int b = 0; b < 256; ++b)
        if (!send(static_cast<std::uint8_t>(b), &refusals)) {
            pc_printf("gone: %s\n", win_line_lost_reason(0));
            pc_exit(2);
        }
    pc_printf("sent 256\n");
    pc_fflush(pc_stdout());
    DWORD start = GetTickCount();
    while (received_now() < want && GetTickCount() - start < 10000)
        WaitForSingleObject(arrived, 100);
    EnterCriticalSection(&lock);
    pc_printf("received %d:", got_count);
    for (int i = 0; i < got_count; ++i)
        pc_printf(" %02x", got[i]);
    pc_printf("\n");
    LeaveCriticalSection(&lock);
    win_line_set_modem(0, false, false);
    pc_exit(0);
}

// Send `count` bytes (i * 7 + i / 256, as a byte) as fast as the line takes
// them; say how often the transmitter had no room.
int flood(int count)
{
    if (!win_line_open(0, client))
        pc_exit(1);
    pc_printf("ready\n");
    pc_fflush(pc_stdout());
    int refusals = 0;
    DWORD slowest = 0; // the longest one offer took, in ms
    for (int i = 0; i < count; ++i) {
        for (;;) {
            DWORD start = GetTickCount();
            int r = win_line_offer(0, static_cast<std::uint8_t>(i * 7 + i / 256));
            DWORD took = GetTickCount() - start;
            slowest = took > slowest ? took : slowest;
            if (r == 1)
                break;
            if (r < 0) {
                pc_printf("gone: %s\n", win_line_lost_reason(0));
                pc_exit(2);
            }
            if (++refusals == 1) {
                pc_printf("full\n");
                pc_fflush(pc_stdout());
            }
        }
    }
    pc_printf("sent %d, refused %d, slowest offer %lu ms\n", count, refusals, static_cast<unsigned long>(slowest));
    pc_exit(0);
}

int gone()
{
    if (!win_line_open(0, client))
        pc_exit(1);
    pc_printf("ready\n");
    pc_fflush(pc_stdout());
    int refusals = 0;
    for (int i = 0; i < 100000; ++i) {
        if (!send('x', &refusals))
            break;
        Sleep(10);
    }
    // The reader finds out too: by then it has said so.
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 5000) {
        EnterCriticalSection(&lock);
        bool seen = gone_seen;
        LeaveCriticalSection(&lock);
        if (seen)
            break;
        WaitForSingleObject(arrived, 100);
    }
    const char* reason = win_line_lost_reason(0);
    pc_printf("gone: %s\n", reason != nullptr ? reason : "(still there)");
    pc_printf("offer after: %d\n", win_line_offer(0, 'y'));
    pc_exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    InitializeCriticalSection(&lock);
    arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (argc >= 2 && lstrcmpA(argv[1], "open") == 0) {
        int com = argc >= 3 && pc_atol(argv[2]) == 2 ? 1 : 0;
        if (!win_line_open(com, client))
            pc_exit(1);
        pc_printf("open\n");
        pc_exit(0);
    }
    if (argc >= 7 && lstrcmpA(argv[1], "talk") == 0)
        return talk(argv);
    if (argc >= 3 && lstrcmpA(argv[1], "flood") == 0)
        return flood(static_cast<int>(pc_atol(argv[2])));
    if (argc >= 2 && lstrcmpA(argv[1], "gone") == 0)
        return gone();
    pc_eprintf("usage: line_probe open [com] | talk BAUD BITS PARITY STOP COUNT | flood COUNT | gone\n");
    return 64;
}
