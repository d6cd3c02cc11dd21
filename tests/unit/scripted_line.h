// SPDX-License-Identifier: MIT
// scripted_line.h - a host line the test drives by hand, plugged into the
// PC model in place of a tty: bytes to receive are queued by the test and
// pushed as the model asks for them, bytes sent are recorded, and the
// transmitter can be held busy.
#pragma once

#include <cstdint>
#include <string>

#include "pc_line.h"

struct scripted_port {
    bool present = true;
    std::string to_receive;  // bytes the far end has sent, not yet taken by the UART
    std::string sent;        // bytes the UART handed to the line
    std::uint32_t baud = 0;
    pc_line_format format{0, uart_parity::none, 0};
    bool dtr = false, rts = false;
    int busy_reads = 0;      // status reads for which the line stays busy
    bool never_ready = false;
    long waits = 0;          // status reads that asked the line to wait a character time
};

extern scripted_port scripted[2];

// The scripted lines as the model's backend.
const pc_line_backend* scripted_lines();

// Bytes from the far end: queued on the line, which tells the model; the
// model takes the interrupts as it would on arrival.
void scripted_receive(int com, const std::string& bytes);
