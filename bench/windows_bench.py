#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the Windows programs cost under Wine, beside the Linux programs in
the same run, on the same kind of pty:

- idle: wprecv.exe and wprecv waiting for keys with a terminal (a pty) as
  their console, nothing arriving: wakeups a second of the program's own
  threads (voluntary and involuntary context switches of every thread of
  its process; under Wine each call to its server is one of them too);
- capture: both receiving the same bytes at 480 bytes a second, a line's
  pace, for a while: processor time of each (the Wine program's own
  process; Wine's server and console beside it, given apart), and their
  ratio;
- send: wpsend.exe and wpsend sending the same file to a pty read as fast
  as it comes: KB/s from the first byte to the last;
- paced send: each sending a large file to a pty read at 480 bytes a
  second, a line's pace, for a while: processor time of each.

  python3 bench/windows_bench.py [--build build-test] [--seconds 10] [--size 1000000]

main() prints the figures and returns them as a dict.  Needs the build's
Linux programs and build/windows/*.exe, and wine64.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "win"))

LINE_RATE = 480
START = b"Start the upload at the receiver and hit escape here when it is complete."
ESC = b"\x1b"


def switches(pid):
    """Context switches so far of every thread of `pid`."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wine_helpers(prefix):
    import wine
    found = []
    for pid in wine.prefix_processes(prefix):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if b"wineserver" in cmd or b"conhost.exe" in cmd:
            found.append(pid)
    return found


class Receivers:
    """wprecv.exe and wprecv, each on a pty line of its own, each with a
    pty as its console, ready to capture."""

    def __init__(self, prefix, work, name):
        import wptest
        self.wptest = wptest
        self.win_line = prefix.line("COM1")
        self.linux_line = wptest.Line()
        self.win_kb = wptest.Keyboard()
        self.linux_kb = wptest.Keyboard()
        self.win = prefix.start("wprecv.exe", [name], keyboard=self.win_kb)
        self.linux = wptest.start("wprecv", [os.path.join(work, name)],
                                  wptest.env_with(WP_COM1=self.linux_line.path), keyboard=self.linux_kb)
        for kb in (self.win_kb, self.linux_kb):
            if not kb.wait_for(b"is complete.", 30):
                raise RuntimeError("a receiver did not start: %r" % kb.screen[-200:])
        self.linux_line.wait_opened_by(self.linux)
        self.linux_line.release_slave()
        self.pump_stop = threading.Event()
        self.pump = threading.Thread(target=self._pump, daemon=True)
        self.pump.start()

    def _pump(self):
        while not self.pump_stop.is_set():
            for kb in (self.win_kb, self.linux_kb):
                kb.read_for(0.02)

    def close(self):
        self.pump_stop.set()
        self.pump.join()
        for kb in (self.win_kb, self.linux_kb):
            kb.type(ESC)
        for p in (self.win, self.linux):
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for x in (self.win_kb, self.linux_kb, self.win_line, self.linux_line):
            x.close()


def idle(prefix, work, seconds):
    r = Receivers(prefix, work, "idle.txt")
    try:
        time.sleep(1)
        a = (switches(r.win.pid), switches(r.linux.pid))
        t0 = time.monotonic()
        time.sleep(seconds)
        b = (switches(r.win.pid), switches(r.linux.pid))
        dt = time.monotonic() - t0
        return {"wprecv.exe wakeups/s": (b[0] - a[0]) / dt, "wprecv wakeups/s": (b[1] - a[1]) / dt}
    finally:
        r.close()


def capture(prefix, work, seconds):
    r = Receivers(prefix, work, "capture.txt")
    try:
        helpers = wine_helpers(prefix)
        data = bytes((0x20 + i % 90) if i % 40 else 0x0A for i in range(int(seconds * LINE_RATE)))
        before = (cpu(r.win.pid), cpu(r.linux.pid), sum(cpu(p) for p in helpers))
        t0 = time.monotonic()
        for i, b in enumerate(data):
            due = t0 + i / LINE_RATE
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            r.win_line.send(bytes([b]))
            r.linux_line.send(bytes([b]))
        time.sleep(1)
        dt = time.monotonic() - t0
        after = (cpu(r.win.pid), cpu(r.linux.pid), sum(cpu(p) for p in helpers))
        win, linux, wine_side = ((after[i] - before[i]) / dt for i in range(3))
        return {"wprecv.exe CPU %": win * 100, "wprecv CPU %": linux * 100,
                "wineserver+conhost CPU %": wine_side * 100,
                "capture CPU ratio": win / linux if linux > 0 else float("inf")}
    finally:
        r.close()


def send(prefix, work, size):
    import wptest
    content = b"".join(b"$GPWPL,%06d,4807.038,N,01131.000,E,POINT\n" % i for i in range(size // 40))
    prefix.put("big.txt", content)
    with open(os.path.join(work, "big.txt"), "wb") as f:
        f.write(content)
    expected = len(content) + content.count(b"\n") + 2
    out = {}
    for name in ("wpsend.exe", "wpsend"):
        if name.endswith(".exe"):
            line = prefix.line("COM1")
            p = prefix.start(name, ["big.txt"], stdout=subprocess.DEVNULL)
        else:
            line = wptest.Line()
            p = subprocess.Popen([wptest.program("wpsend"), os.path.join(work, "big.txt")],
                                 env=wptest.env_with(WP_COM1=line.path), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        got = 0
        first = last = None
        end = time.monotonic() + 120
        while got < expected and time.monotonic() < end:
            chunk = wptest.read_fd(line.master, 0.05)
            if chunk:
                now = time.monotonic()
                first = first or now
                last = now
                got += len(chunk)
        p.communicate(timeout=60)
        line.close()
        took = (last - first) if first and last and last > first else float("nan")
        out[name + " KB/s"] = got / 1000 / took
        out[name + " bytes"] = got
    return out


def paced_send(prefix, work, seconds):
    import wptest
    content = b"".join(b"$GPWPL,%06d,4807.038,N,01131.000,E,POINT\n" % i for i in range(20000))
    prefix.put("paced.txt", content)
    with open(os.path.join(work, "paced.txt"), "wb") as f:
        f.write(content)
    win_line = prefix.line("COM1")
    linux_line = wptest.Line()
    win = prefix.start("wpsend.exe", ["paced.txt"], stdout=subprocess.DEVNULL)
    linux = subprocess.Popen([wptest.program("wpsend"), os.path.join(work, "paced.txt")],
                             env=wptest.env_with(WP_COM1=linux_line.path), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        linux_line.wait_opened_by(linux)
        linux_line.release_slave()
        helpers = wine_helpers(prefix)

        def take(seconds_to_run):
            end = time.monotonic() + seconds_to_run
            next_at = time.monotonic()
            while time.monotonic() < end:
                for line in (win_line, linux_line):
                    try:
                        os.set_blocking(line.master, False)
                        os.read(line.master, LINE_RATE // 10)
                    except (BlockingIOError, OSError):
                        pass
                next_at += 0.1
                time.sleep(max(0, next_at - time.monotonic()))

        take(2)  # both under way, their lines full
        before = (cpu(win.pid), cpu(linux.pid), sum(cpu(p) for p in helpers))
        t0 = time.monotonic()
        take(seconds)
        dt = time.monotonic() - t0
        after = (cpu(win.pid), cpu(linux.pid), sum(cpu(p) for p in helpers))
        w, l, h = ((after[i] - before[i]) / dt for i in range(3))
        return {"paced send wpsend.exe CPU %": w * 100, "paced send wpsend CPU %": l * 100,
                "paced send wineserver+conhost CPU %": h * 100}
    finally:
        for p in (win, linux):
            p.kill()
            p.wait()
        win_line.close()
        linux_line.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-test"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--size", type=int, default=1000000)
    args = parser.parse_args(argv)
    os.environ.setdefault("WP_BIN", os.path.join(os.path.abspath(args.build)))
    os.environ.setdefault("WP_WIN_DIR", os.path.join(os.path.abspath(args.build), "windows"))
    import wine
    import wptest
    wine.WIN_DIR = os.environ["WP_WIN_DIR"]
    results = {}
    prefix = wine.Prefix(("wpsend.exe", "wprecv.exe"))
    try:
        with wptest.TempDir() as work:
            results.update(idle(prefix, work, min(args.seconds, 5)))
            results.update(capture(prefix, work, args.seconds))
            results.update(send(prefix, work, args.size))
            results.update(paced_send(prefix, work, args.seconds))
    finally:
        prefix.close()
    goals = {
        "wprecv.exe wakeups/s": ("<=", 5),
        "capture CPU ratio": ("<=", 1.5),
        "wpsend.exe KB/s": (">=", 100),
    }
    for key, value in results.items():
        goal = goals.get(key)
        mark = ""
        if goal:
            ok = value <= goal[1] if goal[0] == "<=" else value >= goal[1]
            mark = "   goal %s %s: %s" % (goal[0], goal[1], "met" if ok else "NOT met")
        print("%-36s %10.2f%s" % (key, value, mark))
    return results


if __name__ == "__main__":
    main()
