// SPDX-License-Identifier: MIT
// model_line.cpp - the PC model's line backend (pc_line.h) over the COM
// line of com_line.cpp and com_io.cpp.
//
// Windows has no SIGIO.  The line's reader thread hands each burst it reads
// to `received` here, which queues it, marks the line's input for the model
// (uart_input: only a flag, safe from any thread) and sets the input event.
// The bytes reach the UART on the program's own thread only, one at a time
// through receive, when the model asks at an instruction boundary with
// interrupts enabled (the end of any I/O instruction, pc_enable, or the idle
// wait's pc_model_poll), never inside a pc_disable ... pc_enable pair.  The
// program idling in pc_kbhit sleeps on the input event (process.cpp), so a
// byte that arrives wakes it at once, and nothing spins meanwhile.
//
// A queue that fills up (the program has stopped taking input) holds the
// reader back, so the port's own buffer keeps the rest, as a tty's does on
// Linux; nothing is dropped here.
#include "platform.h"
#include "win_host.h"

#include "pc_line.h"
#include "serial.h"

#include <windows.h>

namespace {

constexpr int queue_size = 4096;
// A line hands the UART at most half the programs' ring between two idle
// waits (a look): a program that empties its ring before it idles never
// sees it lap, however fast the bytes come.
constexpr int look_most = com_ring_size / 2;
constexpr DWORD space_poll_ms = 20; // a reader held back looks for room this often

struct rx_queue {
    CRITICAL_SECTION lock;
    std::uint8_t bytes[queue_size];
    int head;
    int count;
};

rx_queue queues[pc_com_count];
int look_taken[pc_com_count]; // handed to the UART in this look (program's thread only)
HANDLE input_event;  // auto-reset: set when bytes arrive or a port goes
HANDLE space_event;  // auto-reset: set when the program took bytes from a full queue
bool initialised;

void init()
{
    if (initialised)
        return;
    initialised = true;
    for (rx_queue& q : queues)
        InitializeCriticalSection(&q.lock);
    input_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    space_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

int queued(int com)
{
    rx_queue& q = queues[com];
    EnterCriticalSection(&q.lock);
    int n = q.count;
    LeaveCriticalSection(&q.lock);
    return n;
}

// On the reader thread: queue every byte, waiting for room while the queue
// is full, unless the port is being closed.
void on_received(int com, const std::uint8_t* bytes, int count)
{
    rx_queue& q = queues[com];
    while (count > 0) {
        EnterCriticalSection(&q.lock);
        int n = 0;
        while (n < count && q.count < queue_size) {
            q.bytes[(q.head + q.count) % queue_size] = bytes[n++];
            ++q.count;
        }
        LeaveCriticalSection(&q.lock);
        bytes += n;
        count -= n;
        if (n > 0) {
            uart_input(com);
            SetEvent(input_event);
        }
        if (count > 0) {
            if (!win_line_is_open(com))
                return; // closing: the program takes nothing more
            WaitForSingleObject(space_event, space_poll_ms);
        }
    }
}

void on_gone(int)
{
    SetEvent(input_event); // the idle wait wakes, so the loss is told soon
}

const win_line_client client{on_received, on_gone};

// ---- the backend ----

bool line_open(int com)
{
    init();
    return win_line_open(com, client);
}

void line_set_format(int com, std::uint32_t baud, pc_line_format format)
{
    // uart_parity counts none, odd, even, mark, space, as win_line_format does.
    win_line_set_format(com, baud, {format.data_bits, static_cast<int>(format.parity), format.stop_bits});
}

void line_set_modem(int com, bool dtr, bool rts)
{
    win_line_set_modem(com, dtr, rts);
}

// Waits are cut short once a break is asked for or a port is gone: the
// program is on its way out.
bool hurry()
{
    return win_break_status() != 0 || win_line_lost_reason(0) != nullptr || win_line_lost_reason(1) != nullptr;
}

// A new look: what a line kept back for it is asked for again.
void new_look(int com)
{
    look_taken[com] = 0;
    if (queued(com) > 0)
        uart_input(com);
}

pc_line_tx line_transmit(int com, int byte, pc_tx_call call)
{
    // A program that sends never idles: each call of the transmitter
    // begins a new look once one is used up, so that what the far end
    // sends goes on reaching the UART all through the send.
    if (look_taken[com] >= look_most)
        new_look(com);
    if (!win_line_is_open(com) || win_line_lost_reason(com) != nullptr)
        return {true, true}; // a gone port takes everything, into nowhere
    // A byte written to THR is handed over only if the line takes it now:
    // the driver writes THR with interrupts disabled.
    int wait_ms = call == pc_tx_call::wait && !hurry() ? -1 : 0;
    if (byte >= 0) {
        int sent = win_line_offer(com, static_cast<std::uint8_t>(byte), wait_ms);
        if (sent < 0)
            return {true, true};
        if (sent == 0)
            return {false, false};
    }
    if (call == pc_tx_call::write)
        return {true, false};
    return {true, win_line_has_room(com, wait_ms)};
}

int line_receive(int com)
{
    if (look_taken[com] >= look_most)
        return -1; // kept for the next look
    rx_queue& q = queues[com];
    EnterCriticalSection(&q.lock);
    int byte = -1;
    if (q.count > 0) {
        bool was_full = q.count == queue_size;
        byte = q.bytes[q.head];
        q.head = (q.head + 1) % queue_size;
        --q.count;
        ++look_taken[com];
        if (q.count > 0 && look_taken[com] < look_most)
            byte |= pc_rx_more;
        if (was_full)
            SetEvent(space_event);
    }
    LeaveCriticalSection(&q.lock);
    return byte;
}

// A port that went away is told gone once the bytes that came before are in
// the UART's hands, so a capture keeps everything that arrived.
const char* line_lost_reason(int com)
{
    const char* reason = win_line_lost_reason(com);
    return reason != nullptr && queued(com) == 0 ? reason : nullptr;
}

// The line's bytes held to be written together and those of the write
// that is out (win_line_unsent).
constexpr pc_line_backend backend = {
    line_open, line_set_format, line_set_modem, line_transmit, line_receive, line_lost_reason, win_line_unsent,
};

} // namespace

const pc_line_backend* win_model_lines()
{
    init();
    return &backend;
}

void* win_model_input_event()
{
    init();
    return input_event;
}

void win_model_new_look()
{
    for (int com = 0; com < pc_com_count; ++com)
        new_look(com);
}
