// SPDX-License-Identifier: MIT
// com_io.cpp - the bytes of each COM port (com_line.cpp opens, sets and
// closes it).
//
// Reception: a reader thread per port keeps one overlapped ReadFile
// outstanding.  The read timeouts make it wait as long as need be for a
// first byte and end once the line has been quiet for a few character times
// after it.  After a first byte the reader lets bytes gather for a moment
// and then takes, in one read, what the driver holds (ClearCommError), so
// a stream at the line's pace is handed over in batches a few times a
// second and a lone byte within a moment.  (Wine
// completes no overlapped read of a pty on the "return at once" or total
// time-out settings, and reports no events through WaitCommEvent there; the
// interval time-out works on both.)  What arrives goes to the client's
// `received`; a read that fails means the port has gone away.
//
// Transmission: bytes the UART hands over are held and written together,
// in one overlapped WriteFile, at most one outstanding: once they reach a
// batch (16, the depth of a UART's FIFO; 256 where the device takes a write
// at once with nothing queued, a pty under Wine, which has no line to pace),
// at the first status read after the first of them has waited one
// character time, and before the program waits for anything else (the idle
// wait, a file's read, the screen, the close).  The transmitter has room
// while fewer than a batch are held and the driver's own queue
// (ClearCommError) is short, which keeps the UART's THR in step with the
// real line.  A write that the line does not take in time (the far side
// stopped reading) ends with a time-out; what it did not write is held
// again, in front, so the transmitter reads as busy meanwhile and no byte
// is lost or sent out of turn.  A status read while a write is out asks
// the system nothing (HasOverlappedIoCompleted), so the driver's polls of a
// stalled line cost next to nothing.
#include "com_port.h"

#include <windows.h>

namespace {

// A status read waits at most this long for a write that is out.
constexpr DWORD tx_wait_most_ms = 50;
constexpr int rx_chunk = 1024;
// While bytes keep coming, they are handed over this often.
constexpr DWORD rx_batch_ms = 40;

// What the driver holds: received, not yet read (cbInQue), and written,
// not yet sent (cbOutQue).
COMSTAT queues_of(const com_port& p)
{
    DWORD errors = 0;
    COMSTAT st{};
    if (!ClearCommError(p.handle, &errors, &st))
        return COMSTAT{};
    return st;
}

DWORD input_queue(const com_port& p)
{
    return queues_of(p).cbInQue;
}

// One overlapped read of up to `want` bytes: the count read (0 when the
// read ended with nothing), -1 when the port is closing, -2 when the read
// failed (`err` says why).
int read_some(com_port& p, OVERLAPPED& ov, std::uint8_t* buf, DWORD want, DWORD& err)
{
    ResetEvent(ov.hEvent);
    DWORD got = 0;
    BOOL ok = ReadFile(p.handle, buf, want, &got, &ov);
    err = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && err == ERROR_IO_PENDING) {
        HANDLE wait[2] = {ov.hEvent, p.stop};
        if (WaitForMultipleObjects(2, wait, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(p.handle);
            GetOverlappedResult(p.handle, &ov, &got, TRUE);
            return -1; // closing
        }
        ok = GetOverlappedResult(p.handle, &ov, &got, FALSE);
        err = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (!ok && (err == ERROR_TIMEOUT || err == ERROR_SEM_TIMEOUT))
        return 0; // Wine ends a pending read so when a write times out: nothing was read
    if (!ok)
        return WaitForSingleObject(p.stop, 0) == WAIT_OBJECT_0 ? -1 : -2;
    return static_cast<int>(got);
}

} // namespace

// The reader waits for a first byte with a read of one byte, then lets a
// batch gather (rx_batch_ms) and takes what the driver holds in one read,
// as long as bytes keep coming.  A read kept waiting while bytes trickle
// in costs far more (under Wine two calls to its server a byte).
DWORD WINAPI com_reader_main(void* arg)
{
    int com = static_cast<int>(reinterpret_cast<INT_PTR>(arg));
    com_port& p = com_ports[com];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr)
        return 1;
    std::uint8_t buf[rx_chunk];
    DWORD want = 1;
    for (;;) {
        DWORD err = ERROR_SUCCESS;
        int got = read_some(p, ov, buf, want, err);
        if (got == -1)
            break; // closing
        if (got == -2) {
            com_mark_lost(com, err); // unplugged: the read fails or is aborted
            break;
        }
        if (got > 0 && p.client.received != nullptr)
            p.client.received(com, buf, got);
        // Some drivers end a read with nothing: no reason to ask again at once.
        // Otherwise a full chunk is read again at once; a short one lets the
        // next batch gather first.
        DWORD pause = got == 0 ? com_char_time_ms(p) : rx_batch_ms;
        if (got < static_cast<int>(sizeof buf) && WaitForSingleObject(p.stop, pause) == WAIT_OBJECT_0)
            break;
        DWORD queued = input_queue(p);
        want = queued == 0 ? 1 : queued < sizeof buf ? queued : static_cast<DWORD>(sizeof buf);
    }
    CloseHandle(ov.hEvent);
    return 0;
}

DWORD com_output_queue(const com_port& p)
{
    return queues_of(p).cbOutQue;
}

namespace {

LONGLONG now_us()
{
    static LONGLONG per_second;
    if (per_second == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        per_second = f.QuadPart;
    }
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart / per_second * 1000000 + c.QuadPart % per_second * 1000000 / per_second;
}

int batch(const com_port& p)
{
    return p.fast ? tx_batch_fast : tx_batch;
}

// A write that has ended: what it wrote has gone; what it did not (the
// line did not take it in time) is held again in front of the rest.  A
// write that failed otherwise means the port has gone away.
void write_ended(int com, BOOL ok, DWORD done, DWORD err, bool at_once)
{
    com_port& p = com_ports[com];
    p.write_pending = false;
    if (!ok && err != ERROR_TIMEOUT && err != ERROR_SEM_TIMEOUT && err != ERROR_OPERATION_ABORTED) {
        com_mark_lost(com, err);
        return;
    }
    int rest = p.writing_count - static_cast<int>(done > static_cast<DWORD>(p.writing_count) ? p.writing_count : done);
    if (rest > 0) {
        for (int i = p.held_count - 1; i >= 0; --i)
            p.held[i + rest] = p.held[i];
        for (int i = 0; i < rest; ++i)
            p.held[i] = p.writing[p.writing_count - rest + i];
        p.held_count += rest;
        p.fast = false;
    }
    p.writing_count = 0;
    DWORD queued = com_output_queue(p);
    p.queue_long = queued >= tx_queue_threshold;
    if (rest == 0)
        p.fast = at_once && queued == 0;
}

} // namespace

// Whether the write that is out has ended, asking the system nothing while
// it has not; its end is taken in when it has.
bool com_write_done(int com)
{
    com_port& p = com_ports[com];
    if (!p.write_pending)
        return true;
    if (!HasOverlappedIoCompleted(&p.write))
        return false;
    DWORD done = 0;
    BOOL ok = GetOverlappedResult(p.handle, &p.write, &done, FALSE);
    write_ended(com, ok, done, ok ? ERROR_SUCCESS : GetLastError(), false);
    return true;
}

// Write the held bytes (a batch at most) unless a write is out already.
void com_push(int com)
{
    com_port& p = com_ports[com];
    if (!com_write_done(com) || p.held_count == 0 || p.lost.load())
        return;
    int n = p.held_count < tx_batch_fast ? p.held_count : tx_batch_fast;
    for (int i = 0; i < n; ++i)
        p.writing[i] = p.held[i];
    for (int i = n; i < p.held_count; ++i)
        p.held[i - n] = p.held[i];
    p.held_count -= n;
    p.writing_count = n;
    p.held_since = now_us();
    ResetEvent(p.write.hEvent);
    DWORD done = 0;
    BOOL ok = WriteFile(p.handle, p.writing, static_cast<DWORD>(n), &done, &p.write);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    p.write_pending = true;
    if (!ok && err == ERROR_IO_PENDING)
        return; // it goes out as the driver gets to it
    if (ok)
        GetOverlappedResult(p.handle, &p.write, &done, FALSE);
    write_ended(com, ok, done, err, ok && done == static_cast<DWORD>(n));
}

namespace {

// Whether the transmitter has room for a byte now, waiting at most `ms`
// for the line to take what is held.  Held bytes go out once they make a
// batch, or once the first of them has waited one character time.
bool ready_to_send(int com, DWORD ms)
{
    com_port& p = com_ports[com];
    if (p.lost.load())
        return false;
    com_write_done(com);
    if (p.held_count > 0 && (p.held_count >= batch(p) || now_us() - p.held_since >= p.char_us))
        com_push(com);
    if (p.queue_long && !p.write_pending) {
        p.queue_long = com_output_queue(p) >= tx_queue_threshold;
        if (p.queue_long && ms > 0) {
            Sleep(ms < p.char_us / 1000 + 1 ? ms : p.char_us / 1000 + 1);
            p.queue_long = com_output_queue(p) >= tx_queue_threshold;
        }
    }
    if (p.held_count < batch(p) && !p.queue_long)
        return !p.lost.load();
    if (ms > 0 && p.write_pending) {
        WaitForSingleObject(p.write.hEvent, ms);
        com_write_done(com);
        com_push(com);
    }
    return p.held_count < batch(p) && !p.queue_long && !p.lost.load();
}

DWORD wait_limit(int wait_ms)
{
    return wait_ms < 0 ? tx_wait_most_ms : static_cast<DWORD>(wait_ms);
}

} // namespace

int win_line_offer(int com, std::uint8_t byte, int wait_ms)
{
    com_port& p = com_ports[com];
    if (!p.usable || p.lost.load())
        return -1;
    if (!ready_to_send(com, wait_limit(wait_ms)))
        return p.lost.load() ? -1 : 0;
    if (p.held_count == 0)
        p.held_since = now_us();
    p.held[p.held_count++] = byte;
    if (p.held_count >= batch(p))
        com_push(com);
    return p.lost.load() ? -1 : 1;
}

int win_line_unsent(int com)
{
    com_port& p = com_ports[com];
    if (!p.usable || p.lost.load())
        return 0;
    com_write_done(com); // a write that has ended counts as gone
    return p.held_count + (p.write_pending ? p.writing_count : 0);
}

bool win_line_has_room(int com, int wait_ms)
{
    com_port& p = com_ports[com];
    if (!p.usable || p.lost.load())
        return true; // a port gone takes everything, into nowhere
    return ready_to_send(com, wait_limit(wait_ms)) || p.lost.load();
}

void win_line_before_wait()
{
    for (int com = 0; com < 2; ++com)
        if (com_ports[com].usable && !com_ports[com].lost.load())
            com_push(com);
}
