# SPDX-License-Identifier: MIT
"""The bench's processes: what the kernel says of them (run time, wakeups,
system calls, peak memory), starting and reaping them, the terminals and
lines they are given, the pump that reads every terminal, and the build and
machine the figures belong to."""

import fcntl
import itertools
import os
import platform
import re
import select
import subprocess
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERIAL = itertools.count(1)   # a name of its own for each file a case makes

def proc_cpu_ns(pid):
    """Processor time the process has used so far, in nanoseconds."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def proc_switches(pid, kind="voluntary_ctxt_switches"):
    """Voluntary context switches so far: each one the process going to
    sleep, so each one a wakeup.  With kind="nonvoluntary_ctxt_switches",
    the times it was preempted, which count the machine's load more than
    the program."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(kind + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def held_open(pid, path, limit=10.0):
    """Wait until process `pid` holds `path` open, or has ended (it is not
    reaped here: its waiter does that, with its rusage)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                        return True
                except OSError:
                    pass
            if open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        except OSError:
            return False
        time.sleep(0.002)
    return False


def proc_io_calls(pid):
    """(read calls, write calls) so far, from /proc/PID/io: exact, and
    without the slowing of a tracer."""
    r = w = 0
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("syscr:"):
                    r = int(line.split()[1])
                elif line.startswith("syscw:"):
                    w = int(line.split()[1])
    except OSError:
        pass
    return r, w


def peak_memory_kb(pid):
    """The process's peak resident memory so far (VmHWM), in KB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class PeakWatch(threading.Thread):
    """Notes a process's VmHWM until it ends: the last one seen is its peak."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.kb = pid, None
        self.start()

    def run(self):
        while True:
            v = peak_memory_kb(self.pid)
            if v is None:
                return
            self.kb = v
            time.sleep(0.02)


def after_exec(p, name, limit=5.0):
    """(CPU ns, switches) of `p` once it runs `name`: what its start
    cost in the bench (a fork of Python) is left out of its figures."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % p.pid)) == name:
                return proc_cpu_ns(p.pid), proc_switches(p.pid)
        except OSError:
            break
        time.sleep(0.0005)
    return 0, 0  # ended before it was seen: its figures keep the start


def reap(p):
    """Wait for `p`: (exit status, rusage)."""
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, ru


STARTED = []  # every program the bench started, to end any left at its own end


def spawn(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    STARTED.append(p)
    return p


def end_leftovers():
    for p in STARTED:
        if p.returncode is None:
            try:
                p.kill()
                reap(p)
            except (OSError, ChildProcessError):
                pass


def as_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def onlcr_on(fd):
    oflag = termios.tcgetattr(fd)[1]
    return bool(oflag & termios.OPOST) and bool(oflag & termios.ONLCR)


def wait_raw(fd, limit=5.0):
    """Wait until the program on the terminal has taken it out of
    canonical mode (then typed bytes reach it unchanged)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if not termios.tcgetattr(fd)[3] & termios.ICANON:
            return True
        time.sleep(0.01)
    return False


class Pump(threading.Thread):
    """Reads the bench's side of terminals (and of lines, for senders) into
    buffers, noting when each chunk came; a sink can be stalled (not read)
    for a while, and can be read at a set rate."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sinks = {}
        self.lock = threading.Lock()
        self.stop_flag = False
        self.wake_r, self.wake_w = os.pipe()
        self.start()

    def add(self, fd, timed=False, rate=None):
        sink = {"fd": fd, "got": bytearray(), "times": [] if timed else None, "last": None,
                "stall_from": None, "stall_to": None, "rate": rate, "t0": None, "eof": False}
        with self.lock:
            self.sinks[fd] = sink
        os.write(self.wake_w, b"x")
        return sink

    def remove(self, fd):
        with self.lock:
            self.sinks.pop(fd, None)
        os.write(self.wake_w, b"x")

    def close(self):
        self.stop_flag = True
        os.write(self.wake_w, b"x")
        self.join()
        os.close(self.wake_r)
        os.close(self.wake_w)

    def run(self):
        while not self.stop_flag:
            now = time.monotonic()
            fds, timeout = [self.wake_r], 0.05
            with self.lock:
                sinks = dict(self.sinks)
            for fd, s in sinks.items():
                if s["eof"]:
                    continue
                if s["stall_from"] is not None and s["stall_from"] <= now < s["stall_to"]:
                    timeout = min(timeout, s["stall_to"] - now)
                    continue
                if s["rate"] is not None and self.allowance(s, now) <= 0:
                    timeout = min(timeout, 0.002)
                    continue
                fds.append(fd)
            ready = select.select(fds, [], [], max(timeout, 0))[0]
            now = time.monotonic()
            for fd in ready:
                if fd == self.wake_r:
                    os.read(self.wake_r, 64)
                    continue
                s = sinks[fd]
                want = 1 << 20 if s["rate"] is None else max(1, self.allowance(s, now))
                try:
                    chunk = os.read(fd, min(want, 1 << 20))
                except OSError:
                    chunk = b""  # EIO: every slave descriptor is closed
                if not chunk:
                    s["eof"] = True
                    continue
                s["got"] += chunk
                s["last"] = now
                if s["times"] is not None:
                    s["times"].append((now, len(s["got"])))

    @staticmethod
    def allowance(s, now):
        if s["t0"] is None:
            s["t0"] = now
        return int((now - s["t0"]) * s["rate"]) + 1 - len(s["got"])


def settle(outputs, quiet=0.5, limit=60.0):
    """Wait until no output has grown for `quiet` seconds."""
    end = time.monotonic() + limit
    sizes = [o.size() for o in outputs]
    changed = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = [o.size() for o in outputs]
        if now != sizes:
            sizes, changed = now, time.monotonic()
        elif time.monotonic() - changed >= quiet:
            return



def read_file(path):
    """A file's bytes, or none when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def first_value(path, prefix, sep=":"):
    """What follows `prefix` and `sep` on the first line of `path` that
    starts with `prefix`, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(prefix):
                    return line.split(sep, 1)[1].strip()
    except OSError:
        pass
    return None


def machine():
    model = first_value("/proc/cpuinfo", "model name") or "unknown processor"
    distro = (first_value("/etc/os-release", "PRETTY_NAME", "=") or "").strip('"')
    mem = first_value("/proc/meminfo", "MemTotal")
    mem = "%.0f GiB" % (int(mem.split()[0]) / 1048576) if mem else ""
    return "%s, %d cores visible, %s; %s; Linux %s; Python %s" % (
        model, os.cpu_count() or 0, mem, distro, platform.release(), platform.python_version())


def commit():
    try:
        head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "platform", "serial",
                                "sender", "receiver"], capture_output=True, text=True).stdout.strip()
        return head + (" (programs' sources changed since)" if dirty else "")
    except OSError:
        return "unknown"


def loadavg():
    try:
        return open("/proc/loadavg").read().split()[:3]
    except OSError:
        return ["?"] * 3


def build_programs(build, targets=()):
    """Configure `build` for the bench (RelWithDebInfo, no sanitizers) and
    build the two programs, and `targets` too."""
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        text = open(cache).read()
        kind = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", text, re.M)
        if (kind and kind.group(1) not in ("Release", "RelWithDebInfo", "")) or \
                re.search(r"^WP_SANITIZE:BOOL=ON$", text, re.M):
            sys.exit("run.py: %s is a %s%s build; give --build a folder of its own for the bench" % (
                build, kind.group(1) if kind else "?", " sanitizer" if "WP_SANITIZE:BOOL=ON" in text else ""))
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DWP_SANITIZE=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j6", "--target", "wprecv", "wpsend"], check=True,
                   stdout=subprocess.DEVNULL)
    for t in targets:   # a case that needs one this machine cannot build reports its own failure
        if subprocess.run(["cmake", "--build", build, "-j6", "--target", t], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            print("run.py: could not build %s" % t, file=sys.stderr)
