// SPDX-License-Identifier: MIT
// command.cpp - running the command after "--"; see command.h.
#include "command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "screen.h"

namespace {

constexpr int exit_failed = 2;

// Whether descriptors a and b are the same open file (or device).
bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Where the command's standard output is to go (see command.h).  Returns
// the descriptor the command is to write to, with the reading side handed
// to the screen; -1 to leave its output as it is; -2 on failure.
int make_command_output(bool* with_stderr)
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return -1; // no standard output to share
    *with_stderr = same_file(STDOUT_FILENO, STDERR_FILENO);
    if (!isatty(STDOUT_FILENO)) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -2;
        screen_pass_on(ends[0], false, *with_stderr);
        return ends[1];
    }
    char path[128];
    int writer = -1;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0
        || ptsname_r(master, path, sizeof path) != 0
        || (writer = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        if (master >= 0)
            close(master);
        return -2;
    }
    // The terminal's own settings, but bytes pass unchanged: the terminal
    // does the output processing (LF to CR LF) itself.
    termios t;
    if (tcgetattr(STDOUT_FILENO, &t) == 0) {
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(writer, TCSANOW, &t);
    }
    screen_pass_on(master, true, *with_stderr);
    return writer;
}

} // namespace

bool command_start(command* c, const char* port_path)
{
    bool with_stderr = false;
    int output = make_command_output(&with_stderr);
    if (output == -2) {
        complain("cannot run %s: cannot pass on its output: %s\n", c->argv[0], std::strerror(errno));
        return false;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        complain("cannot run %s: %s\n", c->argv[0], std::strerror(errno));
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    c->pid = fork();
    if (c->pid < 0) {
        complain("cannot run %s: %s\n", c->argv[0], std::strerror(errno));
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (c->pid == 0) {
        close(report[0]);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        const int numbers[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGWINCH, SIGPIPE};
        for (int number : numbers)
            sigaction(number, &sa, nullptr);
        if (output >= 0) {
            dup2(output, STDOUT_FILENO);
            if (with_stderr)
                dup2(output, STDERR_FILENO);
        }
        setenv("WP_COM1", port_path, 1);
        execvp(c->argv[0], c->argv);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(command_not_run);
    }
    if (output >= 0)
        close(output);
    close(report[1]);
    int error = 0;
    ssize_t n;
    do
        n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        complain("cannot run %s: %s\n", c->argv[0], std::strerror(error));
        return false; // the child has ended with status 127
    }
    return true;
}

void command_reap(command* c)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == c->pid) {
            c->done = true;
            c->status = status;
        }
    }
}

void command_pass_break(command* c, int number, bool from_process)
{
    ++c->breaks;
    if (from_process)
        kill(c->pid, number);
    else if (c->breaks > 1)
        kill(c->pid, SIGTERM);
}

void command_stop(command* c)
{
    if (c->pid <= 0 || c->done)
        return;
    kill(c->pid, SIGTERM);
    while (waitpid(c->pid, &c->status, 0) < 0 && errno == EINTR) {
    }
    c->done = true;
}

void command_wait_failed(command* c)
{
    if (c->pid <= 0)
        return; // it never started
    int status;
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int command_exit_status(const command& c)
{
    if (WIFEXITED(c.status))
        return WEXITSTATUS(c.status);
    if (WIFSIGNALED(c.status))
        return 128 + WTERMSIG(c.status);
    return exit_failed;
}
