# SPDX-License-Identifier: MIT
"""Capturing: wprecv beside its peers on the same stream at the same time
(cat, picocom --logfile, tio --log), each its screen a terminal the pump
reads, and wprecv and cat again with their output in a file.  The cases:
idle, paced (the line's pace), a stalled screen, the flood ladder, a
sustained flood, and how the cost grows with the size captured."""

import bisect
import os
import statistics
import subprocess
import threading
import time

import wptest
from figures import collect, fmt, ratios, table
from procs import (SERIAL, as_terminal, onlcr_on, peak_memory_kb, proc_cpu_ns, proc_io_calls, proc_switches,
                   read_file, reap, settle, spawn, wait_raw)
from streams import LINE_RATE, START_TEXT, after_start_line, compare, onlcr, render, text_stream, waypoint_data

ESC = b"\x1b"
QUIT = {"wprecv": ESC, "picocom": b"\x01\x18", "tio": b"\x14q"}   # Esc; C-a C-x; C-t q


def peer_argv(kind, line, log):
    """How a peer captures from `line` into the file `log`."""
    if kind == "picocom":
        return ["picocom", "-q", "-b", "4800", "--nolock", "--logfile", log, line]
    return ["tio", "--mute", "-b", "4800", "--log", "--log-file", log, line]


class Capture:
    """A program capturing from a line: wprecv, cat, picocom or tio, its
    standard output a terminal the pump reads ("tty") or a file ("file")."""

    def __init__(self, kind, screen, build, work, tag, pump, timed=False):
        self.kind, self.screen_kind, self.pump = kind, screen, pump
        # A name of its own: wprecv would ask before overwriting a file, and
        # picocom and tio append to their logs.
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
            argv = peer_argv(kind, self.line.path, self.file)
        self.p = spawn(argv, env=env, stdin=stdin, stdout=stdout, stderr=err, preexec_fn=pre, cwd=work)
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
            elif kind in ("picocom", "tio"):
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

    def quit(self):
        """Type the program's key to end it (cat is ended with SIGTERM)."""
        if self.kind == "cat":
            self.p.terminate()
        else:
            os.write(self.kb.master if self.kb is not None else self.keys, QUIT[self.kind])

    def finish(self, quit=True):
        """End the program as its user would (with `quit` false, it has
        been told already); returns its rusage, and notes its peak memory
        (wait4's ru_maxrss would give the bench's own, which the child had
        before exec)."""
        self.maxrss_kb = peak_memory_kb(self.p.pid)
        if self.kb is not None:
            self.onlcr = onlcr_on(self.kb.master)
        if quit:
            self.quit()
        timer = threading.Timer(20.0, self.p.kill)
        timer.start()
        self.status, self.rusage = reap(self.p)
        self.ended_at = time.monotonic()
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
            got = read_file(self.out_path)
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
            out["file_lost"], out["file_extra"] = compare(text_stream(data), read_file(self.file))
        elif self.kind in ("picocom", "tio"):
            out["file_lost"], out["file_extra"] = compare(data, read_file(self.file))
        return out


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

# tio writes each byte on its own and cannot keep up with a flood (it takes
# a core from 700 KB/s on): it runs where the line's pace is measured.
TTY = [("wprecv", "tty"), ("cat", "tty"), ("picocom", "tty")]
TTY4 = TTY + [("tio", "tty")]
FILE2 = [("wprecv", "file"), ("cat", "file")]
PEERS = ("picocom", "tio")         # the terminal programs; cat is the floor
SCALE_RATE = 184320                # a rate every capturing program holds without loss


def case_idle(build, work, pump, seconds):
    """The programs waiting with nothing arriving."""
    caps = start_captures(TTY4, build, work, "idle", pump)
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
    caps = start_captures(TTY4 + FILE2, build, work, "paced", pump, timed=True)
    time.sleep(0.3)
    sent_at = [0.0] * len(data)
    before = [(c.cpu_ns(), c.switches(), proc_io_calls(c.p.pid)) for c in caps]
    t0 = time.monotonic()
    at_line_pace([c.line.master for c in caps], data, sent_at)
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


def write_order(count, i):
    """The order in which byte `i` goes to `count` lines: each line in turn
    takes it first.  The line written first wakes its reader while the
    others are still being written, and that reader's CPU time comes out
    higher: with the order fixed, the first of two identical readers took
    10-20 % more than the second, enough to decide a comparison."""
    return [(i + k) % count for k in range(count)]


def at_line_pace(masters, data, sent_at=None, until=None):
    """Write `data` on every line at once, one byte every 1/480 s, noting
    when each went in `sent_at` (when its first line took it); stops early
    once `until()` is true.  How many bytes went."""
    t0 = time.monotonic()
    for i in range(len(data)):
        wait = t0 + i / LINE_RATE - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if until is not None and until():
            return i
        byte = data[i:i + 1]
        if sent_at is not None:
            sent_at[i] = time.monotonic()
        for k in write_order(len(masters), i):
            os.write(masters[k], byte)
    return len(data)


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


# ---------------------------------------------------------------- the cases, as the bench's table runs them

def idle(ctx):
    return [case_idle(ctx.build, ctx.work, ctx.pump, ctx.cfg["idle_s"]) for _ in range(ctx.runs)]


def paced(ctx):
    return [case_paced(ctx.build, ctx.work, ctx.pump, ctx.cfg["paced_s"]) for _ in range(ctx.runs)]


def stall(ctx):
    out = []
    span = ctx.cfg["stall_s"]
    for rate in (LINE_RATE, 11520, 92160):
        ctx.say("screen stalled 2 s at %d B/s x %d" % (rate, ctx.runs))
        out.append({"label": "fed at %d B/s for %d s, terminal not read for 2 s from %d s in" % (rate, span, span // 4),
                    "runs": [flood_step(ctx.build, ctx.work, ctx.pump, rate, span, TTY + FILE2[:1], "stall",
                                        stall=(span // 4, 2.0), size=rate * span) for _ in range(ctx.runs)]})
    return out


def flood(ctx):
    out = []
    for rate in ctx.cfg["ladder"]:
        ctx.say("flood step %s B/s, %g s x %d" % (rate or "unpaced", ctx.cfg["flood_s"], ctx.runs))
        out.append({"label": "%d B/s" % rate if rate else "unpaced", "rate": rate,
                    "runs": [flood_step(ctx.build, ctx.work, ctx.pump, rate, ctx.cfg["flood_s"], TTY + FILE2, "flood")
                             for _ in range(ctx.runs)]})
    return out


def sustained(ctx):
    rate, span = 1000000, ctx.cfg["sustained_s"]
    return [{"label": "fed at %d B/s for %d s" % (rate, span),
             "runs": [flood_step(ctx.build, ctx.work, ctx.pump, rate, span, TTY + FILE2[:1], "sustained")
                      for _ in range(ctx.runs)]}]


def scale(ctx):
    out = []
    for size in ctx.cfg["scale_sizes"]:
        label = size_label(size)
        ctx.say("growth: %s captured at %d B/s x %d" % (label, SCALE_RATE, ctx.runs))
        out.append({"label": "%s fed at %d B/s" % (label, SCALE_RATE),
                    "runs": [flood_step(ctx.build, ctx.work, ctx.pump, SCALE_RATE, 0, TTY, "scale", size=size)
                             for _ in range(ctx.runs)]})
    return out


def size_label(size):
    return "%d KB" % (size // 1024) if size < 1 << 20 else "%d MB" % (size >> 20)


# ---------------------------------------------------------------- their tables

ROWS = ("wprecv-tty", "cat-tty", "picocom-tty", "tio-tty", "wprecv-file", "cat-file")


def peer_of(key):
    return "cat-tty" if key.endswith("tty") else "cat-file"


def peers_in(runs):
    return [p for p in PEERS if p + "-tty" in runs[0]]


def cpu_ratios(runs, key):
    """The CPU of `key` against cat's beside it, and for wprecv's terminal
    row against each terminal program's, run by run."""
    cells = [fmt(ratios(runs, key, peer_of(key), "cpu_s"), "%.2f", "×")]
    cells += [fmt(ratios(runs, key, p + "-tty", "cpu_s"), "%.2f", "×") if key == "wprecv-tty" else ""
              for p in peers_in(runs)]
    return cells


def report_idle(res, cfg):
    out = ["### Idle, %d s, %d runs" % (cfg["idle_s"], len(res)), ""]
    return out + table(["program", "CPU, % of a core", "wakeups per second", "preempted per second"],
                       [[k, fmt(collect(res, k, "cpu_pct"), "%.3f", " %"), fmt(collect(res, k, "wakeups_s"), "%.1f"),
                         fmt(collect(res, k, "preempted_s"), "%.1f")] for k in ("wprecv", "cat") + PEERS])


def report_paced(res, cfg):
    out = ["### Paced capture, 480 B/s for %d s (%d B), %d runs" % (cfg["paced_s"], cfg["paced_s"] * LINE_RATE,
                                                                    len(res)), ""]
    rows = []
    for k in ROWS:
        rows.append([k, fmt(collect(res, k, "cpu_s"), "%.3f", " s")] + cpu_ratios(res, k) + [
            fmt(collect(res, k, "wakeups_s"), "%.0f"),
            fmt(collect(res, k, "delay_median_ms"), "%.2f", " ms"), fmt(collect(res, k, "delay_worst_ms"), "%.1f", " ms"),
            fmt(collect(res, k, "reads_per_byte"), "%.2f"), fmt(collect(res, k, "writes_per_byte"), "%.2f"),
            fmt(collect(res, k, "screen_lost"), "%d"), fmt(collect(res, k, "file_lost"), "%d")])
    return out + table(["program-output", "CPU", "vs cat"] + ["vs " + p for p in peers_in(res)] +
                       ["wakeups/s", "delay median", "delay worst", "reads/byte", "writes/byte", "lost on screen",
                        "lost in file"], rows)


def report_steps(res, title):
    out = []
    for case in res:
        runs = case["runs"]
        out += ["### %s: %s, %d runs" % (title, case["label"], len(runs)), ""]
        rows = []
        for k in (k for k in ROWS if k in runs[0]):
            rows.append([k, fmt(collect(runs, k, "rate"), "%.0f", " B/s"), fmt(collect(runs, k, "cpu_pct"), "%.2f", " %")]
                        + cpu_ratios(runs, k) +
                        [fmt(collect(runs, k, "us_per_byte"), "%.3f", " µs"),
                         fmt(collect(runs, k, "wakeups_s"), "%.0f"), fmt(collect(runs, k, "writes_per_byte"), "%.3f"),
                         fmt(collect(runs, k, "maxrss_kb"), "%.0f", " KB"),
                         fmt(collect(runs, k, "screen_lost"), "%d"), fmt(collect(runs, k, "file_lost"), "%d")])
        out += table(["program-output", "received rate", "CPU, % of a core", "vs cat"] +
                     ["vs " + p for p in peers_in(runs)] +
                     ["CPU per byte", "wakeups/s", "writes/byte", "peak memory", "lost on screen", "lost in file"], rows)
    return out


def report_stall(res, cfg):
    return report_steps(res, "Screen stalled 2 s")


def report_flood(res, cfg):
    return report_steps(res, "Flood ladder, %g s a step" % cfg["flood_s"])


def report_sustained(res, cfg):
    return report_steps(res, "Sustained flood")


def report_scale(res, cfg):
    return report_steps(res, "How capture cost grows")
