#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a transfer costs: wprecv and wpsend beside cat, picocom and tio.

  python3 bench/run.py                    # builds build/ (RelWithDebInfo), every case, 3 runs: about 15 minutes
  python3 bench/run.py --quick            # every case, short and once each: a few minutes
  python3 bench/run.py --no-build --only paced,fastpath --runs 5
  python3 bench/run.py --no-build --only callgrind
  python3 bench/run.py --list             # the cases

Every case runs the real programs as processes over ptys made here, with
standard output a terminal (a pty whose other side the bench reads, as a
terminal emulator would), beside its peers on the same stream at the same
time.  Each figure is the median of --runs runs with the least and the most
seen, never the best run; a ratio is taken inside each run against the peer
that ran beside it, and then its median given, with its least and most.
CPU is the kernel's run time of the process (/proc/PID/schedstat, or
wait4's rusage for a whole run), never wall time.  The figures go to
bench/results.json (no path of the machine in it), the tables to standard
output, and the flood ladder's plot to bench/flood.png.

The cases are the table CASES below, one line each: a case is a function
of the run's context (its build folder, work folder, pump, configuration,
runs) that returns its figures, and a function that makes its tables.  A
bench of its own with a main() (bench/NAME.py) becomes a case with one line,
`standalone("name", "NAME", ("--build", "{build}"))`: it runs once in a
process of its own with that command line ("{build}" the build folder) and
the build folder as WP_BIN; what it prints is kept, and the dict or list
its main() returns goes to results.json.  A module not in the tree is
reported so.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lib"))
import callgrind  # noqa: E402
import capture  # noqa: E402
import fastpath  # noqa: E402
import goals  # noqa: E402
import sending  # noqa: E402
import syscalls  # noqa: E402
from plot import plot  # noqa: E402
from procs import Pump, ROOT, build_programs, commit, end_leftovers, loadavg, machine  # noqa: E402


class Case:
    def __init__(self, name, run, report, tools=(), about="", targets=(), once=False):
        self.name, self.run, self.report, self.tools, self.about = name, run, report, tools, about
        self.targets = targets      # build targets it needs beyond wprecv and wpsend
        self.once = once            # it runs once whatever --runs says (exact counts, or a bench of its own)


def scrub(text, *folders):
    """`text` with the tree's and the run's folders named as such: the
    results hold no path of the machine they ran on."""
    for folder, name in ((f, n) for f, n in folders + ((ROOT, "."),) if f):
        text = text.replace(folder + os.sep, name + os.sep).replace(folder, name)
    return text


# Runs a standalone bench's main() in a process of its own, its arguments
# as its command line, and keeps what it returns (a dict or a list) as JSON.
STANDALONE = """import json, sys
sys.path.insert(0, sys.argv[1])
module, out = sys.argv[2], sys.argv[3]
sys.argv = [module + ".py"] + sys.argv[4:]
got = __import__(module).main()
if isinstance(got, (dict, list)):
    with open(out, "w") as f:
        json.dump(got, f, default=str)
"""


def standalone(name, module, args=(), tools=(), about="", targets=()):
    """A bench of its own, bench/`module`.py with a main(), as a case:
    `args` are its command line, "{build}" in them the build folder; what
    it prints is kept, and what main() returns when that is a dict or a
    list."""
    def run(ctx):
        if not os.path.exists(os.path.join(HERE, module + ".py")):
            return {"status": None, "output": "bench/%s.py is not in this tree" % module, "figures": None}
        out = os.path.join(ctx.work, module + ".json")
        argv = [a.replace("{build}", ctx.build) for a in args]
        p = subprocess.run([sys.executable, "-c", STANDALONE, HERE, module, out] + argv, cwd=ROOT,
                           capture_output=True, text=True, env=dict(os.environ, WP_BIN=ctx.build))
        where = ((ctx.build, "BUILD"), (ctx.work, "WORK"))
        figures = None
        if os.path.exists(out):
            with open(out) as f:
                figures = json.loads(scrub(f.read(), *where))
        return {"status": p.returncode, "output": scrub(p.stdout, *where), "errors": scrub(p.stderr[-4000:], *where),
                "figures": figures}

    def report(res, cfg):
        state = {0: "", None: ", not run"}.get(res["status"], ", **exit status %s**" % res["status"])
        out = ["### %s (bench/%s.py)%s" % (about or name, module, state), "", "```", res["output"].rstrip()]
        if res["status"] not in (0, None) and res.get("errors"):
            out.append(res["errors"].rstrip())
        return out + ["```", ""]
    there = os.path.exists(os.path.join(HERE, module + ".py"))
    return Case(name, run, report, tools if there else (), about or "bench/%s.py" % module,
                targets if there else (), once=True)


PEERS = ("picocom", "tio")
CASES = (
    Case("idle", capture.idle, capture.report_idle, PEERS, "nothing arriving, 20 s"),
    Case("paced", capture.paced, capture.report_paced, PEERS, "480 B/s for 60 s, CPU, delay, calls a byte"),
    Case("fastpath", fastpath.case, fastpath.report, PEERS + ("strace",),
         "Esc to exit at the line's pace, calls a byte, which quick ways are taken"),
    Case("stall", capture.stall, capture.report_stall, PEERS, "the screen not read for 2 s"),
    Case("flood", capture.flood, capture.report_flood, PEERS, "the flood ladder, 11.5 KB/s to unpaced"),
    Case("sustained", capture.sustained, capture.report_sustained, PEERS, "1 MB/s for 30 s"),
    Case("send", sending.send, sending.report, ("picocom",), "a file into a paced and a fast reader"),
    Case("scale_recv", capture.scale, capture.report_scale, PEERS, "how capture cost grows with size"),
    Case("scale_send", sending.scale, sending.report, ("picocom",), "how sending cost grows with size"),
    Case("syscalls", syscalls.case, syscalls.report, PEERS + ("strace",), "system calls by name (strace -c)"),
    Case("callgrind", callgrind.case, callgrind.report_case, ("valgrind",),
         "instructions and calls between source files a byte", once=True),
    standalone("wpconv", "wpconv_bench", ("--wpconv", "{build}/wpconv/wpconv", "--runs", "11"), tools=("xmllint",),
               about="wpconv to-lines beside xmllint --stream", targets=("wpconv",)),
    standalone("windows", "windows_bench", ("--build", "{build}"), about="the Windows programs under Wine",
               targets=("wp_windows",)),
)


class Context:
    """What a case is given."""

    def __init__(self, build, work, pump, cfg, runs, quick, say):
        self.build, self.work, self.pump, self.cfg = build, work, pump, cfg
        self.runs, self.quick, self.say = runs, quick, say


def parse_size(text):
    text = text.strip().upper()
    mult = {"K": 1024, "M": 1 << 20}.get(text[-1:], 1)
    return int(text.rstrip("KM")) * mult


def config(args, runs):
    q = args.quick
    return {"idle_s": 3 if q else 20, "paced_s": 6 if q else 60, "flood_s": 0.5 if q else 4,
            "sustained_s": 3 if q else 30, "stall_s": 4 if q else 8, "runs": runs, "quick": q,
            "ladder": [11520, 46080, 184320, 737280, 1474560, 2949120, None],
            "scale_sizes": [parse_size(x) for x in (args.sizes or "10K,1M").split(",")],
            "scale_rate": capture.SCALE_RATE, "fastpath_s": 2 if q else 3, "esc_tries": 3 if q else 8,
            "send_paced_kb": 24 if q else 36, "send_fast_kb": 256 if q else 1024}


def command_line(argv):
    """The command as run, with the folders it was given left out."""
    out, skip = [], False
    for a in argv:
        if skip:
            out.append("DIR")
            skip = False
            continue
        name = a.split("=", 1)[0]
        if name in ("--build", "--json", "--plot"):
            out.append(name + ("=DIR" if "=" in a else ""))
            skip = "=" not in a
            continue
        out.append(a)
    return "python3 bench/run.py " + " ".join(out)


def report(res):
    """Every table, as Markdown: the goals first, then each case's."""
    out = goals.report(res)
    for name in res.get("failed", {}):
        out += ["**The case %s failed**; its figures are missing." % name, ""]
    for c in CASES:
        if c.name in res:
            out += c.report(res[c.name], res["config"])
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build folder (default build/, configured RelWithDebInfo)")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build")
    ap.add_argument("--quick", action="store_true", help="every case, short and once")
    ap.add_argument("--runs", type=int, help="runs of each case (default 3, 1 with --quick)")
    ap.add_argument("--only", default=",".join(c.name for c in CASES), help="the cases, by name (see --list)")
    ap.add_argument("--list", action="store_true", help="list the cases and end")
    ap.add_argument("--sizes", help="sizes for scale_recv and scale_send, as 10K,1M,100M "
                    "(default 10K,1M; 100M takes half an hour)")
    ap.add_argument("--json", default=os.path.join(HERE, "results.json"))
    ap.add_argument("--plot", default=os.path.join(HERE, "flood.png"))
    args = ap.parse_args()
    if args.list:
        for c in CASES:
            print("%-12s %s" % (c.name, c.about))
        return
    args.build = os.path.abspath(args.build)
    only = args.only.split(",")
    unknown = [n for n in only if n not in [c.name for c in CASES]]
    if unknown:
        sys.exit("run.py: no case %s (see --list)" % ", ".join(unknown))
    cases = [c for c in CASES if c.name in only]
    missing = sorted({t for c in cases for t in c.tools + ("cat",) if shutil.which(t) is None})
    if missing:
        sys.exit("run.py: %s needed (apt-get install %s)" % (", ".join(missing), " ".join(missing)))
    runs = args.runs or (1 if args.quick else 3)
    cfg = config(args, runs)
    if not args.no_build:
        build_programs(args.build, [t for c in cases for t in c.targets])
    sys.setswitchinterval(0.0005)
    res = {"config": cfg, "machine": machine(), "commit": commit(),
           "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
           "command": command_line(sys.argv[1:]), "load_start": loadavg()}
    print("machine: %s\ncommit: %s\nload: %s" % (res["machine"], res["commit"], " ".join(res["load_start"])),
          flush=True)
    pump = Pump()
    t_all = time.monotonic()

    def say(text):
        print("[%4.0f s] %s (load %s)" % (time.monotonic() - t_all, text, loadavg()[0]), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("run.py: terminated"))
    res["load_seen"] = []
    try:
        with tempfile.TemporaryDirectory(prefix="wpbench.") as work:
            ctx = Context(args.build, work, pump, cfg, runs, args.quick, say)
            for c in cases:
                say("%s %s" % (c.name, "once" if c.once else "x %d" % runs))
                try:
                    res[c.name] = c.run(ctx)
                except Exception:  # noqa: BLE001  (the case is reported failed; the others run)
                    res.setdefault("failed", {})[c.name] = scrub(traceback.format_exc(), (args.build, "BUILD"),
                                                                 (work, "WORK"))
                    say("%s failed:\n%s" % (c.name, res["failed"][c.name]))
                end_leftovers()
                res["load_seen"].append([c.name] + loadavg())
    finally:
        end_leftovers()
        pump.close()
    res["load_end"] = loadavg()
    res["seconds"] = time.monotonic() - t_all
    with open(args.json, "w") as f:
        json.dump(res, f, indent=1)
    print("done in %.0f s; load %s" % (res["seconds"], " ".join(res["load_end"])), flush=True)
    if "flood" in res:
        plot(res, args.plot, args.json)
    print()
    print(report(res))


if __name__ == "__main__":
    main()
