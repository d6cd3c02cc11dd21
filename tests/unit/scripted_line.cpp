// SPDX-License-Identifier: MIT
// scripted_line.cpp - the PC model's line backend, scripted.
#include "scripted_line.h"

// Stands in for a serial line with one record per port: the backend functions read their answers
// from it and write what the model does into it, so a test sets fields beforehand and inspects
// them afterwards. The port number indexes it unchecked and must be 0 or 1.
scripted_port scripted[2];

namespace {

bool open(int com)
{
    return scripted[com].present;
}

void set_format(int com, std::uint32_t baud, pc_line_format format)
{
    scripted[com].baud = baud;
    scripted[com].format = format;
}

void set_modem(int com, bool dtr, bool rts)
{
    scripted[com].dtr = dtr;
    scripted[com].rts = rts;
}

// Every byte offered is taken; room follows the script.
pc_line_tx transmit(int com, int byte, pc_tx_call call)
{
    scripted_port& p = scripted[com];
    if (byte >= 0)
        p.sent.push_back(static_cast<char>(byte));
    if (call == pc_tx_call::write)
        return {true, false};
    if (call == pc_tx_call::wait)
        ++p.waits;
    if (p.never_ready)
        return {true, false};
    // With busy_reads at 2, two non-write calls report no room and the third reports room; writes
    // don't use up the count.
    if (p.busy_reads > 0) {
        --p.busy_reads;
        return {true, false};
    }
    return {true, true};
}

int receive(int com)
{
    scripted_port& p = scripted[com];
    if (p.to_receive.empty())
        return -1;
    // The cast keeps byte 0xFF at 255, distinct from the -1 that means empty.
    int byte = static_cast<unsigned char>(p.to_receive[0]);
    p.to_receive.erase(0, 1);
    return p.to_receive.empty() ? byte : byte | pc_rx_more;
}

const char* lost_reason(int)
{
    return nullptr;
}

constexpr pc_line_backend backend = {open, set_format, set_modem, transmit, receive, lost_reason, nullptr};

} // namespace

const pc_line_backend* scripted_lines()
{
    return &backend;
}

void scripted_receive(int com, const std::string& bytes)
{
    // Queued before the model is told, so the bytes are there when it asks.
    scripted[com].to_receive += bytes;
    uart_input(com);
    pc_model_poll();
}
