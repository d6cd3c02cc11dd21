# SPDX-License-Identifier: MIT
"""The programs on a real serial driver: a QEMU guest whose /dev/ttyS1 is a
16550A under the Linux kernel's own 8250 driver, its far end a host pty that
the test holds as the receiver's end.

`Guest` builds an initramfs from the static programs (wpsend, wprecv and
linewatch, built for this in the build's tests/qemu/guest folder), the
busybox binary, init.sh and the test's files (in the guest's /data), boots
the kernel from /boot with `-accel tcg`, and runs the programs one command
at a time, typed on the guest's console (ttyS0, QEMU's standard input and
output).  init.sh describes the commands and what the guest reports.

QEMU does not pace the UART by its divisor: the line runs as fast as the
host end takes or gives bytes.  Taking or giving them at 480 a second makes
it a 4800-baud line (10 bits a character), and once the host pty, QEMU and
the guest's driver are full the program waits on a real, full line.
"""

import base64
import errno
import glob
import os
import platform
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_BIN = os.environ.get("WP_GUEST_BIN", os.path.join(HERE, "..", "..", "build", "tests", "qemu", "guest"))
PROGRAMS = ("wpsend", "wprecv", "linewatch")
QEMU = "qemu-system-x86_64"
LINE_RATE = 480          # bytes a second on a 4800-baud line
BOOT_LIMIT = 120         # seconds from QEMU's start to the guest's "@@READY"
RUN_LIMIT = 180          # seconds for one run, start to "@@DONE"
SKIP_PREFIX = "QEMU guest not available: "


def kernel():
    """The kernel to boot: the running one's when /boot has it, else the
    newest there; None when /boot holds none that can be read."""
    running = "/boot/vmlinuz-" + platform.release()
    found = [running] if os.path.exists(running) else sorted(glob.glob("/boot/vmlinuz-*"))
    found = [k for k in found if os.access(k, os.R_OK)]
    return found[-1] if found else None


def busybox():
    """A statically linked busybox (busybox-static), or None."""
    path = shutil.which("busybox")
    if path is None:
        return None
    with open(path, "rb") as f:
        head = f.read(4096)
    # A dynamic one names its loader near the start (PT_INTERP).
    return None if b"ld-linux" in head else os.path.realpath(path)


def unavailable():
    """Why the guest cannot run on this machine, or None."""
    if shutil.which(QEMU) is None:
        return QEMU + " is not installed (qemu-system-x86)"
    if kernel() is None:
        return "no readable kernel /boot/vmlinuz-* (linux-image-amd64)"
    if busybox() is None:
        return "no static busybox (busybox-static)"
    if shutil.which("cpio") is None:
        return "cpio is not installed"
    return None


def require_guest():
    """Skip, saying why, where the guest cannot run."""
    reason = unavailable()
    if reason:
        sys.stderr.write(SKIP_PREFIX + reason + "\n")
        raise unittest.SkipTest(SKIP_PREFIX + reason)


class Result:
    """What the guest reported for one run, and what the host's end of the
    line saw."""

    CLOCK_TICKS = 100  # the guest kernel's USER_HZ, the unit of /proc/PID/stat

    def __init__(self, lines, line_bytes, taken_at_exit):
        fields = {}
        self.files = {}
        name = None
        block = []
        for text in lines:
            if name is not None:
                if text == "@@END":
                    self.files[name] = base64.b64decode("".join(block))
                    name = None
                else:
                    block.append(text)
            elif text.startswith("@@FILE "):
                name, block = text[7:], []
            elif "=" in text:
                key, value = text.split("=", 1)
                fields[key] = value
        self.status = int(fields["status"])
        times = dict(re.findall(r"(real|user|sys) ([0-9.]+)", fields["time"]))
        self.real = float(times["real"])
        self.cpu = float(times["user"]) + float(times["sys"])
        self.before = fields["before"]
        self.after = fields["after"]
        self.held = fields["held"]
        self.released = fields["released"]
        self.out = self.files["out"]
        self.err = self.files["err"]
        self.data = self.files["data"]
        self.watch = [dict(re.findall(r"(\w+)=(\d+)", w)) for w in self.files["watch"].decode().splitlines()
                      if w.startswith("at=")]
        # (seconds since boot, processor seconds used) as the program ran
        self.cpu_samples = []
        for sample in self.files["cpu"].decode().splitlines():
            fields = sample.split()
            if len(fields) > 13:
                self.cpu_samples.append((float(fields[0]), (int(fields[12]) + int(fields[13])) / self.CLOCK_TICKS))
        self.line = line_bytes             # bytes the host's end received
        self.taken_at_exit = taken_at_exit  # of those, taken by the time the program had ended


class Guest:
    """One boot of the guest; `run` runs one program in it.  Always `close`
    it: that ends QEMU (poweroff, then kill) and removes its folder."""

    def __init__(self, files):
        """`files`: name -> bytes, the guest's /data."""
        self.dir = tempfile.mkdtemp(prefix="wp-qemu-")
        self.qemu = None
        self.line = None
        self.console = b""
        self.lines = []            # whole console lines, CR removed
        self._partial = b""
        self._log = None
        try:
            self._build_initramfs(files)
            self._boot()
        except BaseException:
            self.close()
            raise

    def _build_initramfs(self, files):
        # The build makes the static programs: without them this is a
        # broken build, not a machine that cannot run the guest.
        missing = [p for p in PROGRAMS if not os.access(os.path.join(GUEST_BIN, p), os.X_OK)]
        if missing:
            raise AssertionError("static programs not built in %s: %s" % (GUEST_BIN, ", ".join(missing)))
        root = os.path.join(self.dir, "root")
        for d in ("bin", "data", "dev", "proc", "sys", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(busybox(), os.path.join(root, "bin", "busybox"))
        for p in PROGRAMS:
            shutil.copy(os.path.join(GUEST_BIN, p), os.path.join(root, "bin", p))
        shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(root, "init"))
        os.chmod(os.path.join(root, "init"), 0o755)
        for name, content in files.items():
            with open(os.path.join(root, "data", name), "wb") as f:
                f.write(content)
        names = []
        for top, dirs, found in os.walk(root):
            for n in sorted(dirs) + sorted(found):
                names.append(os.path.relpath(os.path.join(top, n), root))
        self.initramfs = os.path.join(self.dir, "initramfs.cpio")
        with open(self.initramfs, "wb") as out:
            subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=root, check=True,
                           input="\n".join(names).encode() + b"\n", stdout=out)

    def _boot(self):
        started = time.monotonic()
        self._log = open(os.path.join(self.dir, "qemu.log"), "wb")
        self.qemu = subprocess.Popen(
            [QEMU, "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none", "-no-reboot",
             "-kernel", kernel(), "-initrd", self.initramfs,
             "-append", "console=ttyS0 quiet loglevel=1 panic=-1",
             "-serial", "stdio", "-serial", "pty"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self._log)
        os.set_blocking(self.qemu.stdout.fileno(), False)
        # QEMU names the pty on its standard output before the guest starts.
        # A pty nobody holds open drops what QEMU writes: take it at once.
        found = self._wait_console(rb"char device redirected to (/dev/pts/\d+) \(label serial1\)", 30)
        self.line = os.open(found.group(1), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.line)
        self._wait_console(rb"@@READY", BOOT_LIMIT)
        self.boot_seconds = time.monotonic() - started

    def _read_console(self):
        try:
            chunk = os.read(self.qemu.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        if not chunk:
            return
        self.console += chunk
        *whole, self._partial = (self._partial + chunk).split(b"\n")
        self.lines += [w.replace(b"\r", b"").decode("latin-1") for w in whole]

    def _wait_console(self, pattern, limit):
        end = time.monotonic() + limit
        while True:
            found = re.search(pattern, self.console)
            if found:
                return found
            if time.monotonic() > end or self.qemu.poll() is not None:
                raise AssertionError("the guest did not say %r; console ends: %r"
                                     % (pattern, self.console[-1500:]))
            select.select([self.qemu.stdout], [], [], 0.2)
            self._read_console()

    def type(self, text):
        """A line on the guest's console."""
        self.qemu.stdin.write(text.encode() + b"\n")
        self.qemu.stdin.flush()

    def run(self, id, prog, file, read_rate=None, upload=b"", then="wait", after=0.0, **words):
        """Run `prog` on /data/`file` in the guest (more words of the run
        command as keyword arguments: port, watch, stdin, stty) and play the
        receiver meanwhile: take what the program sends, at `read_rate`
        bytes a second (None: as fast as it comes), and give it `upload`
        at the line's pace.  `after` seconds after the upload (or after the
        start), type `then` on the console ("wait", "term", "term SIZE" or
        "esc SIZE"; with a size the guest acts once the file holds that
        much).  Returns a Result once the guest has reported and the line has gone
        quiet."""
        command = "run id=%s prog=%s file=%s" % (id, prog, file)
        for key, value in sorted(words.items()):
            if value is not None:
                command += " %s=%s" % (key, value)
        mark = len(self.lines)
        received = bytearray()
        taken_at_exit = None
        credit = 0.0
        sent = 0
        last = time.monotonic()
        end = last + RUN_LIMIT
        started_at = uploaded_at = None
        told = False
        self.type(command)
        while True:
            now = time.monotonic()
            if now > end or self.qemu.poll() is not None:
                raise AssertionError("run %s did not finish; console ends: %r" % (id, self.console[-1500:]))
            # A line's pace: a budget that grows at the rate and, like a
            # line, cannot be saved up while the line is idle.
            if read_rate:
                credit = min(credit + (now - last) * read_rate, read_rate / 10.0)
            last = now
            text = self.lines[mark:]
            if started_at is None and "@@STARTED " + id in text:
                started_at = now
            if started_at is not None and sent < len(upload):
                due = min(int((now - started_at) * LINE_RATE), len(upload))
                if due > sent:
                    try:
                        sent += os.write(self.line, upload[sent:due])
                    except BlockingIOError:
                        pass
                    if sent == len(upload):
                        uploaded_at = now
            if started_at is not None and not told and sent == len(upload):
                since = uploaded_at if upload else started_at
                if now - since >= after:
                    self.type(then)
                    told = True
            if taken_at_exit is None and "@@RESULT " + id in text:
                taken_at_exit = len(received)
            if "@@DONE " + id in text:
                break
            want = [self.qemu.stdout]
            if not read_rate or credit >= 1:
                want.append(self.line)
            ready = select.select(want, [], [], 0.01)[0]
            if self.qemu.stdout in ready:
                self._read_console()
            if self.line in ready:
                limit = int(credit) if read_rate else 65536
                got = self._read_line(limit)
                received += got
                credit -= len(got)
        # The program has ended: what it sent is on its way or here.
        while True:
            if not select.select([self.line], [], [], 0.5)[0]:
                break
            got = self._read_line(65536)
            if not got:
                break
            received += got
        text = self.lines[mark:]
        first = text.index("@@RESULT " + id)
        return Result(text[first + 1:text.index("@@DONE " + id)], bytes(received), taken_at_exit)

    def _read_line(self, limit):
        try:
            return os.read(self.line, max(1, limit))
        except BlockingIOError:
            return b""
        except OSError as e:
            if e.errno == errno.EIO:
                return b""
            raise

    def close(self):
        """End the guest and QEMU; nothing is left running."""
        if self.qemu is not None:
            if self.qemu.poll() is None:
                try:
                    self.type("poweroff")
                    self.qemu.wait(timeout=20)
                except (OSError, subprocess.TimeoutExpired):
                    self.qemu.kill()
                    self.qemu.wait()
            for f in (self.qemu.stdin, self.qemu.stdout):
                try:
                    f.close()
                except OSError:
                    pass
            self.qemu = None
        if self.line is not None:
            os.close(self.line)
            self.line = None
        if self._log is not None:
            self._log.close()
            self._log = None
        shutil.rmtree(self.dir, ignore_errors=True)
