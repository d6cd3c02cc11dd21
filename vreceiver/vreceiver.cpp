// vreceiver - a virtual GPS receiver on a pty, for trying wpsend and wprecv
// without the device, and for testing them.
//
// It makes a pseudo-terminal set to 4800 baud 8N1 raw, prints the path of its
// device side and, with --link, keeps a symlink to it, so that
// WP_COM1=that-path wpsend file works from another terminal.
//
// Download (PC to receiver): every byte that arrives is stored unchanged;
// each line (bytes up to LF, normally CR LF) is shown as it completes, with a
// note on its checksum when it is a "$...*hh" sentence.  On exit the stored
// bytes are written to the --save file exactly as they arrived.
//
// Upload (receiver to PC): the --upload file, or what was stored, is sent one
// line after another, each ending CR LF, at the pace of a 4800-baud line: at
// least 2084 microseconds between bytes, so no second holds more than 480.
// It starts on the key "u" (interactive) or --delay seconds after start.
//
// With "-- command args...", the command runs with WP_COM1 set to the pty;
// vreceiver ends when it has ended and everything it sent has been read, and
// returns its status.  The command's output that would share vreceiver's
// standard output passes through vreceiver (through a pty of its own when
// that is a terminal, so the command still writes to a terminal), so that
// vreceiver's own lines always start on a line of their own.
//
// The --save file is opened when vreceiver starts, so that a file that
// cannot be written is told before the session; an existing file is left
// as it is until the end, when the received bytes replace it.
//
// SIGINT, SIGQUIT, SIGTERM and SIGHUP end it promptly whatever its output
// does: a write to a full pipe or a stopped terminal is cut short by the
// signal, and from then on standard output and standard error do not block,
// so a message that cannot go within a moment is dropped on the way out.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "version.h"
#include "sentence.h"

namespace {

// ---------------------------------------------------------------------------
// Limits and constants
// ---------------------------------------------------------------------------

constexpr long store_size = 4L * 1024 * 1024;       // received bytes kept
constexpr long file_size_limit = 4L * 1024 * 1024;  // largest --upload file
constexpr long upload_size = 2 * store_size + 2;    // LF -> CR LF may double it
constexpr std::int64_t byte_gap_us = 2084;          // >= 1/480 s between bytes
constexpr std::int64_t idle_probe_us = 20000;       // re-check a closed port
constexpr int drain_quiet_ms = 1000;                // after the command ends
constexpr int stop_output_wait_ms = 200;            // for a message once stopping
constexpr int exit_usage = 1;
constexpr int exit_failed = 2;
constexpr int exit_not_run = 127;
constexpr unsigned char ctrl_z = 0x1A;

const char usage_text[] =
    "usage: vreceiver [options] [-- command [args...]]\n"
    "\n"
    "A virtual GPS receiver on a pty at 4800 baud 8N1.  It prints the pty's\n"
    "path; point WP_COM1 (or WP_COM2) at it to use it with wpsend and wprecv.\n"
    "\n"
    "Download: every line a program sends is stored unchanged and shown, with\n"
    "its checksum checked when it is a \"$...*hh\" sentence.\n"
    "Upload: a file (or what was stored) is sent at 480 bytes a second, each\n"
    "line ending CR LF.\n"
    "\n"
    "options:\n"
    "  --link PATH       keep a symlink PATH to the pty while running; an old\n"
    "                    link of ours to a pty that is gone is replaced, anything\n"
    "                    else at PATH is refused\n"
    "  --save FILE       on exit, write the received bytes to FILE as they came;\n"
    "                    FILE is checked (and made, if new) at the start, an\n"
    "                    existing FILE is kept as it is until then\n"
    "  --upload FILE     what an upload sends (default: the lines received)\n"
    "  --delay SECONDS   start an upload SECONDS after start (scripted mode)\n"
    "  --pace-log FILE   write one line per uploaded byte: its number, the time\n"
    "                    it was handed to the pty (microseconds since start) and\n"
    "                    its value in hex\n"
    "  --once            end when the first program that opened the port closes it\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n"
    "  -- command ...    run command with WP_COM1 set to the pty; end when it ends\n"
    "                    and return its status\n"
    "\n"
    "keys (when standard input is a terminal and no command is given):\n"
    "  u  start an upload     q  quit\n"
    "\n"
    "exit status: 0 after a clean end (q, --once, SIGINT, SIGQUIT, SIGTERM,\n"
    "SIGHUP); 1 for a usage error or a setup failure (a --save FILE that cannot\n"
    "be written among them); 2 when received bytes could not be\n"
    "stored or saved; with a command, the command's status (127 if it could not\n"
    "be run), or 2 when it succeeded but the saving failed.\n";

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct options {
    const char* link_path;
    const char* save_path;
    const char* upload_path;
    const char* pace_log_path;
    bool delay_given;
    std::int64_t delay_us;
    bool once;
    char** command; // argv of the command after "--", or nullptr
};

options opt;

int master_fd = -1;
char pty_path[128];
bool link_made;

// The --save file, open from the start; whether vreceiver made it.
int save_fd = -1;
bool save_created;

// What vreceiver's standard output shows: whether the last byte written
// there ended a line, and where the command's output that goes there
// comes from (a pty's master side or a pipe's reading end, or -1).
bool screen_at_line_start = true;
bool stderr_on_screen;  // standard error is the same file as standard output
int command_screen = -1;
bool command_screen_is_pty;

// Received bytes and the lines found in them.
unsigned char store[store_size];
long store_len;
unsigned long bytes_lost; // arrived while the store was full
long line_start;          // offset of the line being received
unsigned long lines_total;
unsigned long lines_good;
unsigned long lines_damaged;
unsigned long lines_other;
unsigned long lines_empty;

// The upload in progress.
unsigned char file_buf[file_size_limit + 1];
unsigned char upload_buf[upload_size];
long upload_len;
long upload_pos;
long upload_line_start; // where the line being sent begins
bool uploading;
bool upload_waiting_shown;
std::int64_t next_byte_us; // earliest time for the next byte
bool have_sent_byte;
unsigned long bytes_sent_total;
FILE* pace_log;

// The port as seen from the master side.
bool client_open;

// Keys.
bool keys_on;
termios saved_stdin;

// Signals, through a pipe read by the main loop.
int signal_pipe[2] = {-1, -1};
constexpr unsigned char signal_sent_by_process = 0x80; // marks kill(), not the terminal

// The command.
pid_t child_pid = -1;
bool child_done;
int child_status;

bool quit;
bool failed; // something that makes the exit status 2

// Standard output's and standard error's file status flags as found, and
// whether a stop signal has made them non-blocking.
int stdout_flags = -1;
int stderr_flags = -1;
volatile std::sig_atomic_t stopping;
bool output_stuck; // a message could not go once stopping: no more waits

std::int64_t start_us;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

std::int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Before writing to `stream`: once stopping, wait a moment for room, and
// after one such wait has run out, no more.  The stream's writes do not
// block then, so what finds no room is dropped.
void before_output(FILE* stream)
{
    if (!stopping || output_stuck)
        return;
    pollfd p = {fileno(stream), POLLOUT, 0};
    if (poll(&p, 1, stop_output_wait_ms) <= 0 || (p.revents & POLLOUT) == 0)
        output_stuck = true;
}

void forward_command_output();
void copy_window_size();

// Before one of vreceiver's own lines on `stream`: what the command has
// written so far is shown first, and a line it left open is ended, so that
// nothing the command wrote is written over (a line ending in CR alone, a
// prompt).  Every line of vreceiver's ends with LF.
void begin_own_line(FILE* stream)
{
    if (stream == stdout || stderr_on_screen) {
        forward_command_output();
        before_output(stdout);
        if (!screen_at_line_start) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        screen_at_line_start = true;
    }
    before_output(stream);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    begin_own_line(stdout);
    std::fputs("vreceiver: ", stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...)
{
    std::fflush(stdout);
    begin_own_line(stderr);
    std::fputs("vreceiver: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Show bytes so that no control byte reaches the terminal: printable ASCII
// as it is, a backslash doubled, everything else as \xHH.
void show_bytes(const unsigned char* bytes, long count)
{
    for (long i = 0; i < count; ++i) {
        unsigned char b = bytes[i];
        if (b == '\\')
            std::fputs("\\\\", stdout);
        else if (b >= 0x20 && b < 0x7F)
            std::fputc(b, stdout);
        else
            std::fprintf(stdout, "\\x%02X", b);
    }
}

// ---------------------------------------------------------------------------
// Download: storing and showing what arrives
// ---------------------------------------------------------------------------

// One line of the store, [begin, end): shown and counted.  `ended` tells
// whether it ended with LF; the line end (LF, with the CR before it) is not
// part of the text shown.
void take_line(long begin, long end, bool ended)
{
    long length = end - begin;
    bool had_cr = false;
    if (ended) {
        --length; // the LF
        if (length > 0 && store[begin + length - 1] == '\r') {
            --length;
            had_cr = true;
        }
    }
    const unsigned char* text = store + begin;
    ++lines_total;
    begin_own_line(stdout);
    int computed = 0;
    sentence_kind kind = sentence_classify(reinterpret_cast<const char*>(text),
                                           static_cast<std::size_t>(length), &computed);
    if (kind == sentence_good)
        ++lines_good;
    else if (kind == sentence_damaged)
        ++lines_damaged;
    else if (length == 0)
        ++lines_empty;
    else
        ++lines_other;

    std::fputs("vreceiver: received: ", stdout);
    if (length == 0)
        std::fputs("(empty line)", stdout);
    else
        show_bytes(text, length);
    if (kind == sentence_good)
        std::fputs("  [checksum good]", stdout);
    else if (kind == sentence_damaged)
        std::fprintf(stdout, "  [checksum damaged: the line gives %02X]", computed);
    else if (kind == sentence_unchecked)
        std::fputs("  [no checksum]", stdout);
    if (!ended)
        std::fputs("  [no line end]", stdout);
    else if (!had_cr)
        std::fputs("  [LF without CR]", stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void store_bytes(const unsigned char* bytes, long count)
{
    for (long i = 0; i < count; ++i) {
        if (store_len == store_size) {
            if (bytes_lost == 0)
                complain("the store is full (%ld bytes); what arrives now is not stored.\n", store_size);
            bytes_lost += static_cast<unsigned long>(count - i);
            failed = true;
            return;
        }
        store[store_len++] = bytes[i];
        if (bytes[i] == '\n') {
            take_line(line_start, store_len, true);
            line_start = store_len;
        }
    }
}

void finish_partial_line()
{
    if (line_start < store_len) {
        take_line(line_start, store_len, false);
        line_start = store_len;
    }
}

// ---------------------------------------------------------------------------
// The pty
// ---------------------------------------------------------------------------

bool set_line_mode(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool make_pty()
{
    master_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd < 0 || grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) {
        complain("cannot make a pty: %s\n", std::strerror(errno));
        return false;
    }
    if (ptsname_r(master_fd, pty_path, sizeof pty_path) != 0) {
        complain("cannot find the pty's name: %s\n", std::strerror(errno));
        return false;
    }
    fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    // The line settings live with the device side.  Opening and closing it
    // once also puts the master into its "no program has the port" state,
    // from which the first real open can be told.
    int slave = open(pty_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || !set_line_mode(slave)) {
        complain("cannot set up %s: %s\n", pty_path, std::strerror(errno));
        if (slave >= 0)
            close(slave);
        return false;
    }
    close(slave);
    return true;
}

// Read everything the master has now.  Returns false once no program has the device side open and nothing more is
// waiting.
bool read_master()
{
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(master_fd, buf, sizeof buf);
        if (n > 0) {
            store_bytes(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        return false; // EIO: every device-side descriptor is closed
    }
}

void port_closed()
{
    client_open = false;
    say("the port was closed.\n");
    if (opt.once && opt.command == nullptr)
        quit = true;
}

// Look at the master without waiting: take what is there and note whether a
// program has the port open.  A program quick enough to open, send and close
// between two looks is known by the bytes it left.
void probe_master()
{
    pollfd p = {master_fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0)
        return;
    bool open_now = (p.revents & POLLHUP) == 0;
    if ((open_now || (p.revents & POLLIN)) && !client_open) {
        client_open = true;
        say("a program opened the port.\n");
    }
    if (p.revents & POLLIN)
        open_now = read_master() && open_now;
    if (!open_now && client_open)
        port_closed();
}

// ---------------------------------------------------------------------------
// The link
// ---------------------------------------------------------------------------

// A link that an earlier vreceiver left behind: a symlink to a pty device
// that no longer exists.
bool is_stale_link(const char* path)
{
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    struct stat st;
    return std::strncmp(target, "/dev/pts/", 9) == 0 && stat(target, &st) != 0 && errno == ENOENT;
}

bool make_link()
{
    struct stat st;
    if (lstat(opt.link_path, &st) == 0) {
        if (!S_ISLNK(st.st_mode) || !is_stale_link(opt.link_path)) {
            complain("%s exists and is not an old link of ours; it is left as it is.\n", opt.link_path);
            return false;
        }
        if (unlink(opt.link_path) != 0) {
            complain("cannot remove the old link %s: %s\n", opt.link_path, std::strerror(errno));
            return false;
        }
    }
    // symlink() never replaces anything that appeared meanwhile.
    if (symlink(pty_path, opt.link_path) != 0) {
        complain("cannot make the link %s: %s\n", opt.link_path, std::strerror(errno));
        return false;
    }
    link_made = true;
    return true;
}

void remove_link()
{
    if (!link_made)
        return;
    char target[256];
    ssize_t n = readlink(opt.link_path, target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (std::strcmp(target, pty_path) == 0)
            unlink(opt.link_path);
    }
    link_made = false;
}

// ---------------------------------------------------------------------------
// Upload
// ---------------------------------------------------------------------------

// Lines of `src` into the upload buffer, each ending CR LF: a line ends at LF;
// CR bytes just before the LF belong to the old line end and are dropped;
// a last line without LF gets CR LF too.  A file, being DOS text, ends at its
// first Ctrl-Z.  False when the result does not fit.
bool prepare_upload(const unsigned char* src, long length, bool stop_at_ctrl_z)
{
    upload_len = 0;
    long begin = 0;
    for (long i = 0; i <= length; ++i) {
        bool at_end = i == length || (stop_at_ctrl_z && src[i] == ctrl_z);
        if (!at_end && src[i] != '\n')
            continue;
        long end = i;
        while (end > begin && src[end - 1] == '\r')
            --end;
        if (!(at_end && end == begin && i == begin)) { // nothing after the last LF
            long need = end - begin + 2;
            if (upload_len + need > upload_size)
                return false;
            std::memcpy(upload_buf + upload_len, src + begin, static_cast<size_t>(end - begin));
            upload_len += end - begin;
            upload_buf[upload_len++] = '\r';
            upload_buf[upload_len++] = '\n';
        }
        if (at_end)
            break;
        begin = i + 1;
    }
    return true;
}

bool load_upload_file()
{
    FILE* f = std::fopen(opt.upload_path, "rb");
    if (f == nullptr) {
        complain("cannot read %s: %s\n", opt.upload_path, std::strerror(errno));
        return false;
    }
    size_t n = std::fread(file_buf, 1, sizeof file_buf, f);
    bool error = std::ferror(f) != 0;
    std::fclose(f);
    if (error) {
        complain("cannot read %s\n", opt.upload_path);
        return false;
    }
    if (n > static_cast<size_t>(file_size_limit)) {
        complain("%s is too large for an upload (more than %ld bytes).\n", opt.upload_path, file_size_limit);
        return false;
    }
    if (!prepare_upload(file_buf, static_cast<long>(n), true)) {
        complain("%s is too large for an upload.\n", opt.upload_path);
        return false;
    }
    return true;
}

void start_upload()
{
    if (uploading) {
        say("an upload is already going on.\n");
        return;
    }
    if (opt.upload_path == nullptr && !prepare_upload(store, line_start, false)) {
        complain("what was received is too large to upload.\n");
        return;
    }
    if (upload_len == 0) {
        say("nothing to upload.\n");
        return;
    }
    uploading = true;
    upload_pos = 0;
    upload_line_start = 0;
    upload_waiting_shown = false;
    say("upload of %ld bytes from %s starts.\n", upload_len,
        opt.upload_path != nullptr ? opt.upload_path : "the lines received");
}

void end_upload(const char* how)
{
    uploading = false;
    say("upload %s: %ld of %ld bytes sent.\n", how, upload_pos, upload_len);
}

// Send the next byte if its time has come.  Returns the time to wake up for
// the next one, or -1 when there is nothing to wait for.
std::int64_t upload_step(bool* want_writable)
{
    *want_writable = false;
    if (!uploading)
        return -1;
    if (!client_open) {
        if (upload_pos > 0) {
            end_upload("stopped, the port was closed");
            return -1;
        }
        if (!upload_waiting_shown) {
            say("the upload waits for a program to open the port.\n");
            upload_waiting_shown = true;
        }
        return -1;
    }
    std::int64_t now = now_us();
    if (have_sent_byte && now < next_byte_us)
        return next_byte_us;
    unsigned char byte = upload_buf[upload_pos];
    ssize_t n = write(master_fd, &byte, 1);
    if (n != 1) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            *want_writable = true; // the pty is full: its reader is behind
            return -1;
        }
        if (n < 0 && errno == EIO) {
            port_closed();
            return -1;
        }
        complain("cannot write to the pty: %s\n", std::strerror(errno));
        end_upload("stopped");
        return -1;
    }
    // `now` was read before the write: the byte left no earlier than that.
    if (pace_log != nullptr)
        std::fprintf(pace_log, "%lu %lld %02x\n", bytes_sent_total,
                     static_cast<long long>(now - start_us), byte);
    ++bytes_sent_total;
    have_sent_byte = true;
    next_byte_us = now + byte_gap_us;
    ++upload_pos;
    if (byte == '\n') {
        long end = upload_pos - 2; // without CR LF
        begin_own_line(stdout);
        std::fputs("vreceiver: sent: ", stdout);
        show_bytes(upload_buf + upload_line_start, end - upload_line_start);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        upload_line_start = upload_pos;
    }
    if (upload_pos == upload_len) {
        end_upload("done");
        return -1;
    }
    return next_byte_us;
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// The signals that end vreceiver; SIGCHLD (the command's end) and SIGWINCH
// (the terminal's new size) do not.
bool is_break(int number)
{
    return number == SIGINT || number == SIGQUIT || number == SIGTERM || number == SIGHUP;
}

void on_signal(int number, siginfo_t* info, void*)
{
    int saved = errno;
    if (is_break(number)) {
        // A write that waits for room is cut short by this signal (no
        // SA_RESTART); one not yet started must not wait either.
        stopping = 1;
        if (stdout_flags >= 0)
            fcntl(STDOUT_FILENO, F_SETFL, stdout_flags | O_NONBLOCK);
        if (stderr_flags >= 0)
            fcntl(STDERR_FILENO, F_SETFL, stderr_flags | O_NONBLOCK);
    }
    unsigned char b = static_cast<unsigned char>(number);
    if (info != nullptr && info->si_code <= 0) // SI_USER, SI_QUEUE, SI_TKILL
        b |= signal_sent_by_process;
    ssize_t ignored = write(signal_pipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

bool install_signals()
{
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    stdout_flags = fcntl(STDOUT_FILENO, F_GETFL);
    stderr_flags = fcntl(STDERR_FILENO, F_GETFL);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    // The breaks interrupt what waits (a write to a full pipe above all);
    // a command's end and a new terminal size need not.
    const int numbers[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH};
    for (int number : numbers) {
        sa.sa_flags = SA_SIGINFO | (is_break(number) ? 0 : SA_RESTART);
        if (sigaction(number, &sa, nullptr) != 0)
            return false;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

int break_requests;

void handle_signal(unsigned char code)
{
    bool from_process = (code & signal_sent_by_process) != 0;
    int number = code & ~signal_sent_by_process;
    if (number == SIGCHLD) {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == child_pid) {
                child_done = true;
                child_status = status;
            }
        }
        return;
    }
    if (number == SIGWINCH) {
        copy_window_size();
        return;
    }
    if (child_pid < 0 || child_done) {
        quit = true;
        return;
    }
    // With a command running, it is the command that ends first.  A break
    // typed at the terminal reaches the command by itself; a signal sent to
    // vreceiver alone is passed on, and so is a repeated break.
    ++break_requests;
    if (from_process)
        kill(child_pid, number);
    else if (break_requests > 1)
        kill(child_pid, SIGTERM);
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

void keys_start()
{
    // Keys only from a terminal, and only in the foreground: a background job
    // that changed the terminal's mode would be stopped by it.
    if (opt.command != nullptr || !isatty(STDIN_FILENO))
        return;
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    if (foreground >= 0 && foreground != getpgrp())
        return;
    if (tcgetattr(STDIN_FILENO, &saved_stdin) != 0)
        return;
    termios t = saved_stdin;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0)
        return;
    keys_on = true;
}

void keys_stop()
{
    if (keys_on)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_stdin);
    keys_on = false;
}

void handle_keys()
{
    unsigned char buf[64];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            keys_stop(); // the terminal went away
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'u' || buf[i] == 'U')
            start_upload();
        else if (buf[i] == 'q' || buf[i] == 'Q')
            quit = true;
        else
            say("keys: u upload, q quit.\n");
    }
}

// ---------------------------------------------------------------------------
// The command
// ---------------------------------------------------------------------------

// Whether descriptors a and b are the same open file (or device).
bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The terminal's size for the command's pty, now and after each SIGWINCH.
void copy_window_size()
{
    winsize size;
    if (command_screen_is_pty && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        ioctl(command_screen, TIOCSWINSZ, &size);
}

// Where the command's standard output goes, when it would share
// vreceiver's (and its standard error too, when that is the same file):
// a pty of vreceiver's when that is a terminal, so that the command still
// writes to a terminal, or else a pipe.  vreceiver passes on what comes
// and so knows where its own lines start.  Returns the descriptor the
// command is to write to, -1 to leave its output as it is, or -2 on
// failure.
int make_command_screen()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return -1; // no standard output to share
    stderr_on_screen = same_file(STDOUT_FILENO, STDERR_FILENO);
    int writer = -1;
    if (isatty(STDOUT_FILENO)) {
        char path[128];
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0
            || ptsname_r(master, path, sizeof path) != 0
            || (writer = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
            if (master >= 0)
                close(master);
            return -2;
        }
        // The terminal's own settings, but bytes pass unchanged: the
        // terminal does the output processing (LF to CR LF) itself.
        termios t;
        if (tcgetattr(STDOUT_FILENO, &t) == 0) {
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(writer, TCSANOW, &t);
        }
        command_screen = master;
        command_screen_is_pty = true;
        copy_window_size();
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -2;
        command_screen = ends[0];
        writer = ends[1];
    }
    fcntl(command_screen, F_SETFL, fcntl(command_screen, F_GETFL) | O_NONBLOCK);
    return writer;
}

void close_command_screen()
{
    if (command_screen >= 0)
        close(command_screen);
    command_screen = -1;
}

// Pass on what the command has written so far (up to 64 KiB at a time, so
// that a command that never stops writing still leaves time for the port).
// At its end (the pipe's end of file, or EIO once no one has the pty's
// device side open) the descriptor is closed.
void forward_command_output()
{
    if (command_screen < 0)
        return;
    unsigned char buf[4096];
    for (int pieces = 0; pieces < 16; ++pieces) {
        ssize_t n = read(command_screen, buf, sizeof buf);
        if (n > 0) {
            before_output(stdout);
            std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
            screen_at_line_start = buf[n - 1] == '\n';
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        close_command_screen();
        return;
    }
}

bool start_command()
{
    int screen_writer = make_command_screen();
    if (screen_writer == -2) {
        complain("cannot run %s: cannot pass on its output: %s\n", opt.command[0], std::strerror(errno));
        return false;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        complain("cannot run %s: %s\n", opt.command[0], std::strerror(errno));
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    child_pid = fork();
    if (child_pid < 0) {
        complain("cannot run %s: %s\n", opt.command[0], std::strerror(errno));
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child_pid == 0) {
        close(report[0]);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        const int numbers[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH, SIGPIPE};
        for (int number : numbers)
            sigaction(number, &sa, nullptr);
        if (screen_writer >= 0) {
            dup2(screen_writer, STDOUT_FILENO);
            if (stderr_on_screen)
                dup2(screen_writer, STDERR_FILENO);
        }
        setenv("WP_COM1", pty_path, 1);
        execvp(opt.command[0], opt.command);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(exit_not_run);
    }
    if (screen_writer >= 0)
        close(screen_writer);
    close(report[1]);
    int error = 0;
    ssize_t n;
    do
        n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        complain("cannot run %s: %s\n", opt.command[0], std::strerror(error));
        return false; // the child has ended with status 127
    }
    return true;
}

// After the command has ended: read until the last device-side descriptor is
// closed and everything sent through it has been read, and pass on the rest
// of the command's output.  Should something else still hold the port or
// the output, stop after a quiet second.
void drain_after_command()
{
    bool port_done = false;
    std::int64_t output_due = -1; // once the port is done: the output's last chance
    for (;;) {
        pollfd p[2];
        int count = 0;
        if (!port_done)
            p[count++] = {master_fd, POLLIN, 0};
        if (command_screen >= 0)
            p[count++] = {command_screen, POLLIN, 0};
        if (count == 0)
            return;
        int wait_ms = drain_quiet_ms;
        if (port_done) {
            std::int64_t left = output_due - now_us();
            if (left <= 0)
                return; // something the command started still writes
            wait_ms = static_cast<int>(left / 1000) + 1;
        }
        int r = poll(p, static_cast<nfds_t>(count), wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (!port_done)
                say("the port is still open after the command ended; reading stops.\n");
            return;
        }
        if (!port_done && p[0].revents != 0 && !read_master()) {
            port_done = true;
            output_due = now_us() + drain_quiet_ms * 1000;
        }
        forward_command_output();
    }
}

int command_exit_status()
{
    if (WIFEXITED(child_status))
        return WEXITSTATUS(child_status);
    if (WIFSIGNALED(child_status))
        return 128 + WTERMSIG(child_status);
    return exit_failed;
}

// ---------------------------------------------------------------------------
// Start and end
// ---------------------------------------------------------------------------

// Seconds as "12", "0.5" or "2.25" to microseconds; false for anything else.
bool parse_seconds(const char* text, std::int64_t* result)
{
    std::int64_t whole = 0;
    const char* p = text;
    if (*p < '0' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9') {
        whole = whole * 10 + (*p - '0');
        if (whole > 86400L * 365)
            return false;
        ++p;
    }
    std::int64_t micro = 0;
    if (*p == '.') {
        ++p;
        std::int64_t scale = 100000;
        if (*p < '0' || *p > '9')
            return false;
        while (*p >= '0' && *p <= '9') {
            micro += (*p - '0') * scale;
            scale /= 10;
            ++p;
        }
    }
    if (*p != '\0')
        return false;
    *result = whole * 1000000 + micro;
    return true;
}

// The value of option `name` at argv[*i]: "--name VALUE" or "--name=VALUE".
// Returns nullptr when argv[*i] is not that option.
const char* option_value(int argc, char** argv, int* i, const char* name, bool* missing)
{
    size_t len = std::strlen(name);
    const char* arg = argv[*i];
    if (std::strncmp(arg, name, len) != 0)
        return nullptr;
    if (arg[len] == '=')
        return arg + len + 1;
    if (arg[len] != '\0')
        return nullptr;
    if (*i + 1 >= argc) {
        *missing = true;
        return nullptr;
    }
    ++*i;
    return argv[*i];
}

// 0 to go on, or an exit status.
int parse_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool missing = false;
        const char* value = nullptr;
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 >= argc) {
                complain("no command after \"--\".\n");
                return exit_usage;
            }
            opt.command = argv + i + 1;
            return 0;
        }
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(usage_text, stdout);
            std::exit(0);
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("vreceiver (waypoints) %s\n", WP_VERSION);
            std::exit(0);
        }
        if (std::strcmp(arg, "--once") == 0) {
            opt.once = true;
        } else if ((value = option_value(argc, argv, &i, "--link", &missing)) != nullptr) {
            opt.link_path = value;
        } else if ((value = option_value(argc, argv, &i, "--save", &missing)) != nullptr) {
            opt.save_path = value;
        } else if ((value = option_value(argc, argv, &i, "--upload", &missing)) != nullptr) {
            opt.upload_path = value;
        } else if ((value = option_value(argc, argv, &i, "--pace-log", &missing)) != nullptr) {
            opt.pace_log_path = value;
        } else if ((value = option_value(argc, argv, &i, "--delay", &missing)) != nullptr) {
            if (!parse_seconds(value, &opt.delay_us)) {
                complain("--delay takes a number of seconds, such as 2 or 0.5, not \"%s\".\n", value);
                return exit_usage;
            }
            opt.delay_given = true;
        } else if (missing) {
            complain("%s needs a value.\n", arg);
            return exit_usage;
        } else {
            complain("unknown option \"%s\"; see vreceiver --help.\n", arg);
            return exit_usage;
        }
        if (value != nullptr && *value == '\0') {
            complain("%s needs a value.\n", arg);
            return exit_usage;
        }
    }
    return 0;
}

// The --save file, opened at the start so that one that cannot be written
// is told before the session rather than after it.  Nothing in an
// existing file is changed until there is something to save.
bool open_save()
{
    int fd = open(opt.save_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0)
        save_created = true;
    else if (errno == EEXIST) // (or a symlink, which may lead to a new file)
        fd = open(opt.save_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        complain("cannot save to %s: %s\n", opt.save_path, std::strerror(errno));
        return false;
    }
    save_fd = fd;
    return true;
}

// Setup failed after the --save file was opened: a file vreceiver made
// for a session that never was is removed again, if it is still that
// empty file; an existing one was never touched.
void abandon_save()
{
    if (save_fd < 0)
        return;
    struct stat held, now;
    if (save_created && fstat(save_fd, &held) == 0 && lstat(opt.save_path, &now) == 0
        && held.st_dev == now.st_dev && held.st_ino == now.st_ino && now.st_size == 0)
        unlink(opt.save_path);
    close(save_fd);
    save_fd = -1;
}

bool save_store()
{
    int fd = save_fd;
    save_fd = -1;
    // A file's old content goes now, and only now (a pipe or a device has
    // none to lose).
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        complain("cannot save to %s: %s\n", opt.save_path, std::strerror(errno));
        close(fd);
        return false;
    }
    long done = 0;
    while (done < store_len) {
        ssize_t n = write(fd, store + done, static_cast<size_t>(store_len - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complain("cannot save to %s: %s\n", opt.save_path, n < 0 ? std::strerror(errno) : "nothing written");
            close(fd);
            return false;
        }
        done += n;
    }
    if (close(fd) != 0) {
        complain("cannot save to %s: %s\n", opt.save_path, std::strerror(errno));
        return false;
    }
    say("saved %ld bytes to %s.\n", store_len, opt.save_path);
    return true;
}

// Everything that must happen on the way out, whatever the way.
void clean_up()
{
    keys_stop();
    remove_link();
    forward_command_output();
    close_command_screen();
    // Standard output and error as they were found, once nothing more is
    // written to them: what could not go has been dropped.
    std::fflush(stdout);
    std::fflush(stderr);
    if (stopping) {
        if (stdout_flags >= 0)
            fcntl(STDOUT_FILENO, F_SETFL, stdout_flags);
        if (stderr_flags >= 0)
            fcntl(STDERR_FILENO, F_SETFL, stderr_flags);
    }
}

int finish()
{
    finish_partial_line();
    if (uploading)
        end_upload("stopped");
    say("received %lu lines, %ld bytes: %lu with a good checksum, %lu damaged, %lu other, %lu empty.\n",
        lines_total, store_len, lines_good, lines_damaged, lines_other, lines_empty);
    if (bytes_lost != 0)
        complain("%lu received bytes were not stored: the store was full.\n", bytes_lost);
    if (pace_log != nullptr && std::fclose(pace_log) != 0) {
        complain("cannot write the pace log %s\n", opt.pace_log_path);
        failed = true;
    }
    pace_log = nullptr;
    if (opt.save_path != nullptr && !save_store())
        failed = true;
    clean_up();
    if (opt.command != nullptr) {
        int status = command_exit_status();
        return status == 0 && failed ? exit_failed : status;
    }
    return failed ? exit_failed : 0;
}

} // namespace

int main(int argc, char** argv)
{
    start_us = now_us();
    if (int status = parse_arguments(argc, argv))
        return status;
    if (opt.upload_path != nullptr && !load_upload_file())
        return exit_usage;
    if (opt.pace_log_path != nullptr) {
        pace_log = std::fopen(opt.pace_log_path, "we");
        if (pace_log == nullptr) {
            complain("cannot write the pace log %s: %s\n", opt.pace_log_path, std::strerror(errno));
            return exit_usage;
        }
    }
    if (opt.save_path != nullptr && !open_save())
        return exit_usage;
    // Wake-ups on time, so that the upload's pace stays close to 480 a second.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    if (!install_signals()) {
        complain("cannot set up signal handling: %s\n", std::strerror(errno));
        abandon_save();
        return exit_usage;
    }
    if (!make_pty() || (opt.link_path != nullptr && !make_link())) {
        abandon_save();
        return exit_usage;
    }

    say("receiver on %s, 4800 baud 8N1\n", pty_path);
    if (link_made)
        say("link %s -> %s\n", opt.link_path, pty_path);

    keys_start();
    if (keys_on)
        say("keys: u upload, q quit.\n");
    else if (opt.command == nullptr)
        say("use WP_COM1=%s; stop with Ctrl-C.\n", link_made ? opt.link_path : pty_path);

    if (opt.command != nullptr && !start_command()) {
        clean_up();
        abandon_save();
        int status;
        while (waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
        }
        return exit_not_run;
    }

    bool delay_pending = opt.delay_given;
    std::int64_t delay_due = start_us + opt.delay_us;

    while (!quit) {
        probe_master();
        if (quit)
            break;
        if (delay_pending && now_us() >= delay_due) {
            delay_pending = false;
            start_upload();
        }
        bool want_writable = false;
        std::int64_t wake = upload_step(&want_writable);
        if (child_done) {
            drain_after_command();
            break;
        }

        std::int64_t now = now_us();
        if (delay_pending && (wake < 0 || delay_due < wake))
            wake = delay_due;
        if (!client_open) {
            // A closed port keeps the master readable with POLLHUP: look
            // again shortly instead of waiting on it.
            std::int64_t probe = now + idle_probe_us;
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
        fds[count++] = {signal_pipe[0], POLLIN, 0};
        if (client_open) // read by probe_master at the top of the loop
            fds[count++] = {master_fd, static_cast<short>(POLLIN | (want_writable ? POLLOUT : 0)), 0};
        int keys_slot = -1;
        if (keys_on) {
            keys_slot = count;
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        int screen_slot = -1;
        if (command_screen >= 0) {
            screen_slot = count;
            fds[count++] = {command_screen, POLLIN, 0};
        }
        int r = ppoll(fds, static_cast<nfds_t>(count), wake >= 0 ? &timeout : nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            complain("poll failed: %s\n", std::strerror(errno));
            failed = true;
            if (child_pid > 0 && !child_done) {
                kill(child_pid, SIGTERM);
                while (waitpid(child_pid, &child_status, 0) < 0 && errno == EINTR) {
                }
                child_done = true;
            }
            break;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char numbers[32];
            ssize_t n = read(signal_pipe[0], numbers, sizeof numbers);
            for (ssize_t i = 0; i < n; ++i)
                handle_signal(numbers[i]);
        }
        if (keys_slot >= 0 && (fds[keys_slot].revents & (POLLIN | POLLHUP | POLLERR)))
            handle_keys();
        if (screen_slot >= 0 && fds[screen_slot].revents != 0)
            forward_command_output();
    }

    if (child_pid < 0)
        read_master();
    return finish();
}
