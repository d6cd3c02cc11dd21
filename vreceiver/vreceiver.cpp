// SPDX-License-Identifier: MIT
// vreceiver - a virtual GPS receiver on a pty, for trying wpsend and wprecv
// without the device, and for testing them.
//
// It makes a pseudo-terminal set to 4800 baud 8N1 raw, prints the path of its
// device side and, with --link, keeps a symlink to it, so that
// WP_COM1=that-path wpsend file works from another terminal (port.h).
//
// Download (PC to receiver): every byte that arrives is stored unchanged;
// each line is shown as it completes, with a note on its checksum when it is
// a "$...*hh" sentence.  On exit the stored bytes are written to the --save
// file exactly as they arrived; that file is opened at the start, so that
// one that cannot be written is told before the session (store.h).
//
// Upload (receiver to PC): the --upload file, or what was stored, is sent
// line by line at the pace of a 4800-baud line (upload.h).  It starts on the
// key "u" (interactive) or --delay seconds after start.
//
// With "-- command args...", the command runs with WP_COM1 set to the pty;
// vreceiver ends when it has ended and everything it sent has been read, and
// returns its status (command.h).  Its output passes through vreceiver, so
// that vreceiver's own lines always start on a line of their own (screen.h).
//
// SIGINT, SIGQUIT, SIGTERM and SIGHUP end it promptly and in order (the
// summary, the --save file, the link removed, the terminal restored)
// whatever its output does: a write to a full pipe or a stopped terminal is
// cut short by the signal, and from then on a message that cannot go within
// a moment is dropped on the way out.  Stopped (Ctrl-Z) and continued, it
// takes the keys' mode back in the foreground and leaves the terminal alone
// in the background.
//
// This file: the signals, the keys, the main loop and the way out.  The
// command line and the other text handling are in text.h.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "command.h"
#include "port.h"
#include "screen.h"
#include "store.h"
#include "text.h"
#include "upload.h"
#include "version.h"

namespace {

constexpr std::int64_t idle_probe_us = 20000; // re-check a closed port
constexpr std::int64_t foreground_probe_us = 200000; // a background job: is it in the foreground again?
constexpr int drain_quiet_ms = 1000;          // after the command ends ...
constexpr std::int64_t drain_limit_us = 5000000; // ... and 5 s at most in all
constexpr int exit_usage = 1;
constexpr int exit_failed = 2;

// The keys, from a terminal on standard input.
struct key_input {
    bool on;        // the terminal is in the keys' mode, and read
    bool saved_ok;  // `saved` holds its modes as found
    bool told;      // the keys have been told
    bool gone;      // the terminal went away: never taken again
    bool in_background; // kept from the keys only by being a background job
    termios saved;
};

struct session {
    options opt;
    port line;
    port_link link;
    save_file save;
    store received;
    upload up;
    command cmd;
    key_input keys;
    std::int64_t start_us;
    bool quit;
    bool failed; // something that makes the exit status 2
};

// ---------------------------------------------------------------------------
// Signals, through a pipe read by the main loop.  The handler has no way to
// a session, so the pipe's writing end is the one value kept here.
// ---------------------------------------------------------------------------

int signal_pipe_in = -1;
constexpr unsigned char signal_sent_by_process = 0x80; // marks kill(), not the terminal

// The signals that end vreceiver; SIGCHLD (the command's end), SIGWINCH
// (the terminal's new size) and SIGCONT (continued after a stop) do not.
bool is_break(int number)
{
    return number == SIGINT || number == SIGQUIT || number == SIGTERM || number == SIGHUP;
}

void on_signal(int number, siginfo_t* info, void*)
{
    int saved = errno;
    if (is_break(number))
        screen_stop_waiting();
    unsigned char b = static_cast<unsigned char>(number);
    if (info != nullptr && info->si_code <= 0) // SI_USER, SI_QUEUE, SI_TKILL
        b |= signal_sent_by_process;
    ssize_t ignored = write(signal_pipe_in, &b, 1);
    (void)ignored;
    errno = saved;
}

// Returns the pipe's reading end, or -1.
int install_signals()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    signal_pipe_in = ends[1];
    screen_init();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    // The breaks interrupt what waits (a write to a full pipe above all);
    // a command's end, a new terminal size and a continue need not.
    const int numbers[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH, SIGCONT};
    for (int number : numbers) {
        sa.sa_flags = SA_SIGINFO | (is_break(number) ? 0 : SA_RESTART);
        if (sigaction(number, &sa, nullptr) != 0)
            return -1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return ends[0];
}

void keys_take(session* s);

void handle_signal(session* s, unsigned char code)
{
    bool from_process = (code & signal_sent_by_process) != 0;
    int number = code & ~signal_sent_by_process;
    if (number == SIGCHLD) {
        command_reap(&s->cmd);
        return;
    }
    if (number == SIGWINCH) {
        screen_copy_window_size();
        return;
    }
    if (number == SIGCONT) {
        // While vreceiver was stopped (Ctrl-Z), the shell put its own
        // modes back: take the keys' mode again, if in the foreground now.
        keys_take(s);
        return;
    }
    if (s->cmd.pid < 0 || s->cmd.done) {
        s->quit = true;
        return;
    }
    command_pass_break(&s->cmd, number, from_process);
}

// Take what the signal pipe holds.
void take_signals(session* s, int signals)
{
    unsigned char numbers[32];
    ssize_t n = read(signals, numbers, sizeof numbers);
    for (ssize_t i = 0; i < n; ++i)
        handle_signal(s, numbers[i]);
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

// A job in the background of the terminal on standard input.  Changing
// that terminal's mode, or reading it, would stop vreceiver (SIGTTOU,
// SIGTTIN).
bool in_background()
{
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != getpgrp();
}

// Keys come only from a terminal, with no command, and only while
// vreceiver is in the foreground: at the start, again on each continue
// (after Ctrl-Z and fg), and once a background job is brought to the
// foreground (fg after bg, which sends no continue; the main loop looks).
// In the background the terminal is left alone and not read.  The first
// time the keys are taken, they are told.
void keys_take(session* s)
{
    s->keys.on = false;
    s->keys.in_background = false;
    if (s->opt.command != nullptr || s->keys.gone || !isatty(STDIN_FILENO))
        return;
    if (in_background()) {
        s->keys.in_background = true;
        return;
    }
    if (!s->keys.saved_ok) {
        if (tcgetattr(STDIN_FILENO, &s->keys.saved) != 0)
            return;
        s->keys.saved_ok = true;
    }
    termios t = s->keys.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0)
        return;
    s->keys.on = true;
    if (!s->keys.told)
        say("keys: u upload, q quit.\n");
    s->keys.told = true;
}

// The terminal's modes as found.  In the background the foreground's owner
// has set the modes it wants (and a change would stop vreceiver).
void keys_stop(session* s)
{
    if (s->keys.on && !in_background())
        tcsetattr(STDIN_FILENO, TCSANOW, &s->keys.saved);
    s->keys.on = false;
}

void handle_keys(session* s)
{
    unsigned char buf[64];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            keys_stop(s); // the terminal went away
            s->keys.gone = true;
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'u' || buf[i] == 'U')
            upload_start(&s->up, s->received);
        else if (buf[i] == 'q' || buf[i] == 'Q')
            s->quit = true;
        else
            say("keys: u upload, q quit.\n");
    }
}

// ---------------------------------------------------------------------------
// The port, as the main loop sees it
// ---------------------------------------------------------------------------

// Read everything the port has now into the store.  Returns false once no
// program has the device side open and nothing more is waiting.
bool read_port(session* s)
{
    unsigned char buf[4096];
    for (;;) {
        long n = port_read(s->line, buf, sizeof buf);
        if (n > 0)
            store_bytes(&s->received, buf, n);
        else
            return n == 0;
    }
}

void port_closed(session* s)
{
    s->line.in_use = false;
    say("the port was closed.\n");
    if (s->opt.once && s->opt.command == nullptr)
        s->quit = true;
}

// Look at the port without waiting: take what is there and note whether a
// program has it open.  A program quick enough to open, send and close
// between two looks is known by the bytes it left.
void probe_port(session* s)
{
    port_state now = port_look(s->line);
    if (!now.looked)
        return;
    bool open_now = !now.hung_up;
    if ((open_now || now.readable) && !s->line.in_use) {
        s->line.in_use = true;
        say("a program opened the port.\n");
    }
    if (now.readable)
        open_now = read_port(s) && open_now;
    if (!open_now && s->line.in_use)
        port_closed(s);
}

// After the command has ended: read until the last device-side descriptor is
// closed and everything sent through it has been read, and pass on the rest
// of the command's output.  Should something the command started still hold
// the port, stop after a quiet second, or after 5 seconds in all should it
// go on writing; the output gets a second once the port is done.  A break
// ends the drain at once, with what the port holds then.
void drain_after_command(session* s, int signals)
{
    bool port_done = false;
    std::int64_t output_due = -1;
    std::int64_t limit = now_us() + drain_limit_us;
    while (!s->quit) {
        pollfd p[3];
        int count = 0;
        p[count++] = {signals, POLLIN, 0};
        int port_slot = -1;
        if (!port_done) {
            port_slot = count;
            p[count++] = {s->line.master, POLLIN, 0};
        }
        if (screen_command_output() >= 0)
            p[count++] = {screen_command_output(), POLLIN, 0};
        if (count == 1)
            return;
        std::int64_t left = (port_done ? output_due : limit) - now_us();
        if (left <= 0)
            break;
        int wait_ms = static_cast<int>(left / 1000) + 1;
        if (!port_done && wait_ms > drain_quiet_ms)
            wait_ms = drain_quiet_ms;
        int r = poll(p, static_cast<nfds_t>(count), wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (p[0].revents & POLLIN)
            take_signals(s, signals);
        if (port_slot >= 0 && p[port_slot].revents != 0 && !read_port(s)) {
            port_done = true;
            output_due = now_us() + drain_quiet_ms * 1000;
        }
        screen_forward();
    }
    if (s->quit) {
        if (!port_done)
            read_port(s);
        screen_forward();
        return;
    }
    if (port_done)
        return; // something the command started still writes its output
    if (now_us() >= limit)
        say("the port is still open %d seconds after the command ended; reading stops.\n",
            static_cast<int>(drain_limit_us / 1000000));
    else
        say("the port is still open after the command ended; reading stops.\n");
}

// ---------------------------------------------------------------------------
// Start and end
// ---------------------------------------------------------------------------

// The command line, or an exit status (-1 to go on).
int take_arguments(session* s, int argc, char** argv)
{
    const char* culprit = nullptr;
    switch (parse_arguments(argc, argv, &s->opt, &culprit)) {
    case args_run:
        return -1;
    case args_help:
        std::fputs(usage_text, stdout);
        return 0;
    case args_version:
        std::printf("vreceiver (waypoints) %s\n", WP_VERSION);
        return 0;
    case args_no_command:
        complain("no command after \"--\".\n");
        break;
    case args_bad_delay:
        complain("--delay takes a number of seconds, such as 2 or 0.5, not \"%s\".\n", culprit);
        break;
    case args_needs_value:
        complain("%s needs a value.\n", culprit);
        break;
    case args_unknown:
        complain("unknown option \"%s\"; see vreceiver --help.\n", culprit);
        break;
    case args_two_uploads:
        complain("--fixes and --upload both say what an upload sends; give one of them.\n");
        break;
    }
    return exit_usage;
}

// Everything that must happen on the way out, whatever the way.
void clean_up(session* s)
{
    keys_stop(s);
    link_remove(&s->link, s->line);
    screen_end_pass_on();
    // Standard output and error as they were found, once nothing more is
    // written to them: what could not go has been dropped.
    screen_restore();
}

int finish(session* s)
{
    store_end_line(&s->received);
    if (s->up.active)
        upload_end(&s->up, "stopped");
    store_summary(s->received);
    if (s->received.lost != 0)
        s->failed = true;
    if (!upload_close_pace_log(&s->up))
        s->failed = true;
    if (s->opt.save_path != nullptr && !save_write(&s->save, s->received))
        s->failed = true;
    clean_up(s);
    if (s->opt.command != nullptr) {
        int status = command_exit_status(s->cmd);
        return status == 0 && s->failed ? exit_failed : status;
    }
    return s->failed ? exit_failed : 0;
}

// Everything before the session, in order: an exit status, or -1 to go on.
int set_up(session* s, int* signals)
{
    if (s->opt.upload_path != nullptr && !upload_load_file(&s->up, s->opt.upload_path))
        return exit_usage;
    if (s->opt.fixes)
        upload_load_fixes(&s->up);
    if (s->opt.pace_log_path != nullptr && !upload_open_pace_log(&s->up, s->opt.pace_log_path, s->start_us))
        return exit_usage;
    if (s->opt.save_path != nullptr && !save_open(&s->save, s->opt.save_path))
        return exit_usage;
    // Wake-ups on time, so that the upload's pace stays close to 480 a second.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    *signals = install_signals();
    if (*signals < 0) {
        complain("cannot set up signal handling: %s\n", std::strerror(errno));
        save_abandon(&s->save);
        return exit_usage;
    }
    if (!port_make(&s->line) || (s->opt.link_path != nullptr && !link_make(&s->link, s->opt.link_path, s->line))) {
        save_abandon(&s->save);
        return exit_usage;
    }

    say("receiver on %s, 4800 baud 8N1\n", s->line.path);
    if (s->link.made)
        say("link %s -> %s\n", s->link.path, s->line.path);

    keys_take(s);
    if (!s->keys.on && s->opt.command == nullptr)
        say("use WP_COM1=%s; stop with Ctrl-C.\n", s->link.made ? s->link.path : s->line.path);

    if (s->opt.command != nullptr) {
        s->cmd.argv = s->opt.command;
        if (!command_start(&s->cmd, s->line.path)) {
            clean_up(s);
            save_abandon(&s->save);
            command_wait_failed(&s->cmd);
            return command_not_run;
        }
    }
    return -1;
}

// The session: until a key, a signal, --once or the command's end.
void run(session* s, int signals)
{
    bool delay_pending = s->opt.delay_given;
    std::int64_t delay_due = s->start_us + s->opt.delay_us;

    while (!s->quit) {
        if (s->keys.in_background && !in_background())
            keys_take(s);
        probe_port(s);
        if (s->quit)
            break;
        if (delay_pending && now_us() >= delay_due) {
            delay_pending = false;
            upload_start(&s->up, s->received);
        }
        upload_wait w = upload_step(&s->up, s->line);
        if (w.port_gone)
            port_closed(s);
        std::int64_t wake = w.wake;
        if (s->cmd.done)
            break;

        std::int64_t now = now_us();
        if (delay_pending && (wake < 0 || delay_due < wake))
            wake = delay_due;
        if (!s->line.in_use) {
            // A closed port keeps the master readable with POLLHUP: look
            // again shortly instead of waiting on it.
            std::int64_t probe = now + idle_probe_us;
            if (wake < 0 || probe < wake)
                wake = probe;
        }
        if (s->keys.in_background) {
            // Nothing tells a job that it is in the foreground again.
            std::int64_t probe = now + foreground_probe_us;
            if (wake < 0 || probe < wake)
                wake = probe;
        }
        timespec timeout = {0, 0};
        if (wake > now) {
            timeout.tv_sec = static_cast<time_t>((wake - now) / 1000000);
            timeout.tv_nsec = static_cast<long>((wake - now) % 1000000) * 1000;
        }

        pollfd fds[4];
        int count = 0;
        fds[count++] = {signals, POLLIN, 0};
        if (s->line.in_use) // read by probe_port at the top of the loop
            fds[count++] = {s->line.master, static_cast<short>(POLLIN | (w.want_writable ? POLLOUT : 0)), 0};
        int keys_slot = -1;
        if (s->keys.on) {
            keys_slot = count;
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        int output_slot = -1;
        if (screen_command_output() >= 0) {
            output_slot = count;
            fds[count++] = {screen_command_output(), POLLIN, 0};
        }
        int r = ppoll(fds, static_cast<nfds_t>(count), wake >= 0 ? &timeout : nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            complain("poll failed: %s\n", std::strerror(errno));
            s->failed = true;
            s->quit = true;
            command_stop(&s->cmd);
            break;
        }
        if (fds[0].revents & POLLIN)
            take_signals(s, signals);
        if (keys_slot >= 0 && (fds[keys_slot].revents & (POLLIN | POLLHUP | POLLERR)))
            handle_keys(s);
        if (output_slot >= 0 && fds[output_slot].revents != 0)
            screen_forward();
    }

    if (s->cmd.pid < 0)
        read_port(s);
    else if (s->cmd.done)
        drain_after_command(s, signals);
}

} // namespace

int main(int argc, char** argv)
{
    // The session holds the store and the upload, some 16 MiB: not on the stack.
    static session s;
    s.start_us = now_us();
    if (int status = take_arguments(&s, argc, argv); status >= 0)
        return status;
    int signals = -1;
    if (int status = set_up(&s, &signals); status >= 0)
        return status;
    run(&s, signals);
    return finish(&s);
}
