// SPDX-License-Identifier: MIT
// dos.h - the pieces of the MS-DOS backend and how they meet.
//
// The programs are .COM files in the tiny model: code, data, the driver's
// receive rings and the stack share one 64 KB segment, so CS = DS = ES = SS
// all through the main program, and a near pointer is an offset in it.  The
// compiler emits 32-bit code with operand-size prefixes (-m16), which runs in
// real mode on a 386 or later; crt0.S checks the processor and the memory
// before any such instruction runs.
//
// crt0.S holds what must be written in assembly: the start, the interrupt
// entry stubs of the handlers, and the keyboard break and critical error
// handlers.  startup.cpp builds argc/argv from the command tail and takes the
// break vectors; hardware.cpp is ports, vectors, BIOS data and the clock;
// files.cpp the handle calls under the text streams; console.cpp the screen,
// the keyboard and program end.
#pragma once

#include <cstdint>

#include "platform.h"

// Registers in and out of a DOS or BIOS call.  `carry` is the carry flag on
// return, which DOS sets on failure with the error code in ax.
struct dos_regs {
    std::uint16_t ax, bx, cx, dx, si, di;
    bool carry;
};

// INT 21h with DS = ES = the program's segment.
void dos_int21(dos_regs& r);

// INT 10h, the video BIOS.
void dos_int10(dos_regs& r);

// Read a byte / word / doubleword at segment:offset, outside the program's
// segment (the BIOS data area, the program segment prefix's environment).
std::uint8_t dos_peek8(std::uint16_t segment, std::uint16_t offset);
std::uint16_t dos_peek16(std::uint16_t segment, std::uint16_t offset);

// The program's segment (CS = DS = SS).
std::uint16_t dos_program_segment();

// Called once by startup, before main: the clock's start point.
void dos_clock_start();

// Called once by startup, before main: take the keyboard break and critical
// error vectors.  dos_restore_vectors gives back what DOS does not restore
// by itself at program end (INT 1Bh); raw_exit calls it.
void dos_take_vectors();
void dos_restore_vectors();

extern "C" {
// Set by the break handlers of crt0.S (INT 23h, INT 1Bh).
extern volatile std::uint8_t dos_break_flag;
// Entry stubs of crt0.S, one per slot, and the bodies they call.
void dos_isr_stub0();
void dos_isr_stub1();
void dos_break_handler();
void dos_critical_handler();
extern pc_isr dos_isr_body[pc_isr_slots];
}
