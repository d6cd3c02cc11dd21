# SPDX-License-Identifier: MIT
"""What the Python tests share: our programs run as processes, a pty pair as
the serial line (the test holds the receiver's side) and another as the
terminal (keyboard and screen), reading with a deadline, whether a process
holds a path open (seen without reaping it), and its processor time.

Every test folder imports it by name (`from wptest import ...`): the tests'
registration, wp_add_python_tests in tests/CMakeLists.txt, puts this folder
on PYTHONPATH.  By hand, from a test folder:
    PYTHONPATH=../lib WP_BIN=../../build python3 -m unittest -v test_wpsend.Transfers
"""

import errno
import fcntl
import grp
import os
import pwd
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time
import tty
import unittest

BIN = os.environ.get("WP_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def program(name):
    return os.path.join(BIN, name)


# ---- what the suites share about the programs ----

# wprecv's start message (without its line end), the screen's clear on a
# terminal, and the key that ends a capture.
START = b"Start the upload at the receiver and hit escape here when it is complete."
CLEAR = b"\x1b[H\x1b[2J"
ESC = b"\x1b"


def stored(incoming):
    """What a text stream stores: each LF as CR LF."""
    return incoming.replace(b"\n", b"\r\n")


def waypoints(lines=2000):
    """A waypoint file's content long enough that wpsend is still sending
    when a test acts."""
    return b"".join(b"$GPWPL,%05d,4807.038,N,01131.000,E,POINT%05d\r\n" % (i, i) for i in range(lines))


def waypoint_file(d, lines=2000, name="big.txt"):
    """A file long enough that wpsend is still sending when the test acts."""
    return write_file(d, name, waypoints(lines))


LONG = b"$" + b"a" * 177            # 178 characters before the newline
LONGER = b"$" + b"b" * 178          # 179 characters: read in two pieces

# wpsend's fixture table: name, file content, bytes on the line.
TRANSFERS = [
    ("waypoint lines only", b"$GPWPL,1\r\nskip me\n$GPWPL,2\n", b"$GPWPL,1\r\n$GPWPL,2\r\n\r\n"),
    ("empty file", b"", b"\r\n"),
    ("no waypoint lines", b" $space first\nA$letter first\n\n", b"\r\n"),
    ("dollar alone", b"$\n", b"$\r\n\r\n"),
    ("CR LF line ends", b"$A,1\r\n$B,2\r\n", b"$A,1\r\n$B,2\r\n\r\n"),
    ("CR CR LF as wprecv stores them", b"$A,1\r\r\n$B,2\r\r\n", b"$A,1\r\n$B,2\r\n\r\n"),
    ("CR inside a line is dropped", b"$A\r,1\n", b"$A,1\r\n\r\n"),
    ("Ctrl-Z at a line start ends the file", b"$A\n\x1a$B\n", b"$A\r\n\r\n"),
    ("Ctrl-Z inside a line ends it there", b"$A\x1aB\n$C\n", b"$A\r\n\r\n"),
    ("NUL bytes go out unchanged", b"$A\x00B\n", b"$A\x00B\r\n\r\n"),
    ("bytes above 0x7F unchanged", b"$\xb0\xff\n", b"$\xb0\xff\r\n\r\n"),
    ("last line without a newline", b"$A\n$B", b"$A\r\n$B\r\n\r\n"),
    ("178 characters read whole", LONG + b"\n$X\n", LONG + b"\r\n$X\r\n\r\n"),
    ("179 characters: the rest is not a waypoint line", LONGER + b"\n$X\n", LONGER + b"\r\n$X\r\n\r\n"),
    ("179 characters: a rest that starts with $ is sent", LONGER + b"$tail\n", LONGER + b"\r\n$tail\r\n\r\n"),
]

# The PC's glyphs for 0x00-0x1F (0x00 shows as a space) and 0x7F; above
# 0x7F they are code page 437 itself.  BEL, BS, TAB, LF and CR act instead.
LOW_GLYPHS = (" \u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c"
              "\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc")
ACTING = (0x07, 0x08, 0x09, 0x0A, 0x0D)


def pc_glyph(byte):
    """The character the PC's screen shows for `byte` (one that acts is
    itself)."""
    if byte in ACTING:
        return chr(byte)
    if byte < 0x20:
        return LOW_GLYPHS[byte]
    if byte == 0x7F:
        return "\u2302"
    return bytes([byte]).decode("cp437")


def unavailable(message):
    """A tool a test needs is missing: skip it, saying `message`, except in
    CI, where that is a failure."""
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def read_fd(fd, seconds):
    """What arrives on `fd` within `seconds`; stops early once the other
    side of a pty has gone (EIO) or at end of file."""
    got = b""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError as e:
            if e.errno == errno.EIO:
                break
            raise
        if not chunk:
            break
        got += chunk
    return got


def read_until_quiet(fd, quiet=0.5, limit=30):
    """What arrives on `fd` until nothing has come for `quiet` seconds, or
    for at most about `limit` seconds."""
    got = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        chunk = read_fd(fd, quiet)
        if not chunk:
            break
        got += chunk
    return got


def wait_read(slave, limit=10):
    """Wait until everything written to a pty's master has been read from
    its slave side `slave` (still open here): the program at that side has
    taken it.  Whether it has, within `limit` seconds.  The slave must be in
    non-canonical mode, as a program that reads keys or a line sets it: in
    canonical mode an unfinished line counts as nothing to read."""
    end = time.monotonic() + limit
    # A poll moves what is still on its way from the master into the
    # slave's queue first; the count is what that queue holds.
    while select.select([slave], [], [], 0)[0] or \
            struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0] != 0:
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def write_file(directory, name, content):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# What a build of the programs reads: the sources, the build files, the
# manual pages, the documentation it installs and the examples; with
# "debian", the packaging as well.  Beside them the tree may hold build
# folders of any name, a package build's leftovers with their links, or a
# folder another build is writing into: none of that is copied.
SOURCES = ["CMakeLists.txt", "README.md", "CHANGELOG.md", "LICENSE", "cmake", "doc", "examples", "platform",
           "receiver", "sender", "sentence", "serial", "tools", "vreceiver", "wpconv"]
PACKAGING = ["debian/control", "debian/rules", "debian/changelog", "debian/copyright", "debian/source/format"]


def copy_of_the_sources(into, packaging=False):
    """A copy of the sources in `into`/waypoints; returns its path."""
    root = os.path.join(into, "waypoints")
    os.mkdir(root)
    for name in SOURCES + (PACKAGING if packaging else []):
        path = os.path.join(SOURCE, name)
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(root, name), ignore=shutil.ignore_patterns("__pycache__"))
        else:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(root, name))
    return root


def ended(proc):
    """Whether `proc` has ended, without reaping it: a caller may still want
    its status and usage from os.wait4."""
    if proc.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return proc.poll() is not None


def holds_open(pid, path):
    """Whether process `pid` has `path` open now."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass    # closed meanwhile
    return False


def wait_open(proc, path, limit=10):
    """Wait until process `proc` (a Popen) holds `path` open (True), or
    ends (False); it is not reaped."""
    end = time.monotonic() + limit
    while time.monotonic() < end and not ended(proc):
        if holds_open(proc.pid, path):
            return True
        time.sleep(0.01)
    return False


def cpu_seconds(pid):
    """Processor time (user + system, all its threads) a running process
    has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def controlling_terminal():
    """For preexec_fn: a session of its own with its standard input as the
    controlling terminal, as a shell in a terminal window gives."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Line:
    """The receiver's end of a serial line: the master side of a pty whose
    slave path the program under test gets as WP_COMn."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        tty.setraw(slave)
        # Keep the slave open only until the program has it: a pty whose
        # slave side is closed by everyone reads EIO on the master.
        self._slave = slave
        self.received = b""

    def wait_opened_by(self, proc, limit=10):
        """Wait until process `proc` holds the line's device open, or ends."""
        return wait_open(proc, self.path, limit)

    def release_slave(self):
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None

    def send(self, data):
        os.write(self.master, data)

    def wait_taken(self, limit=10):
        """Wait until the program has read what was sent; the slave is
        still held here."""
        return wait_read(self._slave, limit)

    def send_what_fits(self, data):
        """Write as much of `data` as the device takes now, without waiting
        for room: how many bytes went.  It goes in small writes: a pty that
        is filling takes fewer bytes in all from large ones."""
        os.set_blocking(self.master, False)
        sent = 0
        try:
            while sent < len(data):
                sent += os.write(self.master, data[sent:sent + 256])
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(self.master, True)
        return sent

    def read_for(self, seconds):
        """Read what arrives within `seconds`."""
        self.received += read_fd(self.master, seconds)
        return self.received

    def read_until_quiet(self, quiet=0.5, limit=30):
        """Read until nothing has come for `quiet` seconds."""
        self.received += read_until_quiet(self.master, quiet, limit)
        return self.received

    def close(self):
        self.release_slave()
        if self.master is not None:
            os.close(self.master)
            self.master = None


class Keyboard:
    """A pty as the program's standard input and output: the terminal."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.screen = b""

    def type(self, data):
        os.write(self.master, data)

    def wait_taken(self, limit=10):
        """Wait until the program has read what was typed."""
        return wait_read(self.slave, limit)

    def read_for(self, seconds):
        self.screen += read_fd(self.master, seconds)
        return self.screen

    def read_until_quiet(self, quiet=0.5, limit=30):
        """Read until nothing has come for `quiet` seconds."""
        self.screen += read_until_quiet(self.master, quiet, limit)
        return self.screen

    def wait_for(self, text, limit=10):
        end = time.monotonic() + limit
        while text not in self.screen and time.monotonic() < end:
            self.read_for(0.05)
        return text in self.screen

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def env_with(**ports):
    env = dict(os.environ)
    env.pop("WP_COM1", None)
    env.pop("WP_COM2", None)
    env["WP_COM1"] = "/nonexistent/ttyS0"
    env["WP_COM2"] = "/nonexistent/ttyS1"
    # The screen's character set follows the locale: UTF-8 unless a test
    # asks for another, whatever the locale the tests run in.
    env["LC_ALL"] = "C.UTF-8"
    env.update(ports)
    return env


def start(name, args, env, keyboard=None, cwd=None, stdout=None, setup=None):
    """Start a program; with a keyboard, its stdin and stdout are the pty and
    it is the terminal's foreground process, as in a shell.  `stdout` (a
    descriptor) takes the place of the terminal as standard output.  `setup`
    runs in the child just before the program (limits, closed descriptors)."""
    if keyboard is not None:
        def child():
            controlling_terminal()
            if setup is not None:
                setup()
        return subprocess.Popen([program(name)] + args, env=env, cwd=cwd,
                                stdin=keyboard.slave, stdout=keyboard.slave if stdout is None else stdout,
                                stderr=subprocess.PIPE, preexec_fn=child)
    return subprocess.Popen([program(name)] + args, env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=setup)


def stop(p):
    """End `p` if it still runs, reap it and close its pipes: what is left
    of a run after a failed check."""
    if p.poll() is None:
        p.kill()
        p.wait()
    for stream in (p.stdin, p.stdout, p.stderr):
        if stream is not None and not stream.closed:
            stream.close()


class TerminalRun:
    """One program with a pty as its terminal (keyboard and screen) and
    another as its COM port (`port`); the test holds the receiver's side of
    the line and the keyboard.  `waiting`: bytes that wait on the line's
    device before the program opens it; `keys_before`: keys typed before it
    starts; `env`: variables to set (None: to unset); `preexec_fn` makes the
    session itself in place of a controlling terminal of its own; `setup`
    runs in the child just before the program.  `may_end_first`: the program
    may end at once (a file it cannot open), before the test sees it hold
    the line."""

    def __init__(self, test, name, args, port="COM1", keys_before=b"", env=None, preexec_fn=None, waiting=b"",
                 keep_slave=False, cwd=None, stdout=None, setup=None, may_end_first=False):
        self.test = test
        self.line = Line()
        if waiting:
            test.assertEqual(self.line.send_what_fits(waiting), len(waiting))
        self.kbd = Keyboard()
        self.terminal_before = termios.tcgetattr(self.kbd.slave)
        self.line_before = termios.tcgetattr(self.line._slave)
        if keys_before:
            self.kbd.type(keys_before)
        environment = env_with(**{"WP_" + port: self.line.path})
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        if preexec_fn is None:
            self.p = start(name, list(args), environment, keyboard=self.kbd, cwd=cwd, stdout=stdout, setup=setup)
        else:
            # The terminal as standard input and output, the session as
            # preexec_fn makes it.
            self.p = subprocess.Popen([program(name)] + list(args), env=environment, cwd=cwd,
                                      stdin=self.kbd.slave, stdout=self.kbd.slave if stdout is None else stdout,
                                      stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        opened = self.line.wait_opened_by(self.p)
        if may_end_first:
            test.assertTrue(opened or self.p.poll() is not None, "the program never opened the line")
        else:
            test.assertTrue(opened)
        if not keep_slave:
            self.line.release_slave()

    def wait_screen(self, text, limit=10):
        self.test.assertTrue(self.kbd.wait_for(text, limit), "%r not on screen: %r" % (text, self.kbd.screen[-300:]))


def run_as_ordinary_user(name, args, env, timeout=10, groups=()):
    """Run a program to its end as an ordinary user: as it is when the tests
    run as one, else as nobody (in `groups`, names), from a copy that user
    can reach whatever the build folder's mode.  Returns (status, stdout,
    stderr)."""
    if os.getuid() != 0:
        p = start(name, args, env)
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err
    pw = pwd.getpwnam("nobody")
    gids = [grp.getgrnam(g).gr_gid for g in groups]
    with TempDir() as d:
        os.chmod(d, 0o755)
        copy = os.path.join(d, name)
        shutil.copy(program(name), copy)
        p = subprocess.Popen(
            [copy] + args, env=env, cwd="/", stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: (os.setgroups(gids), os.setgid(pw.pw_gid), os.setuid(pw.pw_uid)))
        out, err = p.communicate(timeout=timeout)
    return p.returncode, out, err


def send_to_line(args, port="COM1", timeout=30, extra_env=None, cwd=None):
    """Run wpsend with `args` (in folder `cwd`), its `port` a pty the test
    reads as the receiver; returns (status, stdout, stderr, bytes on the
    line)."""
    line = Line()
    try:
        env = env_with(**{"WP_" + port: line.path})
        env.update(extra_env or {})
        p = start("wpsend", args, env, cwd=cwd)
        line.wait_opened_by(p)
        # The slave stays open until the line is read: after its last close
        # a pty's master may read EIO before all that was written to it.
        out, err = p.communicate(timeout=timeout)
        sent = line.read_until_quiet(0.3)
    finally:
        line.close()
    return p.returncode, out, err, sent


class TempDir:
    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory()
        return self.dir.name

    def __exit__(self, *exc):
        self.dir.cleanup()
