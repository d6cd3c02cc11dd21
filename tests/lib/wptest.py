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
