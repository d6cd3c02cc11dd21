# SPDX-License-Identifier: MIT
"""Sending: wpsend (its screen a terminal, and again with its output in a
file) beside `cat file` and picocom (the file typed at it, with --echo),
each sending one waypoint file into a reader of its own at once."""

import os
import select
import subprocess
import threading
import time

import wptest
from capture import QUIT, size_label
from figures import collect, fmt, ratios, table
from procs import (SERIAL, PeakWatch, after_exec, as_terminal, held_open, onlcr_on, peak_memory_kb, proc_cpu_ns,
                   proc_switches, read_file, reap, spawn, wait_raw)
from streams import LINE_RATE, compare, text_stream, waypoint_data, wpsend_line_bytes, wpsend_screen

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
    os.write(kb_p.master, QUIT["picocom"])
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
    shown = read_file(os.path.join(work, tag + ".out"))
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


def send(ctx):
    """A file into a reader at the line's pace, and a larger one into a
    reader that takes all it can."""
    paced_kb, fast_kb = ctx.cfg["send_paced_kb"], ctx.cfg["send_fast_kb"]
    ctx.say("sending %d KB into a 480 B/s reader x %d" % (paced_kb, ctx.runs))
    paced = {"label": "%d KB file into a reader at 480 B/s" % paced_kb,
             "runs": [case_send(ctx.build, ctx.work, ctx.pump, paced_kb * 1024, LINE_RATE, "sendp")
                      for _ in range(ctx.runs)]}
    ctx.say("sending %d KB into a fast reader x %d" % (fast_kb, ctx.runs))
    fast = {"label": "%d KB file into a reader that takes all it can" % fast_kb,
            "runs": [case_send(ctx.build, ctx.work, ctx.pump, fast_kb * 1024, None, "sendf")
                     for _ in range(ctx.runs)]}
    return [paced, fast]


def scale(ctx):
    out = []
    for size in ctx.cfg["scale_sizes"]:
        ctx.say("growth: %s sent x %d" % (size_label(size), ctx.runs))
        out.append({"label": "%s file into a reader that takes all it can" % size_label(size),
                    "runs": [case_send(ctx.build, ctx.work, ctx.pump, size, None, "scales") for _ in range(ctx.runs)]})
    return out


def report(res, cfg):
    out = []
    for case in res:
        runs = case["runs"]
        out += ["### Sending: %s, %d runs" % (case["label"], len(runs)), ""]
        rows = []
        for k in ("wpsend", "wpsend-file", "cat", "picocom"):
            mine = k.startswith("wpsend")
            rows.append([k, fmt(collect(runs, k, "seconds"), "%.1f", " s"), fmt(collect(runs, k, "cpu_s"), "%.3f", " s"),
                         fmt(collect(runs, k, "cpu_pct"), "%.2f", " %"),
                         fmt(collect(runs, k, "us_per_byte"), "%.3f", " µs"),
                         fmt(ratios(runs, k, "cat", "cpu_s"), "%.1f", "×") if mine else "",
                         fmt(ratios(runs, k, "picocom", "cpu_s"), "%.2f", "×") if mine else "",
                         fmt(collect(runs, k, "wakeups_s"), "%.0f"), fmt(collect(runs, k, "preempted_s"), "%.0f"),
                         fmt(collect(runs, k, "maxrss_kb"), "%.0f", " KB"),
                         fmt(collect(runs, k, "line_lost"), "%d"), fmt(collect(runs, k, "screen_lost"), "%d")])
        out += table(["program", "whole run", "CPU", "CPU, % of a core", "CPU per byte", "CPU vs cat", "CPU vs picocom",
                      "wakeups/s", "preempted/s", "peak memory", "lost on the line", "lost on screen"], rows)
    return out
