#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The symbols a received byte touches, for platform/posix/hot_path.order.

  python3 bench/hot_path.py                      # build/ (RelWithDebInfo)
  python3 bench/hot_path.py --build DIR --bytes 1500 > platform/posix/hot_path.order

At the line's pace every byte wakes wprecv after other programs have had
the processor, so what its path touches comes from memory again: its cost
beside cat's is mostly how many cache lines and pages that is, not how many
instructions.  This runs wprecv under `valgrind --tool=lackey` capturing a
stream at the line's pace, cuts the trace at each entry of the idle wait
(one pass of the program's loop, one byte), and lists the functions and
variables of the program touched in at least half of the passes of the
middle third: the functions first, then the variables from the smallest,
so that the small ones share lines.  The build links wprecv with them in
that order (lld), and lld says which of them a build no longer has.  It prints
the lines and pages a pass touches to standard error.

It finds the same names in a build with the order as in one without
(-DWP_HOT_PATH=OFF).
"""

import argparse
import bisect
import collections
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))

import callgrind  # noqa: E402

MARK = "_Z9host_idleib"   # host_idle(int, bool): each pass's wait


def symbols(binary):
    """(start, size, type, name) of every sized symbol, by address."""
    out = subprocess.run(["nm", "-nS", binary], capture_output=True, text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            syms.append((int(f[0], 16), int(f[1], 16), f[2], f[3]))
    return sorted(syms)


def passes(trace, mark_offset):
    """Each pass's addresses: the trace cut where the mark's instruction
    runs.  The program's load address is the one at which the mark runs."""
    runs = collections.Counter()
    with open(trace) as f:
        for line in f:
            if line.startswith("I"):
                a = int(line[3:].split(",")[0], 16)
                if (a - mark_offset) & 0xfff == 0:
                    runs[a] += 1
    mark = runs.most_common(1)[0][0]
    base = mark - mark_offset
    cut, cur = [], []
    with open(trace) as f:
        for line in f:
            if line.startswith("=="):
                continue
            field = line[3:].split(",")[0]
            try:
                a = int(field, 16)
            except ValueError:
                continue
            if line.startswith("I") and a == mark:
                cut.append(cur)
                cur = []
            cur.append(a)
    third = len(cut) // 3
    return base, cut[third:len(cut) - third]


def footprint(steps):
    lines = sorted(len(set(a >> 6 for a in s)) for s in steps)
    pages = sorted(len(set(a >> 12 for a in s)) for s in steps)
    return lines[len(lines) // 2], pages[len(pages) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--bytes", type=int, default=1500)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    binary = os.path.join(args.build, "wprecv")
    syms = symbols(binary)
    mark_offset = next(s[0] for s in syms if s[3] == MARK)
    work = tempfile.mkdtemp(prefix="hotpath-")
    trace = os.path.join(work, "lackey.txt")
    tool = lambda out: ["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-file=" + trace,  # noqa: E731
                        "--quiet"]
    callgrind.receive_run(args.build, work, args.bytes, "hot", tool=tool)
    base, steps = passes(trace, mark_offset)
    print("a pass touches %d cache lines in %d pages" % footprint(steps), file=sys.stderr)

    seen = collections.Counter()
    for s in steps:
        for a in set(s):
            seen[a - base] += 1
    starts = [s[0] for s in syms]
    found = {}
    for a, n in seen.items():
        if n < len(steps) // 2:
            continue
        i = bisect.bisect_right(starts, a) - 1
        for j in range(i, max(i - 20, -1), -1):
            start, size, kind, name = syms[j]
            if start <= a < start + size:
                found[name] = (kind, size, start)
                break
    code = sorted((n for n, v in found.items() if v[0] in "tTwW"), key=lambda n: found[n][2])
    data = sorted((n for n, v in found.items() if v[0] not in "tTwW"), key=lambda n: (found[n][1], n))
    print("# SPDX-License-Identifier: MIT")
    print("# What a received byte touches in wprecv, laid out together by the")
    print("# linker: made by bench/hot_path.py; functions, then variables.")
    for n in code + data:
        print(n)


if __name__ == "__main__":
    main()
