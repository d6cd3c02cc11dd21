# SPDX-License-Identifier: MIT
"""Windows programs under Wine for the tests: a fresh WINEPREFIX in a
temporary folder, booted once, headless and quietly; its COM ports mapped
to ptys the test holds; a program run with its console on a pty or on
pipes; Wine ended completely afterwards, nothing left running.

COM1, COM2 and COM12 are mapped once, at boot, through
HKLM\\Software\\Wine\\Ports, to symbolic links in the prefix's folder;
`map` points a link at a pty, so each test case has lines of its own
without Wine restarting.  Wine refuses to use a prefix that belongs to
someone else and root may open any tty, so under root Wine runs as the
user nobody, which lets a test hold a line exclusively (TIOCEXCL) as
another program would.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import wptest  # the shared pty helpers, tests/lib

WINE = os.environ.get("WP_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("WP_WINESERVER", "/usr/lib/wine/wineserver64")
WIN_DIR = os.environ.get("WP_WIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "windows"))
PORTS = ("COM1", "COM2", "COM12")

# A program's whole run under Wine; the tests' own waits are far shorter.
RUN_LIMIT = 60


def require(*programs):
    """Skip with the reason where Wine or a program built by the cross
    compiler is missing (in CI that is a failure)."""
    missing = []
    if not os.access(WINE, os.X_OK) or not os.access(WINESERVER, os.X_OK):
        missing.append("wine64 (%s)" % WINE)
    for p in programs:
        if not os.path.exists(os.path.join(WIN_DIR, p)):
            missing.append("%s (made by the Windows build: g++-mingw-w64-x86-64, WP_BUILD_WINDOWS on)" % p)
    if missing:
        wptest.unavailable("not available: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")


class Prefix:
    """One booted WINEPREFIX with a persistent wineserver, for one test
    class.  `boot_seconds` is how long the first boot took."""

    def __init__(self, programs):
        self.dir = tempfile.mkdtemp(prefix="wp-wine-")
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.dir,
            "WINEPREFIX": os.path.join(self.dir, "prefix"),
            "WINEDEBUG": "-all",
            # No Mono or Gecko installer: they would want a display.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LANG": "C.UTF-8",
        }
        self.server = None
        try:
            for p in programs:
                dest = os.path.join(self.dir, p)
                shutil.copy(os.path.join(WIN_DIR, p), dest)
                os.chmod(dest, 0o755)
            for port in PORTS:
                self.map(port, "/nonexistent")
            start = time.monotonic()
            self._quiet([WINE, "wineboot", "-i"])
            for port in PORTS:
                self._quiet([WINE, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", port,
                             "/d", self.link(port), "/f"])
            self._quiet([WINESERVER, "-k"])  # saves the registry; the ports take effect at the next start
            self.boot_seconds = time.monotonic() - start
            # From here on one wineserver, and Wine's own services started
            # once with no terminal or pipe of a test's: a program's pipes
            # then end when the program does.
            self._quiet([WINESERVER, "-p"])
            self._quiet([WINE, "cmd", "/c", "exit"])
        except BaseException:
            self.close()
            raise

    def _drop(self):
        if self.user is not None:
            os.setgroups([])
            os.setgid(self.user.pw_gid)
            os.setuid(self.user.pw_uid)

    def _quiet(self, argv):
        subprocess.run(argv, env=self.env, preexec_fn=self._drop, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_LIMIT, check=False)

    def put(self, name, content):
        """Write a file in the prefix's folder, the programs' current
        folder, that the Windows programs may read and write; its path."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        if self.user is not None:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        return path

    def link(self, port):
        return os.path.join(self.dir, port.lower())

    def map(self, port, path):
        """Point Wine's `port` at the tty `path`."""
        tmp = self.link(port) + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(path, tmp)
        os.replace(tmp, self.link(port))

    def line(self, port="COM1"):
        """A pty as `port`'s device, the test holding its receiver's end."""
        line = wptest.Line()
        if self.user is not None:
            os.chown(line.path, self.user.pw_uid, -1)
        self.map(port, line.path)
        return line

    def start(self, program, args, env=None, keyboard=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
        """Start a Windows program; with a keyboard (wptest.Keyboard) its
        standard input and output are that pty, which is its controlling
        terminal, and Wine gives it a console there."""
        full = dict(self.env)
        full.update(env or {})
        drop = self._drop
        if keyboard is not None:
            def child():
                import fcntl
                import termios
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
                drop()
            return subprocess.Popen([WINE, os.path.join(self.dir, program)] + args, env=full, cwd=self.dir,
                                    stdin=keyboard.slave, stdout=keyboard.slave, stderr=subprocess.PIPE,
                                    preexec_fn=child)
        return subprocess.Popen([WINE, os.path.join(self.dir, program)] + args, env=full, cwd=self.dir,
                                stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, preexec_fn=drop)

    def run(self, program, args, env=None, input=None):
        """Run to the end with pipes: (status, stdout, stderr)."""
        p = self.start(program, args, env, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL)
        out, err = p.communicate(input, timeout=RUN_LIMIT)
        return p.returncode, out, err

    def close(self):
        """End every Wine process of the prefix and remove it.  Returns the
        processes that outlived `wineserver -k` (they are ended too)."""
        left = []
        try:
            for argv in ([WINESERVER, "-k"], [WINESERVER, "-w"]):
                subprocess.run(argv, env=self.env, preexec_fn=self._drop, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)
            left = prefix_processes(self)
            for pid in left:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        return left


def prefix_processes(prefix):
    """Processes still running with `prefix`'s WINEPREFIX in their
    environment (none once it is closed)."""
    found = []
    wanted = ("WINEPREFIX=" + prefix.env["WINEPREFIX"]).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class PrefixTest(unittest.TestCase):
    """A test class with a prefix of its own, booted once for the class,
    in which the Windows programs `programs` are run."""

    programs = ()

    @classmethod
    def setUpClass(cls):
        require(*cls.programs)
        cls.wine = Prefix(cls.programs)
        sys.stderr.write("\n%s: Wine prefix booted in %.1f s\n" % (cls.__name__, cls.wine.boot_seconds))

    @classmethod
    def tearDownClass(cls):
        left = cls.wine.close()
        if left:
            raise AssertionError("Wine processes left running: %s" % left)
