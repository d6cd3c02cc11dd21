// SPDX-License-Identifier: MIT
// command.h - the command after "--": run with WP_COM1 set to the port,
// its output that would share vreceiver's standard output passed on
// through the screen (screen.h), its end noted, its status returned.
//
// Where the command's standard output goes: when vreceiver's is a
// terminal, a pty of vreceiver's with the terminal's settings and size (so
// that the command still writes to a terminal; bytes pass unchanged, the
// terminal does the output processing); otherwise a pipe.  Its standard
// error goes the same way when vreceiver's is the same file as its standard
// output, and is left as it is otherwise.  Its standard input is left to
// it, so keys typed at the terminal go to the command.
#pragma once

#include <sys/types.h>

struct command {
    char** argv = nullptr; // argv[0] is looked up in PATH
    pid_t pid = -1;
    bool done = false;     // it has ended: `status` is its wait status
    int status = 0;
    int breaks = 0;        // break requests while it runs
};

// Exit status when the command cannot be run, as a shell's.
constexpr int command_not_run = 127;

// Start it.  False, after complaining, when it could not be run; then
// command_wait_failed reaps it.
bool command_start(command* c, const char* port_path);

// Reap every ended child (after SIGCHLD); the command's end is noted.
void command_reap(command* c);

// A break signal while the command runs: the command ends first.  A break
// typed at the terminal reaches the command by itself; a signal sent to
// vreceiver alone (`from_process`) is passed on, and so is a repeated break.
void command_pass_break(command* c, int number, bool from_process);

// End it now (SIGTERM) and wait for it: when vreceiver cannot go on.
void command_stop(command* c);

// After command_start failed: wait for the child that could not exec.
void command_wait_failed(command* c);

// Its end as an exit status: its own, or 128 + the signal that ended it.
int command_exit_status(const command& c);
