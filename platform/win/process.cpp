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
#include "platform.h"
#include "win_host.h"

#include "pc_line.h"

namespace {

// Longest sleep of one pc_kbhit.  Everything the program waits for ends the
// sleep through a handle (a key, a break, bytes on a line, a line gone), so
// this only bounds how long its loop goes round with nothing new: the
// capture's file is still written out within a second after a burst.  Each
// round costs a few console calls, which Wine's console makes dear.
constexpr int idle_wait_ms = 200;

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

int pc_break_requested()
{
    return win_break_status();
}

// The end of redirected keys ends a capture here, as it did before.
bool pc_end_of_keys_ends_wait()
{
    return true;
}

// The COM ports go back before the program waits on its screen.
void pc_exit_begin()
{
    win_line_close_all();
}

bool pc_kbhit()
{
    pc_model_poll();
    if (key_or_end())
        return true; // pc_getch will not wait
    if (win_break_status() != 0)
        return false;
    void* input = win_model_input_event();
    win_wait(idle_wait_ms, &input, 1);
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
