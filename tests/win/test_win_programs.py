# SPDX-License-Identifier: MIT
"""wpsend.exe and wprecv.exe under Wine, against the Linux programs: the
Linux end-to-end tests' fixture tables, run through both, with every
status, message, byte on the line and byte in the file compared; the ports
that cannot be used; the keys on Wine's console; breaks; a device that goes
away; the driver's interrupts while a program is busy, and an idle capture's
processor time.  Each class boots one WINEPREFIX (wine.py) whose COM1, COM2
and COM12 are ptys the test holds."""

import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
import unittest

for folder in ("e2e", "fault"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", folder))
import test_faults as linux_faults  # noqa: E402  (how a held screen's notes read)
import test_wprecv as linux_wprecv  # noqa: E402
import wine  # noqa: E402
import wptest  # noqa: E402

PROGRAMS = ("wpsend.exe", "wprecv.exe", "model_probe.exe")
START = wptest.START
ESC = wptest.ESC
# Every byte value, CR, LF, Ctrl-Z, NUL and 0xFF among them, eight times over.
ALL_BYTES = bytes(range(256)) * 8
# How Wine's console shows a screen cleared: the cursor home, then each row
# of the buffer erased.
CLEARED = re.compile(rb"\x1b\[H(?:\x1b\[K\r\r?\n){24}")


# Wine's console hides the cursor around each piece of output it draws.
CURSOR = re.compile(rb"\x1b\[\?25[hl]")


def shown(screen):
    """The terminal's bytes without Wine's cursor hiding."""
    return CURSOR.sub(b"", screen)


CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")


def text_of(screen):
    """The text on the console's terminal: Wine's cursor-forward moves as
    the spaces they stand for, its other control sequences dropped."""
    return CSI.sub(lambda m: b" " * int(m.group(1) or b"1") if m.group(2) == b"C" else b"", screen)


def wait_shown(kb, text, limit=10):
    """Wait until `text` is on the console's terminal."""
    end = time.monotonic() + limit
    while text not in text_of(kb.screen) and time.monotonic() < end:
        kb.read_for(0.05)
    return text in text_of(kb.screen)


stored = wptest.stored
big_file_content = wptest.waypoints


class PipeRun:
    """A running wprecv with its keys and its screen on pipes."""

    def __init__(self, popen):
        self.p = popen
        self.out = b""

    def read_for(self, seconds):
        self.out += wptest.read_fd(self.p.stdout.fileno(), seconds)
        return self.out

    def read_until(self, text, limit=10):
        end = time.monotonic() + limit
        while text not in self.out and time.monotonic() < end and self.p.poll() is None:
            self.read_for(0.05)
        self.read_for(0)
        return text in self.out

    def keys(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def end(self, limit=20):
        """Close the keys, wait for the end: (status, stdout, stderr)."""
        try:
            rest, err = self.p.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rest, err = self.p.communicate()
        self.out += rest
        return self.p.returncode, self.out, err


class WinePrograms(wine.PrefixTest):
    programs = PROGRAMS

    # ---- files in the prefix's folder, the Windows programs' current folder ----

    def setUp(self):
        for name in ("up.txt", "wp.txt", "big.txt"):
            self.remove(name)

    def put(self, name, content):
        """A file the Windows program may read and write, named as it sees it."""
        self.wine.put(name, content)
        self.addCleanup(self.remove, name)
        return name

    def remove(self, name):
        path = os.path.join(self.wine.dir, name)
        if os.path.isdir(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)

    def read(self, name):
        with open(os.path.join(self.wine.dir, name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.wine.dir, name))

    def line(self, port="COM1"):
        line = self.wine.line(port)
        self.addCleanup(line.close)
        self.addCleanup(self.wine.map, port, "/nonexistent")
        return line

    # ---- the programs ----

    def wpsend_exe(self, content, args=(), port="COM1", env=None):
        """wpsend.exe on `content`: (status, stdout, stderr, bytes on the line)."""
        name = self.put("wp.txt", content)
        line = self.line(port)
        p = self.wine.start("wpsend.exe", [name] + list(args), env)
        self.addCleanup(wptest.stop, p)
        out, err = p.communicate(timeout=wine.RUN_LIMIT)
        sent = line.read_until_quiet(0.3)
        line.close()
        return p.returncode, out, err, sent

    def linux_wpsend(self, content, args=(), port="COM1"):
        with wptest.TempDir() as d:
            wptest.write_file(d, "wp.txt", content)
            return wptest.send_to_line(["wp.txt"] + list(args), port, cwd=d)

    def run_both(self, name, args):
        """The Windows program and the Linux one, each with a pty as COM1
        that nobody talks on: (status, stdout, stderr) of each."""
        line = self.line("COM1")
        status, out, err = self.wine.run(name + ".exe", args)
        line.close()
        linux_line = wptest.Line()
        try:
            with wptest.TempDir() as d:
                p = wptest.start(name, args, wptest.env_with(WP_COM1=linux_line.path), cwd=d)
                lout, lerr = p.communicate(timeout=30)
        finally:
            linux_line.close()
        return (status, out, err), (p.returncode, lout, lerr)

    def wprecv_exe_on_pipes(self, name, env=None):
        p = self.wine.start("wprecv.exe", [name], env, stdin=subprocess.PIPE)
        self.addCleanup(wptest.stop, p)
        return PipeRun(p)

    def linux_wprecv_on_pipes(self, d, name, line):
        p = subprocess.Popen([wptest.program("wprecv"), name], env=wptest.env_with(WP_COM1=line.path), cwd=d,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(wptest.stop, p)
        line.wait_opened_by(p)
        line.release_slave()
        return PipeRun(p)

    def wprecv_exe_on_console(self, name, env=None):
        kb = wptest.Keyboard()
        self.addCleanup(kb.close)
        p = self.wine.start("wprecv.exe", [name], env, keyboard=kb)
        self.addCleanup(wptest.stop, p)
        return p, kb

    def finish(self, p, kb, keys=ESC, limit=20):
        """Type `keys`, wait for the end: (status, stderr)."""
        if keys:
            kb.type(keys)
        end = time.monotonic() + limit
        while p.poll() is None and time.monotonic() < end:
            kb.read_for(0.05)
        if p.poll() is None:
            p.kill()
        err = p.stderr.read()
        status = p.wait()
        kb.read_for(0.1)
        return status, err


def send_within(line, data, limit):
    """Write `data` to the line's far end unless it stays full for `limit`
    seconds: whether all of it went."""
    end = time.monotonic() + limit
    os.set_blocking(line.master, False)
    try:
        while data and time.monotonic() < end:
            if select.select([], [line.master], [], 0.05)[1]:
                try:
                    data = data[os.write(line.master, data):]
                except BlockingIOError:
                    pass
    finally:
        os.set_blocking(line.master, True)
    return not data


def capture(run, line, incoming):
    """Send `incoming` once the start message is out, take what is shown,
    then Esc: (status, stdout, stderr)."""
    assert run.read_until(START), run.out
    line.send(incoming)
    end = time.monotonic() + 20
    while stored(incoming) not in run.out and time.monotonic() < end:
        run.read_for(0.05)
    run.read_for(0.3)
    run.keys(ESC)
    return run.end()


class Sending(WinePrograms):
    def test_the_fixture_table_as_the_linux_wpsend(self):
        for name, content, expected in wptest.TRANSFERS:
            with self.subTest(name):
                got = self.wpsend_exe(content)
                self.assertEqual(got[3], expected)
                self.assertEqual(got[:3], (0, expected[:-2].replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"), b""))
                self.assertEqual(got, self.linux_wpsend(content))

    def test_com2_and_the_port_names(self):
        cases = [
            # (arguments, the port Wine maps to the pty, WP_COM1)
            (["2"], "COM2", None),
            ([], "COM12", "COM12"),
            ([], "COM12", "\\\\.\\COM12"),
            ([], "COM12", "com12"),
            ([], "COM12", "COM12:"),   # as `mode` prints it
        ]
        for args, port, name in cases:
            with self.subTest(args=args, name=name):
                env = {} if name is None else {"WP_COM1": name}
                status, out, err, sent = self.wpsend_exe(b"$ON,%s\n" % port.encode(), args, port, env)
                self.assertEqual((status, err, sent), (0, b"", b"$ON,%s\r\n\r\n" % port.encode()))

    def test_screen_cleared_then_each_line_shown(self):
        name = self.put("wp.txt", b"skip\n$GPWPL,1\r\n$GPWPL,2\n")
        line = self.line("COM1")
        kb = wptest.Keyboard()
        self.addCleanup(kb.close)
        p = self.wine.start("wpsend.exe", [name], keyboard=kb)
        self.addCleanup(wptest.stop, p)
        self.assertEqual(p.wait(wine.RUN_LIMIT), 0)
        # Wine's console may still be writing once the program has ended.
        end = time.monotonic() + 10
        while b"$GPWPL,1\r\r\n$GPWPL,2\r\r\n" not in shown(kb.screen) and time.monotonic() < end:
            kb.read_for(0.05)
        screen = shown(kb.screen)
        cleared = CLEARED.search(screen)
        self.assertTrue(cleared, screen[:300])
        self.assertIn(b"$GPWPL,1\r\r\n$GPWPL,2\r\r\n", screen[cleared.end():])
        self.assertEqual(line.read_until_quiet(0.3), b"$GPWPL,1\r\n$GPWPL,2\r\n\r\n")

    def test_usage_refused_port_numbers_and_missing_files_as_on_linux(self):
        cases = [
            ("wpsend", []),
            ("wpsend", ["wp.txt", "0"]),
            ("wpsend", ["wp.txt", "3"]),
            ("wpsend", ["wp.txt", "abc"]),
            ("wpsend", ["wp.txt", "  +5"]),
            ("wpsend", ["missing.txt"]),
            ("wpsend", ["--version"]),
            ("wprecv", []),
            ("wprecv", ["up.txt", "-1"]),
            ("wprecv", ["--version"]),
        ]
        for name, args in cases:
            with self.subTest(name=name, args=args):
                windows, linux = self.run_both(name, args)
                if args == ["--version"]:  # the host's own line ends: LF on Linux, CR LF on Windows
                    linux = (linux[0], linux[1].replace(b"\n", b"\r\n"), linux[2])
                self.assertEqual(windows, linux)
                self.assertFalse(self.exists("up.txt"))

    def test_ports_that_cannot_be_used(self):
        not_found = (b"%s: COM1 (COM99): not found; set WP_COM1 to the serial port to use "
                     b"(this computer has COM1, COM2, ")
        cases = [
            # (what, environment, hold the pty exclusively, the reason's line)
            ("not found: the ports there are", {"WP_COM1": "COM99"}, False, not_found),
            ("in use by another program", {}, True, b"%s: COM1 (COM1): in use by another program\r\n"),
            ("not a serial device", {"WP_COM1": "NUL"}, False, b"%s: COM1 (NUL): not a serial device\r\n"),
            ("set but empty", {"WP_COM1": ""}, False,
             b"%s: COM1: WP_COM1 is empty; set it to the serial port to use, or unset it for COM1\r\n"),
        ]
        for what, env, hold, reason in cases:
            for program in (b"wpsend", b"wprecv"):
                with self.subTest(what, program=program):
                    line = self.line("COM1")
                    if hold:
                        # Wine opens the tty itself: a tty held exclusively
                        # keeps it out as Windows keeps out a second program.
                        fcntl.ioctl(line._slave, termios.TIOCEXCL)
                    status, out, err = self.wine.run(program.decode() + ".exe", ["up.txt"], env)
                    line.close()
                    self.assertEqual((status, out), (1, b"error opening serial port 0 at 4800 baud\r\n"))
                    self.assertTrue(err.startswith(reason % program), err)
                    self.assertTrue(err.endswith(b"\r\nSerial Port setup error.\r\n"), err)
                    self.assertFalse(self.exists("up.txt"))

    def test_a_device_that_goes_away_mid_transfer(self):
        name = self.put("big.txt", big_file_content())
        line = self.line("COM1")
        p = self.wine.start("wpsend.exe", [name])
        self.addCleanup(wptest.stop, p)
        end = time.monotonic() + 10
        while len(line.received) < 1000 and time.monotonic() < end:
            line.read_for(0.05)
        self.assertGreaterEqual(len(line.received), 1000)
        line.close()  # the receiver's side goes: writes and reads fail
        out, err = p.communicate(timeout=wine.RUN_LIMIT)
        self.assertEqual(p.returncode, 2)
        self.assertRegex(err, rb"^wpsend: COM1 \(COM1\): the device has gone away \([^)\r\n]+\); "
                              rb"transfer stopped\.\r\n$")

    def test_a_line_that_stops_taking_bytes_ends_the_transfer(self):
        # Nobody reads: the pty fills, and after 10 s without room the
        # transfer stops with the count of what went out, all of it in order.
        content = big_file_content()
        name = self.put("big.txt", content)
        line = self.line("COM1")
        p = self.wine.start("wpsend.exe", [name])
        self.addCleanup(wptest.stop, p)
        out, err = p.communicate(timeout=wine.RUN_LIMIT)
        self.assertEqual(p.returncode, 2)
        m = re.match(rb"^wpsend: the line stopped taking bytes \(none for 10 seconds\) after (\d+) bytes; "
                     rb"transfer stopped\.\r\n$", err)
        self.assertTrue(m, err)
        went_out = int(m.group(1))
        self.assertEqual(line.read_until_quiet(0.3), content[:went_out])

    def test_ctrl_c_stops_the_transfer_and_gives_the_port_back(self):
        # Ctrl-C typed on the console, and SIGINT, which Wine gives the
        # program as the same event.  The line is full: nobody reads it.
        for what in ("Ctrl-C typed", "SIGINT"):
            with self.subTest(what):
                name = self.put("big.txt", big_file_content())
                line = self.line("COM1")
                attrs = termios.tcgetattr(line._slave)
                attrs[4] = attrs[5] = termios.B1200
                termios.tcsetattr(line._slave, termios.TCSANOW, attrs)
                kb = wptest.Keyboard()
                self.addCleanup(kb.close)
                p = self.wine.start("wpsend.exe", [name], keyboard=kb)
                self.addCleanup(wptest.stop, p)
                self.assertTrue(wait_shown(kb, b"$GPWPL,00000", 20))
                self.assertEqual(termios.tcgetattr(line._slave)[4], termios.B4800)
                kb.read_for(0.5)
                if what == "SIGINT":
                    p.send_signal(signal.SIGINT)
                else:
                    kb.type(b"\x03")
                status, err = self.finish(p, kb, None)
                self.assertEqual((status, err), (130, b"wpsend: interrupted; transfer stopped.\r\n"))
                # The port has its own settings back.
                self.assertEqual(termios.tcgetattr(line._slave)[4], termios.B1200)
                line.close()

    def test_a_busy_sender_takes_its_received_data_interrupts(self):
        # The probe sends as fast as the line takes bytes, never idling, and
        # every so often holds interrupts off: what arrives meanwhile is
        # taken by the driver's handler at instruction boundaries, during
        # the busy time, and never while interrupts are held off.
        line = self.line("COM1")
        p = self.wine.start("model_probe.exe", ["busy", "1500"])
        self.addCleanup(wptest.stop, p)
        self.assertEqual(p.stdout.readline(), b"ready\r\n")
        for i in range(0, 256, 32):
            line.send(bytes(range(i, i + 32)))
            line.read_for(0.05)
        while p.poll() is None:
            line.read_for(0.05)
        out = p.stdout.read()
        self.assertEqual((p.returncode, p.stderr.read()), (0, b""))
        m = re.match(rb"sent (\d+), taken (\d+), inside (\d+)\r\nring:([0-9a-f ]*)\r\n$", out)
        self.assertTrue(m, out)
        self.assertGreater(int(m.group(1)), 1000, out)
        self.assertEqual((int(m.group(2)), int(m.group(3))), (256, 0))
        self.assertEqual(bytes(int(h, 16) for h in m.group(4).split()), bytes(range(256)))


    def test_file_names_outside_the_ansi_code_page_reach_their_own_file(self):
        # Each name beside the file its "best fit" would have been.
        for name, fitted in [("δα.txt", "da.txt"), ("日本.txt", "??.txt"), ("café.txt", "cafe.txt")]:
            with self.subTest(name=name):
                line = self.line("COM1")
                self.put(name, b"$OWN\n")
                if "?" not in fitted:
                    self.put(fitted, b"$FITTED\n")
                status, out, err = self.wine.run("wpsend.exe", [name])
                self.assertEqual((status, out, err), (0, b"$OWN\r\n", b""))
                self.assertEqual(line.read_until_quiet(0.3), b"$OWN\r\n\r\n")
                missing = "missing-" + name
                self.assertEqual(self.wine.run("wpsend.exe", [missing]),
                                 (0, b"error in opening file %s\r\n" % missing.encode(), b""))
        # On the console the name is drawn as typed, not as the PC's glyphs.
        kb = wptest.Keyboard()
        self.addCleanup(kb.close)
        p = self.wine.start("wpsend.exe", ["café-missing.txt"], keyboard=kb)
        self.addCleanup(wptest.stop, p)
        self.assertEqual(p.wait(wine.RUN_LIMIT), 0)
        self.assertTrue(wait_shown(kb, "error in opening file café-missing.txt".encode()), kb.screen[-200:])

    def test_devices_and_pipes_are_refused_as_files(self):
        os.mkfifo(os.path.join(self.wine.dir, "fifo"))
        self.addCleanup(self.remove, "fifo")
        if self.wine.user is not None:
            os.chown(os.path.join(self.wine.dir, "fifo"), self.wine.user.pw_uid, -1)
        before = set(os.listdir(self.wine.dir))
        for name, what in [("nul.txt", "a device"), ("aux.txt", "a device"), ("NUL", "a device"),
                           ("con", "a device"), ("fifo", "a pipe")]:
            for program in ("wpsend", "wprecv"):
                with self.subTest(name=name, program=program):
                    line = self.line("COM1")
                    status, out, err = self.wine.run(program + ".exe", [name], input=b"y\x1b")
                    self.assertEqual((status, out, err),
                                     (0, b"error in opening file %s\r\n" % name.encode(),
                                      b"%s: %s is %s, not a file\r\n" % (program.encode(), name.encode(), what.encode())))
                    self.assertEqual(line.read_until_quiet(0.2), b"")
                    self.assertEqual(set(os.listdir(self.wine.dir)), before)

    def test_paths_longer_than_max_path(self):
        folder = os.path.join(*["folder-%02d-with-a-long-name" % i for i in range(12)])  # over 300 characters
        os.makedirs(os.path.join(self.wine.dir, folder))
        self.addCleanup(shutil.rmtree, os.path.join(self.wine.dir, folder.split(os.sep)[0]))
        if self.wine.user is not None:
            for root, dirs, _ in os.walk(os.path.join(self.wine.dir, folder.split(os.sep)[0])):
                os.chown(root, self.wine.user.pw_uid, -1)
        windows_name = folder.replace("/", "\\") + "\\wp.txt"
        self.assertGreater(len(windows_name), 300)
        self.put(os.path.join(folder, "wp.txt"), b"$FAR,AWAY\n")
        line = self.line("COM1")
        self.assertEqual(self.wine.run("wpsend.exe", [windows_name]), (0, b"$FAR,AWAY\r\n", b""))
        self.assertEqual(line.read_until_quiet(0.3), b"$FAR,AWAY\r\n\r\n")
        line.close()
        line = self.line("COM1")
        up = folder.replace("/", "\\") + "\\up.txt"
        run = self.wprecv_exe_on_pipes(up)
        self.assertEqual(capture(run, line, b"$CAUGHT\n")[0], 0)
        self.assertEqual(self.read(os.path.join(folder, "up.txt")), b"$CAUGHT\r\n")

    def test_help_on_slash_question_mark_without_the_manual_page(self):
        for program in ("wpsend", "wprecv"):
            with self.subTest(program=program):
                line = self.line("COM1")
                for words in (["/?"], ["--help"]):
                    status, out, err = self.wine.run(program + ".exe", words)
                    self.assertEqual((status, err), (0, b""))
                    self.assertIn(b"usage: %s file_name [com_port (1 or 2)]\r\n" % program.encode(), out)
                    self.assertIn(b"       %s /? | --help | -h | --version\r\n" % program.encode(), out)
                    self.assertIn(b"The manual: README.txt, beside the programs.\r\n", out)
                    self.assertNotIn(b"man ", out)
                self.assertEqual(line.read_until_quiet(0.2), b"")


class Receiving(WinePrograms):
    def test_captures_as_the_linux_wprecv(self):
        # Keys and screen on pipes, as under redirection.
        cases = [
            ("waypoint lines", b"$GPWPL,1\r\n$GPWPL,2\n"),
            ("every byte value", ALL_BYTES),
            ("nothing", b""),
        ]
        for what, incoming in cases:
            with self.subTest(what):
                line = self.line("COM1")
                windows = capture(self.wprecv_exe_on_pipes("up.txt"), line, incoming)
                line.close()
                self.assertEqual(self.read("up.txt"), stored(incoming))
                self.remove("up.txt")
                self.assertEqual(windows[0], 0)
                self.assertEqual(windows[2], b"")
                with wptest.TempDir() as d:
                    linux_line = wptest.Line()
                    self.addCleanup(linux_line.close)
                    linux = capture(self.linux_wprecv_on_pipes(d, "up.txt", linux_line), linux_line, incoming)
                    linux_line.close()
                    with open(os.path.join(d, "up.txt"), "rb") as f:
                        self.assertEqual(f.read(), stored(incoming))
                self.assertEqual(windows, linux)

    # Keys that end without Esc, as in the Linux table: here their end is a
    # no at the question and, unlike on Linux, the end of the capture too
    # (status 0, nothing received).
    ENDINGS = [(keys, exists, status, after, shown) if status == 1 else (keys, exists, 0, b"", shown)
               for keys, exists, status, after, shown in linux_wprecv.RedirectedKeys.ENDINGS]

    def test_redirected_keys_that_end(self):
        question = linux_wprecv.RedirectedKeys.QUESTION
        for keys, exists, status, after, shown in self.ENDINGS:
            with self.subTest(keys=keys, exists=exists):
                if exists:
                    self.put("up.txt", b"old\r\n")
                line = self.line("COM1")
                run = self.wprecv_exe_on_pipes("up.txt")
                run.keys(keys)
                got_status, out, err = run.end()
                line.close()
                self.assertEqual(got_status, status, (out, err))
                self.assertIn(shown, out)
                self.assertEqual(question in out, exists)
                self.assertEqual(self.read("up.txt"), after)
                self.remove("up.txt")

    def test_keys_on_the_console(self):
        line = self.line("COM1")
        p, kb = self.wprecv_exe_on_console("up.txt")
        self.assertTrue(wait_shown(kb, b"is complete.", 20), kb.screen[-300:])
        line.send(b"$ONE\r\n")
        self.assertTrue(wait_shown(kb, b"$ONE"))
        mark = len(shown(kb.screen))
        kb.type(b"C")                              # upper case: not a clear
        kb.type(b"\x1b[A\x1bOB\x1b[5~\x1b[1;5C")   # cursor keys, PgUp, Ctrl-Right: not Esc
        kb.wait_taken()
        line.send(b"$TWO\r\n")
        self.assertTrue(wait_shown(kb, b"$TWO"))
        self.assertIsNone(p.poll())
        self.assertFalse(CLEARED.search(shown(kb.screen), mark), shown(kb.screen)[mark:])
        mark = len(shown(kb.screen))
        kb.type(b"c")
        end = time.monotonic() + 10
        while not CLEARED.search(shown(kb.screen), mark) and time.monotonic() < end:
            kb.read_for(0.05)
        self.assertTrue(CLEARED.search(shown(kb.screen), mark), shown(kb.screen)[mark:])
        line.send(b"$THREE\r\n")
        self.assertTrue(wait_shown(kb, b"$THREE"))
        self.assertEqual(self.finish(p, kb), (0, b""))
        self.assertEqual(self.read("up.txt"), b"$ONE\r\r\n$TWO\r\r\n$THREE\r\r\n")

    def test_the_overwrite_question_on_the_console(self):
        question = b"The file up.txt already exists.  Do you wish to over-write it?"
        for key, status, after in [(b"y", 0, b"$EARLY\r\n$LATE\r\n"), (b"n", 1, b"old contents\r\n"),
                                   (ESC, 1, b"old contents\r\n")]:
            with self.subTest(key=key):
                self.put("up.txt", b"old contents\r\n")
                line = self.line("COM1")
                p, kb = self.wprecv_exe_on_console("up.txt")
                self.assertTrue(wait_shown(kb, question, 20), kb.screen[-300:])
                line.send(b"$EARLY\n")   # arrives while the question waits
                line.wait_taken()
                kb.type(key)
                if status == 0:
                    self.assertTrue(wait_shown(kb, b"Overwriting file up.txt."))
                    self.assertTrue(wait_shown(kb, b"is complete."))
                    line.send(b"$LATE\n")
                    self.assertTrue(wait_shown(kb, b"$LATE"))
                    result = self.finish(p, kb)
                else:
                    result = self.finish(p, kb, None)
                    self.assertIn(b"Upload terminated upon user request.", text_of(kb.screen))
                self.assertEqual(result, (status, b""))
                self.assertEqual(self.read("up.txt"), after)
                line.close()
                kb.close()

    def test_ctrl_c_keeps_what_was_received(self):
        for what in ("Ctrl-C typed", "SIGINT"):
            with self.subTest(what):
                line = self.line("COM1")
                p, kb = self.wprecv_exe_on_console("up.txt")
                self.assertTrue(wait_shown(kb, b"is complete.", 20))
                line.send(b"$KEEP,1\r\n$KEEP,2\r\n")
                self.assertTrue(wait_shown(kb, b"$KEEP,2"))
                if what == "SIGINT":
                    p.send_signal(signal.SIGINT)
                else:
                    kb.type(b"\x03")
                self.assertEqual(self.finish(p, kb, None),
                                 (130, b"wprecv: interrupted; what was received so far is kept.\r\n"))
                self.assertEqual(self.read("up.txt"), b"$KEEP,1\r\r\n$KEEP,2\r\r\n")
                self.remove("up.txt")
                line.close()
                kb.close()

    def test_ctrl_c_at_the_question_leaves_the_file(self):
        self.put("up.txt", b"old\r\n")
        line = self.line("COM1")
        p, kb = self.wprecv_exe_on_console("up.txt")
        self.assertTrue(wait_shown(kb, b"already exists", 20))
        line.send(b"$ARRIVED,WHILE,ASKING\n")   # waits in the ring, never stored
        line.wait_taken()
        kb.type(b"\x03")
        self.assertEqual(self.finish(p, kb, None),
                         (130, b"wprecv: interrupted; nothing was received into up.txt, which is left as it was.\r\n"))
        self.assertEqual(self.read("up.txt"), b"old\r\n")

    def test_a_device_that_goes_away_keeps_what_was_received(self):
        line = self.line("COM1")
        p, kb = self.wprecv_exe_on_console("up.txt")
        self.assertTrue(wait_shown(kb, b"is complete.", 20))
        line.send(b"$BEFORE\n")
        self.assertTrue(wait_shown(kb, b"$BEFORE"))
        line.close()
        time.sleep(1.0)
        self.assertIsNone(p.poll())  # still waiting for Esc
        status, err = self.finish(p, kb)
        self.assertEqual(status, 0)
        self.assertRegex(err, rb"^wprecv: COM1 \(COM1\): the device has gone away \([^)\r\n]+\); "
                              rb"what was received is kept, hit escape to finish\.\r\n$")
        self.assertEqual(self.read("up.txt"), b"$BEFORE\r\n")

    def test_a_pipe_nobody_reads_holds_the_capture_back_no_more_than_on_linux(self):
        # Standard output a pipe that stops being read (as `| more` paused at
        # a page): the file gets every byte, and the screen, once read
        # again, the pieces it took and the count of what it missed.
        data = b"".join(b"$PVWPT,%05d,5130.000,N,00007.000,W\n" % i for i in range(4000))
        screen_r, screen_w = os.pipe()
        self.addCleanup(os.close, screen_r)
        line = self.line("COM1")
        p = self.wine.start("wprecv.exe", ["up.txt"], stdin=subprocess.PIPE, stdout=screen_w)
        os.close(screen_w)
        self.addCleanup(wptest.stop, p)
        shown = wptest.read_fd(screen_r, 0.5)
        end = time.monotonic() + 20
        while START not in shown and time.monotonic() < end:
            shown += wptest.read_fd(screen_r, 0.05)
        self.assertIn(START, shown)
        # 144 KB at about 40 KB a second, nobody reading the screen; a
        # capture held back by it stops reading the line, and the pty fills.
        for i in range(0, len(data), 2000):
            self.assertTrue(send_within(line, data[i:i + 2000], 10), "the line was not read after %d bytes" % i)
            time.sleep(0.05)
        time.sleep(1)
        self.assertIsNone(p.poll())
        shown += wptest.read_fd(screen_r, 0.5)
        line.send(b"$END\n")
        end = time.monotonic() + 20
        while b"$END" not in shown and time.monotonic() < end:
            shown += wptest.read_fd(screen_r, 0.05)
        p.stdin.write(ESC)
        p.stdin.close()
        self.assertEqual(p.wait(20), 0)
        shown += wptest.read_fd(screen_r, 0.3)
        self.assertEqual(p.stderr.read(), b"")
        everything = data + b"$END\n"
        self.assertEqual(self.read("up.txt"), stored(everything))
        screen = shown.split(START, 1)[1].replace(b"\r", b"")[1:]
        parts = linux_faults.NOT_SHOWN.split(screen)
        pieces, gaps = parts[0::2], [int(n) for n in parts[1::2]]
        self.assertTrue(gaps, screen[-300:])
        self.assertTrue(linux_faults.shown_with_gaps(pieces, gaps, everything), (gaps, [len(x) for x in pieces]))

    def test_captures_into_names_outside_the_ansi_code_page(self):
        for name, fitted in [("δα.txt", "da.txt"), ("日本.txt", None)]:
            with self.subTest(name=name):
                self.put(name, b"old\r\n")
                if fitted:
                    self.put(fitted, b"not this one\r\n")
                line = self.line("COM1")
                run = self.wprecv_exe_on_pipes(name)
                self.assertTrue(run.read_until(("The file %s already exists.  Do you wish to over-write it?\r\n"
                                                % name).encode()), run.out)
                run.keys(b"y")
                self.assertTrue(run.read_until(("Overwriting file %s.\r\n" % name).encode()), run.out)
                self.assertEqual(capture(run, line, b"$NEW\n")[0], 0)
                self.assertEqual(self.read(name), b"$NEW\r\n")
                if fitted:
                    self.assertEqual(self.read(fitted), b"not this one\r\n")

    def test_a_break_as_the_keys_end_wins(self):
        # Ctrl-C ends the program that feeds the keys as it breaks this one:
        # the keys end and the break comes at once, in either order.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.remove("up.txt")
                line = self.line("COM1")
                run = self.wprecv_exe_on_pipes("up.txt")
                self.assertTrue(run.read_until(START), run.out)
                line.send(b"$KEPT\n")
                self.assertTrue(run.read_until(b"$KEPT"), run.out)
                run.p.stdin.close()
                run.p.send_signal(signal.SIGINT)
                status = run.p.wait(20)
                self.assertEqual((status, run.p.stderr.read()),
                                 (130, b"wprecv: interrupted; what was received so far is kept.\r\n"))
                self.assertEqual(self.read("up.txt"), b"$KEPT\r\n")
                self.remove("up.txt")

    def test_after_esc_the_port_is_given_back_and_a_screen_that_takes_nothing_is_given_up(self):
        # Standard output a pipe nobody reads, full: after Esc the port has
        # its own settings back and the program ends, its file whole,
        # saying once what the screen did not take.
        data = b"".join(b"$PVWPT,%05d,5130.000,N,00007.000,W\n" % i for i in range(4000))
        screen_r, screen_w = os.pipe()
        self.addCleanup(os.close, screen_r)
        line = self.line("COM1")
        attrs = termios.tcgetattr(line._slave)
        attrs[4] = attrs[5] = termios.B1200
        termios.tcsetattr(line._slave, termios.TCSANOW, attrs)
        p = self.wine.start("wprecv.exe", ["up.txt"], stdin=subprocess.PIPE, stdout=screen_w)
        os.close(screen_w)
        self.addCleanup(wptest.stop, p)
        shown = b""
        end = time.monotonic() + 20
        while START not in shown and time.monotonic() < end:
            shown += os.read(screen_r, 4096) if select.select([screen_r], [], [], 0.05)[0] else b""
        self.assertIn(START, shown)
        self.assertEqual(termios.tcgetattr(line._slave)[4], termios.B4800)
        for i in range(0, len(data), 2000):
            self.assertTrue(send_within(line, data[i:i + 2000], 10), "the line was not read after %d bytes" % i)
        # Every byte in the file: the capture is under way, the screen held.
        end = time.monotonic() + 20
        while (not self.exists("up.txt") or len(self.read("up.txt")) < len(stored(data))) and time.monotonic() < end:
            time.sleep(0.05)
        p.stdin.write(ESC)
        p.stdin.flush()
        status = p.wait(20)
        self.assertEqual((status, p.stderr.read()),
                         (0, b"wprecv: the screen did not take the last of the capture; the file has it all.\r\n"))
        self.assertEqual(termios.tcgetattr(line._slave)[4], termios.B1200)
        self.assertEqual(self.read("up.txt"), stored(data))

    def test_waiting_costs_next_to_no_processor_time(self):
        # A guard against a wait that spins, not a measurement: the
        # program's own process, Wine's console and Wine's server together
        # (which its waits keep busy), over 3 s.
        line = self.line("COM1")
        p, kb = self.wprecv_exe_on_console("up.txt")
        self.assertTrue(wait_shown(kb, b"is complete.", 20))
        kb.read_for(0.5)
        watched = [p.pid] + [pid for pid in wine.prefix_processes(self.wine)
                             if re.search(rb"wineserver|conhost\.exe", command_line(pid))]
        before = sum(wptest.cpu_seconds(pid) for pid in watched)
        start = time.monotonic()
        kb.read_for(3.0)
        used = sum(wptest.cpu_seconds(pid) for pid in watched) - before
        share = used / (time.monotonic() - start)
        sys.stderr.write("\nwprecv.exe waiting: %.2f %% of a core (with conhost and wineserver)\n" % (share * 100))
        self.assertLess(share, 0.05)
        line.send(b"$AWAKE\n")
        self.assertTrue(wait_shown(kb, b"$AWAKE"))
        self.assertEqual(self.finish(p, kb), (0, b""))


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


if __name__ == "__main__":
    unittest.main()
