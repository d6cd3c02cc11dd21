# SPDX-License-Identifier: MIT
"""The goals, each from the cases that measure it: the figure as a ratio to
its peer in the same run (median, least and most of the runs), the
absolute figure beside the peer's, the goal, and whether every run met it."""

import os

from figures import collect, fmt, ratios, table
from procs import ROOT

IDLE_BOUND_MS = 500     # the idle wait's bound while a stream holds output


def largest_source(folder="platform"):
    """(lines, path) of the largest source file under `folder`."""
    best = (0, "")
    for top, _, names in os.walk(os.path.join(ROOT, folder)):
        for n in names:
            if n.endswith((".cpp", ".h", ".S", ".c")):
                path = os.path.join(top, n)
                with open(path, "rb") as f:
                    best = max(best, (f.read().count(b"\n"), os.path.relpath(path, ROOT)))
    return best


def verdict(ok):
    return "met" if ok else "**not met**"


def report(res):
    rows = []
    if "paced" in res:
        runs = res["paced"]
        r = ratios(runs, "wprecv-tty", "cat-tty", "cpu_s")
        beside = "%s against cat's %s; %s picocom's, %s tio's" % (
            fmt(collect(runs, "wprecv-tty", "cpu_s"), "%.3f", " s"), fmt(collect(runs, "cat-tty", "cpu_s"), "%.3f", " s"),
            fmt(ratios(runs, "wprecv-tty", "picocom-tty", "cpu_s"), "%.2f", "×"),
            fmt(ratios(runs, "wprecv-tty", "tio-tty", "cpu_s"), "%.2f", "×"))
        rows.append(["capture at 480 B/s, screen a terminal, CPU against cat", fmt(r, "%.2f", "×"), beside,
                     "≤ 1.10× in every run", verdict(r is not None and r["max"] <= 1.10)])
    if "callgrind" in res:
        cg = res["callgrind"]
        ins, cat = cg["received"]["instructions"], cg.get("received_cat", {}).get("instructions")
        parts = "%.0f in the model, %.0f in the screen's flush, %.0f in the idle wait; cat %.0f" % (
            cg["received"]["model"], cg["received"]["screen_flush"] or 0, cg["received"]["idle_wait"] or 0, cat or 0)
        rows.append(["instructions a received byte (callgrind, whole program)",
                     "%.1f× cat" % (ins / cat) if cat else "n/a", "%.0f; %s" % (ins, parts), "≤ 600",
                     verdict(ins <= 600)])
        calls = cg["received"]["calls_between_files"]
        rows.append(["calls between source files a received byte", "", "%.1f (%.1f within one file)" % (
            calls, cg["received"]["calls_within_a_file"]), "≤ 25", verdict(calls <= 25)])
        rows.append(["(sent byte, for the record)", "%.0f× cat file" % (cg["sent"]["instructions"] /
                                                                       cg["sent_cat"]["instructions"])
                     if cg.get("sent_cat", {}).get("instructions") else "n/a",
                     "%.0f instructions, %.1f calls between files" % (cg["sent"]["instructions"],
                                                                      cg["sent"]["calls_between_files"]), "", ""])
    if "fastpath" in res:
        runs = res["fastpath"]
        worst = collect(runs, "wprecv", "esc_worst_ms")
        ways = all(r["paths"]["wprecv"]["keys_signal"] and r["paths"]["wprecv"]["line_pace_read"] for r in runs)
        rows.append(["Esc to exit at line pace", fmt(ratios(runs, "wprecv", "picocom", "esc_median_ms"), "%.2f",
                                                     "× picocom's C-a C-x"),
                     "median %s, worst %s; picocom %s, tio %s; the quick ways %s" % (
                         fmt(collect(runs, "wprecv", "esc_median_ms"), "%.1f", " ms"), fmt(worst, "%.1f", " ms"),
                         fmt(collect(runs, "picocom", "esc_median_ms"), "%.1f", " ms"),
                         fmt(collect(runs, "tio", "esc_median_ms"), "%.1f", " ms"),
                         "taken in every run" if ways else "**not taken**"),
                     "≤ one idle bound (%d ms), and the bench says when the signal path is not taken" % IDLE_BOUND_MS,
                     verdict(worst is not None and worst["max"] <= IDLE_BOUND_MS and ways)])
        r = ratios(runs, "wprecv", "cat", "calls_per_byte")
        rows.append(["system calls a byte at line pace (strace)", fmt(r, "%.2f", "× cat"), "%s against cat's %s" % (
            fmt(collect(runs, "wprecv", "calls_per_byte"), "%.2f"), fmt(collect(runs, "cat", "calls_per_byte"), "%.2f")),
            "as cat's (2 a byte)", verdict(r is not None and r["max"] <= 1.05)])
    lines, path = largest_source()
    rows.append(["largest source file in `platform/`", "", "%d lines (%s)" % (lines, path), "≤ 500",
                 verdict(lines <= 500)])
    return ["### The goals", ""] + table(["measure", "ratio to its peer, median (least–most)",
                                          "absolute, beside the peer's", "goal", ""], rows)
