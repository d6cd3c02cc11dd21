# SPDX-License-Identifier: MIT
"""Tests of vreceiver, the virtual receiver, run as a process over real ptys.

The tests hold the pty's device side themselves through the path vreceiver
prints, or let it run wpsend.  Pace is checked from vreceiver's own pace log,
never by the clock.
"""
import fcntl
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from wptest import Keyboard, controlling_terminal, program, write_file

VRECEIVER = os.environ.get("VRECEIVER", program(os.path.join("vreceiver", "vreceiver")))
WPSEND = program("wpsend")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")

GUARD = 60  # seconds: a hung process fails the test instead of hanging CI


def checksummed(body):
    """A "$body*hh" sentence with its correct checksum."""
    x = 0
    for c in body.encode():
        x ^= c
    return "$%s*%02X" % (body, x)


def dos_text_lines(data):
    """The lines of a file read as DOS text: every CR dropped, Ctrl-Z ends it."""
    data = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


class Receiver:
    """One vreceiver process; its standard output is collected as it comes.
    With a `terminal` (a wptest.Keyboard) that pty is its standard input,
    output and error and its controlling terminal, and `out` is what the
    terminal shows."""

    def __init__(self, *args, stdin=subprocess.DEVNULL, env=None, preexec_fn=None, terminal=None):
        self.out = b""
        self.err = b""
        self.cond = threading.Condition()
        if terminal is None:
            self.proc = subprocess.Popen(
                [VRECEIVER, *args], stdin=stdin, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
            self.readers = [threading.Thread(target=self._collect, args=(self.proc.stdout, "out"), daemon=True),
                            threading.Thread(target=self._collect, args=(self.proc.stderr, "err"), daemon=True)]
        else:
            self.proc = subprocess.Popen(
                [VRECEIVER, *args], stdin=terminal.slave, stdout=terminal.slave,
                stderr=terminal.slave, env=env, preexec_fn=controlling_terminal)
            self.readers = [threading.Thread(target=self._collect_terminal, args=(terminal.master,), daemon=True)]
        for t in self.readers:
            t.start()
        self.path = None

    def _collect_terminal(self, fd):
        # Until the process has ended and the terminal has nothing more.
        while True:
            if not select.select([fd], [], [], 0.1)[0]:
                if self.proc.returncode is not None:
                    break
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            with self.cond:
                self.out += chunk
                self.cond.notify_all()

    def _collect(self, stream, name):
        while True:
            chunk = stream.read1(4096)
            if not chunk:
                break
            with self.cond:
                setattr(self, name, getattr(self, name) + chunk)
                self.cond.notify_all()

    def wait_for(self, pattern, count=1):
        """Wait until `pattern` (bytes regex) has appeared `count` times in the output."""
        deadline = time.monotonic() + GUARD
        with self.cond:
            while len(re.findall(pattern, self.out)) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(t.is_alive() for t in self.readers)):
                    raise AssertionError("no %r in output:\n%s\n%s" % (pattern, self.out.decode(errors="replace"),
                                                                       self.err.decode(errors="replace")))
                self.cond.wait(min(left, 0.2))
            return re.findall(pattern, self.out)

    def pty_path(self):
        if self.path is None:
            self.path = self.wait_for(rb"receiver on (/dev/pts/\d+), 4800 baud 8N1\n")[0].decode()
        return self.path

    def finish(self, sig=None):
        """End it (with `sig`, if given); return its exit status."""
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("vreceiver did not end:\n" + self.out.decode(errors="replace"))
        self._close()
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        for t in self.readers:
            t.join(GUARD)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()


def small_file_limit():
    """For preexec_fn: no file may grow past 3 bytes, and a write beyond
    that fails (EFBIG) rather than ending the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (3, 3))


def open_device(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY)


def read_exactly(fd, count):
    data = b""
    deadline = time.monotonic() + GUARD
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("got only %d of %d bytes: %r" % (len(data), count, data[-80:]))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            data += os.read(fd, count - len(data))
    return data


class TestBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.receivers = []

    def tearDown(self):
        for r in self.receivers:
            r.kill()
        self.tmp.cleanup()

    def start(self, *args, **kw):
        r = Receiver(*args, **kw)
        self.receivers.append(r)
        return r

    def file(self, name, data):
        return write_file(self.dir, name, data)


class TestDownload(TestBase):
    def test_line_is_4800_baud_8n1_raw(self):
        r = self.start()
        fd = open_device(r.pty_path())
        try:
            iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual((ispeed, ospeed), (termios.B4800, termios.B4800))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertFalse(cflag & (termios.PARENB | termios.CSTOPB))
        self.assertFalse(lflag & (termios.ICANON | termios.ECHO | termios.ISIG))
        self.assertFalse(oflag & termios.OPOST)
        self.assertFalse(iflag & (termios.ICRNL | termios.IXON))
        self.assertEqual(r.finish(signal.SIGTERM), 0)

    def test_stores_every_byte_and_tells_good_from_damaged(self):
        good = checksummed("GPWPL,4917.210,N,12310.400,W,QUARRY").encode()
        damaged = good[:-2] + (b"00" if good[-2:] != b"00" else b"11")
        # A correct checksum written in lower-case hex.
        lower = next(s for s in (checksummed("GPWPL,0,N,0,E,P%d" % i) for i in range(100)) if re.search("[A-F]", s[-2:]))
        lower = (lower[:-2] + lower[-2:].lower()).encode()
        # (bytes on the line, the display expected for that line)
        cases = [
            (good + b"\r\n", re.escape(good) + rb"  \[checksum good\]"),
            (damaged + b"\r\n", re.escape(damaged) + rb"  \[checksum damaged: the line gives " + good[-2:] + rb"\]"),
            (lower + b"\r\n", re.escape(lower) + rb"  \[checksum good\]"),
            (b"$GPWPL,no checksum here\r\n", rb"\$GPWPL,no checksum here  \[no checksum\]"),
            (b"$X*5\r\n", rb"\$X\*5  \[no checksum\]"),
            (b"route notes\r\n", rb"received: route notes\n"),
            (b"\r\n", rb"received: \(empty line\)\n"),
            (b"$A*41\n", rb"\$A\*41  \[checksum good\]  \[LF without CR\]"),
            (b"$B*42\r\r\n", rb"\$B\*42\\x0D  \[no checksum\]"),
            (b"bin \x00\xff\x1b[2J\\\r\n", rb"bin \\x00\\xFF\\x1B\[2J\\\\\n"),
        ]
        stream = b"".join(c[0] for c in cases) + b"$tail without end"
        save = os.path.join(self.dir, "saved.bin")
        r = self.start("--save", save)
        fd = open_device(r.pty_path())
        # In pieces, as a slow sender would: lines are cut anywhere.
        for i in range(0, len(stream), 7):
            os.write(fd, stream[i:i + 7])
        r.wait_for(rb"received: ", len(cases))
        os.close(fd)
        r.wait_for(rb"the port was closed")
        self.assertEqual(r.finish(signal.SIGTERM), 0)
        with open(save, "rb") as f:
            self.assertEqual(f.read(), stream)
        for _, shown in cases:
            self.assertRegex(r.out, shown)
        self.assertRegex(r.out, rb"received: \$tail without end  \[no checksum\]  \[no line end\]\n")
        self.assertNotIn(b"\x1b", r.out)
        self.assertNotIn(b"\x00", r.out)
        self.assertRegex(r.out, rb"received 11 lines, %d bytes: 3 with a good checksum, 1 damaged, 6 other, 1 empty\.\n"
                         % len(stream))

    def test_once_ends_when_the_port_is_closed(self):
        save = os.path.join(self.dir, "saved.bin")
        r = self.start("--once", "--save", save)
        fd = open_device(r.pty_path())
        os.write(fd, b"$GPWPL,1\r\n")
        os.close(fd)
        self.assertEqual(r.finish(), 0)
        with open(save, "rb") as f:
            self.assertEqual(f.read(), b"$GPWPL,1\r\n")

    def test_save_failure_is_status_2(self):
        # A file that takes only 3 bytes at the end: a file size limit.
        save = os.path.join(self.dir, "saved.bin")
        r = self.start("--save", save, preexec_fn=small_file_limit)
        fd = open_device(r.pty_path())
        os.write(fd, b"$A*41\r\n")
        r.wait_for(rb"received: ")
        os.close(fd)
        self.assertEqual(r.finish(signal.SIGINT), 2)
        self.assertIn(b"cannot save to %s: File too large" % save.encode(), r.err)

    def test_save_and_pace_log_refuse_what_is_not_a_file_of_their_own(self):
        # What another user may plant at the path in a folder anyone can
        # write: nothing of theirs is written or emptied, and nothing holds
        # the start (a FIFO with no reader, a device).
        victim = self.file("victim.txt", b"another user's file\n")
        # (case, what is planted at the path, what the message says)
        planted = [
            ("a link to a file", lambda p: os.symlink(victim, p), b"it is a symbolic link"),
            ("a link to no file yet", lambda p: os.symlink(os.path.join(self.dir, "made-through-link"), p),
             b"it is a symbolic link"),
            ("a FIFO", lambda p: os.mkfifo(p), b"it is not a regular file"),
            ("a device", None, b"it is not a regular file"),
        ]
        options = [("--save", b"cannot save to %s: "), ("--pace-log", b"cannot write the pace log %s: ")]
        for option, message in options:
            for name, plant, why in planted:
                with self.subTest(option=option, planted=name):
                    path = "/dev/null"
                    if plant is not None:
                        path = os.path.join(self.dir, "planted-%s-%s" % (option[2:], name.replace(" ", "-")))
                        plant(path)
                    before = os.lstat(path)
                    r = self.start(option, path)
                    self.assertEqual(r.finish(), 1, r.err)  # (a hang guard: the start must not wait)
                    self.assertIn(message % path.encode() + why + b"\n", r.err)
                    self.assertNotIn(b"receiver on", r.out)
                    after = os.lstat(path)
                    self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), b"another user's file\n")
                    self.assertFalse(os.path.lexists(os.path.join(self.dir, "made-through-link")))

    def test_save_file_is_checked_at_the_start(self):
        folder = os.path.join(self.dir, "folder")
        os.mkdir(folder)
        missing = os.path.join(self.dir, "no-such-dir", "got.txt")
        new = os.path.join(self.dir, "new.txt")
        old = self.file("old.txt", b"kept until there is something to save\r\n")
        taken = self.file("taken", b"not a link\n")  # a --link path that is refused
        ran = os.path.join(self.dir, "ran")
        # (case, the --save file, more arguments, exit status, message)
        cases = [
            ("in a folder that does not exist", missing, [], 1,
             b"cannot save to %s: No such file or directory" % missing.encode()),
            ("a folder", folder, [], 1, b"cannot save to %s: Is a directory" % folder.encode()),
            ("a folder, before the command runs", folder, ["--", "touch", ran], 1, b"cannot save to"),
            ("new, the link refused", new, ["--link", taken], 1, b"is not an old link of ours"),
            ("existing, the link refused", old, ["--link", taken], 1, b"is not an old link of ours"),
            ("new, the command not found", new, ["--", os.path.join(self.dir, "no-such-command")], 127,
             b"cannot run"),
        ]
        for name, save, args, status, message in cases:
            with self.subTest(name):
                before = open(save, "rb").read() if os.path.isfile(save) else os.path.isdir(save)
                r = self.start("--save", save, *args)
                self.assertEqual(r.finish(), status, r.err)
                self.assertIn(message, r.err)
                if status == 1:
                    self.assertNotIn(b"receiver on", r.out)  # refused before the session
                # The path as it was: no new file left, an old one untouched.
                self.assertEqual(open(save, "rb").read() if os.path.isfile(save) else os.path.isdir(save), before)
                self.assertFalse(os.path.exists(ran))
        # Accepted: the old content stays while the session has nothing to
        # save, and is replaced whole at the end.
        r = self.start("--save", old)
        fd = open_device(r.pty_path())
        os.write(fd, b"$NEW*00\r\n")
        r.wait_for(rb"received: ")
        os.close(fd)
        with open(old, "rb") as f:
            self.assertEqual(f.read(), b"kept until there is something to save\r\n")
        self.assertEqual(r.finish(signal.SIGTERM), 0)
        with open(old, "rb") as f:
            self.assertEqual(f.read(), b"$NEW*00\r\n")


class TestLink(TestBase):
    def test_link_made_and_removed(self):
        link = os.path.join(self.dir, "gps")
        r = self.start("--link", link)
        path = r.pty_path()
        r.wait_for(rb"link .* -> /dev/pts/\d+\n")
        self.assertEqual(os.readlink(link), path)
        fd = open_device(link)  # the link leads to the device
        os.write(fd, b"$VIA LINK\r\n")
        r.wait_for(rb"received: \$VIA LINK")
        os.close(fd)
        self.assertEqual(r.finish(signal.SIGTERM), 0)
        self.assertFalse(os.path.lexists(link))

    def test_what_may_be_replaced(self):
        live = os.openpty()  # a pty that exists: someone's, not a left-over
        try:
            live_path = os.ttyname(live[1])
            other = self.file("other.txt", b"keep me\n")
            # (what stands at the link's path, whether vreceiver may replace it)
            cases = [
                ("regular file", lambda p: self.file(os.path.basename(p), b"precious\n"), False),
                ("directory", lambda p: os.mkdir(p), False),
                ("link to a file", lambda p: os.symlink(other, p), False),
                ("link to a live pty", lambda p: os.symlink(live_path, p), False),
                ("dangling link elsewhere", lambda p: os.symlink(os.path.join(self.dir, "gone"), p), False),
                ("left-over link to a gone pty", lambda p: os.symlink("/dev/pts/987654", p), True),
            ]
            for name, make, replaced in cases:
                with self.subTest(name):
                    link = os.path.join(self.dir, "link-" + name.replace(" ", "-"))
                    make(link)
                    before = (os.lstat(link).st_ino, os.readlink(link) if os.path.islink(link) else None)
                    r = self.start("--link", link)
                    if replaced:
                        path = r.pty_path()
                        r.wait_for(rb"link ")
                        self.assertEqual(os.readlink(link), path)
                        self.assertEqual(r.finish(signal.SIGTERM), 0)
                        self.assertFalse(os.path.lexists(link))
                    else:
                        self.assertEqual(r.finish(), 1)
                        self.assertIn(b"is not an old link of ours; it is left as it is", r.err)
                        after = (os.lstat(link).st_ino, os.readlink(link) if os.path.islink(link) else None)
                        self.assertEqual(before, after)
            with open(other, "rb") as f:
                self.assertEqual(f.read(), b"keep me\n")
        finally:
            os.close(live[0])
            os.close(live[1])

    def test_link_replaced_by_the_user_is_left_at_exit(self):
        link = os.path.join(self.dir, "gps")
        r = self.start("--link", link)
        r.pty_path()
        r.wait_for(rb"link ")
        os.unlink(link)
        self.file("gps", b"mine now\n")
        self.assertEqual(r.finish(signal.SIGTERM), 0)
        with open(link, "rb") as f:
            self.assertEqual(f.read(), b"mine now\n")


def check_pace(test, log_path, expected):
    """The pace log: one line per byte, in order, each byte as expected, and
    no one-second window holding more than 480 bytes."""
    with open(log_path) as f:
        entries = [line.split() for line in f]
    test.assertEqual([int(e[0]) for e in entries], list(range(len(entries))))
    test.assertEqual(bytes(int(e[2], 16) for e in entries), expected)
    times = [int(e[1]) for e in entries]
    test.assertEqual(times, sorted(times))
    # The most bytes any window [t, t + 1 s] can hold starts at some byte.
    most = 0
    j = 0
    for i in range(len(times)):
        while j < len(times) and times[j] <= times[i] + 1000000:
            j += 1
        most = max(most, j - i)
    test.assertLessEqual(most, 480)


class TestUpload(TestBase):
    def test_file_sent_with_cr_lf_at_no_more_than_480_bytes_a_second(self):
        lines = [checksummed("GPWPL,%04d.%03d,N,00%03d.%03d,E,WP%03d" % (5000 + i, i * 7, i, i * 3, i)) for i in range(40)]
        # Line ends of every kind, a last line without one, and a Ctrl-Z after
        # which nothing is sent.
        ends = [b"\r\n", b"\n", b"\r\r\n"]
        body = b"".join(l.encode() + ends[i % 3] for i, l in enumerate(lines[:-1])) + lines[-1].encode()
        upload = self.file("up.txt", body + b"\n\x1a$NEVER*00\r\n")
        expected = b"".join(l.encode() + b"\r\n" for l in lines)
        self.assertGreater(len(expected), 3 * 480)  # enough for the window check to bite
        log = os.path.join(self.dir, "pace.log")
        r = self.start("--upload", upload, "--delay", "0", "--pace-log", log)
        fd = open_device(r.pty_path())
        try:
            got = read_exactly(fd, len(expected))
            r.wait_for(rb"upload done: %d of %d bytes sent\.\n" % (len(expected), len(expected)))
            time.sleep(0.2)  # anything more would show up here
            r2, _, _ = select.select([fd], [], [], 0)
            self.assertFalse(r2, "bytes after the upload")
        finally:
            os.close(fd)
        self.assertEqual(got, expected)
        self.assertEqual(r.finish(signal.SIGTERM), 0)
        check_pace(self, log, expected)
        self.assertEqual(r.wait_for(rb"sent: (.*)\n", len(lines)), [l.encode() for l in lines])

    def test_fixes_are_a_walk_of_fix_sentences_at_line_pace(self):
        log = os.path.join(self.dir, "pace.log")
        r = self.start("--fixes", "--delay", "0", "--pace-log", log)
        fd = open_device(r.pty_path())
        try:
            length = int(r.wait_for(rb"upload of (\d+) bytes from a walk of fixes starts\.\n")[0])
            got = read_exactly(fd, length)
            r.wait_for(rb"upload done: %d of %d bytes sent\.\n" % (length, length))
        finally:
            os.close(fd)
        self.assertEqual(r.finish(signal.SIGTERM), 0)
        check_pace(self, log, got)
        lines = got.split(b"\r\n")
        self.assertEqual(lines.pop(), b"")  # every line ends CR LF
        self.assertEqual(r.wait_for(rb"sent: (.*)\n", len(lines)), lines)
        # (address, fields after it, where its time is, where its status or quality is)
        shapes = {b"GPGGA": (14, 0, 5), b"GPGLL": (7, 4, 5), b"GPRMC": (12, 0, 1)}
        fixes = []
        for line in lines:
            self.assertLessEqual(len(line) + 2, 82, line)
            m = re.fullmatch(rb"\$([^*]*)\*([0-9A-F]{2})", line)
            self.assertIsNotNone(m, line)
            x = 0
            for c in m.group(1):
                x ^= c
            self.assertEqual(m.group(2), b"%02X" % x, line)
            address, *fields = m.group(1).split(b",")
            self.assertIn(address, shapes, line)
            count, time_at, status_at = shapes[address]
            self.assertEqual(len(fields), count, line)
            self.assertRegex(fields[time_at], rb"^\d{6}\.\d\d$")
            if address == b"GPGGA":
                fixes.append({"time": fields[0]})
            self.assertTrue(fixes, "a fix begins with its GGA")
            fix = fixes[-1]
            self.assertEqual(fields[time_at], fix["time"], line)  # one fix: one time
            self.assertNotIn(address, fix)
            fix[address] = fields
            fix[address + b"-valid"] = fields[status_at] in (b"1", b"A")
        seconds = []
        for fix in fixes:
            self.assertEqual({k for k in fix if isinstance(k, bytes) and not k.endswith(b"-valid")},
                             set(shapes))
            # The three agree on whether the fix is valid and where it is.
            self.assertEqual(len({fix[k + b"-valid"] for k in shapes}), 1, fix)
            gga, gll, rmc = fix[b"GPGGA"], fix[b"GPGLL"], fix[b"GPRMC"]
            self.assertEqual(gga[1:5], gll[0:4])
            self.assertEqual(gga[1:5], rmc[2:6])
            self.assertRegex(rmc[8], rb"^\d{6}$")
            time.strptime(rmc[8].decode(), "%d%m%y")  # a real date
            t = fix["time"]
            seconds.append(int(t[0:2]) * 3600 + int(t[2:4]) * 60 + int(t[4:6]))
            fix["valid"] = fix[b"GPGGA-valid"]
            if fix["valid"]:
                self.assertRegex(b",".join(gga[1:5]), rb"^\d{4}\.\d{4},[NS],\d{5}\.\d{4},[EW]$")
                self.assertRegex(gga[8], rb"^-?\d+\.\d$")  # the elevation ...
                self.assertEqual(gga[9], b"M")             # ... in metres
                self.assertEqual(rmc[1], b"A")
            else:
                self.assertEqual((rmc[1], gga[5], gll[5]), (b"V", b"0", b"V"))
        # Times advance once a second, a fix each.
        self.assertEqual(seconds, list(range(seconds[0], seconds[0] + len(fixes))))
        valid = [f for f in fixes if f["valid"]]
        self.assertGreaterEqual(len(valid), 5)
        self.assertTrue(any(not f["valid"] for f in fixes))
        # One invalid fix has a position, which a converter must leave out.
        self.assertTrue(any(not f["valid"] and f[b"GPGGA"][1] for f in fixes))
        # It walks: every valid fix somewhere new.
        self.assertEqual(len({tuple(f[b"GPGGA"][1:5]) for f in valid}), len(valid))

    def test_upload_waits_for_the_port_and_stops_when_it_closes(self):
        upload = self.file("up.txt", b"".join(b"$GPWPL,%03d\r\n" % i for i in range(100)))
        r = self.start("--upload", upload, "--delay", "0")
        path = r.pty_path()
        r.wait_for(rb"the upload waits for a program to open the port\.\n")
        fd = open_device(path)
        with open(upload, "rb") as f:
            self.assertEqual(read_exactly(fd, 30), f.read(30))
        os.close(fd)
        stopped = r.wait_for(rb"upload stopped, the port was closed: (\d+) of 1200 bytes sent\.\n")
        self.assertGreaterEqual(int(stopped[0]), 30)
        self.assertLess(int(stopped[0]), 1200)
        self.assertEqual(r.finish(signal.SIGTERM), 0)


class TestInteractive(TestBase):
    def test_keys_upload_what_was_stored_then_quit(self):
        term_master, term_slave = pty.openpty()
        before = termios.tcgetattr(term_slave)
        save = os.path.join(self.dir, "saved.bin")
        try:
            r = self.start("--save", save, stdin=term_slave, preexec_fn=controlling_terminal)
            r.wait_for(rb"keys: u upload, q quit\.\n")
            line = open_device(r.pty_path())
            received = b"$GPWPL,1*00\r\nnotes\n$GPWPL,2\r\r\n$part"
            os.write(line, received)
            r.wait_for(rb"received: ", 3)
            os.write(term_master, b"x")
            r.wait_for(rb"keys: u upload, q quit\.\n", 2)
            os.write(term_master, b"u")
            # Complete lines only, each now ending CR LF.
            expected = b"$GPWPL,1*00\r\nnotes\r\n$GPWPL,2\r\n"
            self.assertEqual(read_exactly(line, len(expected)), expected)
            r.wait_for(rb"upload done")
            os.write(term_master, b"q")
            self.assertEqual(r.finish(), 0)
            os.close(line)
            self.assertEqual(termios.tcgetattr(term_slave), before)  # the terminal as it was
            with open(save, "rb") as f:
                self.assertEqual(f.read(), received)
            self.assertNotIn(b"u", _echoed(term_master))  # keys were not echoed
        finally:
            os.close(term_master)
            os.close(term_slave)


def _echoed(fd):
    data = b""
    while select.select([fd], [], [], 0)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


class TestCommand(TestBase):
    def test_wpsend_examples_arrive_as_their_waypoint_lines(self):
        names = sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".txt"))
        self.assertGreaterEqual(len(names), 3)
        for name in names:
            with self.subTest(name):
                example = os.path.join(EXAMPLES, name)
                with open(example, "rb") as f:
                    waypoints = [l for l in dos_text_lines(f.read()) if l.startswith(b"$")]
                self.assertTrue(waypoints)
                save = os.path.join(self.dir, name + ".got")
                r = self.start("--save", save, "--", WPSEND, example)
                self.assertEqual(r.finish(), 0, r.err)
                with open(save, "rb") as f:
                    stored = f.read()
                self.assertEqual(stored, b"".join(l + b"\r\n" for l in waypoints) + b"\r\n")
                for l in waypoints:
                    self.assertRegex(r.out, re.escape(l) + rb"\r?\n")  # wpsend's side
                    self.assertIn(b"received: " + l + b"  [checksum good]\n", r.out)  # the receiver's side
                self.assertIn(b" 0 damaged, 0 other, 1 empty.\n", r.out)

    def test_status_and_everything_sent_is_read(self):
        big = self.file("big.bin", bytes((i * 7 + i // 251) % 256 for i in range(300000)))
        # (command, exit status, bytes the receiver must have stored)
        cases = [
            (["sh", "-c", "exit 7"], 7, b""),
            (["sh", "-c", 'printf "\\$A*41\\r\\n" > "$WP_COM1"'], 0, b"$A*41\r\n"),
            # More than a pty holds, written just before the command ends.
            (["sh", "-c", 'cat "$1" > "$WP_COM1"', "sh", big], 0, open(big, "rb").read()),
            (["sh", "-c", 'kill -TERM $$'], 128 + signal.SIGTERM, b""),
            ([os.path.join(self.dir, "no-such-command")], 127, b""),
        ]
        for command, status, stored in cases:
            with self.subTest(command[:3]):
                save = os.path.join(self.dir, "saved.bin")
                r = self.start("--save", save, "--", *command)
                self.assertEqual(r.finish(), status, r.err)
                if status == 127:
                    self.assertIn(b"cannot run", r.err)
                    continue
                with open(save, "rb") as f:
                    self.assertTrue(f.read() == stored, "stored bytes differ")

    def test_command_that_succeeds_but_save_fails_is_status_2(self):
        save = os.path.join(self.dir, "saved.bin")
        r = self.start("--save", save, "--", "sh", "-c", 'printf "\\$A*41\\r\\n" > "$WP_COM1"',
                       preexec_fn=small_file_limit)
        self.assertEqual(r.finish(), 2)
        self.assertIn(b"cannot save to %s: File too large" % save.encode(), r.err)

    def test_command_output_is_never_written_over(self):
        # Lines the command ends with CR alone, as a progress count does,
        # and vreceiver's lines in between; on a terminal the command still
        # writes to a terminal, of the terminal's size.
        script = ('printf "step 1 of 2\\r"; printf "\\$A*41\\r\\n" > "$WP_COM1"; sleep 0.3; '
                  'printf "step 2 of 2\\r"; exec 3>&1; '
                  'if [ -t 1 ]; then printf "a terminal of %s\\r" "$(stty size <&3)"; '
                  'else printf "no terminal\\r"; fi')
        # (case, vreceiver's standard output a terminal?, what the command finds)
        cases = [
            ("a terminal", True, b"a terminal of 33 101"),
            ("a pipe", False, b"no terminal"),
        ]
        for name, on_terminal, found in cases:
            with self.subTest(name):
                kbd = None
                if on_terminal:
                    kbd = Keyboard()
                    fcntl.ioctl(kbd.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 33, 101, 0, 0))
                try:
                    r = self.start("--", "sh", "-c", script, terminal=kbd)
                    self.assertEqual(r.finish(), 0, r.err)
                finally:
                    if kbd is not None:
                        kbd.close()
                self.assertIn(b"received: $A*41  [checksum good]", r.out)
                # Each of vreceiver's lines begins a line, and whatever the
                # command left open is ended before it.
                self.assertEqual(re.findall(rb"[^\n]vreceiver: ", r.out), [], r.out)
                # (Step 2 the command writes over itself, with what it found.)
                for text in (b"step 1 of 2", found):
                    self.assertRegex(r.out, re.escape(text) + rb"\r\r?\nvreceiver: ")

    def test_sigterm_is_passed_to_the_command(self):
        mark = os.path.join(self.dir, "started")
        r = self.start("--", "sh", "-c", 'trap "exit 5" TERM; touch "$1"; while :; do sleep 0.05; done', "sh", mark)
        deadline = time.monotonic() + GUARD
        while not os.path.exists(mark):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.assertEqual(r.finish(signal.SIGTERM), 5)


class TestSignals(TestBase):
    def test_breaks_typed_or_sent_take_the_orderly_way_out(self):
        # (case, keys typed at the terminal, or signal sent)
        cases = [
            ("Ctrl-C typed", b"\x03", None),
            ("Ctrl-\\ typed", b"\x1c", None),
            ("SIGQUIT sent", None, signal.SIGQUIT),
        ]
        data = b"$GPWPL,1*00\r\n"
        for name, keys, sig in cases:
            with self.subTest(name):
                kbd = Keyboard()
                try:
                    before = termios.tcgetattr(kbd.slave)
                    save = os.path.join(self.dir, "saved.bin")
                    link = os.path.join(self.dir, "gps")
                    r = self.start("--save", save, "--link", link, stdin=kbd.slave, preexec_fn=controlling_terminal)
                    r.wait_for(rb"keys: u upload, q quit\.\n")
                    fd = open_device(link)
                    os.write(fd, data)
                    r.wait_for(rb"received: ")
                    os.close(fd)
                    if keys is not None:
                        kbd.type(keys)
                    self.assertEqual(r.finish(sig), 0, r.err)
                    self.assertEqual(termios.tcgetattr(kbd.slave), before)  # the terminal as it was
                finally:
                    kbd.close()
                self.assertRegex(r.out, rb"received 1 line, %d bytes: " % len(data))
                self.assertIn(b"saved %d bytes to %s" % (len(data), save.encode()), r.out)
                with open(save, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertFalse(os.path.lexists(link))

    def test_breaks_end_it_while_its_output_is_full(self):
        # Standard output a pipe nobody reads, filled by the lines it shows:
        # vreceiver waits to write when the break comes, and must still take
        # its way out (save, remove the link) at once.
        line = b"$GPWPL," + b"7" * 190 + b"\r\n"
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                save = os.path.join(self.dir, "saved.bin")
                link = os.path.join(self.dir, "gps-" + sig.name)
                out_r, out_w = os.pipe()
                fcntl.fcntl(out_r, fcntl.F_SETPIPE_SZ, 4096)
                err = open(os.path.join(self.dir, "err.txt"), "wb")
                proc = subprocess.Popen([VRECEIVER, "--save", save, "--link", link],
                                        stdin=subprocess.DEVNULL, stdout=out_w, stderr=err)
                os.close(out_w)
                fd = None
                try:
                    deadline = time.monotonic() + GUARD
                    while not os.path.islink(link):
                        self.assertLess(time.monotonic(), deadline, "no link")
                        time.sleep(0.02)
                    fd = open_device(link)
                    os.set_blocking(fd, False)
                    sent = b""
                    for _ in range(100):
                        try:
                            sent += line[:os.write(fd, line)]
                        except BlockingIOError:
                            break
                    # Wait until the pipe holds all it will: its output has
                    # stopped with more lines still to show.
                    held, last = bytearray(4), -1
                    while True:
                        time.sleep(0.5)
                        fcntl.ioctl(out_r, termios.FIONREAD, held)
                        now = int.from_bytes(held, sys.byteorder)
                        if now > 0 and now == last:
                            break
                        last = now
                        self.assertLess(time.monotonic(), deadline, "the output never stopped")
                    self.assertLess(now, len(sent))
                    self.assertIsNone(proc.poll())
                    proc.send_signal(sig)
                    try:
                        status = proc.wait(10)  # a hang guard, not a measure of speed
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                        self.fail("vreceiver did not end on %s while its output was full" % sig.name)
                    self.assertEqual(status, 0)
                    with open(save, "rb") as f:
                        self.assertEqual(f.read(), sent)
                    self.assertFalse(os.path.lexists(link))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if fd is not None:
                        os.close(fd)
                    os.close(out_r)
                    err.close()


    def test_the_drain_after_the_command_ends_on_a_break_or_its_bound(self):
        # The command leaves a writer behind that holds the port and never
        # stops: the quiet second after the command's end never comes.
        # (It opens the port before the command ends.)
        script = ('echo $$ > "$1"; exec 3> "$WP_COM1"; '
                  '(while :; do printf "\\$A*41\\r\\n" >&3 || exit; sleep 0.05; done) & echo $! > "$2"')
        # (case, signal sent once the drain has begun: None for its bound)
        cases = [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT), ("the bound", None)]
        for name, sig in cases:
            with self.subTest(name):
                save = os.path.join(self.dir, "saved.bin")
                command_pid = os.path.join(self.dir, "command.pid")
                writer_pid = os.path.join(self.dir, "writer.pid")
                for path in (command_pid, writer_pid):
                    if os.path.exists(path):
                        os.unlink(path)
                r = self.start("--save", save, "--", "sh", "-c", script, "sh", command_pid, writer_pid)
                writer = None
                try:
                    writer = int(wait_for_file(writer_pid))
                    r.wait_for(rb"received: \$A\*41")
                    # The command reaped: vreceiver is draining.
                    command = int(wait_for_file(command_pid))
                    deadline = time.monotonic() + GUARD
                    while os.path.exists("/proc/%d" % command):
                        self.assertLess(time.monotonic(), deadline, "the command was never reaped")
                        time.sleep(0.02)
                    self.assertEqual(r.finish(sig), 0, r.err)  # the command's status
                finally:
                    if writer is not None:
                        try:
                            os.kill(writer, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                # (Should the writer be held up for a second, as on a loaded
                # machine, the quiet second ends the drain first.)
                if sig is None:
                    self.assertRegex(r.out, rb"the port is still open (5 seconds )?after the command ended; "
                                            rb"reading stops\.\n")
                else:
                    self.assertNotIn(b"5 seconds after the command ended", r.out)
                self.assertRegex(r.out, rb"saved \d+ bytes to ")
                with open(save, "rb") as f:
                    stored = f.read()
                self.assertTrue(stored)
                self.assertEqual(stored, (b"$A*41\r\n" * (len(stored) // 7 + 1))[:len(stored)])

    def test_output_that_stops_waiting_is_a_description_of_its_own(self):
        # From a break on, its standard output and error do not wait; the
        # open file it shares with the shell (a terminal, a pipe) must
        # never become non-blocking, or it stays so after a kill -9.
        script = 'echo $$ > "$1"; trap "touch \\"$2\\"" TERM; while :; do sleep 0.05; done'
        # (case, makes the shared file: (the descriptor the test keeps, what to close))
        def terminal():
            master, slave = os.openpty()
            return slave, (master, slave)

        def pipe():
            read_end, write_end = os.pipe()
            return write_end, (read_end, write_end)
        cases = [("a terminal", terminal), ("a pipe", pipe)]
        for name, make in cases:
            with self.subTest(name):
                shared, to_close = make()
                command_pid = os.path.join(self.dir, "command.pid")
                got_term = os.path.join(self.dir, "got-term")
                for path in (command_pid, got_term):
                    if os.path.exists(path):
                        os.unlink(path)
                proc = subprocess.Popen([VRECEIVER, "--", "sh", "-c", script, "sh", command_pid, got_term],
                                        stdin=subprocess.DEVNULL, stdout=shared, stderr=shared)
                command = None
                try:
                    command = int(wait_for_file(command_pid))
                    proc.send_signal(signal.SIGTERM)
                    wait_for_file(got_term, content=False)  # passed on: vreceiver's handler has run
                    self.assertIsNone(proc.poll())
                    self.assertFalse(fcntl.fcntl(shared, fcntl.F_GETFL) & os.O_NONBLOCK)
                    proc.kill()
                    proc.wait()
                    self.assertFalse(fcntl.fcntl(shared, fcntl.F_GETFL) & os.O_NONBLOCK)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if command is not None:
                        os.kill(command, signal.SIGKILL)
                    for fd in to_close:
                        os.close(fd)


class TestJobControl(TestBase):
    def test_keys_come_back_after_ctrl_z_and_fg(self):
        # A real interactive shell on a pty: vreceiver stopped with Ctrl-Z,
        # then continued in the foreground, must take its keys' mode back
        # (a key without Enter, not echoed); continued in the background
        # first, it must leave the terminal alone (neither its mode nor its
        # input, or it is stopped again).
        # (case, what is typed at the shell between the stop and "fg")
        cases = [
            ("fg at once", []),
            ("bg, a command at the shell, then fg", [(b"bg\n", rb"\[1\]\+ \$VR[^\n]*&"),
                                                     (b"echo typed-at-the-shell\n", rb"\ntyped-at-the-shell\r\n")]),
        ]
        env = dict(os.environ, PS1="$ ", VR=os.path.abspath(VRECEIVER), TERM="dumb", INPUTRC="/dev/null", HISTFILE="/dev/null")
        for name, between in cases:
            with self.subTest(name):
                kbd = Keyboard()
                shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=kbd.slave,
                                         stdout=kbd.slave, stderr=kbd.slave, env=env,
                                         preexec_fn=controlling_terminal, cwd=self.dir)
                try:
                    self.assertTrue(kbd.wait_for(b"$ ", GUARD))
                    kbd.type(b"$VR\n")
                    self.assertTrue(kbd.wait_for(b"keys: u upload, q quit.\r\n", GUARD), kbd.screen)
                    kbd.type(b"\x1a")
                    self.assertTrue(kbd.wait_for(b"Stopped", GUARD), kbd.screen)
                    for typed, shown in between:
                        kbd.type(typed)
                        self.assertTrue(wait_for_pattern(kbd, shown), kbd.screen)
                    kbd.type(b"fg\n")
                    # The shell runs fg (its own line editing is done) and
                    # names the job; then only vreceiver sets the mode.
                    self.assertTrue(wait_for_pattern(kbd, rb"fg\r\n\$VR\r\n"), kbd.screen)
                    deadline = time.monotonic() + GUARD
                    while termios.tcgetattr(kbd.slave)[3] & (termios.ICANON | termios.ECHO):
                        self.assertLess(time.monotonic(), deadline, "the keys' mode was not taken back")
                        time.sleep(0.02)
                    kbd.type(b"x")
                    self.assertTrue(wait_for_pattern(kbd, rb"(keys: u upload, q quit\.\r\n.*){2}"), kbd.screen)
                    kbd.type(b"q")
                    self.assertTrue(wait_for_pattern(kbd, rb"received 0 lines[^\n]*\n(.*\n)?\$ "), kbd.screen)
                    self.assertEqual(kbd.screen.count(b"Stopped"), 1, kbd.screen)
                    self.assertNotIn(b"x", kbd.screen.split(b"keys: u upload, q quit.")[-2])  # not echoed
                    kbd.type(b"exit\n")
                    shell.wait(GUARD)
                finally:
                    if shell.poll() is None:
                        shell.kill()
                        shell.wait()
                    kbd.close()


def wait_for_file(path, content=True):
    """Wait until `path` exists (and, with `content`, holds a whole line);
    return what it holds."""
    deadline = time.monotonic() + GUARD
    while True:
        try:
            with open(path) as f:
                text = f.read()
            if not content or text.endswith("\n"):
                return text
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("%s never came" % path)
        time.sleep(0.02)


def wait_for_pattern(kbd, pattern, limit=GUARD):
    """Wait until the terminal has shown `pattern` (bytes regex, . also a
    line end)."""
    end = time.monotonic() + limit
    while not re.search(pattern, kbd.screen, re.S) and time.monotonic() < end:
        kbd.read_for(0.05)
    return re.search(pattern, kbd.screen, re.S) is not None


class TestUsage(TestBase):
    def test_refused_arguments(self):
        cases = [
            (["--frobnicate"], b'unknown option "--frobnicate"'),
            (["--delay", "soon"], b"--delay takes a number of seconds"),
            (["--delay", "1.5s"], b"--delay takes a number of seconds"),
            (["--save"], b"--save needs a value"),
            (["--link="], b"--link= needs a value"),
            (["--upload", "/nonexistent/waypoints.txt"], b"cannot read /nonexistent/waypoints.txt"),
            (["--fixes", "--upload", "/nonexistent/waypoints.txt"], b"--fixes and --upload both say what"),
            (["--"], b'no command after "--"'),
        ]
        for args, message in cases:
            with self.subTest(args):
                r = self.start(*args)
                self.assertEqual(r.finish(), 1)
                self.assertIn(message, r.err)
                self.assertNotIn(b"receiver on", r.out)

    def test_help(self):
        r = self.start("--help")
        self.assertEqual(r.finish(), 0)
        for word in (b"--link PATH", b"--save FILE", b"--upload FILE", b"--delay SECONDS", b"--pace-log FILE",
                     b"--fixes", b"-- command"):
            self.assertIn(word, r.out)


if __name__ == "__main__":
    unittest.main()
