"""Shared pieces of the end-to-end tests: the programs run as processes, a
pty as the serial line (the test holds the receiver's side) and, where a
keyboard is needed, a pty as standard input."""

import errno
import os
import pwd
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import tty
import unittest

BIN = os.environ.get("WP_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def program(name):
    return os.path.join(BIN, name)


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


def write_file(directory, name, content):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def ended(proc):
    """Whether `proc` has ended, without reaping it: a caller may still want
    its status and usage from os.wait4."""
    if proc.returncode is not None:
        return True
    try:
        return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return proc.poll() is not None


def wait_open(proc, path, limit=10):
    """Wait until process `proc` holds `path` open (True), or ends (False)."""
    pid = proc.pid
    end = time.monotonic() + limit
    while time.monotonic() < end and not ended(proc):
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                    return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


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

    def read_for(self, seconds):
        """Read what arrives within `seconds`."""
        self.received += read_fd(self.master, seconds)
        return self.received

    def read_until_quiet(self, quiet=0.5, limit=30):
        """Read until nothing has come for `quiet` seconds."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            before = len(self.received)
            self.read_for(quiet)
            if len(self.received) == before:
                break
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

    def read_for(self, seconds):
        self.screen += read_fd(self.master, seconds)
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
            os.setsid()
            import fcntl
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if setup is not None:
                setup()
        return subprocess.Popen([program(name)] + args, env=env, cwd=cwd,
                                stdin=keyboard.slave, stdout=keyboard.slave if stdout is None else stdout,
                                stderr=subprocess.PIPE, preexec_fn=child)
    return subprocess.Popen([program(name)] + args, env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=setup)


def run_as_ordinary_user(name, args, env, timeout=10):
    """Run a program to its end as an ordinary user: as it is when the tests
    run as one, else as nobody, from a copy that user can reach whatever the
    build folder's mode.  Returns (status, stdout, stderr)."""
    if os.getuid() != 0:
        p = start(name, args, env)
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err
    pw = pwd.getpwnam("nobody")
    with TempDir() as d:
        os.chmod(d, 0o755)
        copy = os.path.join(d, name)
        shutil.copy(program(name), copy)
        p = subprocess.Popen(
            [copy] + args, env=env, cwd="/", stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: (os.setgroups([]), os.setgid(pw.pw_gid), os.setuid(pw.pw_uid)))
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
        line.release_slave()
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
