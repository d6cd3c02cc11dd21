#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""wpconv to-lines beside xmllint --stream on the same GPX files.

For each size (1 k, 100 k and 1 M waypoints by default) a GPX 1.1 file is
made as a phone app exports one (each <wpt> with <ele>, <time>, <name> and
<desc>), and the two programs are run on it in turn, at least three times
each:

    wpconv to-lines -q -o OUT FILE.gpx     "wpconv -o": the output put in place
                                           (written beside it, synced, renamed)
    wpconv to-lines -q FILE.gpx >/dev/null "wpconv >": the output to standard
                                           output (held back, then copied)
    xmllint --stream --noout FILE.gpx      the file read, nothing written

Each run's wall time and peak resident memory (the kernel's maxrss for the
process) are taken; the figures are the median of the runs, with the least
and the most, and each goal is wpconv's ratio to xmllint's run beside it
in the same round, the median of the rounds with the least and the most:

    time         <= 1.2 x xmllint's
    peak memory  <= 2   x xmllint's

It needs xmllint (Debian's libxml2-utils), GNU time as /usr/bin/time
(Debian's time) for the peak memory, and a built wpconv; a Release build
gives the figures that count (cmake -DCMAKE_BUILD_TYPE=Release).  The
times include starting the program, and GNU time's own start, alike for
both.

    python3 bench/wpconv_bench.py --wpconv build-rel/wpconv/wpconv [--runs 5] [--sizes 1000,100000]

main() prints a table and returns the results: a list of one dict a size.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOALS = {"time": 1.2, "memory": 2.0}
TIME = "/usr/bin/time"
WPCONV = ("wpconv -o", "wpconv >")
SIZES = (1000, 100000, 1000000)


def write_gpx(path, count):
    """A GPX 1.1 file of `count` waypoints, the same every time."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<gpx version="1.1" creator="wpconv_bench" xmlns="http://www.topografix.com/GPX/1/1">\n')
        chunk = []
        for i in range(count):
            chunk.append('  <wpt lat="%.7f" lon="%.7f">\n    <ele>%d.%d</ele>\n'
                         '    <time>2026-05-%02dT%02d:%02d:%02dZ</time>\n    <name>W%07d</name>\n'
                         '    <desc>waypoint number %d</desc>\n  </wpt>\n'
                         % (-89 + i * 178.0 / count, -179 + i * 358.0 / count, i % 3000, i % 10,
                            1 + i % 28, i // 3600 % 24, i // 60 % 60, i % 60, i, i))
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        f.write("</gpx>\n")


def measure(argv, folder):
    """(wall seconds, peak resident KiB) of one run of `argv`, which must
    succeed.  The peak is taken by GNU time, a small process of its own:
    a child of this interpreter would count the interpreter's own memory
    as its peak (the kernel keeps the larger of the two across exec)."""
    report = os.path.join(folder, "time")
    err_path = os.path.join(folder, "stderr")
    start = time.monotonic()
    with open(os.devnull, "wb") as null, open(err_path, "wb") as err:
        code = subprocess.call([TIME, "-f", "%M", "-o", report, "--"] + argv, stdout=null, stderr=err)
    seconds = time.monotonic() - start
    if code != 0:
        with open(err_path, errors="replace") as f:
            raise RuntimeError("%s: status %d: %s" % (" ".join(argv), code, f.read()))
    with open(report) as f:
        return seconds, int(f.read().split()[-1])


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def bench_size(wpconv, xmllint, count, runs, folder):
    gpx = os.path.join(folder, "bench-%d.gpx" % count)
    write_gpx(gpx, count)
    out = os.path.join(folder, "bench-%d.txt" % count)
    programs = {
        "wpconv -o": [wpconv, "to-lines", "-q", "-o", out, gpx],
        "wpconv >": [wpconv, "to-lines", "-q", gpx],
        "xmllint": [xmllint, "--stream", "--noout", gpx],
    }
    taken = {name: {"time": [], "memory": []} for name in programs}
    # One run of each in turn, so that both see the same machine.
    for _ in range(runs):
        for name, argv in programs.items():
            seconds, kib = measure(argv, folder)
            taken[name]["time"].append(seconds)
            taken[name]["memory"].append(kib)
    result = {"waypoints": count, "file_bytes": os.path.getsize(gpx), "runs": runs}
    for name in programs:
        result[name] = {what: summary(values) for what, values in taken[name].items()}
    # Each round's ratio to xmllint's run beside it, as every goal of the
    # bench is taken: the machine's pace changes between rounds (the same
    # run takes 1 s or 2 s), and a ratio of medians would pair a fast run
    # of one program with a slow one of the other.
    result["ratios"] = {name: {what: summary([a / b for a, b in zip(taken[name][what], taken["xmllint"][what])])
                               for what in GOALS} for name in WPCONV}
    result["ratio"] = {name: {what: result["ratios"][name][what]["median"] for what in GOALS} for name in WPCONV}
    result["goal_met"] = {name: {what: result["ratio"][name][what] <= GOALS[what] for what in GOALS}
                          for name in WPCONV}
    os.unlink(gpx)
    os.unlink(out)
    return result


def show(results, out=sys.stdout):
    row = "%-10s %-10s %-40s %-40s\n"
    out.write(row % ("waypoints", "program", "time s (median, min-max)", "peak KiB (median, min-max)"))
    for r in results:
        for name in WPCONV + ("xmllint",):
            t, m = r[name]["time"], r[name]["memory"]
            out.write(row % (r["waypoints"], name, "%.3f (%.3f-%.3f)" % (t["median"], t["min"], t["max"]),
                             "%d (%d-%d)" % (m["median"], m["min"], m["max"])))
        for name in WPCONV:
            ratio, met = r["ratios"][name], r["goal_met"][name]

            def cell(what):
                return "%.2fx (%.2f-%.2f; goal <= %.1fx: %s)" % (
                    ratio[what]["median"], ratio[what]["min"], ratio[what]["max"], GOALS[what],
                    "met" if met[what] else "NOT met")
            out.write(row % ("", name + " / xmllint", cell("time"), cell("memory")))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--wpconv", default=os.environ.get("WPCONV", os.path.join("build", "wpconv", "wpconv")))
    parser.add_argument("--xmllint", default=shutil.which("xmllint") or "xmllint")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES))
    args = parser.parse_args(argv)
    if args.runs < 3:
        parser.error("at least 3 runs, for a median")
    results = []
    with tempfile.TemporaryDirectory(prefix="wpconv-bench-") as folder:
        for count in (int(s) for s in args.sizes.split(",")):
            results.append(bench_size(args.wpconv, args.xmllint, count, args.runs, folder))
    show(results)
    return results


if __name__ == "__main__":
    main()
