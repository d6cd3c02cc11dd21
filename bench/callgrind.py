#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Instructions and calls a byte: wprecv and wpsend under callgrind.

  python3 bench/callgrind.py               # builds build/ (RelWithDebInfo), both programs: about 30 s
  python3 bench/callgrind.py --no-build    # the programs already in build/
  python3 bench/callgrind.py --build DIR --no-build --json cg.json --keep DIR2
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
    screen's stream runs, all of it), and the idle wait (what it runs,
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
import run  # noqa: E402  (the stream, the terminal, the build)

LINE_RATE = 480
ESC = b"\x1b"

# The parts of each side: (key, label, root functions by name without
# arguments, the first that ran taken; whether the model's share is taken off).
PARTS = {
    "received": (("screen_flush", "the screen's flush", ("pc_fflush_nowait",), False),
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


def source_file(path):
    """A path relative to the tree when it is one of our sources, else
    None (the C library, the loader, the C++ runtime)."""
    if not path or path == "???":
        return None
    if os.path.isabs(path):
        if not path.startswith(ROOT + os.sep):
            return None
        path = os.path.relpath(path, ROOT)
    if path.startswith(("./", "../")) or path.startswith("build"):
        return None
    return path if os.path.exists(os.path.join(ROOT, path)) else None


class Profile:
    """A callgrind output file (written with --compress-strings=no
    --compress-pos=no): the instructions of each function, by the file
    they came from, and the calls from function to function."""

    def __init__(self, path):
        self.self_ir = collections.Counter()       # (file, fn) -> Ir of its own code
        self.file_ir = collections.Counter()       # file of the code -> Ir
        self.calls = collections.Counter()         # (caller, callee) -> calls
        self.call_ir = collections.Counter()       # (caller, callee) -> Ir inside those calls
        self.fn_file = {}                          # fn -> file it is defined in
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

    def callee(self, edge_callee):
        """A callee's (file, fn): the file named at the call, else the one
        it is defined in."""
        f, fn = edge_callee
        return (f if f is not None else self.fn_file.get(fn), fn)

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
                    if in_model(b[0]):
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
            fa, fb = source_file(a[0]), source_file(b[0])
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
            sf = source_file(f)
            files[sf or "(not our code)"] += ir
            if sf is not None and sf.startswith(MODEL_DIR):
                model += ir
        out = {"instructions": self.total, "model": model, "calls_between_files": between,
               "calls_within_a_file": within, "calls_out_of_our_code": outside,
               "files": dict(files), "calls_into": dict(into)}
        for name, _, roots, less in PARTS[side]:
            out[name] = self.part(roots, less)
        return out


def in_model(path):
    sf = source_file(path)
    return sf is not None and sf.startswith(MODEL_DIR)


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


def receive_run(build, work, nbytes, tag):
    """wprecv under callgrind capturing `nbytes` at the line's pace; the
    profile's path."""
    out = os.path.join(work, "recv-%s.cg" % tag)
    line, kb = wptest.Line(), wptest.Keyboard()
    err = open(os.path.join(work, "recv-%s.err" % tag), "wb")
    p = subprocess.Popen(valgrind(out) + [os.path.join(build, "wprecv"), os.path.join(work, "cap-%s.txt" % tag)],
                         env=wptest.env_with(WP_COM1=line.path), stdin=kb.slave, stdout=kb.slave, stderr=err,
                         preexec_fn=run.as_terminal, cwd=work)
    err.close()
    try:
        if not line.wait_opened_by(p, 60):
            raise RuntimeError("wprecv under callgrind did not open its line")
        line.release_slave()
        os.close(kb.slave)
        kb.slave = -1
        screen = Drain(kb.master)
        if not wait_for(lambda: run.START_TEXT in screen.got, 60):
            raise RuntimeError("wprecv under callgrind did not start its capture")
        data = run.waypoint_data(nbytes)
        shown = len(screen.got) + len(run.render(run.text_stream(data)))
        t0 = time.monotonic()
        for i in range(nbytes):
            wait = t0 + i / LINE_RATE - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            os.write(line.master, data[i:i + 1])
        # Everything shown (the terminal adds a CR before each LF), then Esc.
        wait_for(lambda: len(screen.got) >= shown, 30)
        os.write(kb.master, ESC)
        p.wait(60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        line.close()
        kb.close()
    return out


def send_run(build, work, size, tag):
    """wpsend under callgrind sending a file of `size` bytes into a reader
    that takes all it can: (the profile's path, bytes on the line)."""
    out = os.path.join(work, "send-%s.cg" % tag)
    file_data = run.waypoint_data(size, specials=False).replace(b"\r\n", b"\n")
    path = os.path.join(work, "send-%s.wpt" % tag)
    with open(path, "wb") as f:
        f.write(file_data)
    expected = run.wpsend_line_bytes(file_data)
    line, kb = wptest.Line(), wptest.Keyboard()
    err = open(os.path.join(work, "send-%s.err" % tag), "wb")
    p = subprocess.Popen(valgrind(out) + [os.path.join(build, "wpsend"), path],
                         env=wptest.env_with(WP_COM1=line.path), stdin=kb.slave, stdout=kb.slave, stderr=err,
                         preexec_fn=run.as_terminal, cwd=work)
    err.close()
    try:
        line.wait_opened_by(p, 60)
        line.release_slave()
        os.close(kb.slave)
        kb.slave = -1
        reader, screen = Drain(line.master), Drain(kb.master)
        p.wait(300)
        wait_for(lambda: len(reader.got) >= len(expected), 10)
        if bytes(reader.got) != expected:
            raise RuntimeError("wpsend under callgrind sent %d of %d bytes" % (len(reader.got), len(expected)))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        line.close()
        kb.close()
    return out, len(expected)


def measure(build, quick=False, keep=None):
    """Both programs, each a short and a long run side by side: the
    figures a received and a sent byte.  With `keep`, a folder, the
    profiles stay there (for callgrind_annotate)."""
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
        jobs = [threading.Thread(target=do, args=("recv%d" % i, receive_run, build, work, n, "r%d" % i))
                for i, n in enumerate(recv_n)]
        jobs += [threading.Thread(target=do, args=("send%d" % i, send_run, build, work, n, "s%d" % i))
                 for i, n in enumerate(send_n)]
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
        for k, v in got.items():
            if isinstance(v, Exception):
                raise RuntimeError("%s: %s" % (k, v))
        r = [Profile(got["recv%d" % i]).figures("received") for i in range(2)]
        results["received"] = per_byte(r[0], r[1], recv_n[1] - recv_n[0])
        results["received"]["bytes"] = recv_n
        s = [Profile(got["send%d" % i][0]).figures("sent") for i in range(2)]
        sent = [got["send%d" % i][1] for i in range(2)]
        results["sent"] = per_byte(s[0], s[1], sent[1] - sent[0])
        results["sent"]["bytes"] = sent
    return results


# ---------------------------------------------------------------- the report

ROWS = (("instructions", "instructions, whole program"),
        ("model", "  in the PC model (platform/pc)"),
        ) + tuple((k, "  in " + label) for side in ("received", "sent") for k, label, _, _ in PARTS[side]) + (
        ("calls_between_files", "calls between source files"),
        ("calls_within_a_file", "calls within one file"),
        ("calls_out_of_our_code", "calls out of our code (C library)"))


def report(res, top=8):
    """The tables, as Markdown."""
    out = ["| a byte | received (wprecv at 480 B/s) | sent (wpsend, fast reader) |",
           "| --- | --- | --- |"]
    for key, label in ROWS:
        cells = []
        for side in ("received", "sent"):
            v = res[side].get(key)
            cells.append("n/a" if v is None else "%.1f" % v if key.startswith("calls") else "%.0f" % v)
        out.append("| %s | %s | %s |" % (label, cells[0], cells[1]))
    for side in ("received", "sent"):
        out += ["", "%s byte: instructions by source file, calls into it from other files" % side.capitalize(),
                "", "| file | instructions | calls into it |", "| --- | --- | --- |"]
        files = res[side]["files"]
        into = res[side]["calls_into"]
        names = sorted(set(files) | set(into), key=lambda f: -files.get(f, 0))
        for f in names[:top + 4]:
            if files.get(f, 0) < 0.5 and into.get(f, 0) < 0.05:
                continue
            out.append("| %s | %.0f | %.1f |" % (f, files.get(f, 0), into.get(f, 0)))
    return "\n".join(out)


def case(args, cfg, runs):
    """As a case of bench/run.py: one measure (the counts are exact)."""
    return measure(args.build, cfg.get("quick", False))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default build/)")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build")
    ap.add_argument("--quick", action="store_true", help="shorter streams: about 10 s")
    ap.add_argument("--json", help="write the figures here too")
    ap.add_argument("--keep", metavar="DIR", help="keep the profiles in DIR (for callgrind_annotate)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if shutil.which("valgrind") is None:
        sys.exit("callgrind.py: valgrind is needed (apt-get install valgrind)")
    if not args.no_build:
        run.build_programs(args.build)
    res = measure(args.build, args.quick, args.keep and os.path.abspath(args.keep))
    res["commit"] = run.commit()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    print(report(res))


if __name__ == "__main__":
    main()
