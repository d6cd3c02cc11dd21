// SPDX-License-Identifier: MIT
// process.cpp - the process on Windows beneath the PC model: start-up, the
// keyboard's services and the idle wait, breaks.
//
// Start-up happens once, before main (the static initialiser at the end of
// this file): the console (standard handles, input mode, the Ctrl handler
// that turns Ctrl-C, Ctrl-Break and closing the window into a break), then
// the COM lines attached to the model.  A port is opened only when the
// driver first looks for it.
//
// While the program waits for a key (pc_kbhit), it sleeps on the console's
// input, the break and the lines' input event; bytes that arrive meanwhile end the sleep and are handed to the
// UART at once (pc_model_poll), so the received-data interrupt is taken as
// the PC would take it, and an idle capture costs next to no processor
// time.  The way out (raw_exit, files.cpp) closes the lines and gives the
// console its mode back.
#include "backend.h"
#include "platform.h"
#include "win_host.h"

#include "pc_line.h"

namespace {

// Everything the program waits for ends the idle sleep through a handle (a
// key, a break, bytes on a line, a line gone), so the sleep has no limit,
// except while a stream holds output (a file's buffer, what a held screen
// did not take yet): then the program comes back to write it this often,
// and the capture's file is written out within a second after a burst.
constexpr int held_output_wait_ms = 500;

bool key_or_end()
{
    return win_console_key_ready() || win_console_input_ended();
}

void host_start()
{
    win_console_init();
    pc_model_attach(win_model_lines());
}

} // namespace

// Windows programs answer /? with their help, and have no manual pages: the
// release's README.txt is their manual.
const char* pc_help_switch()
{
    return "/?";
}

const char* pc_manual_place()
{
    return "README.txt, beside the programs";
}

int pc_break_requested()
{
    return win_break_status();
}

// The end of redirected keys ends a capture here, as it did before.
bool pc_end_of_keys_ends_wait()
{
    return true;
}

// The COM ports go back before the program waits on its screen, and from
// here a screen that does not move on within a second is given up.
void pc_exit_begin()
{
    win_line_close_all();
    win_output_bounded();
}

bool pc_kbhit()
{
    win_model_new_look(); // the program has emptied its ring before it idles
    pc_model_poll();
    if (key_or_end())
        return true; // pc_getch will not wait
    if (win_break_status() != 0)
        return false;
    void* input = win_model_input_event();
    win_line_before_wait(); // bytes held to be written together go out before the sleep
    win_wait(streams_hold_output() ? held_output_wait_ms : -1, &input, 1);
    pc_model_poll(); // what woke the wait goes to the UART now
    return key_or_end();
}

int pc_getch()
{
    for (;;) {
        if (win_console_key_ready())
            return win_console_key();
        if (win_break_status() != 0 || win_console_input_ended())
            return -1; // no key will come
        pc_kbhit();
    }
}

void pc_clrscr()
{
    pc_fflush(pc_stdout());
    win_console_clear(); // only a console has a screen to clear
}

// Before main, and so before anything else is used.
static const bool host_started = (host_start(), true);
