// SPDX-License-Identifier: MIT
// files.cpp - wpconv's input and output on a POSIX host (files_win.cpp on
// Windows).
#include "wpconv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------

int open_input(input* in, const std::string& path)
{
    if (path == "-") {
        in->file = stdin;
        in->name = "standard input";
        in->is_stdin = true;
        return 0;
    }
    in->name = path;
    in->is_stdin = false;
    in->file = std::fopen(path.c_str(), "rb");
    if (!in->file) {
        say("%s: cannot be opened (%s)\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

std::FILE* scratch_file(const char* what_for)
{
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    std::string name = std::string(dir) + "/wpconv-XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
        say("%s: cannot be written: no room for a file in %s (%s)\n", what_for, dir, std::strerror(errno));
        return nullptr;
    }
    ::unlink(path.data());
    std::FILE* file = ::fdopen(fd, "w+b");
    if (!file) {
        say("%s: cannot be written (%s)\n", what_for, std::strerror(errno));
        ::close(fd);
    }
    return file;
}

namespace {

int cannot_write(const output* out, int error)
{
    say("%s: cannot be written (%s)\n", out->name.c_str(), std::strerror(error));
    return -1;
}

// A regular file, or one that does not exist yet: written under a
// temporary name beside it and renamed over it at the end.  A link is
// followed, so the file it names is replaced; the file keeps its mode.
int open_replace(output* out, const std::string& path, const struct stat* existing)
{
    out->way = output_replace;
    out->target = path;
    char resolved[PATH_MAX];
    if (existing && ::realpath(path.c_str(), resolved))
        out->target = resolved;
    std::string::size_type slash = out->target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : out->target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out->target : out->target.substr(slash + 1);
    out->temp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".wpconv-XXXXXX";
    std::vector<char> name(out->temp.begin(), out->temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return cannot_write(out, errno);
    out->temp = name.data();
    mode_t mode;
    if (existing) {
        mode = existing->st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    out->file = ::fdopen(fd, "wb");
    if (!out->file) {
        int error = errno;
        ::close(fd);
        ::unlink(out->temp.c_str());
        return cannot_write(out, error);
    }
    output_buffered(out);
    return 0;
}

// The devices that are terminals: virtual consoles and serial ports (4),
// the controlling terminal and the console (5), pseudo-terminals (136-143).
// Other devices are not opened at all: opening some of them acts.
bool terminal_device(dev_t device)
{
    unsigned int major_number = major(device);
    return major_number == 4 || major_number == 5 || (major_number >= 136 && major_number <= 143);
}

int refuse(const output* out, const char* what)
{
    say("%s: not written: it is %s, not a file, FIFO or terminal\n", out->name.c_str(), what);
    return -1;
}

// Write all of `length` bytes to `fd`.
bool write_all(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file's data written to the disk and waited for, before it takes the
// old file's place: a disk that fills (or fails) as the data goes out is
// told here, and the old file is left as it was.  fsync, not the data
// alone: the new file must be whole on the disk before the rename that
// gives up the old one is, or a power cut could leave neither.  (Most of
// a large file's data was sent on its way while it was read, so little is
// left to wait for.)  0, or why not.
int written_out(int fd)
{
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace

int copy_file(std::FILE* from, int destination)
{
    if (std::fflush(from) != 0 || std::ferror(from))
        return errno ? errno : EIO;
    int fd = fileno(from);
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return errno;
    std::vector<char> buffer(read_piece);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (!write_all(destination, buffer.data(), static_cast<std::size_t>(n)))
            return errno ? errno : EIO;
    }
}

int open_output(output* out, const std::string& path)
{
    *out = output();
    out->destination = -1;
    if (path.empty() || path == "-") {
        out->name = "standard output";
        out->is_stdout = true;
        return open_spool(out, STDOUT_FILENO);
    }
    out->name = path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return cannot_write(out, errno);
        return open_replace(out, path, nullptr);
    }
    // A name for standard output itself (/dev/stdout, /dev/fd/1): written
    // as standard output is, whatever it is.
    struct stat so;
    if (::fstat(STDOUT_FILENO, &so) == 0 && so.st_dev == st.st_dev && so.st_ino == st.st_ino) {
        out->is_stdout = true;
        return open_spool(out, STDOUT_FILENO);
    }
    if (S_ISREG(st.st_mode))
        return open_replace(out, path, &st);
    if (S_ISDIR(st.st_mode))
        return cannot_write(out, EISDIR);
    if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && terminal_device(st.st_rdev))) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return cannot_write(out, errno);
        if (!S_ISFIFO(st.st_mode) && !::isatty(fd)) {
            ::close(fd);
            return refuse(out, "a device");
        }
        if (open_spool(out, fd) != 0) {
            ::close(fd);
            return -1;
        }
        return 0;
    }
    return refuse(out, S_ISSOCK(st.st_mode) ? "a socket" : "a device");
}

void output_under_way(output* out)
{
#ifdef __linux__
    if (out->way != output_replace || std::fflush(out->file) != 0)
        return;
    int fd = fileno(out->file);
    off_t written = ::lseek(fd, 0, SEEK_CUR);
    if (written > out->sent && ::sync_file_range(fd, out->sent, written - out->sent, SYNC_FILE_RANGE_WRITE) == 0)
        out->sent = written;
#else
    (void)out;
#endif
}

int close_output(output* out, bool keep)
{
    int error = 0;
    if (out->way == output_spool) {
        if (keep)
            error = copy_file(out->file, out->destination);
        std::fclose(out->file);
        if (!out->is_stdout && ::close(out->destination) != 0 && keep && error == 0)
            error = errno;
        if (error != 0) {
            say("%s: cannot be written (%s)\n", out->name.c_str(), std::strerror(error));
            return -1;
        }
        if (!keep && !out->is_stdout)
            say("%s: nothing written to it\n", out->name.c_str());
        return 0;
    }
    if (std::fflush(out->file) != 0 || std::ferror(out->file))
        error = errno ? errno : EIO;
    if (error == 0 && keep)
        error = written_out(fileno(out->file));
    if (std::fclose(out->file) != 0 && error == 0)
        error = errno;
    if (error == 0 && keep && std::rename(out->temp.c_str(), out->target.c_str()) != 0)
        error = errno;
    if (error != 0 || !keep)
        ::unlink(out->temp.c_str());
    if (error != 0) {
        say("%s: cannot be written (%s); it is left as it was\n", out->name.c_str(), std::strerror(error));
        return -1;
    }
    if (!keep)
        say("%s: not written; it is left as it was\n", out->name.c_str());
    return 0;
}
