// scripted_line.cpp - the line interface of the hardware model, scripted.
#include "scripted_line.h"

scripted_port scripted[2];
static bool opened[2];

bool line_open(int com)
{
    opened[com] = scripted[com].present;
    return opened[com];
}

bool line_is_open(int com) { return opened[com]; }

void line_set_params(int com, std::uint32_t baud, line_format format)
{
    scripted[com].baud = baud;
    scripted[com].format = format;
}

void line_set_modem(int com, bool dtr, bool rts)
{
    scripted[com].dtr = dtr;
    scripted[com].rts = rts;
}

int line_put(int com, std::uint8_t byte)
{
    scripted[com].sent.push_back(static_cast<char>(byte));
    return 1;
}

bool line_tx_ready(int com, bool wait)
{
    scripted_port& p = scripted[com];
    if (wait)
        ++p.waits;
    if (p.never_ready)
        return false;
    if (p.busy_reads > 0) {
        --p.busy_reads;
        return false;
    }
    return true;
}

void line_wait_writable(int) {}

int line_get(int com)
{
    scripted_port& p = scripted[com];
    if (p.to_receive.empty())
        return -1;
    int byte = static_cast<unsigned char>(p.to_receive[0]);
    p.to_receive.erase(0, 1);
    return byte;
}

bool line_rx_waiting(int com) { return !scripted[com].to_receive.empty(); }
void line_notify(int) {}
const char* line_lost_reason(int) { return nullptr; }
bool line_lost(int) { return false; }
int line_idle_fd(int) { return -1; }
void line_resume(int) {}
void line_close_all() {}
