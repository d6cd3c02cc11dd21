#!/usr/bin/env python3
"""What a transfer costs: wprecv and wpsend beside cat and picocom.

Every case runs the real programs as processes over ptys made here, with
standard output a terminal (a pty whose other side the bench reads, as a
terminal emulator would), beside its peers on the same stream at the same
time: `cat`, and `picocom` (capturing with --logfile; sending what is typed
at it).  Where standard output a file changes a figure, wprecv and cat run a
second time beside them with their output in a file: the "file" column.

  python3 bench/run.py                # builds build/ (RelWithDebInfo), runs all; 15-20 min
  python3 bench/run.py --quick        # every case, short and once each; about 2 minutes
  python3 bench/run.py --only idle,paced --no-build

Each figure is the median of --runs runs (3 unless --quick) with the least
and the most seen; a ratio is taken inside each run, against the peer that
ran beside it, and then its median is given.  CPU is the kernel's run time
of the process (/proc/PID/schedstat, or wait4's rusage for a whole run),
never wall time, so other load on the machine moves it little.  Wakeups are
voluntary context switches, each one a sleep ended (/proc/PID/status, or
ru_nvcsw); preemptions (involuntary ones) are given beside them where they
matter, since they count the machine's load more than the program.  Peak memory is VmHWM.  Loss is counted byte by
byte against what each program must show (the screen as rendered) and
store.  The figures go to bench/results.json and, as a plot of CPU against
received rate, to bench/flood.png (python3-matplotlib).
"""

import argparse
import bisect
import datetime
import fcntl
import itertools
import json
import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import wptest  # noqa: E402  (the tests' pty plumbing)

LINE_RATE = 480               # bytes a second on a 4800-baud 8N1 line
START_TEXT = b"Start the upload at the receiver and hit escape here when it is complete."
ESC = b"\x1b"
PICOCOM_QUIT = b"\x01\x18"    # C-a C-x


# ---------------------------------------------------------------- what must arrive

# How the PC's screen draws the bytes below 0x20 (code page 437); NUL is a
# blank, and BEL, BS, TAB, LF and CR act as controls.
LOW_GLYPHS = (" \u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c"
              "\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc")
CONTROLS = (0x07, 0x08, 0x09, 0x0A, 0x0D)


def glyph(byte):
    if byte in CONTROLS:
        return bytes([byte])
    if byte < 0x20:
        return LOW_GLYPHS[byte].encode()
    if byte == 0x7F:
        return "\u2302".encode()
    if byte >= 0x80:
        return bytes([byte]).decode("cp437").encode()
    return bytes([byte])


GLYPHS = [glyph(b) for b in range(256)]
_SHOWN_AS_GLYPH = re.compile(b"[" + b"".join(re.escape(bytes([b])) for b in range(256)
                                            if GLYPHS[b] != bytes([b])) + b"]")


def render(data):
    """What the console writes to a terminal for `data`: code page 437
    glyphs in UTF-8."""
    return _SHOWN_AS_GLYPH.sub(lambda m: GLYPHS[m.group()[0]], data)


def text_stream(data):
    """What a DOS text stream stores for `data`: each LF as CR LF."""
    return data.replace(b"\n", b"\r\n")


def onlcr(data):
    """What a terminal with output processing (ONLCR) passes on."""
    return data.replace(b"\n", b"\r\n")


def waypoint_data(size, specials=True):
    """Waypoint lines ending CR LF as a receiver sends them, `size` bytes.
    With `specials`, names hold code page 437 letters now and then, and
    every 128th line is every byte value once (control bytes included)."""
    out = bytearray()
    n = 0
    every_byte = bytes(range(256))
    while len(out) < size:
        name = b"WPT%07d" % n
        if specials and n % 16 == 5:
            name = b"CAF\x90 \xf8%d" % n           # É and the degree sign
        line = b"$PMGNWPL,%04d.%03d,N,%05d.%03d,W,%07d,M,%s,comment %d,a" % (
            (4800 + n * 7) % 9000 // 100, n % 1000, (12000 + n * 13) % 18000 // 10,
            n % 997, n % 10000, name, n % 97)
        cks = 0
        for c in line[1:]:
            cks ^= c
        out += line + b"*%02X\r\n" % cks
        if specials and n % 128 == 127:
            out += every_byte + b"\r\n"
        n += 1
    return bytes(out[:size])


def compare(expected, got, anchor=256, reach=4096):
    """(lost, extra): bytes of `expected` that never arrived in `got`, in
    order, and bytes of `got` that `expected` does not hold there.  At each
    difference, the first place from which `got` goes on as `expected` does
    (looked for up to `reach` bytes on in `got`) ends the gap."""
    exp, seen = memoryview(expected), memoryview(got)
    n, m = len(exp), len(seen)
    i = j = lost = extra = 0
    while i < n and j < m:
        k = common_prefix(exp, i, seen, j)
        i += k
        j += k
        if i >= n or j >= m:
            break
        for d in range(0, min(reach, m - j)):
            probe = bytes(seen[j + d:j + d + anchor])
            pos = expected.find(probe, i, i + (1 << 22) + len(probe))
            if pos < 0 and d == 0:
                pos = expected.find(probe, i)
            if pos >= 0:
                break
        else:
            break
        if pos < 0:
            break
        lost += pos - i
        extra += d
        i, j = pos, j + d
    return lost + (n - i), extra + (m - j)


def common_prefix(a, i, b, j):
    """How many bytes from a[i] and b[j] on are equal."""
    limit = min(len(a) - i, len(b) - j)
    k = 0
    step = 1 << 16
    while k < limit:
        s = min(step, limit - k)
        if a[i + k:i + k + s] == b[j + k:j + k + s]:
            k += s
            continue
        lo, hi = 0, s
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if a[i + k:i + k + mid] == b[j + k:j + k + mid]:
                lo = mid
            else:
                hi = mid
        return k + lo
    return k


def after_start_line(screen):
    """wprecv's output from the first byte after its start message."""
    at = screen.find(START_TEXT)
    if at < 0:
        return b""
    end = screen.find(b"\n", at)
    return screen[end + 1:] if end >= 0 else b""


def wpsend_line_bytes(file_data):
    """What wpsend sends for a file of waypoint lines ending LF."""
    out = bytearray()
    for line in file_data.split(b"\n"):
        if line.startswith(b"$"):
            out += line + b"\r\n"
    return bytes(out + b"\r\n")


def wpsend_screen(file_data, terminal_onlcr):
    """What wpsend shows: each waypoint line, then a newline of a text
    stream, rendered, through the terminal's output processing."""
    out = bytearray()
    for line in file_data.split(b"\n"):
        if line.startswith(b"$"):
            out += line + b"\n"
    shown = render(text_stream(bytes(out)))
    return onlcr(shown) if terminal_onlcr else shown


# ---------------------------------------------------------------- processes

def proc_cpu_ns(pid):
    """Processor time the process has used so far, in nanoseconds."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def proc_switches(pid, kind="voluntary_ctxt_switches"):
    """Voluntary context switches so far: each one the process going to
    sleep, so each one a wakeup.  With kind="nonvoluntary_ctxt_switches",
    the times it was preempted, which count the machine's load more than
    the program."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(kind + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def held_open(pid, path, limit=10.0):
    """Wait until process `pid` holds `path` open, or has ended (it is not
    reaped here: its waiter does that, with its rusage)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                        return True
                except OSError:
                    pass
            if open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        except OSError:
            return False
        time.sleep(0.002)
    return False


def proc_io_calls(pid):
    """(read calls, write calls) so far, from /proc/PID/io: exact, and
    without the slowing of a tracer."""
    r = w = 0
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("syscr:"):
                    r = int(line.split()[1])
                elif line.startswith("syscw:"):
                    w = int(line.split()[1])
    except OSError:
        pass
    return r, w


def peak_memory_kb(pid):
    """The process's peak resident memory so far (VmHWM), in KB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class PeakWatch(threading.Thread):
    """Notes a process's VmHWM until it ends: the last one seen is its peak."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.kb = pid, None
        self.start()

    def run(self):
        while True:
            v = peak_memory_kb(self.pid)
            if v is None:
                return
            self.kb = v
            time.sleep(0.02)


def after_exec(p, name, limit=5.0):
    """(CPU ns, switches) of `p` once it runs `name`: what its start
    cost in the bench (a fork of Python) is left out of its figures."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % p.pid)) == name:
                return proc_cpu_ns(p.pid), proc_switches(p.pid)
        except OSError:
            break
        time.sleep(0.0005)
    return 0, 0  # ended before it was seen: its figures keep the start


def reap(p):
    """Wait for `p`: (exit status, rusage)."""
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, ru


STARTED = []  # every program the bench started, to end any left at its own end


def spawn(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    STARTED.append(p)
    return p


def end_leftovers():
    for p in STARTED:
        if p.returncode is None:
            try:
                p.kill()
                reap(p)
            except (OSError, ChildProcessError):
                pass


def as_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def onlcr_on(fd):
    oflag = termios.tcgetattr(fd)[1]
    return bool(oflag & termios.OPOST) and bool(oflag & termios.ONLCR)


def wait_raw(fd, limit=5.0):
    """Wait until the program on the terminal has taken it out of
    canonical mode (then typed bytes reach it unchanged)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if not termios.tcgetattr(fd)[3] & termios.ICANON:
            return True
        time.sleep(0.01)
    return False


class Pump(threading.Thread):
    """Reads the bench's side of terminals (and of lines, for senders) into
    buffers, noting when each chunk came; a sink can be stalled (not read)
    for a while, and can be read at a set rate."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sinks = {}
        self.lock = threading.Lock()
        self.stop_flag = False
        self.wake_r, self.wake_w = os.pipe()
        self.start()

    def add(self, fd, timed=False, rate=None):
        sink = {"fd": fd, "got": bytearray(), "times": [] if timed else None, "last": None,
                "stall_from": None, "stall_to": None, "rate": rate, "t0": None, "eof": False}
        with self.lock:
            self.sinks[fd] = sink
        os.write(self.wake_w, b"x")
        return sink

    def remove(self, fd):
        with self.lock:
            self.sinks.pop(fd, None)
        os.write(self.wake_w, b"x")

    def close(self):
        self.stop_flag = True
        os.write(self.wake_w, b"x")
        self.join()
        os.close(self.wake_r)
        os.close(self.wake_w)

    def run(self):
        while not self.stop_flag:
            now = time.monotonic()
            fds, timeout = [self.wake_r], 0.05
            with self.lock:
                sinks = dict(self.sinks)
            for fd, s in sinks.items():
                if s["eof"]:
                    continue
                if s["stall_from"] is not None and s["stall_from"] <= now < s["stall_to"]:
                    timeout = min(timeout, s["stall_to"] - now)
                    continue
                if s["rate"] is not None and self.allowance(s, now) <= 0:
                    timeout = min(timeout, 0.002)
                    continue
                fds.append(fd)
            ready = select.select(fds, [], [], max(timeout, 0))[0]
            now = time.monotonic()
            for fd in ready:
                if fd == self.wake_r:
                    os.read(self.wake_r, 64)
                    continue
                s = sinks[fd]
                want = 1 << 20 if s["rate"] is None else max(1, self.allowance(s, now))
                try:
                    chunk = os.read(fd, min(want, 1 << 20))
                except OSError:
                    chunk = b""  # EIO: every slave descriptor is closed
                if not chunk:
                    s["eof"] = True
                    continue
                s["got"] += chunk
                s["last"] = now
                if s["times"] is not None:
                    s["times"].append((now, len(s["got"])))

    @staticmethod
    def allowance(s, now):
        if s["t0"] is None:
            s["t0"] = now
        return int((now - s["t0"]) * s["rate"]) + 1 - len(s["got"])


def settle(outputs, quiet=0.5, limit=60.0):
    """Wait until no output has grown for `quiet` seconds."""
    end = time.monotonic() + limit
    sizes = [o.size() for o in outputs]
    changed = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = [o.size() for o in outputs]
        if now != sizes:
            sizes, changed = now, time.monotonic()
        elif time.monotonic() - changed >= quiet:
            return


SERIAL = itertools.count(1)


class Capture:
    """A program capturing from a line: wprecv, cat or picocom, its
    standard output a terminal the pump reads ("tty") or a file ("file")."""

    def __init__(self, kind, screen, build, work, tag, pump, timed=False):
        self.kind, self.screen_kind, self.pump = kind, screen, pump
        # A name of its own: wprecv would ask before overwriting a file, and
        # picocom appends to its log.
        self.tag = "%s-%s-%s-%d" % (tag, kind, screen, next(SERIAL))
        self.line = wptest.Line()
        self.file = os.path.join(work, self.tag + ".cap")
        self.out_path = os.path.join(work, self.tag + ".out")
        self.last_growth = None
        self.keys = None
        self.kb = None
        self.onlcr = False
        err = open(os.path.join(work, self.tag + ".err"), "wb")
        env = wptest.env_with(WP_COM1=self.line.path)
        if screen == "tty":
            self.kb = wptest.Keyboard()
            stdin = stdout = self.kb.slave
            pre = as_terminal
        else:
            stdout = open(self.out_path, "wb")
            pre = None
            if kind == "wprecv":
                stdin, self.keys = os.pipe()
            else:
                stdin = subprocess.DEVNULL
        if kind == "wprecv":
            argv = [os.path.join(build, "wprecv"), self.file]
        elif kind == "cat":
            argv = ["cat"]
            stdin = self.line._slave
            pre = None
        else:
            argv = ["picocom", "-q", "-b", "4800", "--nolock", "--logfile", self.file, self.line.path]
        self.p = spawn(argv, env=env, stdin=stdin, stdout=stdout, stderr=err,
                                  preexec_fn=pre, cwd=work)
        err.close()
        if screen == "file":
            stdout.close()
        if self.keys is not None:
            os.close(stdin)
        if kind != "cat" and not self.line.wait_opened_by(self.p):
            raise RuntimeError("%s did not open its line" % self.tag)
        self.line.release_slave()
        if self.kb is not None:
            os.close(self.kb.slave)
            self.kb.slave = -1
            self.sink = pump.add(self.kb.master, timed=timed)
            if kind == "wprecv" and not self.wait_screen(START_TEXT):
                raise RuntimeError("wprecv did not start its capture: %r" % bytes(self.sink["got"]))
            elif kind == "picocom":
                wait_raw(self.kb.master)
            self.onlcr = onlcr_on(self.kb.master)
        # With its output in a file, wprecv's start message may wait in the
        # stream's buffer until the first byte comes; its line is open, and
        # its file name is new, so it is capturing.

    def wait_screen(self, text, limit=10.0):
        end = time.monotonic() + limit
        while text not in self.sink["got"] and time.monotonic() < end:
            time.sleep(0.01)
        return text in self.sink["got"]

    def cpu_ns(self):
        return proc_cpu_ns(self.p.pid)

    def switches(self):
        return proc_switches(self.p.pid)

    def size(self):
        if self.kb is not None:
            return len(self.sink["got"])
        try:
            return os.stat(self.out_path).st_size
        except OSError:
            return 0

    def finish(self):
        """End the program as its user would; returns its rusage, and notes
        its peak memory (wait4's ru_maxrss would give the bench's own, which
        the child had before exec)."""
        self.maxrss_kb = peak_memory_kb(self.p.pid)
        if self.kb is not None:
            self.onlcr = onlcr_on(self.kb.master)
        if self.kind == "wprecv":
            if self.kb is not None:
                os.write(self.kb.master, ESC)
            else:
                os.write(self.keys, ESC)
        elif self.kind == "picocom":
            os.write(self.kb.master, PICOCOM_QUIT)
        else:
            self.p.terminate()
        timer = threading.Timer(20.0, self.p.kill)
        timer.start()
        self.status, self.rusage = reap(self.p)
        timer.cancel()
        if self.keys is not None:
            os.close(self.keys)
        if self.kb is not None:
            settle([self], quiet=0.2, limit=5)
            self.pump.remove(self.kb.master)
            self.kb.close()
        self.line.close()
        return self.rusage

    def screen(self):
        if self.kb is not None:
            got = bytes(self.sink["got"])
        else:
            got = wptest_read(self.out_path)
        return after_start_line(got) if self.kind == "wprecv" else got

    def expected_screen(self, data):
        if self.kind == "wprecv":
            shown = text_stream(data)
            if self.kb is not None:
                shown = render(shown)
        else:
            shown = data
        return onlcr(shown) if self.onlcr else shown

    def losses(self, data):
        """Bytes lost (and extra) on the screen and in the file."""
        out = {}
        out["screen_lost"], out["screen_extra"] = compare(self.expected_screen(data), self.screen())
        if self.kind == "wprecv":
            out["file_lost"], out["file_extra"] = compare(text_stream(data), wptest_read(self.file))
        elif self.kind == "picocom":
            out["file_lost"], out["file_extra"] = compare(data, wptest_read(self.file))
        return out


def wptest_read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def start_captures(kinds, build, work, tag, pump, timed=False):
    caps = []
    try:
        for kind, screen in kinds:
            caps.append(Capture(kind, screen, build, work, tag, pump, timed))
    except Exception:
        for c in caps:
            c.finish()
        raise
    return caps


# ---------------------------------------------------------------- capture cases

TTY3 = [("wprecv", "tty"), ("cat", "tty"), ("picocom", "tty")]
FILE2 = [("wprecv", "file"), ("cat", "file")]


def case_idle(build, work, pump, seconds):
    """The programs waiting with nothing arriving."""
    caps = start_captures(TTY3, build, work, "idle", pump)
    time.sleep(1.0)
    pre = lambda c: proc_switches(c.p.pid, "nonvoluntary_ctxt_switches")  # noqa: E731
    before = [(c.cpu_ns(), c.switches(), pre(c)) for c in caps]
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    after = [(c.cpu_ns(), c.switches(), pre(c)) for c in caps]
    res = {}
    for c, b, a in zip(caps, before, after):
        c.finish()
        res[c.kind] = {"cpu_pct": (a[0] - b[0]) / 1e9 / wall * 100, "wakeups_s": (a[1] - b[1]) / wall,
                       "preempted_s": (a[2] - b[2]) / wall}
    return res


def case_paced(build, work, pump, seconds):
    """A line-paced upload (one byte every 1/480 s) into every program at
    once; each byte's delay from its write on the line to its arrival on the
    terminal."""
    data = waypoint_data(int(seconds * LINE_RATE))
    caps = start_captures(TTY3 + FILE2, build, work, "paced", pump, timed=True)
    time.sleep(0.3)
    sent_at = [0.0] * len(data)
    before = [(c.cpu_ns(), c.switches(), proc_io_calls(c.p.pid)) for c in caps]
    t0 = time.monotonic()
    interval = 1.0 / LINE_RATE
    for i in range(len(data)):
        due = t0 + i * interval
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        byte = data[i:i + 1]
        sent_at[i] = time.monotonic()
        for c in caps:
            os.write(c.line.master, byte)
    settle(caps, quiet=0.5, limit=10)
    after = [(c.cpu_ns(), c.switches(), proc_io_calls(c.p.pid)) for c in caps]
    wall = time.monotonic() - t0
    res = {}
    for c, b, a in zip(caps, before, after):
        c.finish()
        r = {"cpu_s": (a[0] - b[0]) / 1e9, "cpu_pct": (a[0] - b[0]) / 1e9 / wall * 100,
             "wakeups_s": (a[1] - b[1]) / wall, "reads_per_byte": (a[2][0] - b[2][0]) / len(data),
             "writes_per_byte": (a[2][1] - b[2][1]) / len(data)}
        r.update(c.losses(data))
        if c.kb is not None:
            r.update(delays(c, data, sent_at))
        res["%s-%s" % (c.kind, c.screen_kind)] = r
    return res


def delays(cap, data, sent_at):
    """Median and worst delay from a byte's write on the line to the
    moment the terminal had all of what shows it."""
    times = cap.sink["times"]
    if not times:
        return {}
    sizes = [s for _, s in times]
    start = len(cap.sink["got"]) - len(cap.screen())   # the screen before the first byte
    ds = []
    end = start
    for i in range(len(data)):
        piece = data[i:i + 1]
        if cap.kind == "wprecv":
            piece = render(text_stream(piece))
        if cap.onlcr:
            piece = onlcr(piece)
        end += len(piece)
        k = bisect.bisect_left(sizes, end)
        if k < len(times):
            ds.append(times[k][0] - sent_at[i])
    if not ds:
        return {}
    return {"delay_median_ms": statistics.median(ds) * 1e3, "delay_worst_ms": max(ds) * 1e3}


def feed(master, data, rate, result, chunk_s=0.001):
    """Write `data` on a line at `rate` bytes a second (None: as fast as the
    line takes it), in the chunks a 1 ms tick gives.  A full line makes the
    writer wait, as a pty does."""
    t0 = time.monotonic()
    result["t0"] = t0
    i, n = 0, len(data)
    try:
        if rate is None:
            while i < n:
                i += os.write(master, data[i:i + 65536])
        else:
            while i < n:
                due = min(n, int((time.monotonic() - t0) * rate) + 1)
                while i < due:
                    i += os.write(master, data[i:due])
                time.sleep(chunk_s)
    except OSError:
        pass
    result["sent"] = i
    result["seconds"] = time.monotonic() - t0


def flood_step(build, work, pump, rate, seconds, kinds, tag, stall=None, size=None):
    """`data` fed into every program at once, each on its own line at
    `rate`; with `stall` (start, length), no terminal is read for `length`
    seconds from `start` seconds in."""
    if size is None:
        size = max(int((rate or 2000000) * seconds), 16384)
    data = waypoint_data(size)
    caps = start_captures(kinds, build, work, tag, pump)
    time.sleep(0.2)
    before = [(c.cpu_ns(), c.switches(), proc_io_calls(c.p.pid)) for c in caps]
    fed = [{} for _ in caps]
    threads = [threading.Thread(target=feed, args=(c.line.master, data, rate, r)) for c, r in zip(caps, fed)]
    t0 = time.monotonic()
    if stall is not None:
        for c in caps:
            if c.kb is not None:
                c.sink["stall_from"], c.sink["stall_to"] = t0 + stall[0], t0 + stall[0] + stall[1]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    settle(caps, quiet=0.5, limit=120)
    after = [(c.cpu_ns(), c.switches(), proc_io_calls(c.p.pid)) for c in caps]
    res = {}
    for c, b, a, f in zip(caps, before, after, fed):
        ru = c.finish()
        last = c.sink["last"] if c.kb is not None else None
        if last is None:
            last = f["t0"] + f["seconds"]
        wall = max(last - f["t0"], f["seconds"], 1e-6)
        r = {"cpu_s": (a[0] - b[0]) / 1e9, "cpu_pct": (a[0] - b[0]) / 1e9 / wall * 100,
             "wakeups_s": (a[1] - b[1]) / wall, "feed_seconds": f["seconds"],
             "maxrss_kb": c.maxrss_kb, "bytes": len(data),
             "reads_per_byte": (a[2][0] - b[2][0]) / len(data), "writes_per_byte": (a[2][1] - b[2][1]) / len(data)}
        r.update(c.losses(data))
        exp_len = len(c.expected_screen(data))
        r["rate"] = len(data) * (1 - r["screen_lost"] / max(1, exp_len)) / wall
        r["us_per_byte"] = r["cpu_s"] * 1e6 / len(data)
        res["%s-%s" % (c.kind, c.screen_kind)] = r
    return res


# ---------------------------------------------------------------- sending cases

def case_send(build, work, pump, size, rate, tag, on_start=None):
    """wpsend (its screen a terminal, and beside it one whose output goes to
    a file), `cat file` and picocom (the file typed at it, with --echo) each
    sending one waypoint file at once, each into a reader that takes `rate`
    bytes a second (None: all it can).  wpsend's and cat's figures are their
    whole runs, start to exit; picocom's run from when typing starts until
    the reader has it all, or, with a paced reader, as long as wpsend's."""
    file_data = waypoint_data(size, specials=False).replace(b"\r\n", b"\n")
    tag = "%s-%d" % (tag, next(SERIAL))
    path = os.path.join(work, tag + ".wpt")
    with open(path, "wb") as f:
        f.write(file_data)
    expected = wpsend_line_bytes(file_data)
    typed = expected[:-2]  # picocom sends what is typed; the last CR LF is wpsend's own
    want = {"wpsend": expected, "wpsend-file": expected, "cat": file_data, "picocom": typed}
    res = {}
    lines = {k: wptest.Line() for k in want}
    readers = {k: pump.add(l.master, rate=rate) for k, l in lines.items()}
    kb_w, kb_p = wptest.Keyboard(), wptest.Keyboard()
    screen_w = pump.add(kb_w.master)
    pump.add(kb_p.master)
    err = open(os.path.join(work, tag + ".err"), "wb")
    out_file = open(os.path.join(work, tag + ".out"), "wb")
    procs = {}
    procs["picocom"] = spawn(
        ["picocom", "-q", "-b", "4800", "--nolock", "--echo", lines["picocom"].path],
        stdin=kb_p.slave, stdout=kb_p.slave, stderr=err, preexec_fn=as_terminal)
    lines["picocom"].wait_opened_by(procs["picocom"])
    wait_raw(kb_p.master)
    t_start = {}
    t_start["wpsend"] = time.monotonic()
    procs["wpsend"] = spawn(
        [os.path.join(build, "wpsend"), path], env=wptest.env_with(WP_COM1=lines["wpsend"].path),
        stdin=kb_w.slave, stdout=kb_w.slave, stderr=err, preexec_fn=as_terminal)
    t_start["wpsend-file"] = time.monotonic()
    procs["wpsend-file"] = spawn(
        [os.path.join(build, "wpsend"), path], env=wptest.env_with(WP_COM1=lines["wpsend-file"].path),
        stdin=subprocess.DEVNULL, stdout=out_file, stderr=err)
    t_start["cat"] = time.monotonic()
    procs["cat"] = spawn(["cat", path], stdin=subprocess.DEVNULL, stdout=lines["cat"]._slave,
                                    stderr=err)
    err.close()
    out_file.close()
    own = ("wpsend", "wpsend-file", "cat")
    base = {k: after_exec(procs[k], "cat" if k == "cat" else "wpsend") for k in own}
    peaks = {k: PeakWatch(procs[k].pid) for k in own}
    ends, exits = {}, {}

    def wait_exit(k):
        status, ru = reap(procs[k])
        exits[k] = (time.monotonic(), status, ru)
    paced_cat = rate is not None
    waiters = {k: threading.Thread(target=wait_exit, args=(k,)) for k in own if not (k == "cat" and paced_cat)}
    for t in waiters.values():
        t.start()
    if on_start is not None:
        on_start(procs)
    for k in ("wpsend", "wpsend-file"):
        held_open(procs[k].pid, lines[k].path)
    for l in lines.values():
        l.release_slave()
    for kb in (kb_w, kb_p):
        os.close(kb.slave)
        kb.slave = -1
    p0 = (proc_cpu_ns(procs["picocom"].pid), proc_switches(procs["picocom"].pid))
    t_start["picocom"] = time.monotonic()
    typing = {"stop": False}

    def type_all():
        i = 0
        while i < len(typed) and not typing["stop"]:
            if select.select([], [kb_p.master], [], 0.1)[1]:
                i += os.write(kb_p.master, typed[i:i + 1024])
    typist = threading.Thread(target=type_all)
    typist.start()
    waiters["wpsend"].join()
    p1 = None
    if rate is not None:
        # With a paced reader picocom is measured over wpsend's run, and so
        # is cat, which waits in write() while the line is full until the
        # reader has taken all but what the pty holds; then cat is ended.
        ends["picocom"] = ends["cat"] = exits["wpsend"][0]
        p1 = (proc_cpu_ns(procs["picocom"].pid), proc_switches(procs["picocom"].pid))
        k = "cat"
        cpu, wakes = proc_cpu_ns(procs[k].pid), proc_switches(procs[k].pid)
        pre = proc_switches(procs[k].pid, "nonvoluntary_ctxt_switches")
        peak_cat = peak_memory_kb(procs[k].pid)
        procs[k].terminate()
        reap(procs[k])
        res[k] = {"cpu_s": (cpu - base[k][0]) / 1e9, "wakeups": wakes - base[k][1], "preempted": pre,
                  "maxrss_kb": peak_cat, "ended_early": True}
    for k, t in waiters.items():
        t.join()
        peaks[k].join()
        at, status, ru = exits[k]
        ends[k] = at
        res[k] = {"status": status, "cpu_s": ru.ru_utime + ru.ru_stime - base[k][0] / 1e9,
                  "wakeups": ru.ru_nvcsw - base[k][1], "preempted": ru.ru_nivcsw, "maxrss_kb": peaks[k].kb}
    if p1 is None:
        typist.join()
        end = time.monotonic() + 60
        while len(readers["picocom"]["got"]) < len(typed) and time.monotonic() < end:
            time.sleep(0.002)
        ends["picocom"] = time.monotonic()
        p1 = (proc_cpu_ns(procs["picocom"].pid), proc_switches(procs["picocom"].pid))
    peak = peak_memory_kb(procs["picocom"].pid)
    typing["stop"] = True
    typist.join()
    os.write(kb_p.master, PICOCOM_QUIT)
    reap(procs["picocom"])
    res["picocom"] = {"cpu_s": (p1[0] - p0[0]) / 1e9, "wakeups": p1[1] - p0[1], "maxrss_kb": peak}
    # What the senders handed the line must all arrive: read the rest fast.
    for k, s in readers.items():
        s["rate"] = None
    os.write(pump.wake_w, b"x")
    if rate is not None:
        want["picocom"] = typed[:len(readers["picocom"]["got"])]
        want["cat"] = file_data[:len(readers["cat"]["got"])]
    deadline = time.monotonic() + 30
    while any(len(readers[k]["got"]) < len(want[k]) for k in want) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    for k in want:
        wall = ends[k] - t_start[k]
        r = res[k]
        r["seconds"] = wall
        r["bytes"] = len(want[k])
        r["cpu_pct"] = r["cpu_s"] / wall * 100
        r["wakeups_s"] = r["wakeups"] / wall
        if "preempted" in r:
            r["preempted_s"] = r["preempted"] / wall
        r["us_per_byte"] = r["cpu_s"] * 1e6 / max(1, len(want[k]))
        r["line_lost"], r["line_extra"] = compare(want[k], bytes(readers[k]["got"]))
    shown = bytes(screen_w["got"])
    res["wpsend"]["screen_lost"], res["wpsend"]["screen_extra"] = compare(
        wpsend_screen(file_data, onlcr_on(kb_w.master)), shown[shown.find(b"$"):] if b"$" in shown else b"")
    shown = wptest_read(os.path.join(work, tag + ".out"))
    res["wpsend-file"]["screen_lost"], res["wpsend-file"]["screen_extra"] = compare(
        text_stream(b"".join(l + b"\n" for l in file_data.split(b"\n") if l.startswith(b"$"))),
        shown[shown.find(b"$"):] if b"$" in shown else b"")
    for fd in [l.master for l in lines.values()] + [kb_w.master, kb_p.master]:
        pump.remove(fd)
    for l in lines.values():
        l.close()
    kb_w.close()
    kb_p.close()
    return res


# ---------------------------------------------------------------- system calls

def strace_counts(path):
    """{system call: calls} from the table of `strace -c`."""
    calls = {}
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return calls
    for line in lines:
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^\d+\.\d+$", parts[0]) and parts[-1] != "total":
            calls[parts[-1]] = int(parts[3])
    return calls


class Tracer:
    """strace -c attached to running processes, ended with SIGINT."""

    def __init__(self, work):
        self.work, self.traces = work, []

    def attach(self, pid, name):
        out = os.path.join(self.work, "trace-%s-%d.txt" % (name, next(SERIAL)))
        t = spawn(["strace", "-c", "-o", out, "-p", str(pid)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.traces.append((name, t, out))
        time.sleep(0.3)  # attached

    def finish(self):
        res = {}
        for name, t, out in self.traces:
            if t.poll() is None:
                t.send_signal(2)
            try:
                t.wait(10)
            except subprocess.TimeoutExpired:
                t.kill()
                t.wait()
            res[name] = strace_counts(out)
        return res


def case_syscalls(build, work, pump, quick=False):
    """System calls per byte, counted with strace -c (which slows the
    programs it watches: only the counts are kept)."""
    res = {}
    # At the line's pace only: faster, the tracer's slowing would lose bytes.
    for rate, seconds in ((LINE_RATE, 2 if quick else 5),):
        data = waypoint_data(int(rate * seconds))
        caps = start_captures(TTY3, build, work, "trace", pump)
        tr = Tracer(work)
        for c in caps:
            tr.attach(c.p.pid, c.kind)
        fed = [{} for _ in caps]
        threads = [threading.Thread(target=feed, args=(c.line.master, data, rate, r)) for c, r in zip(caps, fed)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        settle(caps, quiet=0.5, limit=60)
        counts = tr.finish()
        case = {}
        for c in caps:
            c.finish()
            case[c.kind] = {"bytes": len(data), "calls": counts.get(c.kind, {}),
                            "lost": c.losses(data)}
        res["capture %d B/s" % rate] = case
    for rate, size in ((LINE_RATE, 24 * 1024), (None, (20 if quick else 100) * 1024)):
        tr = Tracer(work)
        # Into a paced reader, from 2 s in: the line is full by then, and
        # what is counted is the waiting on it.
        delay = 2.0 if rate else 0.0
        attached = {}

        def attach(procs):
            def later():
                time.sleep(delay)
                for k in ("wpsend", "cat"):
                    try:
                        state = open("/proc/%d/stat" % procs[k].pid).read().rsplit(")", 1)[1].split()[0]
                    except OSError:
                        continue
                    if state != "Z":
                        attached[k] = time.monotonic()
                        tr.attach(procs[k].pid, k)
            t = threading.Thread(target=later)
            t.start()
            if not delay:
                t.join()
        r = case_send(build, work, pump, size, rate, "tracesend", on_start=attach)
        counts = tr.finish()
        name = "send into 480 B/s, line full" if rate else "send fast"
        res[name] = {k: {"bytes": r[k]["bytes"], "calls": counts.get(k, {}),
                         "seconds": max(1e-3, r[k]["seconds"] - delay - 0.3)} for k in ("wpsend", "cat")}
    return res


# ---------------------------------------------------------------- reporting

def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt(st, form="%.2f", unit=""):
    if st is None:
        return "n/a"
    if st["n"] == 1 or st["min"] == st["max"]:
        return (form % st["median"]) + unit
    return "%s%s (%s–%s)" % (form % st["median"], unit, form % st["min"], form % st["max"])


def ratio(a, b, floor=1e-9):
    return a / b if b is not None and a is not None and b > floor else None


def collect(runs, key, field):
    return stats([r.get(key, {}).get(field) for r in runs])


def machine():
    model = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    distro = ""
    try:
        for line in open("/etc/os-release"):
            if line.startswith("PRETTY_NAME="):
                distro = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    mem = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                mem = "%.0f GiB" % (int(line.split()[1]) / 1048576)
    except OSError:
        pass
    return "%s, %d cores visible, %s; %s; Linux %s; Python %s" % (
        model, os.cpu_count() or 0, mem, distro, platform.release(), platform.python_version())


def commit():
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "platform", "serial",
                                "sender", "receiver"], capture_output=True, text=True).stdout.strip()
        return head + (" (programs' sources changed since)" if dirty else "")
    except OSError:
        return "unknown"


def loadavg():
    try:
        return open("/proc/loadavg").read().split()[:3]
    except OSError:
        return ["?"] * 3


def build_programs(build):
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        text = open(cache).read()
        kind = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", text, re.M)
        if (kind and kind.group(1) not in ("Release", "RelWithDebInfo", "")) or \
                re.search(r"^WP_SANITIZE:BOOL=ON$", text, re.M):
            sys.exit("run.py: %s is a %s%s build; give --build a folder of its own for the bench" % (
                build, kind.group(1) if kind else "?", " sanitizer" if "WP_SANITIZE:BOOL=ON" in text else ""))
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DWP_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j6", "--target", "wprecv", "wpsend"], check=True,
                   stdout=subprocess.DEVNULL)


def plot(results, path):
    """CPU against received rate in the flood ladder, one line a program."""
    try:
        import matplotlib
    except ImportError:
        # Debian's matplotlib belongs to Debian's python3.
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            return subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--plot-only",
                                   "--json", results["json_path"], "--plot", path]).returncode == 0
        print("run.py: no matplotlib (apt-get install python3-matplotlib); no plot", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 6.2), dpi=110)
    styles = {"wprecv-tty": ("wprecv, screen a terminal", "tab:red", "o-"),
              "wprecv-file": ("wprecv, output to a file", "tab:red", "o:"),
              "cat-tty": ("cat, screen a terminal", "tab:blue", "s-"),
              "picocom-tty": ("picocom --logfile, screen a terminal", "tab:green", "^-")}
    ladder = list(results["flood"])
    if "paced" in results:  # the line's own pace, as the first step
        ladder.insert(0, {"runs": results["paced"]})
    for key, (label, color, style) in styles.items():
        whole, lossy = ([], [], [], []), ([], [])
        for step in ladder:
            runs = [r[key] for r in step["runs"] if key in r]
            if not runs:
                continue
            cpu = stats([r["cpu_pct"] for r in runs])
            rate = statistics.median([r.get("rate", LINE_RATE) for r in runs])
            if any(r.get("screen_lost") or r.get("file_lost") for r in runs):
                lossy[0].append(rate / 1e6)
                lossy[1].append(cpu["median"])
                continue
            whole[0].append(rate / 1e6)
            whole[1].append(cpu["median"])
            whole[2].append(cpu["median"] - cpu["min"])
            whole[3].append(cpu["max"] - cpu["median"])
        if whole[0]:
            ax.errorbar(whole[0], whole[1], yerr=[whole[2], whole[3]], fmt=style, color=color, label=label,
                        capsize=3, markersize=5, linewidth=1.5)
        if lossy[0]:
            ax.plot(lossy[0], lossy[1], "+" if "file" in key else "x", color=color, markersize=9, mew=2,
                    label=label.split(",")[0] + (" (file)" if "file" in key else "") + ": bytes lost")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("received rate, MB/s (bytes shown whole / time to show them); x, +: bytes lost")
    ax.set_ylabel("CPU, % of one core")
    ax.set_title("Capturing a flood: CPU against received rate (median, min–max of %d runs)"
                 % max(len(s["runs"]) for s in ladder), fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8.5, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2, frameon=False)
    fig.tight_layout()
    fig.savefig(path)
    return True


def report(res):
    """The tables of RESULTS.md, from the figures of every run."""
    out = []

    def table(head, rows):
        out.append("| " + " | ".join(head) + " |")
        out.append("|" + "|".join(" --- " for _ in head) + "|")
        for r in rows:
            out.append("| " + " | ".join(r) + " |")
        out.append("")

    if "idle" in res:
        runs = res["idle"]
        out.append("### Idle, %d s, %d runs" % (res["config"]["idle_s"], len(runs)))
        out.append("")
        table(["program", "CPU, % of a core", "wakeups per second", "preempted per second"],
              [[k, fmt(collect(runs, k, "cpu_pct"), "%.3f", " %"), fmt(collect(runs, k, "wakeups_s"), "%.1f"),
                fmt(collect(runs, k, "preempted_s"), "%.1f")]
               for k in ("wprecv", "cat", "picocom")])
    if "paced" in res:
        runs = res["paced"]
        out.append("### Paced capture, 480 B/s for %d s (%d B), %d runs" % (
            res["config"]["paced_s"], res["config"]["paced_s"] * LINE_RATE, len(runs)))
        out.append("")
        rows = []
        for k in ("wprecv-tty", "cat-tty", "picocom-tty", "wprecv-file", "cat-file"):
            peer = "cat-tty" if k.endswith("tty") else "cat-file"
            rows.append([k, fmt(collect(runs, k, "cpu_s"), "%.3f", " s"),
                         fmt(stats([ratio(r[k]["cpu_s"], r[peer]["cpu_s"]) for r in runs]), "%.2f", "×"),
                         fmt(collect(runs, k, "cpu_pct"), "%.2f", " %"),
                         fmt(collect(runs, k, "wakeups_s"), "%.0f"),
                         fmt(collect(runs, k, "delay_median_ms"), "%.2f", " ms"),
                         fmt(collect(runs, k, "delay_worst_ms"), "%.1f", " ms"),
                         fmt(collect(runs, k, "reads_per_byte"), "%.2f"),
                         fmt(collect(runs, k, "writes_per_byte"), "%.2f"),
                         fmt(collect(runs, k, "screen_lost"), "%d"),
                         fmt(collect(runs, k, "file_lost"), "%d")])
        table(["program-output", "CPU", "vs cat", "CPU, % of a core", "wakeups/s", "delay median",
               "delay worst", "reads/byte", "writes/byte", "lost on screen", "lost in file"], rows)
    for name, title in (("stall", "Screen stalled 2 s"), ("sustained", "Sustained flood"),
                        ("scale_recv", "How capture cost grows")):
        if name not in res:
            continue
        for case in res[name]:
            runs = case["runs"]
            out.append("### %s: %s, %d runs" % (title, case["label"], len(runs)))
            out.append("")
            rows = []
            keys = [k for k in ("wprecv-tty", "cat-tty", "picocom-tty", "wprecv-file", "cat-file")
                    if k in runs[0]]
            for k in keys:
                peer = "cat-tty" if k.endswith("tty") else "cat-file"
                rows.append([k, fmt(collect(runs, k, "rate"), "%.0f", " B/s"),
                             fmt(collect(runs, k, "cpu_pct"), "%.2f", " %"),
                             fmt(stats([ratio(r[k]["cpu_s"], r[peer]["cpu_s"]) if peer in r else None
                                        for r in runs]), "%.2f", "×"),
                             fmt(collect(runs, k, "us_per_byte"), "%.3f", " µs"),
                             fmt(collect(runs, k, "maxrss_kb"), "%.0f", " KB"),
                             fmt(collect(runs, k, "screen_lost"), "%d"),
                             fmt(collect(runs, k, "file_lost"), "%d")])
            table(["program-output", "received rate", "CPU, % of a core", "vs cat", "CPU per byte",
                   "peak memory", "lost on screen", "lost in file"], rows)
    if "flood" in res:
        out.append("### Flood ladder, %d s a step (the plot)" % res["config"]["flood_s"])
        out.append("")
        rows = []
        for step in res["flood"]:
            runs = step["runs"]
            for k in ("wprecv-tty", "cat-tty", "picocom-tty", "wprecv-file", "cat-file"):
                rows.append([step["label"], k, fmt(collect(runs, k, "rate"), "%.0f", " B/s"),
                             fmt(collect(runs, k, "cpu_pct"), "%.2f", " %"),
                             fmt(collect(runs, k, "wakeups_s"), "%.0f"),
                             fmt(collect(runs, k, "writes_per_byte"), "%.3f"),
                             fmt(collect(runs, k, "screen_lost"), "%d"),
                             fmt(collect(runs, k, "file_lost"), "%d")])
        table(["fed at", "program-output", "received rate", "CPU, % of a core", "wakeups/s",
               "writes/byte", "lost on screen", "lost in file"], rows)
    for name in ("send_paced", "send_fast", "scale_send"):
        if name not in res:
            continue
        for case in res[name]:
            runs = case["runs"]
            out.append("### Sending: %s, %d runs" % (case["label"], len(runs)))
            out.append("")
            rows = []
            for k in ("wpsend", "wpsend-file", "cat", "picocom"):
                rows.append([k, fmt(collect(runs, k, "seconds"), "%.1f", " s"),
                             fmt(collect(runs, k, "cpu_s"), "%.3f", " s"),
                             fmt(collect(runs, k, "cpu_pct"), "%.2f", " %"),
                             fmt(collect(runs, k, "wakeups_s"), "%.0f"),
                             fmt(collect(runs, k, "preempted_s"), "%.0f"),
                             fmt(collect(runs, k, "us_per_byte"), "%.3f", " µs"),
                             fmt(collect(runs, k, "maxrss_kb"), "%.0f", " KB"),
                             fmt(collect(runs, k, "line_lost"), "%d"),
                             fmt(collect(runs, k, "screen_lost"), "%d")])
            table(["program", "whole run", "CPU", "CPU, % of a core", "wakeups/s", "preempted/s", "CPU per byte",
                   "peak memory", "lost on the line", "lost on screen"], rows)
    if "syscalls" in res:
        out.append("### System calls (strace -c, one run; per byte, or per second while the line is full)")
        out.append("")
        rows = []
        for case, progs in res["syscalls"].items():
            for k, r in progs.items():
                calls = r["calls"]
                if not calls:
                    continue
                total = sum(calls.values())
                top = sorted(calls.items(), key=lambda x: -x[1])[:6]
                per = ", ".join("%s %.2f" % (n, c / r["bytes"]) for n, c in top)
                text = "%.2f per byte" % (total / r["bytes"])
                if case.startswith("send into"):
                    per = "a second: " + ", ".join("%s %.0f" % (n, c / r["seconds"]) for n, c in top)
                    text = "%.0f a second" % (total / r["seconds"])
                rows.append([case, k, text, per])
        table(["case", "program", "system calls", "the most frequent"], rows)
    if "callgrind" in res:
        import callgrind
        out.append("### Instructions and calls a byte (callgrind)")
        out.append("")
        out.append(callgrind.report(res["callgrind"]))
        out.append("")
    return "\n".join(out)


SCALE_RATE = 184320  # a rate every capturing program holds without loss


def parse_size(text):
    text = text.strip().upper()
    mult = {"K": 1024, "M": 1 << 20}.get(text[-1:], 1)
    return int(text.rstrip("KM")) * mult


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build folder (default build/, configured RelWithDebInfo)")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build")
    ap.add_argument("--quick", action="store_true", help="every case, short and once: a minute or two")
    ap.add_argument("--runs", type=int, help="runs of each case (default 3, 1 with --quick)")
    ap.add_argument("--only", default="idle,paced,stall,flood,sustained,send,scale_recv,scale_send,syscalls,callgrind")
    ap.add_argument("--sizes", help="sizes for scale_recv and scale_send, as 10K,1M,100M "
                    "(default 10K,1M; 100M takes half an hour today)")
    ap.add_argument("--json", default=os.path.join(HERE, "results.json"))
    ap.add_argument("--plot", default=os.path.join(HERE, "flood.png"))
    ap.add_argument("--plot-only", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.plot_only:
        with open(args.json) as f:
            sys.exit(0 if plot(json.load(f), args.plot) else 1)
    for tool in ("picocom", "cat"):
        if shutil.which(tool) is None:
            sys.exit("run.py: %s is needed (apt-get install %s)" % (tool, tool))
    only = set(args.only.split(","))
    runs = args.runs or (1 if args.quick else 3)
    q = args.quick
    cfg = {"idle_s": 3 if q else 20, "paced_s": 6 if q else 60, "flood_s": 0.5 if q else 4,
           "sustained_s": 3 if q else 30, "stall_s": 4 if q else 8, "runs": runs,
           "ladder": [11520, 46080, 184320, 737280, 1474560, 2949120, None],
           "scale_sizes": [parse_size(x) for x in (args.sizes or "10K,1M").split(",")],
           "scale_rate": SCALE_RATE,
           "send_paced_kb": 24 if q else 36, "send_fast_kb": 256 if q else 1024}
    if not args.no_build:
        build_programs(args.build)
    sys.setswitchinterval(0.0005)
    res = {"config": cfg, "machine": machine(), "commit": commit(),
           "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "command": "python3 bench/run.py " + " ".join(sys.argv[1:]), "load_start": loadavg(),
           "json_path": args.json}
    print("machine: %s\ncommit: %s\nload: %s" % (res["machine"], res["commit"], " ".join(res["load_start"])),
          flush=True)
    pump = Pump()
    t_all = time.monotonic()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("run.py: terminated"))
    try:
        run_cases(args, cfg, only, runs, res, pump, t_all)
    finally:
        end_leftovers()
    pump.close()
    res["load_end"] = loadavg()
    res["seconds"] = time.monotonic() - t_all
    with open(args.json, "w") as f:
        json.dump(res, f, indent=1)
    print("done in %.0f s; load %s" % (res["seconds"], " ".join(res["load_end"])), flush=True)
    if "flood" in only:
        plot(res, args.plot)
    print()
    print(report(res))


def run_cases(args, cfg, only, runs, res, pump, t_all):

    def say(text):
        print("[%4.0f s] %s" % (time.monotonic() - t_all, text), flush=True)

    with tempfile.TemporaryDirectory(prefix="wpbench.") as work:
        if "idle" in only:
            say("idle, %d s x %d" % (cfg["idle_s"], runs))
            res["idle"] = [case_idle(args.build, work, pump, cfg["idle_s"]) for _ in range(runs)]
        if "paced" in only:
            say("paced capture, %d s x %d" % (cfg["paced_s"], runs))
            res["paced"] = [case_paced(args.build, work, pump, cfg["paced_s"]) for _ in range(runs)]
        if "stall" in only:
            res["stall"] = []
            for rate in (LINE_RATE, 11520, 92160):
                say("screen stalled 2 s at %d B/s x %d" % (rate, runs))
                span = cfg["stall_s"]
                res["stall"].append({"label": "fed at %d B/s for %d s, terminal not read for 2 s from %d s in"
                                     % (rate, span, span // 4),
                                     "runs": [flood_step(args.build, work, pump, rate, span, TTY3 + FILE2[:1],
                                                         "stall", stall=(span // 4, 2.0), size=rate * span)
                                              for _ in range(runs)]})
        if "flood" in only:
            res["flood"] = []
            for rate in cfg["ladder"]:
                say("flood step %s B/s, %g s x %d" % (rate or "unpaced", cfg["flood_s"], runs))
                res["flood"].append({"label": "%d B/s" % rate if rate else "unpaced", "rate": rate,
                                     "runs": [flood_step(args.build, work, pump, rate, cfg["flood_s"],
                                                         TTY3 + FILE2, "flood") for _ in range(runs)]})
        if "sustained" in only:
            res["sustained"] = []
            for rate in (1000000,):
                say("sustained flood %s B/s, %d s x %d" % (rate or "unpaced", cfg["sustained_s"], runs))
                res["sustained"].append({
                    "label": "fed at %s for %d s" % ("%d B/s" % rate if rate else "what the line takes",
                                                     cfg["sustained_s"]),
                    "runs": [flood_step(args.build, work, pump, rate, cfg["sustained_s"], TTY3 + FILE2[:1],
                                        "sustained") for _ in range(runs)]})
        if "send" in only:
            say("sending %d KB into a 480 B/s reader x %d" % (cfg["send_paced_kb"], runs))
            res["send_paced"] = [{"label": "%d KB file into a reader at 480 B/s" % cfg["send_paced_kb"],
                                  "runs": [case_send(args.build, work, pump, cfg["send_paced_kb"] * 1024,
                                                     LINE_RATE, "sendp") for _ in range(runs)]}]
            say("sending %d KB into a fast reader x %d" % (cfg["send_fast_kb"], runs))
            res["send_fast"] = [{"label": "%d KB file into a reader that takes all it can" % cfg["send_fast_kb"],
                                 "runs": [case_send(args.build, work, pump, cfg["send_fast_kb"] * 1024, None,
                                                    "sendf") for _ in range(runs)]}]
        for name in ("scale_recv", "scale_send"):
            if name not in only:
                continue
            res[name] = []
            for size in cfg["scale_sizes"]:
                label = "%d KB" % (size // 1024) if size < 1 << 20 else "%d MB" % (size >> 20)
                if name == "scale_recv":
                    say("growth: %s captured at %d B/s x %d" % (label, SCALE_RATE, runs))
                    res[name].append({
                        "label": "%s fed at %d B/s" % (label, SCALE_RATE),
                        "runs": [flood_step(args.build, work, pump, SCALE_RATE, 0, TTY3, "scale", size=size)
                                 for _ in range(runs)]})
                else:
                    say("growth: %s sent x %d" % (label, runs))
                    res[name].append({
                        "label": "%s file into a reader that takes all it can" % label,
                        "runs": [case_send(args.build, work, pump, size, None, "scales") for _ in range(runs)]})
        if "callgrind" in only and shutil.which("valgrind"):
            import callgrind
            say("instructions and calls a byte, under callgrind")
            res["callgrind"] = callgrind.measure(args.build, args.quick)
        if "syscalls" in only and shutil.which("strace"):
            say("system calls, under strace -c")
            res["syscalls"] = case_syscalls(args.build, work, pump, args.quick)


if __name__ == "__main__":
    main()
