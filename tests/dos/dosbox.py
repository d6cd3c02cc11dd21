# SPDX-License-Identifier: MIT
"""Shared pieces of the DOSBox tests: the genuine MS-DOS programs run in
DOSBox, their COM1 a nullmodem link over loopback TCP to a peer the test
holds as the receiver, and, for the comparisons, the Linux programs over a
pty as the e2e tests run them (with the tests' shared helpers, wptest).

Each session has its own folder (drive C:), its own configuration, its own
TCP port and, where keys are typed, its own X server, so sessions can run in
parallel.  The batch file a session runs writes, for run n, the program's
redirected standard output to On.TXT, its exit status to Sn.TXT and the text
screen after it to Vn.TXT.
"""

import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time

from wptest import BIN, Keyboard, Line, program, start, unavailable, write_file

DOS_DIR = os.environ.get("WP_DOS_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "dos"))
PROGRAMS = ("WPSEND.COM", "WPRECV.COM", "DOSTOOL.COM")
ESC = "Escape"

# A DOSBox session's whole run, program start to exit; a test's own waits
# are far shorter.
SESSION_LIMIT = 120

# DOSBox reads COM1's socket only when the emulated UART can take a byte:
# one data byte once the program has read the one before from the receive
# register (the 8250 holds one), and at most one modem-line message (0xFF
# and the lines' state) per emulated millisecond.  A message that repeats
# the lines' present state (RTS and DTR low: this peer never raises them)
# changes nothing in the emulated PC, so a run of them is a stretch of quiet
# line measured in the emulated machine's own time, however far behind real
# time it runs on a busy host.
QUIET_MS = 200
QUIET = b"\xff\x00" * QUIET_MS


def require(*tools):
    """Skip where a tool is missing, except in CI, where that is a failure."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        unavailable("not installed: " + ", ".join(missing) + " (tools/install-deps.sh installs them)")


class Peer:
    """The receiver's end of COM1.  DOSBox's nullmodem connects to it and,
    not being transparent, sends each change of DTR and RTS as 0xFF and a
    byte (bit 0 RTS, bit 1 DTR, bit 2 break), and a data byte 0xFF as 0xFF
    0xFF; the same escape applies the other way.  The modem lines mark each
    program's time with the port: DTR comes up in com_setup and goes down in
    com_close."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.events = []          # ("line", value) or ("data", bytes)
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.server.settimeout(SESSION_LIMIT)
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.cond:
            self.conn = conn
            self.cond.notify_all()
        escape = False
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            with self.cond:
                for b in chunk:
                    if escape:
                        escape = False
                        if b == 0xFF:
                            self._data(b)
                        else:
                            self.events.append(("line", b))
                    elif b == 0xFF:
                        escape = True
                    else:
                        self._data(b)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _data(self, b):
        if self.events and self.events[-1][0] == "data":
            self.events[-1] = ("data", self.events[-1][1] + bytes([b]))
        else:
            self.events.append(("data", bytes([b])))

    def wait(self, predicate, limit=30):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self), limit)

    def dtr_changes(self):
        """DTR's values in order, repeats dropped, starting from low."""
        states, last = [], False
        for kind, v in self.events:
            if kind == "line" and bool(v & 2) != last:
                last = bool(v & 2)
                states.append(last)
        return states

    def wait_opened(self, count=1, limit=30):
        return self.wait(lambda p: p.dtr_changes().count(True) >= count, limit)

    def wait_data(self, size, limit=30):
        return self.wait(lambda p: len(p.received()) >= size, limit)

    def received(self):
        return b"".join(v for kind, v in self.events if kind == "data")

    def lines_log(self):
        """The line states (RTS | DTR << 1) in order, repeats dropped."""
        out = []
        for kind, v in self.events:
            if kind == "line" and (not out or out[-1] != v):
                out.append(v)
        return out

    def per_run(self):
        """The bytes received after each rise of DTR, in order: what each
        program put on the line.  (DOSBox holds data up to 12 ms before it
        sends it, while a change of the modem lines goes at once, so the last
        bytes of a run may follow its fall of DTR; the session waits between
        runs, so they always come before the next rise.)"""
        runs, up = [], False
        for kind, v in self.events:
            if kind == "line":
                if v & 2 and not up:
                    runs.append(b"")
                up = bool(v & 2)
            elif runs:
                runs[-1] += v
        return runs

    def _connection(self):
        with self.cond:
            self.cond.wait_for(lambda: self.conn is not None, 30)
            return self.conn

    def send(self, data):
        self._connection().sendall(data.replace(b"\xff", b"\xff\xff"))

    def upload(self, data, limit=SESSION_LIMIT):
        """Put `data` on the line with quiet line before and after it, and
        return once DOSBox has read all of it from its socket.  The quiet
        before lets the program take what was typed before the first byte
        arrives; DOSBox reads the quiet after only once the program has
        read the last byte from the UART, and takes QUIET_MS emulated
        milliseconds over it, time enough for the program to store and show
        what it holds before any key typed after this returns.  (A program
        that leaves a byte in the UART for 20 emulated ms has DOSBox read on
        regardless, overrunning it: bytes lost, as the test then shows.)"""
        conn = self._connection()
        conn.sendall(QUIET + data.replace(b"\xff", b"\xff\xff") + QUIET)
        end = time.monotonic() + limit
        while not self.closed and self.unread(conn) != 0:
            if time.monotonic() > end:
                raise AssertionError("DOSBox did not read the upload from its socket within %d s" % limit)
            time.sleep(0.01)

    @staticmethod
    def unread(conn):
        """The bytes sent on `conn` that DOSBox has not read: those its end
        has not acknowledged yet (SIOCOUTQ), and those waiting in its end's
        receive queue (rx_queue in the kernel's table of TCP sockets)."""
        unacknowledged = struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]

        def address(ip_port):
            ip, port = ip_port
            return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(ip))[0], port)

        theirs, ours = address(conn.getpeername()), address(conn.getsockname())
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == theirs and fields[2] == ours:
                    return unacknowledged + int(fields[4].split(":")[1], 16)
        return unacknowledged       # DOSBox's end is gone: nothing more will be read

    def close(self):
        for s in (self.conn, self.server):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


class Display:
    """An X server of its own (Xvfb) for a DOSBox window that gets keys."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                                      # DOSBox connects more than once; a server that
                                      # resets when its last client leaves can refuse the next.
                                      "-noreset"],
                                     pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        end = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < end:
            if not select.select([r], [], [], 1)[0]:
                continue
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Session:
    """One DOSBox run of a batch file: add fixture files and program runs,
    then start; the results are read once it has ended."""

    def __init__(self, test, keys=False, com1=True):
        require("dosbox")
        if keys:
            require("Xvfb", "xdotool")
        for name in PROGRAMS:
            if not os.path.exists(os.path.join(DOS_DIR, name)):
                raise AssertionError("%s not built in %s" % (name, DOS_DIR))
        self.test = test
        self.keys = keys
        self.com1 = com1
        self.dir = tempfile.mkdtemp(prefix="wpdos-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.drive = os.path.join(self.dir, "c")
        os.mkdir(self.drive)
        for name in PROGRAMS:
            shutil.copy(os.path.join(DOS_DIR, name), self.drive)
        self.batch = ["@echo off", "cls"]
        self.runs = 0
        self.peer = Peer() if com1 else None
        if self.peer:
            test.addCleanup(self.peer.close)
        self.display = None
        self.proc = None
        self.window = None

    def file(self, name, content):
        path = os.path.join(self.drive, name)
        if isinstance(content, str):
            content = content.encode()
        with open(path, "wb") as f:
            f.write(content)
        return path

    def mkdir(self, name):
        os.mkdir(os.path.join(self.drive, name))

    def command(self, line):
        self.batch.append(line)

    def run(self, command, stdin=None, stdout=True):
        """Add a program run; returns its number.  stdout=False leaves its
        standard output on the screen."""
        self.runs += 1
        n = self.runs
        line = command
        if stdin is not None:
            line += " < " + stdin
        if stdout:
            line += " > O%d.TXT" % n
        self.batch.append(line)
        # The exact exit status: one of these matches, and DOSTOOL's own
        # status 0 then matches none of the later ones.
        for k in range(256):
            self.batch.append("IF ERRORLEVEL %d IF NOT ERRORLEVEL %d DOSTOOL PUT S%d.TXT %d" % (k, k + 1, n, k))
        self.batch.append("DOSTOOL SCREEN V%d.TXT" % n)
        # Let the emulator send what its UART and network buffer still hold.
        self.batch.append("DOSTOOL WAIT 4")
        return n

    def start(self):
        self.batch.append("exit")
        with open(os.path.join(self.drive, "RUN.BAT"), "wb") as f:
            f.write(("\r\n".join(self.batch) + "\r\n").encode())
        serial1 = ("nullmodem server:127.0.0.1 port:%d" % self.peer.port) if self.peer else "disabled"
        conf = "\n".join([
            "[sdl]", "output=surface", "usescancodes=false",
            "[dosbox]", "machine=svga_s3", "memsize=2",
            "[cpu]", "core=normal", "cputype=386", "cycles=fixed 4000",
            "[mixer]", "nosound=true",
            "[speaker]", "pcspeaker=false", "tandy=off",
            "[midi]", "mpu401=none", "mididevice=none",
            "[serial]", "serial1=" + serial1, "serial2=disabled", "serial3=disabled", "serial4=disabled",
            "[dos]", "xms=false", "ems=false", "umb=false",
            "[autoexec]", "mount c \"%s\"" % self.drive, "c:", "RUN.BAT", "exit", ""])
        conf_path = os.path.join(self.dir, "dosbox.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        env = dict(os.environ)
        env["HOME"] = self.dir          # DOSBox writes its own settings there
        env["SDL_AUDIODRIVER"] = "dummy"
        if self.keys:
            self.display = Display()
            self.test.addCleanup(self.display.close)
            env["DISPLAY"] = self.display.name
            env.pop("SDL_VIDEODRIVER", None)
        else:
            env["SDL_VIDEODRIVER"] = "dummy"
            env.pop("DISPLAY", None)
        self.log = open(os.path.join(self.dir, "dosbox.log"), "wb")
        self.test.addCleanup(self.log.close)
        self.proc = subprocess.Popen(["dosbox", "-conf", conf_path, "-noconsole"], cwd=self.dir, env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.test.addCleanup(self._kill)
        if self.keys:
            self._find_window()

    def _find_window(self):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            r = subprocess.run(["xdotool", "search", "--pid", str(self.proc.pid)], env=self._xenv(),
                               capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                self.window = ids[-1]
                subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self._xenv(),
                               capture_output=True, timeout=10)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("no DOSBox window: " + self.dosbox_log())

    def _xenv(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display.name
        return env

    def key(self, *names):
        """Type keys into the DOSBox window (xdotool key names)."""
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self._xenv(),
                       capture_output=True, timeout=10)
        subprocess.run(["xdotool", "key", "--delay", "80"] + list(names), env=self._xenv(), check=True,
                       timeout=30)
        # xdotool's requests were carried out before it closed its display.
        # The server answers this later request only after it has written
        # out what it owed its clients until then, so on return the key
        # events are in DOSBox's connection to the server.
        subprocess.run(["xdotool", "getwindowfocus"], env=self._xenv(), capture_output=True, timeout=10)

    def _kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def finish(self, limit=SESSION_LIMIT):
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self._kill()
            raise AssertionError("DOSBox did not finish within %d s: %s" % (limit, self.dosbox_log()))
        if self.peer:
            self.peer.wait(lambda p: p.closed, 10)

    def dosbox_log(self):
        self.log.flush()
        with open(os.path.join(self.dir, "dosbox.log"), "rb") as f:
            return f.read().decode(errors="replace")[-2000:]

    def read(self, name):
        path = os.path.join(self.drive, name)
        # DOS names are upper case; DOSBox creates the host file as named.
        if not os.path.exists(path):
            for entry in os.listdir(self.drive):
                if entry.upper() == name.upper():
                    path = os.path.join(self.drive, entry)
        with open(path, "rb") as f:
            return f.read()

    def exists(self, name):
        return any(entry.upper() == name.upper() for entry in os.listdir(self.drive))

    def status(self, n):
        return int(self.read("S%d.TXT" % n).strip()) if self.exists("S%d.TXT" % n) else None

    def stdout(self, n):
        return self.read("O%d.TXT" % n)

    def screen(self, n):
        """The text screen after run n: its rows without trailing blank rows,
        and the cursor (row, column)."""
        lines = self.read("V%d.TXT" % n).decode("latin-1").split("\r\n")
        cursor = tuple(int(x) for x in lines[-2].split()[1:])
        rows = lines[:-2]
        while rows and rows[-1] == "":
            rows.pop()
        return rows, cursor


# ---- the Linux programs, for the comparisons ----

def require_linux(name):
    if not os.path.exists(program(name)):
        raise AssertionError("the Linux %s is not built in %s" % (name, BIN))


def linux_answer(name, option):
    """What the Linux program prints for `option` (--help, --version) as its
    only argument, with WP_COM1 and WP_COM2 unset."""
    env = dict(os.environ)
    env.pop("WP_COM1", None)
    env.pop("WP_COM2", None)
    r = subprocess.run([program(name), option], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=10)
    return r.stdout


def pc_answer(name, option):
    """What the MS-DOS program must print for `option`: the Linux
    program's answer, its lines ending CR LF as DOS text does, with the PC's
    own ports where Linux names its devices."""
    text = linux_answer(name, option).replace(b"\n", b"\r\n")
    text = text.replace(b"the device in WP_COM1 (default /dev/ttyS0)",
                        b"the PC's own port at the address the BIOS gives, IRQ 4")
    return text.replace(b"the device in WP_COM2 (default /dev/ttyS1)",
                        b"the PC's own port at the address the BIOS gives, IRQ 3")


def linux_env(com1):
    env = dict(os.environ)
    env["WP_COM1"] = com1
    env["WP_COM2"] = "/nonexistent/ttyS1"
    return env


def linux_wpsend(test, content):
    """Run the Linux wpsend on `content`: (status, stdout, line bytes)."""
    require_linux("wpsend")
    d = tempfile.mkdtemp(prefix="wplinux-")
    test.addCleanup(shutil.rmtree, d, True)
    name = write_file(d, "wp.txt", content)
    line = Line()
    try:
        p = start("wpsend", [name], linux_env(line.path))
        # The slave stays open until the program has the device, so that
        # the master never reads a hang-up.
        line.wait_opened_by(p)
        line.release_slave()
        out, _ = p.communicate(timeout=60)
        line.read_for(0.3)
        return p.returncode, out, line.received
    finally:
        line.close()


def linux_wprecv(test, incoming):
    """Run the Linux wprecv into a new file, send `incoming` on its line,
    then press Esc: (status, stdout, file contents)."""
    require_linux("wprecv")
    d = tempfile.mkdtemp(prefix="wplinux-")
    test.addCleanup(shutil.rmtree, d, True)
    name = os.path.join(d, "cap.txt")
    line = Line()
    kbd = Keyboard()
    try:
        p = start("wprecv", [name], linux_env(line.path), keyboard=kbd)
        kbd.wait_for(b"is complete.", 10)
        line.release_slave()
        line.send(incoming)
        # Until the file has as many bytes as a text stream stores of them:
        # the program writes its buffer out about once a second while bytes
        # come in.
        end = time.monotonic() + 30
        while (os.path.getsize(name) < len(incoming.replace(b"\n", b"\r\n")) and p.poll() is None
               and time.monotonic() < end):
            kbd.read_for(0.05)
        kbd.type(b"\x1b")
        p.communicate(timeout=20)
        with open(name, "rb") as f:
            return p.returncode, kbd.screen, f.read()
    finally:
        kbd.close()
        line.close()
