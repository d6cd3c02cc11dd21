#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""wprecv's two quick ways at the line's pace, and what they are worth.

  python3 bench/fastpath.py --no-build      # the programs in build/: about a minute
  python3 bench/run.py --only fastpath      # the same, as one of the bench's cases

At the line's pace (one byte every 1/480 s) the idle wait reads the line
with a read that waits itself, in place of a poll and a read: a byte costs
the read and the screen's write, two system calls, as under cat.  A key
cuts that read short through its own signal (SIGURG from a second
description of standard input), so that Esc ends the capture at once.

Which ways are taken is seen from what the program does, under strace
(`trace_paths`): while the stream comes, its waits are reads of its line
and next to no polls (the line-pace read); when Esc comes, SIGURG arrives
and the read that was waiting ends before its half second runs out (the
keys' signal).  Neither depends on how quick the machine is.  cat runs
beside it on the same stream, traced the same way: its calls a byte are
the floor.

What they are worth (`esc_latency`, no tracer): the time from Esc typed
at wprecv's terminal to its exit, while a line is at the line's pace,
beside picocom's C-a C-x and tio's C-t q typed at the same moment on the
same stream; the median and the worst of several tries a run.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lib"))
from capture import Capture, at_line_pace  # noqa: E402
from figures import collect, fmt, ratios, table  # noqa: E402
from procs import SERIAL, Pump, ROOT, build_programs, end_leftovers, spawn  # noqa: E402
from streams import LINE_RATE, waypoint_data  # noqa: E402
from syscalls import wait_traced  # noqa: E402

WAITS = ("poll", "ppoll", "epoll_wait", "epoll_pwait", "select", "pselect6")
LATENCY_PEERS = ("picocom", "tio")


# ---------------------------------------------------------------- the trace

CALL = re.compile(r"^(\d+\.\d+) (\w+)\((.*)\) += (-?\d+|\?)(?: \S+)?.*?(?:<(\d+\.\d+)>)?$")
SIGNAL = re.compile(r"^(\d+\.\d+) --- (SIG\w+)")


def parse_trace(path):
    """([(start, name, first argument, result, seconds)], [(time, signal)])
    from `strace -ttt -T`."""
    calls, signals = [], []
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return calls, signals
    for line in lines:
        m = CALL.match(line)
        if m:
            arg = m.group(3).split(",", 1)[0].strip()
            result = None if m.group(4) == "?" else int(m.group(4))
            calls.append((float(m.group(1)), m.group(2), arg, result, float(m.group(5) or 0)))
            continue
        m = SIGNAL.match(line)
        if m:
            signals.append((float(m.group(1)), m.group(2)))
    return calls, signals


def line_fds(pid, path):
    """The descriptors by which process `pid` holds `path` open."""
    fds = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                    fds.add(fd)
            except OSError:
                pass
    except OSError:
        pass
    return fds


def verdicts(calls, signals, fds, t_feed, t_key, fed):
    """What the trace of wprecv says: its calls a byte while the stream
    came, and whether each quick way was taken."""
    during = [c for c in calls if t_feed <= c[0] < t_key]
    by_name = {}
    for c in during:
        by_name[c[1]] = by_name.get(c[1], 0) + 1
    waits = sum(by_name.get(n, 0) for n in WAITS)
    line_reads = sum(1 for c in during if c[1] == "read" and c[2] in fds)
    after = [c for c in calls if c[0] + c[4] >= t_key]
    timed_out = [c for c in after if c[1] == "read" and c[2] in fds and c[3] == 0]
    sigurg = any(t >= t_key and name == "SIGURG" for t, name in signals)
    return {"bytes": fed, "calls_per_byte": len(during) / max(1, fed),
            "calls": {n: k / max(1, fed) for n, k in by_name.items()},
            "line_reads": line_reads, "waits": waits,
            # Nearly every wait a read of the line; the polls left are the
            # ones a half second or the start asks for.  Bytes that come
            # together (a slow machine) make fewer reads, and as many fewer
            # polls when the read is not taken.
            "line_pace_read": line_reads >= 10 and waits * 4 <= line_reads,
            "sigurg": sigurg, "reads_left_to_run_out": len(timed_out),
            "keys_signal": sigurg and not timed_out}


def trace_paths(build, work, pump, seconds=3.0):
    """wprecv and cat on one stream at the line's pace, both traced;
    then Esc at wprecv, the stream stopped at the same moment.  What the
    traces say, for wprecv (with its verdicts) and for cat."""
    caps = [Capture("wprecv", "tty", build, work, "fast", pump), Capture("cat", "tty", build, work, "fast", pump)]
    traces = {}
    try:
        for c in caps:
            out = os.path.join(work, "fast-%s-%d.trace" % (c.kind, next(SERIAL)))
            traces[c.kind] = (spawn(["strace", "-ttt", "-T", "-o", out, "-p", str(c.p.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), out)
            if not wait_traced(c.p.pid):
                raise RuntimeError("strace did not attach to %s" % c.kind)
        fds = line_fds(caps[0].p.pid, caps[0].line.path)
        data = waypoint_data(int(seconds * LINE_RATE))
        t_feed = time.time()
        fed = at_line_pace([c.line.master for c in caps], data)
        t_key = time.time()
        caps[0].quit()
        t_cat = time.time()
    finally:
        for c in caps:
            c.finish(quit=c.kind == "cat")
        for t, _ in traces.values():
            t.wait(30)
    res = {}
    calls, signals = parse_trace(traces["wprecv"][1])
    res["wprecv"] = verdicts(calls, signals, fds, t_feed, t_key, fed)
    res["wprecv"]["exited"] = caps[0].status == 0
    calls, _ = parse_trace(traces["cat"][1])
    during = [c for c in calls if t_feed <= c[0] < t_cat]
    res["cat"] = {"bytes": fed, "calls_per_byte": len(during) / max(1, fed)}
    return res


# ---------------------------------------------------------------- Esc to exit

def esc_latency(build, work, pump, tries):
    """Esc (and the peers' keys) typed while the line is at its pace:
    seconds from the key to the exit, a list a program."""
    kinds = ("wprecv",) + LATENCY_PEERS
    got = {k: [] for k in kinds}
    for i in range(tries):
        caps = [Capture(k, "tty", build, work, "esc", pump) for k in kinds]
        stop = threading.Event()
        feeder = threading.Thread(target=at_line_pace, args=([c.line.master for c in caps],
                                                             waypoint_data(LINE_RATE * 10), None, stop.is_set))
        feeder.start()
        # A second and a part of one in, the part different each try.
        time.sleep(1.0 + (i * 0.137) % 0.5)
        keyed, ended = {}, {}

        def wait_end(c):
            # Ended, not reaped: the line stays fed (and open) until all are.
            os.waitid(os.P_PID, c.p.pid, os.WEXITED | os.WNOWAIT)
            ended[c.kind] = time.monotonic()
        waiters = [threading.Thread(target=wait_end, args=(c,)) for c in caps]
        for c, w in zip(caps, waiters):
            keyed[c.kind] = time.monotonic()
            c.quit()
            w.start()
        for w in waiters:
            w.join(30)
        stop.set()
        feeder.join()
        for c in caps:
            c.finish(quit=False)
            got[c.kind].append(ended.get(c.kind, c.ended_at) - keyed[c.kind])
    return got


# ---------------------------------------------------------------- as a case

def one_run(build, work, pump, cfg):
    run = {"paths": trace_paths(build, work, pump, cfg.get("fastpath_s", 3.0))}
    lat = esc_latency(build, work, pump, cfg.get("esc_tries", 8))
    for k, v in lat.items():
        run[k] = {"esc_median_ms": statistics.median(v) * 1e3, "esc_worst_ms": max(v) * 1e3}
    run["wprecv"]["calls_per_byte"] = run["paths"]["wprecv"]["calls_per_byte"]
    run["cat"] = {"calls_per_byte": run["paths"]["cat"]["calls_per_byte"]}
    return run


def case(ctx):
    return [one_run(ctx.build, ctx.work, ctx.pump, ctx.cfg) for _ in range(ctx.runs)]


def taken(runs, way):
    seen = [r["paths"]["wprecv"][way] for r in runs]
    if all(seen):
        return "taken in every run"
    return "**NOT TAKEN** in %d of %d runs" % (seen.count(False), len(seen))


def report(res, cfg):
    out = ["### At the line's pace: Esc to exit, system calls a byte, the quick ways (%d runs)" % len(res), ""]
    rows = [["wprecv (Esc)", fmt(collect(res, "wprecv", "esc_median_ms"), "%.1f", " ms"),
             fmt(collect(res, "wprecv", "esc_worst_ms"), "%.1f", " ms")] +
            [fmt(ratios(res, "wprecv", p, "esc_median_ms"), "%.2f", "×") for p in LATENCY_PEERS]]
    rows += [[p + (" (C-a C-x)" if p == "picocom" else " (C-t q)"), fmt(collect(res, p, "esc_median_ms"), "%.1f", " ms"),
              fmt(collect(res, p, "esc_worst_ms"), "%.1f", " ms"), "", ""] for p in LATENCY_PEERS]
    out += table(["key to exit, %d tries a run" % cfg.get("esc_tries", 8), "median", "worst", "wprecv vs picocom",
                  "wprecv vs tio"], rows)
    out += table(["system calls a byte (strace)", "wprecv", "cat", "wprecv vs cat"],
                 [["at 480 B/s", fmt(collect(res, "wprecv", "calls_per_byte"), "%.2f"),
                   fmt(collect(res, "cat", "calls_per_byte"), "%.2f"),
                   fmt(ratios(res, "wprecv", "cat", "calls_per_byte"), "%.2f", "×")]])
    out += ["- the line-pace read (a wait is a read of the line, not a poll): %s" % taken(res, "line_pace_read"),
            "- the keys' signal (SIGURG ends the read at once): %s" % taken(res, "keys_signal"), ""]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default build/)")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    for tool in ("strace", "picocom", "tio"):
        if shutil.which(tool) is None:
            sys.exit("fastpath.py: %s is needed (apt-get install %s)" % (tool, tool))
    build = os.path.abspath(args.build)
    if not args.no_build:
        build_programs(build)
    pump = Pump()
    try:
        with tempfile.TemporaryDirectory(prefix="wpfast.") as work:
            res = [one_run(build, work, pump, {}) for _ in range(args.runs)]
    finally:
        end_leftovers()
        pump.close()
    print("\n".join(report(res, {})))
    bad = [w for w in ("line_pace_read", "keys_signal") if not all(r["paths"]["wprecv"][w] for r in res)]
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
