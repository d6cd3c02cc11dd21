// scripted_line.h - a host line the test drives by hand, in place of a tty:
// bytes to receive are queued by the test, bytes sent are recorded, and the
// transmitter can be held busy.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"

struct scripted_port {
    bool present = true;
    std::string to_receive;  // bytes the far end has sent, not yet read
    std::string sent;        // bytes the UART handed to the line
    std::uint32_t baud = 0;
    line_format format{0, 0, 0};
    bool dtr = false, rts = false;
    int busy_reads = 0;      // status reads for which the line stays busy
    bool never_ready = false;
    long waits = 0;          // status reads that asked the line to wait a character time
};

extern scripted_port scripted[2];
