#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Instructions and calls a byte: wprecv and wpsend under callgrind.

  python3 bench/callgrind.py               # builds build/ (RelWithDebInfo), both programs: about 30 s
  python3 bench/callgrind.py --no-build    # the programs already in build/
  python3 bench/callgrind.py --build DIR --no-build --json cg.json --keep DIR2
  python3 bench/callgrind.py --no-build --against bench/results.json   # beside the figures recorded
  python3 bench/run.py --only callgrind    # the same, as one of the bench's cases

wprecv captures a stream at a 4800-baud line's pace (one byte every 1/480
s, waypoint lines with code page 437 letters and control bytes in them) with
its screen a terminal; wpsend sends a waypoint file into a reader that takes
all it can, its screen a terminal.  Each runs twice side by side under
`valgrind --tool=callgrind`, with a short and a long stream; every figure is
the long run's count less the short one's, over the bytes between them, so
that start-up and exit fall out.  Instructions are exact counts (Ir), not
time: the load on the machine moves them only where it changes how many
bytes one wait brings, and at the line's pace that is one.

Per byte:
  - instructions of the whole program, and of its parts: the code in the
    PC model (platform/pc), the screen's flush (what the flush of the
    screen's stream runs, all of it, with the put of the byte that goes
    with it where the two are one call), and the idle wait (what it runs,
    less what it calls in the PC model);
  - calls between the programs' source files (a function of one file
    calling one of another), calls within one file, and calls out of our
    code (the C library: the system calls' wrappers, memcpy);
  - the instructions of each source file, and the calls into each.
Callgrind counts by function, not by call path: a part is what its root
function runs, with the calls its subtree makes into the model taken off.
Inlined code counts as the function it was inlined into, as it runs.
"""

import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import wptest  # noqa: E402
from procs import as_terminal, build_programs, commit  # noqa: E402
from capture import at_line_pace  # noqa: E402
from streams import START_TEXT, render, text_stream, waypoint_data, wpsend_line_bytes  # noqa: E402

ESC = b"\x1b"

# The parts of each side: (key, label, root functions by name without
# arguments, the first that ran taken; whether the model's share is taken off).
PARTS = {
    "received": (("screen_flush", "the screen's flush", ("pc_fputc_flush_nowait", "pc_fflush_nowait"), False),
                 ("idle_wait", "the idle wait, less the model", ("host_idle",), True)),
    "sent": (("screen_write", "writing the screen's stream", ("pc_fputc",), False),
             ("line_transmit", "the host's side of the line, less the model", ("line_transmit",), True)),
}
MODEL_DIR = "platform/pc/"


# ---------------------------------------------------------------- the profile

def short_name(fn):
    """`(anonymous namespace)::name(int, bool) [clone .part.0]` -> `name`."""
    fn = fn.replace("(anonymous namespace)::", "")
    return fn.split("(", 1)[0].split(" [", 1)[0].strip()


def source_file(path, root=ROOT):
    """A path relative to `root` when it is one of our sources, else None
    (the C library, the loader, the C++ runtime)."""
    if not path or path == "???":
        return None
    if os.path.isabs(path):
        if not path.startswith(root + os.sep):
            return None
        path = os.path.relpath(path, root)
    if path.startswith(("./", "../")) or path.startswith("build"):
        return None
    return path if os.path.exists(os.path.join(root, path)) else None


class Profile:
    """A callgrind output file (written with --compress-strings=no
    --compress-pos=no): the instructions of each function, by the file
    they came from, and the calls from function to function."""

    def __init__(self, path, root=ROOT, model_dir=MODEL_DIR):
        self.root, self.model_dir = root, model_dir
        self.self_ir = collections.Counter()       # (file, fn) -> Ir of its own code
        self.file_ir = collections.Counter()       # file of the code -> Ir
        self.calls = collections.Counter()         # (caller, callee) -> calls
        self.call_ir = collections.Counter()       # (caller, callee) -> Ir inside those calls
        self.fn_file = {}                          # fn -> file it is defined in
        self.fn_ours = collections.defaultdict(collections.Counter)  # fn -> our file of its code -> Ir
        self.total = 0
        self.parse(path)

    def parse(self, path):
        fl = fi = fn = None
        cfi = cfn = None
        pending = None    # the call whose inclusive cost the next line gives
        with open(path, errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line:
                    continue
                c = line[0]
                if c.isdigit() or c in "+-*":
                    parts = line.split()
                    ir = int(parts[1]) if len(parts) > 1 else 0
                    if pending is not None:
                        self.call_ir[pending] += ir
                        pending = None
                    else:
                        self.self_ir[(fl, fn)] += ir
                        self.file_ir[fi] += ir
                        if fn is not None and source_file(fi, self.root) is not None:
                            self.fn_ours[fn][fi] += ir
                    continue
                key, _, value = line.partition("=")
                if key == "fl":
                    fl = fi = value
                elif key in ("fi", "fe"):
                    fi = value
                elif key == "fn":
                    fn = value
                    fi = fl
                    self.fn_file.setdefault(fn, fl)
                    cfi = None
                elif key in ("cfi", "cfl"):
                    cfi = value
                elif key == "cfn":
                    cfn = value
                elif key == "calls":
                    n = int(value.split()[0])
                    caller, callee = (fl, fn), (cfi, cfn)
                    self.calls[(caller, callee)] += n
                    pending = (caller, callee)
                    cfi = None
                elif line.startswith("summary:") or line.startswith("totals:"):
                    self.total = int(line.split()[1])

    def in_model(self, path):
        sf = source_file(path, self.root)
        return sf is not None and sf.startswith(self.model_dir)

    def callee(self, edge_callee):
        """A callee's (file, fn): the file named at the call, else the one
        it is defined in."""
        f, fn = edge_callee
        return (f if f is not None else self.fn_file.get(fn), fn)

    def owner(self, f, fn):
        """The file a function is ours in: callgrind names a function by the
        file of its first instruction, which for one of ours that begins with
        inlined library code (an atomic load) is the library's header; such a
        function is taken as the file most of its own code comes from."""
        if source_file(f, self.root) is None and self.fn_ours.get(fn):
            return self.fn_ours[fn].most_common(1)[0][0]
        return f

    def edges(self):
        for (caller, callee), n in self.calls.items():
            yield caller, self.callee(callee), n, self.call_ir[(caller, callee)]

    def inclusive(self, key):
        return self.self_ir[key] + sum(ir for (a, _), ir in self.call_ir.items() if a == key)

    def find(self, names):
        """The (file, fn) of the first of `names` that ran."""
        for name in names:
            for key in self.self_ir:
                if key[1] is not None and short_name(key[1]) == name:
                    return key
        return None

    def part(self, names, less_model):
        """What a root function runs; with `less_model`, less the calls its
        subtree (outside the model) makes into the model."""
        root = self.find(names)
        if root is None:
            return None
        cost = self.inclusive(root)
        if less_model:
            out = collections.defaultdict(list)
            for a, b, n, ir in self.edges():
                out[a].append((b, ir))
            seen, todo = {root}, [root]
            while todo:
                a = todo.pop()
                for b, ir in out[a]:
                    if self.in_model(b[0]):
                        cost -= ir
                    elif b not in seen:
                        seen.add(b)
                        todo.append(b)
        return cost

    def figures(self, side):
        """The counts the per-byte figures of `side` ("received" or
        "sent") come from."""
        between = within = outside = 0
        into = collections.Counter()
        for a, b, n, _ in self.edges():
            fa, fb = source_file(self.owner(*a), self.root), source_file(self.owner(*b), self.root)
            if fa is None:
                continue
            if fb is None:
                outside += n
            elif fa == fb:
                within += n
            else:
                between += n
                into[fb] += n
        files = collections.Counter()
        model = 0
        for f, ir in self.file_ir.items():
            sf = source_file(f, self.root)
            files[sf or "(not our code)"] += ir
            if sf is not None and sf.startswith(self.model_dir):
                model += ir
        out = {"instructions": self.total, "model": model, "calls_between_files": between,
               "calls_within_a_file": within, "calls_out_of_our_code": outside,
               "files": dict(files), "calls_into": dict(into)}
        for name, _, roots, less in PARTS[side]:
            out[name] = self.part(roots, less)
        return out


def per_byte(short, long_, nbytes):
    """(long - short) / nbytes for every count, and for the tables."""
    out = {}
    for k, v in long_.items():
        if isinstance(v, dict):
            keys = set(v) | set(short.get(k, {}))
            out[k] = {x: (v.get(x, 0) - short[k].get(x, 0)) / nbytes for x in keys}
        elif v is None or short.get(k) is None:
            out[k] = None
        else:
            out[k] = (v - short[k]) / nbytes
    return out


# ---------------------------------------------------------------- the runs

def valgrind(out):
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--compress-strings=no",
            "--compress-pos=no", "--quiet"]


class Drain(threading.Thread):
    """Reads a pty's master until it closes, as a terminal or a reader would."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.got = fd, bytearray()
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            self.got += chunk


def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def end_run(p, line, kb):
    """Whatever happened, the program ends and its ptys close."""
    if p.poll() is None:
        p.kill()
        p.wait()
    line.close()
    kb.close()


def receive_run(build, work, nbytes, tag, program="wprecv", tool=valgrind):
    """`program` (wprecv, or cat as its peer) under callgrind capturing
    `nbytes` at the line's pace, its screen a terminal; the profile's path.
    `tool(out)` gives another valgrind tool's command line."""
    out = os.path.join(work, "recv-%s.cg" % tag)
    line, kb = wptest.Line(), wptest.Keyboard()
    err = open(os.path.join(work, "recv-%s.err" % tag), "wb")
    if program == "wprecv":
        argv, stdin = [os.path.join(build, "wprecv"), os.path.join(work, "cap-%s.txt" % tag)], kb.slave
    else:
        argv, stdin = ["cat"], line._slave
    p = subprocess.Popen(tool(out) + argv, env=wptest.env_with(WP_COM1=line.path), stdin=stdin,
                         stdout=kb.slave, stderr=err, preexec_fn=as_terminal, cwd=work)
    err.close()
    try:
        if program == "wprecv" and not line.wait_opened_by(p, 60):
            raise RuntimeError("wprecv under callgrind did not open its line")
        line.release_slave()
        os.close(kb.slave)
        kb.slave = -1
        screen = Drain(kb.master)
        if program == "wprecv" and not wait_for(lambda: START_TEXT in screen.got, 60):
            raise RuntimeError("wprecv under callgrind did not start its capture")
        data = waypoint_data(nbytes)
        shown = render(text_stream(data)) if program == "wprecv" else data
        # The terminal adds a CR before each LF.
        shown = len(screen.got) + len(shown) + shown.count(b"\n")
        at_line_pace([line.master], data)
        wait_for(lambda: len(screen.got) >= shown, 30)
        if program == "wprecv":
            os.write(kb.master, ESC)
        else:
            line.close()   # cat reads the end of its line
        p.wait(60)
    finally:
        end_run(p, line, kb)
    return out


def send_run(build, work, size, tag, program="wpsend"):
    """`program` (wpsend, or `cat file` as its peer) under callgrind
    sending a file of `size` bytes into a reader that takes all it can:
    (the profile's path, bytes on the line)."""
    out = os.path.join(work, "send-%s.cg" % tag)
    file_data = waypoint_data(size, specials=False).replace(b"\r\n", b"\n")
    path = os.path.join(work, "send-%s.wpt" % tag)
    with open(path, "wb") as f:
        f.write(file_data)
    line, kb = wptest.Line(), wptest.Keyboard()
    err = open(os.path.join(work, "send-%s.err" % tag), "wb")
    if program == "wpsend":
        expected, argv, stdout = wpsend_line_bytes(file_data), [os.path.join(build, "wpsend"), path], kb.slave
    else:
        expected, argv, stdout = file_data, ["cat", path], line._slave
    p = subprocess.Popen(valgrind(out) + argv, env=wptest.env_with(WP_COM1=line.path), stdin=kb.slave,
                         stdout=stdout, stderr=err, preexec_fn=as_terminal, cwd=work)
    err.close()
    try:
        if program == "wpsend":
            line.wait_opened_by(p, 60)
        line.release_slave()
        os.close(kb.slave)
        kb.slave = -1
        reader, _ = Drain(line.master), Drain(kb.master)
        p.wait(300)
        wait_for(lambda: len(reader.got) >= len(expected), 10)
        if bytes(reader.got) != expected:
            raise RuntimeError("%s under callgrind sent %d of %d bytes" % (program, len(reader.got), len(expected)))
    finally:
        end_run(p, line, kb)
    return out, len(expected)


def measure(build, quick=False, keep=None):
    """Both programs and cat beside each, each a short and a long run, all
    side by side: the figures a received and a sent byte.  With `keep`, a
    folder, the profiles stay there (for callgrind_annotate)."""
    recv_n = (480, 1440) if quick else (960, 4800)
    send_n = (8192, 24576) if quick else (16384, 65536)
    results = {}
    with tempfile.TemporaryDirectory(prefix="wpcallgrind.") as work:
        if keep:
            work = keep
            os.makedirs(work, exist_ok=True)
        got = {}

        def do(name, fn, *a):
            try:
                got[name] = fn(*a)
            except Exception as e:  # noqa: BLE001  (said below, with the others)
                got[name] = e
        jobs = []
        for prog in ("wprecv", "cat"):
            jobs += [threading.Thread(target=do, args=("recv-%s%d" % (prog, i), receive_run, build, work, n,
                                                       "%s%d" % (prog, i), prog)) for i, n in enumerate(recv_n)]
        for prog in ("wpsend", "cat"):
            jobs += [threading.Thread(target=do, args=("send-%s%d" % (prog, i), send_run, build, work, n,
                                                       "%s%d" % (prog, i), prog)) for i, n in enumerate(send_n)]
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
        for k, v in got.items():
            if isinstance(v, Exception):
                raise RuntimeError("%s: %s" % (k, v))
        for side, progs, n in (("received", ("wprecv", "cat"), recv_n), ("sent", ("wpsend", "cat"), send_n)):
            for prog in progs:
                key = ("recv-" if side == "received" else "send-") + prog
                paths = [got[key + str(i)] for i in range(2)]
                if side == "sent":
                    n = [p[1] for p in paths]
                    paths = [p[0] for p in paths]
                f = [Profile(p).figures(side) for p in paths]
                name = side if prog != "cat" else side + "_cat"
                results[name] = per_byte(f[0], f[1], n[1] - n[0])
                results[name]["bytes"] = list(n)
    return results


# ---------------------------------------------------------------- the report

ROWS = (("instructions", "instructions, whole program"),
        ("model", "  in the PC model (platform/pc)"),
        ) + tuple((k, "  in " + label) for side in ("received", "sent") for k, label, _, _ in PARTS[side]) + (
        ("calls_between_files", "calls between source files"),
        ("calls_within_a_file", "calls within one file"),
        ("calls_out_of_our_code", "calls out of our code (C library)"))


def cell(v, key):
    if v is None:
        return "n/a"
    if abs(v) < 1:
        return "%.2f" % v
    return "%.1f" % v if key.startswith("calls") or abs(v) < 10 else "%.0f" % v


def report(res, top=8):
    """The tables, as Markdown lines."""
    out = ["| a byte | received: wprecv at 480 B/s | cat beside it | sent: wpsend, fast reader | cat file beside it |",
           "| --- | --- | --- | --- | --- |"]
    for key, label in ROWS:
        cells = []
        for side in ("received", "received_cat", "sent", "sent_cat"):
            mine = key in res.get(side.replace("_cat", ""), {}) and res[side.replace("_cat", "")][key] is not None
            v = res.get(side, {}).get(key)
            if side.endswith("_cat") and key != "instructions":
                v = None
            cells.append(cell(v, key) if mine or side.endswith("_cat") else "n/a")
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    out.append("")
    for side in ("received", "sent"):
        out += ["%s byte: instructions by source file, calls into it from other files" % side.capitalize(),
                "", "| file | instructions | calls into it |", "| --- | --- | --- |"]
        files = res[side]["files"]
        into = res[side]["calls_into"]
        names = sorted(set(files) | set(into), key=lambda f: -files.get(f, 0))
        for f in names[:top + 4]:
            if files.get(f, 0) < 0.5 and into.get(f, 0) < 0.05:
                continue
            out.append("| %s | %.0f | %.1f |" % (f, files.get(f, 0), into.get(f, 0)))
        out.append("")
    return out


def case(ctx):
    """As a case of bench/run.py: one measure (the counts are exact)."""
    return measure(ctx.build, ctx.quick)


def report_case(res, cfg):
    return ["### Instructions and calls a byte (callgrind; exact counts, one run)", ""] + report(res)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default build/)")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build")
    ap.add_argument("--quick", action="store_true", help="shorter streams: about 10 s")
    ap.add_argument("--json", help="write the figures here too")
    ap.add_argument("--keep", metavar="DIR", help="keep the profiles in DIR (for callgrind_annotate)")
    ap.add_argument("--against", metavar="JSON", help="figures of an earlier run to set beside these "
                    "(a --json file, or bench/results.json)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if shutil.which("valgrind") is None:
        sys.exit("callgrind.py: valgrind is needed (apt-get install valgrind)")
    if not args.no_build:
        build_programs(args.build)
    res = measure(args.build, args.quick, args.keep and os.path.abspath(args.keep))
    res["commit"] = commit()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    print("\n".join(report(res)))
    if args.against:
        with open(args.against) as f:
            before = json.load(f)
        print("\n".join(against(before.get("callgrind", before), res, before.get("commit", args.against))))


def against(before, now, label):
    """Each figure a byte beside the same from an earlier run."""
    out = ["", "Against %s:" % label, "",
           "| a byte | received, before | now | sent, before | now |", "| --- | --- | --- | --- | --- |"]
    for key, label in ROWS:
        cells = []
        for side in ("received", "sent"):
            cells += [cell(before.get(side, {}).get(key), key), cell(now[side].get(key), key)]
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    return out


if __name__ == "__main__":
    main()
