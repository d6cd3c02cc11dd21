#!/usr/bin/env python3
"""What a transfer costs: wprecv and wpsend side by side with cat.

Every case runs the real programs over pty pairs made here, beside its
plainest peer, `cat` on a pty set up with `stty raw -echo`, in the same run
and at the same time, and ends in one table of figures and ratios.

  python3 bench/run.py              # builds build-bench (Release), runs all
  python3 bench/run.py --short      # the same cases, shorter (a quick look)
  python3 bench/run.py --only idle,paced,flood,send

CPU time is the kernel's run time of each process (/proc/PID/schedstat, in
nanoseconds), taken over the window that the case measures.  Nothing here is
a pass/fail test: it prints figures, and the goal column says what we aim for.
"""

import argparse
import datetime
import os
import platform
import select
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BAUD_4800_RATE = 480          # bytes a second on a 4800-baud 8N1 line
START_LINE = b"Start the upload at the receiver and hit escape here when it is complete.\r\n"
ESC = b"\x1b"


# ---------------------------------------------------------------- helpers

def cpu_ns(pid):
    """Processor time the process has used so far, in nanoseconds."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return ticks * 1000000000 // os.sysconf("SC_CLK_TCK")


class Pty:
    """A pty pair: the bench holds the master; the program gets the slave."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def release_slave(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def close(self):
        self.release_slave()
        if self.master is not None:
            os.close(self.master)
            self.master = None


def wait_open(pid, path, limit=10.0):
    """Wait until process `pid` holds `path` open."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                        return True
                except OSError:
                    pass
        except OSError:
            return False
        time.sleep(0.005)
    return False


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def waypoint_data(size):
    """Waypoint lines ending CR LF, as a receiver sends them, `size` bytes."""
    out = bytearray()
    n = 0
    while len(out) < size:
        lat = (4800 + n * 7) % 9000
        lon = (12000 + n * 13) % 18000
        line = "$PMGNWPL,%04d.%03d,N,%05d.%03d,W,%07d,M,WPT%05d,comment %d,a" % (
            lat // 100, n % 1000, lon // 10, n % 997, n % 10000, n, n % 97)
        cks = 0
        for c in line[1:]:
            cks ^= ord(c)
        out += ("%s*%02X\r\n" % (line, cks)).encode()
        n += 1
    return bytes(out[:size])


def text_stream(data):
    """What a DOS text stream stores for `data`: each LF as CR LF."""
    return data.replace(b"\n", b"\r\n")


def from_text_stream(data):
    return data.replace(b"\r\n", b"\n")


def lost_bytes(sent, got):
    """Bytes of `sent` missing from `got` (which may also be a corrupt copy)."""
    if got == sent:
        return 0
    if len(got) < len(sent):
        return len(sent) - len(got)
    return max(1, len(sent) - len(got))


class Recv:
    """wprecv capturing from a pty into a file: keys on a pipe, standard
    output to a file."""

    def __init__(self, build, workdir, tag):
        self.line = Pty()
        self.name = os.path.join(workdir, tag + ".wpt")
        self.out_path = os.path.join(workdir, tag + ".out")
        self.err_path = os.path.join(workdir, tag + ".err")
        keys_r, self.keys = os.pipe()
        env = dict(os.environ, WP_COM1=self.line.path, WP_COM2="/nonexistent")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.p = subprocess.Popen([os.path.join(build, "wprecv"), self.name], env=env,
                                      stdin=keys_r, stdout=out, stderr=err)
        os.close(keys_r)
        if not wait_open(self.p.pid, self.line.path):
            raise RuntimeError("wprecv did not open its line: %r" % open(self.err_path, "rb").read())
        self.line.release_slave()
        # The start message is in the output once the program flushed it
        # (before its first wait for a key); it is counted, not waited for.
        self.header = len(START_LINE)

    def cpu_ns(self):
        return cpu_ns(self.p.pid)

    def finish(self, limit=10.0):
        os.write(self.keys, ESC)
        try:
            self.p.wait(limit)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        os.close(self.keys)
        self.line.close()
        return self.p.returncode

    def output(self):
        return read_file(self.out_path)

    def stored(self):
        return read_file(self.name)


class CatRecv:
    """The peer: cat reading a raw pty into a file."""

    def __init__(self, workdir, tag):
        self.line = Pty()
        self.out_path = os.path.join(workdir, tag + ".out")
        subprocess.run(["stty", "raw", "-echo"], stdin=self.line.slave, check=True)
        with open(self.out_path, "wb") as out:
            self.p = subprocess.Popen(["cat"], stdin=self.line.slave, stdout=out)
        wait_open(self.p.pid, self.line.path)
        self.line.release_slave()
        self.header = 0

    def cpu_ns(self):
        return cpu_ns(self.p.pid)

    def finish(self, limit=10.0):
        self.p.terminate()
        self.p.wait(limit)
        self.line.close()
        return 0

    def output(self):
        return read_file(self.out_path)


def settle(paths, quiet=0.3, limit=30.0):
    """Wait until none of the files has grown for `quiet` seconds."""
    end = time.monotonic() + limit
    sizes = [file_size(p) for p in paths]
    last_change = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = [file_size(p) for p in paths]
        if now != sizes:
            sizes = now
            last_change = time.monotonic()
        elif time.monotonic() - last_change >= quiet:
            return


# ---------------------------------------------------------------- cases

def case_idle(build, work, seconds):
    """wprecv and cat waiting with nothing arriving."""
    r = Recv(build, work, "idle-wprecv")
    c = CatRecv(work, "idle-cat")
    time.sleep(0.5)  # past start-up
    r0, c0, t0 = r.cpu_ns(), c.cpu_ns(), time.monotonic()
    time.sleep(seconds)
    r1, c1, t1 = r.cpu_ns(), c.cpu_ns(), time.monotonic()
    r.finish()
    c.finish()
    wall = t1 - t0
    return {
        "seconds": wall,
        "wprecv": (r1 - r0) / 1e9 / wall,
        "cat": (c1 - c0) / 1e9 / wall,
    }


def case_paced(build, work, seconds):
    """A 4800-baud-paced upload into wprecv and cat at once, byte by byte,
    each byte's delay from its write on the pty to its appearance in the
    output file measured by watching the files grow."""
    data = waypoint_data(int(seconds * BAUD_4800_RATE))
    r = Recv(build, work, "paced-wprecv")
    c = CatRecv(work, "paced-cat")
    # Output offset after input byte i: the header, the byte, and one CR
    # per LF up to and including it (wprecv's text stream); cat copies.
    ends_r = []
    extra = 0
    for i, b in enumerate(data):
        if b == 0x0A:
            extra += 1
        ends_r.append(r.header + i + 1 + extra)
    ends_c = [i + 1 for i in range(len(data))]
    watch = [
        {"fd": os.open(r.out_path, os.O_RDONLY), "ends": ends_r, "next": 0, "worst": 0.0, "sum": 0.0},
        {"fd": os.open(c.out_path, os.O_RDONLY), "ends": ends_c, "next": 0, "worst": 0.0, "sum": 0.0},
    ]
    sent_at = [0.0] * len(data)
    time.sleep(0.3)
    r0, c0 = r.cpu_ns(), c.cpu_ns()
    t0 = time.monotonic()
    interval = 1.0 / BAUD_4800_RATE
    i = 0
    n = len(data)

    def look(now):
        for w in watch:
            size = os.fstat(w["fd"]).st_size
            j = w["next"]
            ends = w["ends"]
            while j < i and ends[j] <= size:
                d = now - sent_at[j]
                w["sum"] += d
                if d > w["worst"]:
                    w["worst"] = d
                j += 1
            w["next"] = j

    while i < n or any(w["next"] < n for w in watch):
        now = time.monotonic()
        while i < n and t0 + i * interval <= now:
            byte = data[i:i + 1]
            sent_at[i] = time.monotonic()
            os.write(r.line.master, byte)
            os.write(c.line.master, byte)
            i += 1
        look(time.monotonic())
        if i >= n and now - (t0 + n * interval) > 5.0:
            break  # what has not come by now is lost
        time.sleep(0.0003)
    t1 = time.monotonic()
    r1, c1 = r.cpu_ns(), c.cpu_ns()
    r.finish()
    c.finish()
    for w in watch:
        os.close(w["fd"])
    out_r = r.output()
    got_r = from_text_stream(out_r[len(START_LINE):]) if out_r.startswith(START_LINE) else b""
    stored = from_text_stream(r.stored())
    return {
        "bytes": n,
        "seconds": t1 - t0,
        "lost_wprecv": lost_bytes(data, got_r),
        "lost_file": lost_bytes(data, stored),
        "lost_cat": lost_bytes(data, c.output()),
        "cpu_wprecv": (r1 - r0) / 1e9,
        "cpu_cat": (c1 - c0) / 1e9,
        "worst_wprecv": watch[0]["worst"],
        "worst_cat": watch[1]["worst"],
        "mean_wprecv": watch[0]["sum"] / max(1, watch[0]["next"]),
        "mean_cat": watch[1]["sum"] / max(1, watch[1]["next"]),
    }


def feed(master, data, rate, result):
    """Write `data` on a pty master at `rate` bytes a second (None: as fast
    as the pty takes it), in the chunks a 1 ms tick gives."""
    t0 = time.monotonic()
    i = 0
    n = len(data)
    if rate is None:
        while i < n:
            i += os.write(master, data[i:i + 4096])
    else:
        while i < n:
            due = min(n, int((time.monotonic() - t0) * rate) + 1)
            while i < due:
                i += os.write(master, data[i:due])
            time.sleep(0.001)
    result["seconds"] = time.monotonic() - t0


def flood_step(build, work, rate, seconds, tag):
    size = int((rate if rate else 200000) * seconds)
    size = max(size, 65536)
    data = waypoint_data(size)
    r = Recv(build, work, tag + "-wprecv")
    c = CatRecv(work, tag + "-cat")
    time.sleep(0.2)
    res_r, res_c = {}, {}
    r0, c0 = r.cpu_ns(), c.cpu_ns()
    threads = [threading.Thread(target=feed, args=(r.line.master, data, rate, res_r)),
               threading.Thread(target=feed, args=(c.line.master, data, rate, res_c))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    settle([r.out_path, c.out_path])
    r1, c1 = r.cpu_ns(), c.cpu_ns()
    r.finish()
    c.finish()
    out_r = r.output()
    got_r = from_text_stream(out_r[len(START_LINE):]) if out_r.startswith(START_LINE) else b""
    return {
        "rate": rate,
        "bytes": len(data),
        "rate_wprecv": len(data) / res_r["seconds"],
        "rate_cat": len(data) / res_c["seconds"],
        "lost_wprecv": lost_bytes(data, got_r),
        "lost_cat": lost_bytes(data, c.output()),
        "cpu_wprecv": (r1 - r0) / 1e9 / res_r["seconds"],
        "cpu_cat": (c1 - c0) / 1e9 / res_c["seconds"],
    }


def case_flood(build, work, seconds):
    """A ladder of paced rates from a 115200-baud line (11,520 B/s) up to
    128 times that, then a stream as fast as the pty takes it."""
    steps = []
    for rate in (11520, 23040, 46080, 92160, 184320, 368640, 737280, 1474560, None):
        steps.append(flood_step(build, work, rate, seconds, "flood-%s" % (rate or "max")))
    return steps


class Reader:
    """The receiver's side of a pty that a sender writes to: reads what
    arrives at `rate` bytes a second (None: as fast as it comes) until told
    to hurry, then as fast as it comes, until the writer has gone."""

    def __init__(self, master, rate):
        self.master = master
        self.rate = rate
        self.got = bytearray()
        self.hurry = False
        self.done_at = None
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        t0 = time.monotonic()
        while True:
            if self.rate is None or self.hurry:
                want = 65536
            else:
                want = int((time.monotonic() - t0) * self.rate) - len(self.got)
                if want <= 0:
                    time.sleep(0.002)
                    continue
            if not select.select([self.master], [], [], 0.5)[0]:
                if self.finished:
                    break
                continue
            try:
                chunk = os.read(self.master, want)
            except OSError:
                break  # EIO: every slave descriptor is closed
            if not chunk:
                break
            self.got += chunk
        self.done_at = time.monotonic()

    finished = False


def wpsend_expected(file_data):
    """What wpsend sends for a file of waypoint lines ending LF: each line
    with CR LF, then one more CR LF."""
    out = bytearray()
    for line in file_data.split(b"\n"):
        if line.startswith(b"$"):
            out += line + b"\r\n"
    return bytes(out + b"\r\n")


def send_pair(build, work, file_path, rate, window, tag):
    """wpsend and `cat file > pty` side by side into readers at `rate`."""
    file_data = read_file(file_path)
    lw, lc = Pty(), Pty()
    subprocess.run(["stty", "raw", "-echo"], stdin=lc.slave, check=True)
    env = dict(os.environ, WP_COM1=lw.path, WP_COM2="/nonexistent")
    rw, rc = Reader(lw.master, rate), Reader(lc.master, rate)
    with open(os.path.join(work, tag + "-wpsend.out"), "wb") as out:
        pw = subprocess.Popen([os.path.join(build, "wpsend"), file_path], env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    pc = subprocess.Popen(["cat", file_path], stdin=subprocess.DEVNULL, stdout=lc.slave)
    t_start = time.monotonic()
    wait_open(pw.pid, lw.path)
    lw.release_slave()
    lc.release_slave()
    window_cpu = None
    if rate is not None:
        # Steady state: the pty's buffer is full and the sender waits on
        # the line; measure over `window` seconds from there.
        time.sleep(2.0)
        w0, c0, t0 = cpu_ns(pw.pid), cpu_ns(pc.pid), time.monotonic()
        time.sleep(window)
        w1, c1, t1 = cpu_ns(pw.pid), cpu_ns(pc.pid), time.monotonic()
        window_cpu = ((w1 - w0) / 1e9 / (t1 - t0), (c1 - c0) / 1e9 / (t1 - t0))
        rw.hurry = rc.hurry = True
    rusage = {}
    for name, p in (("wpsend", pw), ("cat", pc)):
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        rusage[name] = (ru.ru_utime + ru.ru_stime, time.monotonic() - t_start)
    rw.finished = rc.finished = True
    rw.thread.join()
    rc.thread.join()
    os.close(lw.master)
    os.close(lc.master)
    expected = wpsend_expected(file_data)
    return {
        "bytes_wpsend": len(expected),
        "bytes_cat": len(file_data),
        "lost_wpsend": lost_bytes(expected, bytes(rw.got)),
        "lost_cat": lost_bytes(file_data, bytes(rc.got)),
        "cpu_wpsend": rusage["wpsend"][0],
        "cpu_cat": rusage["cat"][0],
        "window_cpu": window_cpu,
        "status_wpsend": pw.returncode,
    }


def case_send(build, work, window):
    path = os.path.join(work, "upload.wpt")
    with open(path, "wb") as f:
        f.write(waypoint_data(100 * 1024).replace(b"\r\n", b"\n"))
    fast = send_pair(build, work, path, None, 0, "send-fast")
    paced = send_pair(build, work, path, BAUD_4800_RATE, window, "send-paced")
    return {"fast": fast, "paced": paced}


# ---------------------------------------------------------------- report

def machine():
    model = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    distro = ""
    try:
        for line in open("/etc/os-release"):
            if line.startswith("PRETTY_NAME="):
                distro = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "%s, %d cores visible; %s; Linux %s; Python %s" % (
        model, os.cpu_count() or 0, distro, platform.release(), platform.python_version())


def pct(x):
    return "%.3f%%" % (x * 100)


def ratio(a, b, floor=0.0):
    """a / b, or n/a where b is nothing (or below what is measurable)."""
    if b <= floor:
        return "n/a"
    return "%.2f" % (a / b)


def verdict(ok):
    return "met" if ok else "MISSED"


def build_programs(build):
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                    "-DWP_SANITIZE=OFF", "-DWP_BUILD_DOS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j8", "--target", "wprecv", "wpsend"], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                    help="build folder (default build-bench, configured as Release)")
    ap.add_argument("--no-build", action="store_true", help="use the programs already in --build")
    ap.add_argument("--short", action="store_true", help="shorter runs of every case")
    ap.add_argument("--only", default="idle,paced,flood,send")
    args = ap.parse_args()
    only = set(args.only.split(","))
    if not args.no_build:
        build_programs(args.build)
    idle_s, paced_s, flood_s, send_s = (3, 8, 1, 8) if args.short else (10, 32, 2, 30)

    rows = []

    def row(case, what, prog, peer, rat, goal, ok):
        rows.append((case, what, prog, peer, rat, goal, verdict(ok) if ok is not None else ""))

    print("machine: " + machine())
    print("date: " + datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"))
    print("command: python3 bench/run.py " + " ".join(sys.argv[1:]))
    sys.stdout.flush()
    with tempfile.TemporaryDirectory(prefix="wpbench.") as work:
        if "idle" in only:
            print("idle: %d s ..." % idle_s, flush=True)
            d = case_idle(args.build, work, idle_s)
            row("1 idle, %.0f s" % d["seconds"], "CPU per second waiting", pct(d["wprecv"]), pct(d["cat"]),
                ratio(d["wprecv"], d["cat"], 1e-4), "< 0.5% (< 1%, issue 3)", d["wprecv"] < 0.005)
        if "paced" in only:
            print("paced capture: %d s ..." % paced_s, flush=True)
            d = case_paced(args.build, work, paced_s)
            case = "2 paced 4800 baud, %d B in %.0f s" % (d["bytes"], d["seconds"])
            row(case, "bytes lost (output / file)", "%d / %d" % (d["lost_wprecv"], d["lost_file"]),
                "%d" % d["lost_cat"], "", "0", d["lost_wprecv"] == 0 and d["lost_file"] == 0)
            row(case, "CPU seconds", "%.3f" % d["cpu_wprecv"], "%.3f" % d["cpu_cat"],
                ratio(d["cpu_wprecv"], d["cpu_cat"]), "ratio < 2", d["cpu_wprecv"] < 2 * d["cpu_cat"])
            row(case, "CPU per second", pct(d["cpu_wprecv"] / d["seconds"]), pct(d["cpu_cat"] / d["seconds"]),
                ratio(d["cpu_wprecv"], d["cpu_cat"]), "", None)
            row(case, "worst delay pty -> output", "%.1f ms" % (d["worst_wprecv"] * 1e3),
                "%.1f ms" % (d["worst_cat"] * 1e3), ratio(d["worst_wprecv"], d["worst_cat"]), "< 20 ms",
                d["worst_wprecv"] < 0.020)
            row(case, "mean delay pty -> output", "%.2f ms" % (d["mean_wprecv"] * 1e3),
                "%.2f ms" % (d["mean_cat"] * 1e3), ratio(d["mean_wprecv"], d["mean_cat"]), "", None)
        if "flood" in only:
            print("flood: %d s a step ..." % flood_s, flush=True)
            steps = case_flood(args.build, work, flood_s)
            best = None
            for s in steps:
                label = "%d B/s" % s["rate"] if s["rate"] else "unpaced"
                row("3 flood, %s (%d B)" % (label, s["bytes"]), "rate, lost, CPU/s",
                    "%.0f B/s, %d lost, %s" % (s["rate_wprecv"], s["lost_wprecv"], pct(s["cpu_wprecv"])),
                    "%.0f B/s, %d lost, %s" % (s["rate_cat"], s["lost_cat"], pct(s["cpu_cat"])),
                    ratio(s["cpu_wprecv"], s["cpu_cat"]), "", None)
                if s["lost_wprecv"] == 0 and (best is None or s["rate_wprecv"] > best["rate_wprecv"]):
                    best = s
            if best is None:
                row("3 flood", "highest lossless rate", "none", "", "", ">= 11520 B/s", False)
            else:
                row("3 flood", "highest lossless rate, CPU there", "%.0f B/s, %s" % (
                    best["rate_wprecv"], pct(best["cpu_wprecv"])),
                    "%.0f B/s, %s" % (best["rate_cat"], pct(best["cpu_cat"])), "", ">= 11520 B/s, 0 lost",
                    best["rate_wprecv"] >= 11520)
        if "send" in only:
            print("sending: 100 KB unpaced, then paced at 4800 baud (%d s window) ..." % send_s, flush=True)
            d = case_send(args.build, work, send_s)
            f, p = d["fast"], d["paced"]
            per_w = f["cpu_wpsend"] / f["bytes_wpsend"]
            per_c = f["cpu_cat"] / f["bytes_cat"]
            row("4 send 100 KB, unpaced reader", "CPU per byte (lost)", "%.2f us (%d)" % (per_w * 1e6, f["lost_wpsend"]),
                "%.3f us (%d)" % (per_c * 1e6, f["lost_cat"]), ratio(per_w, per_c), "< 20 us",
                per_w < 20e-6 and f["lost_wpsend"] == 0)
            ww, wc = p["window_cpu"]
            row("4 send 100 KB, reader at 4800 baud", "bytes lost", "%d" % p["lost_wpsend"], "%d" % p["lost_cat"],
                "", "0", p["lost_wpsend"] == 0)
            row("4 send 100 KB, reader at 4800 baud", "CPU per second sending (%d s)" % send_s, pct(ww), pct(wc),
                ratio(ww, wc, 1e-4), "< 1%", ww < 0.01)

    head = ("case", "measure", "wprecv / wpsend", "cat", "ratio", "goal", "")
    widths = [max(len(str(r[k])) for r in rows + [head]) for k in range(len(head))]
    print()
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")


if __name__ == "__main__":
    main()
