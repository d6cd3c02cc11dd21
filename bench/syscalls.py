# SPDX-License-Identifier: MIT
"""System calls by name, counted with strace attached to the running
programs (which slows them: only the counts are kept, at the line's pace
or on a full line, where the slowing changes nothing)."""

import os
import re
import subprocess
import threading
import time

from capture import TTY, feed, start_captures
from figures import table
from procs import SERIAL, settle, spawn
from sending import case_send
from streams import LINE_RATE, waypoint_data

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


def wait_traced(pid, limit=10.0):
    """Wait until a tracer is attached to `pid` (or it has ended)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("TracerPid:"):
                        if int(line.split()[1]) != 0:
                            return True
                        break
        except OSError:
            return False
        time.sleep(0.005)
    return False


class Tracer:
    """strace -c attached to running processes, ended with SIGINT."""

    def __init__(self, work):
        self.work, self.traces = work, []

    def attach(self, pid, name):
        out = os.path.join(self.work, "trace-%s-%d.txt" % (name, next(SERIAL)))
        t = spawn(["strace", "-c", "-o", out, "-p", str(pid)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        self.traces.append((name, t, out))
        wait_traced(pid)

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
        caps = start_captures(TTY, build, work, "trace", pump)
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


def case(ctx):
    return case_syscalls(ctx.build, ctx.work, ctx.pump, ctx.quick)


def report(res, cfg):
    out = ["### System calls (strace -c, one run; per byte, or per second while the line is full)", ""]
    rows = []
    for case, progs in res.items():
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
    return out + table(["case", "program", "system calls", "the most frequent"], rows)
