# SPDX-License-Identifier: MIT
"""wpsend end to end: the real program, its COM1 or COM2 a pty whose master
side the test holds as the receiver."""

import fcntl
import grp
import os
import pwd
import re
import select
import signal
import stat
import subprocess
import termios
import time
import unittest

from wptest import (TRANSFERS, Keyboard, Line, TempDir, env_with, program, run_as_ordinary_user, send_to_line, start,
                    wait_open, write_file)


def run_wpsend(content, args=None, port="COM1", timeout=30):
    """Send `content` (bytes) and return (status, stdout, stderr, line bytes)."""
    with TempDir() as d:
        name = write_file(d, "wp.txt", content)
        return send_to_line([name] + (args or []), port, timeout)


class Transfers(unittest.TestCase):
    # file content -> bytes on the line; the console shows each sent line.
    CASES = TRANSFERS

    def test_bytes_on_the_line_and_console(self):
        for name, content, expected in self.CASES:
            with self.subTest(name):
                status, out, err, sent = run_wpsend(content)
                self.assertEqual(status, 0, err)
                self.assertEqual(sent, expected)
                # The console shows what went out, each line ended by a
                # newline, which standard output stores as CR LF.
                shown = expected[:-2].replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                self.assertEqual(out, shown)
                self.assertEqual(err, b"")

    def test_a_gpx_or_kml_file_is_sent_as_it_is_and_told_about(self):
        # The transfer, screen and status as for any file without a "$"
        # line; standard error says what to do.
        told = (b'wpsend: %s holds no waypoint lines (lines that begin with "$"): it looks like GPX or KML, '
                b'which "wpconv to-lines" makes into waypoint lines.\r\n')
        gpx = b'<?xml version="1.0"?>\n<gpx version="1.1">\n<wpt lat="1" lon="2"><name>A</name></wpt>\n</gpx>\n'
        for what, content, sent_expected, hint in [
                ("GPX", gpx, b"\r\n", True),
                ("KML after a byte order mark and blank lines", b"\xef\xbb\xbf\n\r\n  <kml>\n</kml>", b"\r\n", True),
                ("XML with a waypoint line in it", b"<notes/>\n$A\n", b"$A\r\n\r\n", False),
                ("text first, XML later", b"my walk\n<gpx/>\n", b"\r\n", False)]:
            with self.subTest(what), TempDir() as d:
                name = write_file(d, "walk.gpx", content)
                status, out, err, sent = send_to_line([name])
                self.assertEqual((status, sent), (0, sent_expected))
                self.assertEqual(out, sent_expected[:-2])
                self.assertEqual(err, told % name.encode() if hint else b"")

    def test_com2_selected(self):
        status, out, err, sent = run_wpsend(b"$ON,COM2\n", ["2"], port="COM2")
        self.assertEqual((status, sent), (0, b"$ON,COM2\r\n\r\n"))

    def test_extra_arguments_ignored(self):
        status, out, err, sent = run_wpsend(b"$A\n", ["1", "extra"])
        self.assertEqual((status, sent), (0, b"$A\r\n\r\n"))


class Failures(unittest.TestCase):
    def test_usage(self):
        p = start("wpsend", [], env_with())
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, b"This program sends the specified waypoint file to the Orveth receiver.\r\n"
                              b"usage: wpsend file_name [com_port (1 or 2)]\r\n")

    def test_port_numbers_refused_before_the_driver(self):
        # A device named where the number goes: the variable to set is named.
        device = b"; to use that device as COM1, set WP_COM1 to it"
        for arg, hint in [("0", b""), ("3", b""), ("abc", b""), ("-1", b""), ("  +5", b""), ("COM2", b""),
                          ("/dev/ttyUSB0", device), ("ttys/0", device), ("COM7", device), ("com12:", device)]:
            with self.subTest(arg):
                line = Line()
                try:
                    p = start("wpsend", ["anything.txt", arg], env_with(WP_COM1=line.path, WP_COM2=line.path))
                    out, err = p.communicate(timeout=10)
                    self.assertEqual((p.returncode, out), (1, b""))
                    self.assertEqual(err, b"wpsend: com_port must be 1 (COM1) or 2 (COM2), not %s%s\r\n"
                                     % (arg.encode(), hint))
                finally:
                    line.close()

    def test_absent_port(self):
        # COM1 and COM2 are mapped to paths that do not exist.
        for args, index, com in [([], 0, 1), (["2"], 1, 2)]:
            with self.subTest(com=com):
                p = start("wpsend", ["wp.txt"] + args, env_with())
                out, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(out, b"error opening serial port %d at 4800 baud\r\n" % index)
                self.assertEqual(err, b"wpsend: COM%d (/nonexistent/ttyS%d): not found; set WP_COM%d to the "
                                      b"serial device to use\r\nSerial Port setup error.\r\n" % (com, com - 1, com))

    def test_device_that_is_not_a_terminal_is_left_alone(self):
        with TempDir() as d:
            plain = os.path.join(d, "plain")
            with open(plain, "wb") as f:
                f.write(b"keep")
            for path in (plain, d):
                with self.subTest(path=path):
                    p = start("wpsend", ["wp.txt"], env_with(WP_COM1=path))
                    out, err = p.communicate(timeout=10)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(err, b"wpsend: COM1 (%s): not a terminal device\r\nSerial Port setup error.\r\n"
                                     % path.encode())
            with open(plain, "rb") as f:
                self.assertEqual(f.read(), b"keep")

    def test_port_in_use(self):
        line = Line()
        holder = os.open(line.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            p = start("wpsend", ["wp.txt"], env_with(WP_COM1=line.path))
            out, err = p.communicate(timeout=10)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(err, b"wpsend: COM1 (%s): in use by another program\r\nSerial Port setup error.\r\n"
                             % line.path.encode())
        finally:
            os.close(holder)
            line.close()

    # The device's mode and owner, where it is, the groups of the ordinary
    # user who runs wpsend, and the hint after "permission denied; ".  The
    # group is named only where its members could open the device.
    PERMISSIONS = [
        ("0660 root:dialout", 0o660, "root", "dialout", "", [],
         b"you may need to be in the group dialout (the device's group)"),
        ("0600 root:root", 0o600, "root", "root", "", [], b"only root may open it"),
        ("0640 root:dialout: the group may only read", 0o640, "root", "dialout", "", [],
         b"only root may open it"),
        ("0606 root:dialout, a member of dialout", 0o606, "root", "dialout", "", ["dialout"],
         b"only root and users outside the group dialout may open it"),
        ("0600 daemon:dialout", 0o600, "daemon", "dialout", "", [],
         b"only its owner daemon and root may open it"),
        ("0606 daemon:dialout, a member of dialout", 0o606, "daemon", "dialout", "", ["dialout"],
         b"only its owner daemon, root and users outside the group dialout may open it"),
        ("0006 daemon:dialout, a member of dialout", 0o006, "daemon", "dialout", "", ["dialout"],
         b"only root and users who are neither its owner daemon nor in the group dialout may open it"),
        ("0666 in a folder closed to the user", 0o666, "root", "dialout", "closed", [],
         b"a folder on its path is closed to you"),
        ("0666 on a file system mounted nodev", 0o666, "root", "dialout", "nodev", [],
         b"its mode allows you; something else refuses it, such as a nodev mount"),
    ]

    def test_permission_denied_says_who_may_open_the_device(self):
        if os.getuid() != 0:
            # Only root can make device nodes for others: the one case an
            # ordinary user can set up is their own pty closed to everyone.
            line = Line()
            try:
                os.chmod(line.path, 0)
                p = start("wpsend", ["/dev/null"], env_with(WP_COM1=line.path))
                out, err = p.communicate(timeout=10)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(err, b"wpsend: COM1 (%s): permission denied; only root may open it\r\n"
                                      b"Serial Port setup error.\r\n" % line.path.encode())
            finally:
                line.close()
            return
        line = Line()
        try:
            for label, mode, owner, group, place, groups, hint in self.PERMISSIONS:
                with self.subTest(label), TempDir() as d:
                    # Reachable by anyone unless the case puts the device in
                    # a closed folder or on a nodev mount.
                    os.chmod(d, 0o755)
                    folder = os.path.join(d, place) if place else d
                    if place:
                        os.mkdir(folder, 0o700 if place == "closed" else 0o755)
                    if place == "nodev" and subprocess.run(
                            ["mount", "-t", "tmpfs", "-o", "nodev,mode=755", "tmpfs", folder],
                            capture_output=True).returncode != 0:
                        self.skipTest("cannot mount a tmpfs here")
                    try:
                        device = self.node_of(line, folder, mode, owner, group)
                        status, out, err = run_as_ordinary_user("wpsend", ["/dev/null"], env_with(WP_COM1=device),
                                                                groups=groups)
                    finally:
                        if place == "nodev":
                            subprocess.run(["umount", folder], capture_output=True)
                    self.assertEqual(status, 1)
                    self.assertEqual(err, b"wpsend: COM1 (%s): permission denied; %s\r\nSerial Port setup error.\r\n"
                                     % (device.encode(), hint))
        finally:
            line.close()

    def node_of(self, line, folder, mode, owner, group):
        """A node of the line's pty in `folder` with `mode`, `owner` and
        `group`: its path."""
        device = os.path.join(folder, "ttyGPS")
        os.mknod(device, stat.S_IFCHR | 0o600, os.stat(line.path).st_rdev)
        os.chown(device, pwd.getpwnam(owner).pw_uid, grp.getgrnam(group).gr_gid)
        os.chmod(device, mode)
        return device

    def test_file_that_cannot_be_opened_closes_the_port(self):
        line = Line()
        try:
            before = termios.tcgetattr(line._slave)
            with TempDir() as d:
                for name in (os.path.join(d, "missing.txt"), d):
                    with self.subTest(name=name):
                        p = start("wpsend", [name], env_with(WP_COM1=line.path))
                        out, err = p.communicate(timeout=10)
                        self.assertEqual(p.returncode, 0)
                        self.assertEqual(out, b"error in opening file %s\r\n" % name.encode())
                        # The port was given back: its settings are as they
                        # were and nothing was sent.
                        self.assertEqual(termios.tcgetattr(line._slave), before)
                        self.assertEqual(line.read_for(0.2), b"")
        finally:
            line.close()


    def test_file_names_shown_on_a_terminal_as_typed(self):
        # The name is the user's own text, not the receiver's bytes: its
        # characters appear as typed, only its control characters as the
        # PC's glyphs (ESC as the arrow), so that a name cannot act on the
        # terminal.
        cases = [
            ("café.txt".encode(), "café.txt".encode()),
            ("日本.txt".encode(), "日本.txt".encode()),
            (b"bad\xff.txt", "bad\u00a0.txt".encode()),
            (b"a\x1b[2Jb.txt", "a\u2190[2Jb.txt".encode()),
        ]
        line = Line()
        try:
            with TempDir() as d:
                for name, shown in cases:
                    with self.subTest(name=name):
                        kb = Keyboard()
                        try:
                            p = start("wpsend", [os.fsdecode(name)], env_with(WP_COM1=line.path), keyboard=kb, cwd=d)
                            self.assertEqual(p.wait(10), 0)
                            kb.read_for(0.2)
                            self.assertIn(b"error in opening file " + shown + b"\r\r\n", kb.screen)  # CR LF, the tty adds a CR
                        finally:
                            p.stderr.close()
                            kb.close()
        finally:
            line.close()


class Interruptions(unittest.TestCase):
    def big_file(self, d, lines=2000):
        name = os.path.join(d, "big.txt")
        with open(name, "wb") as f:
            for i in range(lines):
                f.write(b"$GPWPL,%05d,4807.038,N,01131.000,E,POINT%05d\r\n" % (i, i))
        return name

    def test_device_gone_stops_the_transfer(self):
        line = Line()
        with TempDir() as d:
            p = start("wpsend", [self.big_file(d)], env_with(WP_COM1=line.path))
            self.assertTrue(line.wait_opened_by(p))
            line.release_slave()
            time.sleep(0.3)          # the pty fills up; wpsend waits for it
            self.assertEqual(len(os.read(line.master, 1000)), 1000)
            line.close()             # the receiver's side goes away
            out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertRegex(err, rb"^wpsend: COM1 \(/dev/pts/\d+\): the device has gone away \([^)]*\); "
                              rb"transfer stopped\.\r\n$")

    def test_sigterm_and_sigint_close_the_port(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                line = Line()
                try:
                    before = termios.tcgetattr(line._slave)
                    with TempDir() as d:
                        p = start("wpsend", [self.big_file(d)], env_with(WP_COM1=line.path))
                        self.assertTrue(line.wait_opened_by(p))
                        line.read_for(0.3)   # nobody reads on: the line is full
                        p.send_signal(sig)
                        out, err = p.communicate(timeout=10)
                    self.assertEqual(p.returncode, 128 + sig)
                    self.assertEqual(err, b"wpsend: interrupted; transfer stopped.\r\n")
                    # The console's half-shown line is ended before the message.
                    self.assertTrue(out.endswith(b"\r\n"), out[-60:])
                    self.assertEqual(termios.tcgetattr(line._slave), before)
                finally:
                    line.close()


class Pace(unittest.TestCase):
    def test_20k_through_a_receiver_at_4800_baud_arrives_whole(self):
        """The receiver takes 480 bytes a second, as a 4800-baud line does;
        the pty's buffer fills and wpsend must wait for it, never dropping."""
        lines = [b"$GPWPL,%04d,5130.%03d,N,00007.%03d,W,WPT%04d" % (i, i % 1000, i % 997, i) for i in range(500)]
        content = b"\r\n".join(lines) + b"\r\n"
        self.assertGreater(len(content), 20000)
        line = Line()
        try:
            with TempDir() as d:
                name = write_file(d, "wp.txt", content)
                p = start("wpsend", [name], env_with(WP_COM1=line.path))
                line.release_slave()
                start_time = time.monotonic()
                got = b""
                while p.poll() is None or len(got) < len(content) + 2:
                    # 48 bytes every 100 ms.
                    due = int((time.monotonic() - start_time) * 480) - len(got)
                    if due > 0:
                        if select.select([line.master], [], [], 0)[0]:
                            try:
                                got += os.read(line.master, min(due, 4096))
                            except OSError:
                                break
                    if time.monotonic() - start_time > 120:
                        break
                    time.sleep(0.1)
                out, err = p.communicate(timeout=10)
        finally:
            line.close()
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(got, content + b"\r\n")

    def test_a_receiver_that_talks_while_it_takes_waypoints(self):
        """The receiver sends a sentence back for each it takes, and waits
        for its own write as a simple device does: what it sends is taken
        all through the transfer, far past half a receive ring, so it never
        blocks and wpsend never stalls."""
        content = b"".join(b"$GPWPL,%05d,5130.000,N,00007.000,W,WPT%05d\r\n" % (i, i) for i in range(3000))
        answer = b"$GPRMC,120000,A,5130.000,N,00007.000,W,0.0,0.0,010125,,*00\r\n"
        line = Line()
        try:
            with TempDir() as d:
                name = write_file(d, "wp.txt", content)
                # The echo goes to a file, so that only the line can hold wpsend up.
                with open(os.path.join(d, "echo"), "wb") as echo:
                    p = subprocess.Popen([program("wpsend"), name], env=env_with(WP_COM1=line.path),
                                         stdin=subprocess.DEVNULL, stdout=echo, stderr=subprocess.PIPE)
                self.assertTrue(line.wait_opened_by(p))
                line.release_slave()
                got, answered = b"", 0
                os.set_blocking(line.master, False)
                while len(got) < len(content) + 2:
                    if not select.select([line.master], [], [], 30)[0]:
                        break
                    try:
                        chunk = os.read(line.master, 4096)
                    except OSError:
                        break
                    got += chunk
                    # One answer for each line taken; the device waits until
                    # its write has gone in whole.
                    for _ in range(chunk.count(b"\n")):
                        pending = answer
                        while pending:
                            if not select.select([], [line.master], [], 30)[1]:
                                self.fail("the line stopped taking the receiver's bytes after %d" % answered)
                            pending = pending[os.write(line.master, pending):]
                        answered += len(answer)
                out, err = p.communicate(timeout=30)
        finally:
            line.close()
        self.assertEqual((p.returncode, err), (0, b""), answered)
        self.assertEqual(got, content + b"\r\n")
        self.assertGreater(answered, 100000)


class Inputs(unittest.TestCase):
    """Files that are not plain waypoint text as they seem."""

    # (what the file is, its bytes, status, bytes on the line, what standard error says)
    ENCODINGS = [
        ("UTF-8 with a byte order mark", b"\xef\xbb\xbf$A,1\r\n$B,2\r\n", 0, b"$A,1\r\n$B,2\r\n\r\n", b""),
        ("a byte order mark alone on the first line", b"\xef\xbb\xbf\n$A\n", 0, b"$A\r\n\r\n", b""),
        # The mark takes no room of the first line's 179-byte piece.
        ("a byte order mark before a line of 178 characters", b"\xef\xbb\xbf$" + b"x" * 177 + b"\n", 0,
         b"$" + b"x" * 177 + b"\r\n\r\n", b""),
        # The mark is the file's first bytes as they stand: a CR before it
        # is text, and so is the mark then.
        ("a CR before the mark", b"\r\xef\xbb\xbf$A\n", 0, b"\r\n", b""),
        ("a CR inside a UTF-16 mark", b"\xff\r\xfe$A\n", 0, b"\r\n", b""),
        ("UTF-16 little-endian", "\ufeff$A,1\r\n".encode("utf-16-le"), 1, b"", b"UTF-16 (little-endian)"),
        ("UTF-16 big-endian", "\ufeff$A,1\r\n".encode("utf-16-be"), 1, b"", b"UTF-16 (big-endian)"),
        ("UTF-32 little-endian", "\ufeff$A,1\r\n".encode("utf-32-le"), 1, b"", b"UTF-32 (little-endian)"),
        ("UTF-32 big-endian", "\ufeff$A,1\r\n".encode("utf-32-be"), 1, b"", b"UTF-32 (big-endian)"),
    ]

    def test_byte_order_marks(self):
        for label, content, status, sent, said in self.ENCODINGS:
            with self.subTest(label):
                got_status, out, err, got = run_wpsend(content)
                self.assertEqual(got_status, status, err)
                self.assertEqual(got, sent)
                if not said:
                    self.assertEqual(err, b"")
                    continue
                self.assertRegex(err, rb"^wpsend: \S+wp\.txt is saved as " + re.escape(said) +
                                 rb" text, which cannot be sent; nothing was sent\. Save it as UTF-8 or ANSI")
                self.assertNotIn(b"$A", out)

    def test_a_fifo_is_read_once_its_writer_comes(self):
        # (what the writer writes, or the signal that comes instead; status,
        # bytes on the line)
        cases = [("the writer comes", b"$A,1\n$B,2\n", 0, b"$A,1\r\n$B,2\r\n\r\n"),
                 ("a writer that writes nothing: an empty file", b"", 0, b"\r\n"),
                 ("SIGTERM ends the wait", signal.SIGTERM, 128 + signal.SIGTERM, b"")]
        for label, sig, status, sent in cases:
            with self.subTest(label), TempDir() as d:
                fifo = os.path.join(d, "wp.fifo")
                os.mkfifo(fifo)
                line = Line()
                try:
                    p = start("wpsend", [fifo], env_with(WP_COM1=line.path))
                    self.assertTrue(line.wait_opened_by(p))
                    line.release_slave()
                    self.assertTrue(wait_open(p, fifo))
                    self.assertIsNone(p.poll())
                    if isinstance(sig, bytes):
                        with open(fifo, "wb") as w:
                            w.write(sig)
                    else:
                        p.send_signal(sig)
                    out, err = p.communicate(timeout=20)
                    got = line.read_until_quiet(0.3)
                finally:
                    line.close()
                self.assertEqual(p.returncode, status, err)
                self.assertEqual(got, sent)
                self.assertEqual(err, b"" if isinstance(sig, bytes) else b"wpsend: interrupted; transfer stopped.\r\n")


if __name__ == "__main__":
    unittest.main()
