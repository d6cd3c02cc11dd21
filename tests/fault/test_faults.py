# SPDX-License-Identifier: MIT
"""Faults and bad input, end to end: the real programs over ptys, with the
device going away, signals at each phase, awkward files and ports, the ring
lapped, and outside input that must not reach further than it should."""

import fcntl
import os
import re
import resource
import signal
import subprocess
import termios
import time
import unittest

from faults import IN_USE, Run, line_state, question
from wptest import (CLEAR, ESC, START, Keyboard, Line, TempDir, cpu_seconds, env_with, program, read_fd,
                    run_as_ordinary_user, start, stop, wait_open, waypoint_file, write_file)

BREAKS = [("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP)]
# Every other signal whose default action would end the program is a break
# as well.
ENDING = BREAKS + [(name, getattr(signal, name)) for name in (
    "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGPWR", "SIGSTKFLT",
    "SIGRTMIN", "SIGRTMAX")]


class DeviceGone(unittest.TestCase):
    def test_wpsend_stops_soon_with_a_message(self):
        with TempDir() as d:
            r = Run(self, "wpsend", [waypoint_file(d)])
            try:
                time.sleep(0.3)                # the line fills; wpsend waits for it
                os.close(r.line.master)        # the receiver's side goes away
                r.line.master = None
                gone = time.monotonic()
                # Within a second as a rule; the bound leaves room for a
                # loaded machine and the sanitizers, and still catches a hang.
                self.assertEqual(r.wait_exit(limit=3), 2)
                self.assertLess(time.monotonic() - gone, 3)
                self.assertRegex(r.err, rb"^wpsend: COM1 \(/dev/pts/\d+\): the device has gone away \([^)]*\); "
                                        rb"transfer stopped\.\r\n$")
                self.assertEqual(r.terminal_after, r.terminal_before)
            finally:
                r.close()

    def check_gone_while_capturing(self, r, name, before):
        """The line goes away after `before` was received: every byte of it
        stays, the loss is told once, no processor is kept busy meanwhile,
        and Esc still ends the program cleanly."""
        os.close(r.line.master)
        r.line.master = None
        r.kbd.read_for(0.5)
        used = cpu_seconds(r.p.pid)
        r.kbd.read_for(2.0)
        self.assertIsNone(r.p.poll())                    # still waiting for Esc
        self.assertLess(cpu_seconds(r.p.pid) - used, 0.5)  # idle, not spinning
        r.kbd.type(ESC)
        self.assertEqual(r.wait_exit(), 0)
        self.assertEqual(len(re.findall(rb"the device has gone away", r.err)), 1, r.err)
        self.assertRegex(r.err, rb"^wprecv: COM1 \(/dev/pts/\d+\): the device has gone away \([^)]*\); "
                                rb"what was received is kept, hit escape to finish\.\r\n$")
        with open(name, "rb") as f:
            self.assertEqual(f.read(), before.replace(b"\n", b"\r\n"))
        self.assertEqual(r.terminal_after, r.terminal_before)

    def test_wprecv_mid_capture_keeps_every_byte_and_idles(self):
        data = b"".join(b"$PVWPT,%04d,5130.000,N,00007.000,W\n" % i for i in range(200))  # 7 KB
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            r = Run(self, "wprecv", [name])
            try:
                r.wait_screen(START)
                r.line.send(data)
                r.wait_screen(b"$PVWPT,0199,5130.000,N,00007.000,W\r")
                self.check_gone_while_capturing(r, name, data)
            finally:
                r.close()

    def test_wprecv_line_gone_at_the_overwrite_question(self):
        with TempDir() as d:
            name = write_file(d, "up.txt", b"old\r\n")
            r = Run(self, "wprecv", [name])
            try:
                r.wait_screen(question(name))
                r.line.send(b"$WAITED\n")
                time.sleep(0.3)
                os.close(r.line.master)
                r.line.master = None
                r.kbd.read_for(0.5)
                used = cpu_seconds(r.p.pid)
                r.kbd.read_for(1.5)
                self.assertLess(cpu_seconds(r.p.pid) - used, 0.5)
                r.kbd.type(b"y")
                r.wait_screen(START)
                r.wait_screen(b"$WAITED")
                r.kbd.read_for(0.5)
                r.kbd.type(ESC)
                self.assertEqual(r.wait_exit(), 0)
                self.assertEqual(len(re.findall(rb"the device has gone away", r.err)), 1, r.err)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"$WAITED\r\n")
                self.assertEqual(r.terminal_after, r.terminal_before)
            finally:
                r.close()


class Signals(unittest.TestCase):
    def test_wpsend_while_sending_gives_back_terminal_and_line(self):
        cases = ENDING + [("Ctrl-C typed", None)]
        for label, sig in cases:
            with self.subTest(label), TempDir() as d:
                r = Run(self, "wpsend", [waypoint_file(d)], keep_slave=True)
                try:
                    r.kbd.read_for(0.3)          # the line is full: wpsend waits on it
                    self.assertIsNone(r.p.poll())
                    sig = r.send_break(sig)
                    self.assertEqual(r.wait_exit(), 128 + sig)
                    self.assertEqual(r.err, b"wpsend: interrupted; transfer stopped.\r\n")
                    self.assertEqual(r.terminal_after, r.terminal_before)
                    r.assert_line_given_back()
                finally:
                    r.close()

    def test_wprecv_at_the_question_leaves_file_and_terminal(self):
        cases = BREAKS + [("Ctrl-C typed", None)]
        for label, sig in cases:
            with self.subTest(label), TempDir() as d:
                name = write_file(d, "up.txt", b"old contents\r\n")
                r = Run(self, "wprecv", [name], keep_slave=True)
                try:
                    r.wait_screen(question(name))
                    r.line.send(b"$ARRIVED,WHILE,ASKING\n")
                    time.sleep(0.2)
                    sig = r.send_break(sig)
                    self.assertEqual(r.wait_exit(), 128 + sig)
                    self.assertEqual(r.err, b"wprecv: interrupted; nothing was received into %s, which is left as "
                                            b"it was.\r\n" % name.encode())
                    with open(name, "rb") as f:
                        self.assertEqual(f.read(), b"old contents\r\n")
                    self.assertEqual(r.terminal_after, r.terminal_before)
                    self.assertEqual(termios.tcgetattr(r.line._slave), r.line_before)
                finally:
                    r.close()

    def test_wprecv_mid_stream_file_holds_exactly_what_was_shown(self):
        """A break while bytes keep arriving: every byte shown on the screen
        (drained from the ring) is in the file, and nothing else."""
        chunk = b"".join(b"$PVWPT,%04d,5130.000,N,00007.000,W\n" % i for i in range(20))
        for label, sig in ENDING:
            with self.subTest(label), TempDir() as d:
                name = os.path.join(d, "up.txt")
                r = Run(self, "wprecv", [name])
                try:
                    r.wait_screen(START)
                    sent = b""
                    for _ in range(8):
                        r.line.send(chunk)
                        sent += chunk
                        r.kbd.read_for(0.05)
                    r.line.send(chunk[:333])   # the signal comes mid-line
                    sent += chunk[:333]
                    r.p.send_signal(sig)
                    self.assertEqual(r.wait_exit(), 128 + sig)
                    # The terminal's own output processing adds a CR before
                    # each LF it is given: take it out again.
                    shown = r.kbd.screen.split(START, 1)[1].replace(b"\r\r\n", b"\r\n")
                    shown = shown[2:].split(b"wprecv: interrupted", 1)[0]
                    with open(name, "rb") as f:
                        stored = f.read()
                    # A message starts on a line of its own: after half a
                    # line the console gets a newline that the file does not.
                    ended = stored if stored.endswith(b"\n") else stored + b"\r\n"
                    self.assertEqual(shown, ended)
                    self.assertTrue(sent.replace(b"\n", b"\r\n").startswith(stored))
                    self.assertGreater(len(stored), len(chunk))
                    self.assertEqual(r.terminal_after, r.terminal_before)
                    r.assert_line_given_back()
                finally:
                    r.close()

    def test_a_transmitter_that_never_empties_holds_the_end_only_so_long(self):
        """At the end the line is drained before its settings go back; a
        transmitter that never empties (tcdrain that waits until a signal, as
        on a stuck adapter; a pty itself has nothing to drain) holds the end
        for a bounded time only, and the timer that bounds it is no break:
        the status is the program's own.  A break that comes during that wait
        finds the transfer done: it neither prolongs the wait nor changes the
        status."""
        stuck = os.environ.get("WP_STUCK_TRANSMITTER")
        if not stuck:
            self.skipTest("WP_STUCK_TRANSMITTER (the tcdrain stand-in) not given")
        env_extra = {"LD_PRELOAD": stuck, "ASAN_OPTIONS": "verify_asan_link_order=0"}
        for label, sig in (("ends by itself", None), ("SIGTERM while it waits", signal.SIGTERM)):
            with self.subTest(label), TempDir() as d:
                name = write_file(d, "wp.txt", b"$GPWPL,1\n$GPWPL,2\n")
                log = os.path.join(d, "calls")
                line = Line()
                env = env_with(WP_COM1=line.path, WP_DRAIN_LOG=log)
                env.update(env_extra)
                p = start("wpsend", [name], env)
                try:
                    line.wait_opened_by(p)
                    line.release_slave()
                    began = time.monotonic()
                    if sig is not None:
                        time.sleep(0.5)          # in the drain by now
                        p.send_signal(sig)
                    out, err = p.communicate(timeout=15)
                    # About two seconds at 4800 baud; the bound catches a hang.
                    self.assertLess(time.monotonic() - began, 8)
                    self.assertEqual((p.returncode, err), (0, b""))
                    self.assertEqual(line.read_until_quiet(0.3), b"$GPWPL,1\r\n$GPWPL,2\r\n\r\n")
                    self.assertEqual(line_state(line.path)[1:], (False, True))
                    # The drain, then the settings as found; nothing after.
                    with open(log) as f:
                        self.assertEqual(f.read().split()[-2:], ["tcdrain", "tcsetattr"])
                finally:
                    stop(p)
                    line.close()


class StalledOutput(unittest.TestCase):
    """A break still ends a program whose output has stopped moving: a
    terminal that no longer takes what is written, a FIFO nobody empties, a
    FIFO whose writer never writes."""

    def test_wpsend_on_a_terminal_that_stopped_reading(self):
        for label, sig in BREAKS:
            with self.subTest(label), TempDir() as d:
                r = Run(self, "wpsend", [waypoint_file(d, 20000)])
                try:
                    # The line is read, the screen is not: the echo fills it.
                    end = time.monotonic() + 2
                    while time.monotonic() < end:
                        r.line.read_for(0.1)
                    self.assertIsNone(r.p.poll())
                    r.p.send_signal(sig)
                    # It must end without the screen being read.
                    end = time.monotonic() + 5
                    while r.p.poll() is None and time.monotonic() < end:
                        r.line.read_for(0.1)
                    self.assertIsNotNone(r.p.poll(), "still held by the screen after the break")
                    self.assertEqual(r.wait_exit(), 128 + sig)
                    self.assertEqual(r.err, b"wpsend: interrupted; transfer stopped.\r\n")
                    self.assertEqual(r.terminal_after, r.terminal_before)
                finally:
                    r.close()

    def test_wpsend_from_a_fifo_whose_writer_is_silent(self):
        with TempDir() as d:
            fifo = os.path.join(d, "wp.fifo")
            os.mkfifo(fifo)
            writer = os.open(fifo, os.O_RDWR)
            try:
                r = Run(self, "wpsend", [fifo], keep_slave=True)
                try:
                    os.write(writer, b"$FIRST\n")
                    r.wait_screen(b"$FIRST")
                    r.p.send_signal(signal.SIGTERM)
                    self.assertEqual(r.wait_exit(limit=5), 128 + signal.SIGTERM)
                    self.assertEqual(r.terminal_after, r.terminal_before)
                    self.assertEqual(termios.tcgetattr(r.line._slave), r.line_before)
                finally:
                    r.close()
            finally:
                os.close(writer)

    def test_wprecv_into_a_fifo_nobody_empties(self):
        chunk = b"".join(b"$PVWPT,%04d,5130.000,N,00007.000,W\n" % i for i in range(100))
        with TempDir() as d:
            fifo = os.path.join(d, "up.fifo")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)   # opened, never read
            r = Run(self, "wprecv", [fifo])
            try:
                r.wait_screen(question(fifo))
                r.kbd.type(b"y")
                r.wait_screen(START)
                # Up to 140 KB, more than the FIFO holds: once the program
                # waits on the full FIFO, the device fills and takes no more.
                sent = 0
                for _ in range(40):
                    sent += r.line.send_what_fits(chunk)
                    r.kbd.read_for(0.02)
                self.assertGreater(sent, 64 * 1024)
                r.kbd.read_for(1.5)
                self.assertIsNone(r.p.poll())
                r.p.send_signal(signal.SIGTERM)
                self.assertEqual(r.wait_exit(limit=5), 128 + signal.SIGTERM)
                self.assertEqual(r.terminal_after, r.terminal_before)
            finally:
                os.close(reader)
                r.close()


NOT_SHOWN = re.compile(rb"(\d+) bytes? (?:was|were) not shown: the screen did not take (?:it|them); "
                       rb"the file has (?:it|them all)\.\n")


def shown_with_gaps(pieces, gaps, data, pos=0):
    """Whether the screen's pieces of data, each gap between them the count
    its note gave, make up `data` exactly.  A note after half a line starts
    on a line of its own, so a piece may end with a newline that is not
    data."""
    piece = pieces[0]
    if not gaps:
        return data[pos:] == piece
    options = [piece] + ([piece[:-1]] if piece.endswith(b"\n") else [])
    return any(data[pos:pos + len(o)] == o and shown_with_gaps(pieces[1:], gaps[1:], data, pos + len(o) + gaps[0])
               for o in options)


class ScreenHeld(unittest.TestCase):
    """A terminal that stops taking output never holds the capture back: the
    file gets every byte, and the screen says how many it missed once it
    moves again."""

    def test_file_whole_while_the_screen_is_held(self):
        # (how the terminal is held, bytes a second, how many records of 36
        # bytes).  At line pace, 20 s of it: longer than the ring lasts at
        # 480 B/s.  The flood comes at 100 KB/s, far beyond any serial line
        # yet within what the program drains (a pty unpaced would lap the
        # ring with or without a screen).
        cases = [("output stopped (TCOOFF), at line pace for 20 s", "TCOOFF", 480, 267),
                 ("not read, a flood", "unread", 100000, 5600),
                 ("output stopped (TCOOFF), a flood", "TCOOFF", 100000, 5600),
                 ("standard output a pipe nobody reads, a flood", "pipe", 100000, 5600)]
        for label, hold, rate, records in cases:
            with self.subTest(label), TempDir() as d:
                data = b"".join(b"$PVWPT,%05d,5130.000,N,00007.000,W\n" % i for i in range(records))
                name = os.path.join(d, "up.txt")
                pipe = os.pipe() if hold == "pipe" else None
                r = Run(self, "wprecv", [name], stdout=pipe[1] if pipe else None)
                if pipe:
                    os.close(pipe[1])
                # What the program wrote to its standard output: the terminal,
                # or the pipe.
                shown = [b""]

                def look(seconds):
                    if pipe:
                        shown[0] += read_fd(pipe[0], seconds)
                        r.kbd.read_for(0)
                    else:
                        shown[0] = r.kbd.read_for(seconds)

                def wait_shown(text, limit):
                    end = time.monotonic() + limit
                    while text not in shown[0] and time.monotonic() < end:
                        look(0.05)
                    self.assertIn(text, shown[0])

                try:
                    wait_shown(START, 10)
                    if hold == "TCOOFF":
                        termios.tcflow(r.kbd.slave, termios.TCOOFF)
                    began = time.monotonic()
                    sent = 0
                    while sent < len(data):
                        due = min(len(data), int((time.monotonic() - began) * rate))
                        if due > sent:
                            r.line.send(data[sent:due])
                            sent = due
                        time.sleep(0.02)
                    time.sleep(1)
                    self.assertIsNone(r.p.poll())
                    if hold == "TCOOFF":
                        termios.tcflow(r.kbd.slave, termios.TCOON)
                    look(0.5)
                    r.line.send(b"$END\n")
                    wait_shown(b"$END", 20)
                    r.kbd.type(ESC)
                    self.assertEqual(r.wait_exit(limit=20), 0, r.err)
                    look(0.2)
                    self.assertEqual(r.err, b"")
                    everything = data + b"$END\n"
                    with open(name, "rb") as f:
                        self.assertEqual(f.read(), everything.replace(b"\n", b"\r\n"))
                    # The screen: the pieces it showed and, between them, the
                    # count of what it missed, make up the data exactly.
                    screen = shown[0].split(START, 1)[1].replace(b"\r", b"")[1:]
                    parts = NOT_SHOWN.split(screen)
                    pieces, gaps = parts[0::2], [int(n) for n in parts[1::2]]
                    self.assertTrue(gaps)
                    self.assertTrue(shown_with_gaps(pieces, gaps, everything), (gaps, [len(x) for x in pieces]))
                    self.assertEqual(r.terminal_after, r.terminal_before)
                finally:
                    if pipe:
                        os.close(pipe[0])
                    r.close()


    def test_the_way_out_gives_the_line_back_and_ends_while_the_screen_is_held(self):
        # After Esc, or a no at the question, the line is given back before
        # the screen is waited for, and a screen that takes nothing is given
        # up, with one note after a capture.
        records = 3000
        data = b"".join(b"$PVWPT,%05d,5130.000,N,00007.000,W\n" % i for i in range(records))
        stored = data.replace(b"\n", b"\r\n")
        for hold in ("TCOOFF", "pipe", "TCOOFF at the question"):
            with self.subTest(hold), TempDir() as d:
                name = os.path.join(d, "up.txt")
                pipe = os.pipe() if hold == "pipe" else None
                if hold == "TCOOFF at the question":
                    with open(name, "wb") as f:
                        f.write(b"old\r\n")
                r = Run(self, "wprecv", [name], stdout=pipe[1] if pipe else None)
                if pipe:
                    os.close(pipe[1])
                try:
                    if hold == "TCOOFF at the question":
                        r.wait_screen(question(name))
                        termios.tcflow(r.kbd.slave, termios.TCOOFF)
                        r.kbd.type(b"n")
                        self.assertEqual(r.wait_exit(limit=20), 1, r.err)
                        self.assertEqual(r.err, b"")
                        with open(name, "rb") as f:
                            self.assertEqual(f.read(), b"old\r\n")
                        r.assert_line_given_back()
                        termios.tcflow(r.kbd.slave, termios.TCOON)
                        continue
                    if pipe:
                        self.assertIn(START, read_fd(pipe[0], 5))
                    else:
                        r.wait_screen(START)
                        termios.tcflow(r.kbd.slave, termios.TCOOFF)
                    # More than the terminal or the pipe holds, at 100 KB/s.
                    began, sent = time.monotonic(), 0
                    while sent < len(data):
                        due = min(len(data), int((time.monotonic() - began) * 100000))
                        if due > sent:
                            r.line.send(data[sent:due])
                            sent = due
                        time.sleep(0.02)
                    end = time.monotonic() + 20
                    while os.path.getsize(name) < len(stored) and time.monotonic() < end:
                        time.sleep(0.05)
                    self.assertEqual(os.path.getsize(name), len(stored))
                    r.kbd.type(ESC)
                    self.assertEqual(r.wait_exit(limit=20), 0, r.err)
                    self.assertEqual(r.err, b"wprecv: the screen did not take the last of the capture; "
                                            b"the file has it all.\r\n")
                    with open(name, "rb") as f:
                        self.assertEqual(f.read(), stored)
                    r.assert_line_given_back()
                    if hold == "TCOOFF":
                        termios.tcflow(r.kbd.slave, termios.TCOON)
                    self.assertEqual(r.terminal_after, r.terminal_before)
                finally:
                    if pipe:
                        os.close(pipe[0])
                    r.close()


class StoppedLine(unittest.TestCase):
    """wpsend on a line that stops taking bytes ends within about 10 s, says
    how many went out and exits 2; one that pauses and moves on is waited
    for."""

    def test_stopped_and_paused_lines(self):
        # (what the receiver side does, seconds it reads nothing, whether the
        # line stops for good)
        cases = [("a pty nobody reads", None, True),
                 ("output stopped before the first byte", "TCOOFF", True),
                 ("a reader that pauses 6 s", 6, False)]
        for label, hold, stops in cases:
            with self.subTest(label), TempDir() as d:
                name = waypoint_file(d, 2000)          # 92 KB: more than a pty holds
                with open(name, "rb") as f:
                    expected = f.read() + b"\r\n"
                line = Line()
                try:
                    if hold == "TCOOFF":
                        termios.tcflow(line._slave, termios.TCOOFF)
                    # The echo goes to a file, so that only the line can hold wpsend up.
                    with open(os.path.join(d, "echo"), "wb") as echo:
                        p = subprocess.Popen([program("wpsend"), name], env=env_with(WP_COM1=line.path),
                                             stdin=subprocess.DEVNULL, stdout=echo, stderr=subprocess.PIPE)
                    self.assertTrue(line.wait_opened_by(p))
                    began = time.monotonic()
                    if isinstance(hold, int):
                        time.sleep(hold)               # the pty fills, then nothing moves
                        end = time.monotonic() + 60
                        while p.poll() is None and time.monotonic() < end:
                            line.read_for(0.1)
                    out, err = p.communicate(timeout=40)
                    took = time.monotonic() - began
                    if hold == "TCOOFF":
                        termios.tcflow(line._slave, termios.TCOON)
                    line.release_slave()
                    got = line.read_until_quiet(0.3)
                finally:
                    line.close()
                if not stops:
                    self.assertEqual((p.returncode, err), (0, b""))
                    self.assertEqual(got, expected)
                    continue
                self.assertEqual(p.returncode, 2)
                m = re.fullmatch(rb"wpsend: the line stopped taking bytes \(none for 10 seconds\) after (\d+) "
                                 rb"(bytes?); transfer stopped\.\r\n", err)
                self.assertIsNotNone(m, err)
                went_out = int(m.group(1))
                self.assertEqual(m.group(2), b"byte" if went_out == 1 else b"bytes")
                # Exactly what the receiver side got: a head of the transfer.
                self.assertEqual(went_out, len(got))
                self.assertEqual(got, expected[:went_out])
                self.assertEqual(went_out == 0, hold == "TCOOFF")
                self.assertGreater(took, 9.5)
                self.assertLess(took, 30)


class Files(unittest.TestCase):
    def test_wpsend_stops_at_a_read_error(self):
        """The file is a pty's slave: 1 KB of lines and the head of one more
        come in, then its master closes while wpsend waits for more, and the
        read gives EIO.  The lines before it go out; the piece it cut short
        does not, nor the closing line end."""
        lines = b"".join(b"$GPWPL,%04d,5130.000,N,00007.000,W\n" % i for i in range(30))
        head = b"$GPWPL,CUT,SHORT"
        self.assertGreater(len(lines), 1000)
        source = Line()     # the file: a raw pty the test writes into
        line = Line()
        try:
            p = start("wpsend", [source.path], env_with(WP_COM1=line.path))
            self.assertTrue(wait_open(p, source.path))
            line.release_slave()
            source.send(lines + head)
            expected = lines.replace(b"\n", b"\r\n")
            end = time.monotonic() + 10
            while line.received != expected and time.monotonic() < end:
                line.read_for(0.05)
            self.assertEqual(line.received, expected)
            # Close only once wpsend waits in read(2) on the file.
            end = time.monotonic() + 5
            while time.monotonic() < end:
                with open("/proc/%d/syscall" % p.pid) as f:
                    if f.read().split()[0] == "0":
                        break
                time.sleep(0.02)
            time.sleep(0.1)
            os.close(source.master)
            source.master = None
            out, err = p.communicate(timeout=10)
            line.read_until_quiet(0.3)
        finally:
            source.close()
            line.close()
        self.assertEqual(p.returncode, 2)
        self.assertEqual(err, b"wpsend: the file could not be read (Input/output error); transfer stopped.\r\n")
        self.assertEqual(line.received, expected)
        self.assertNotIn(b"CUT", out)
        self.assertTrue(out.endswith(lines.split(b"\n")[-2] + b"\r\n"), out[-80:])

    def test_name_in_a_folder_that_does_not_exist(self):
        with TempDir() as d:
            name = os.path.join(d, "no-such-folder", "wp.txt")
            for prog in ("wpsend", "wprecv"):
                with self.subTest(prog):
                    r = Run(self, prog, [name], keep_slave=True)
                    try:
                        self.assertEqual(r.wait_exit(), 0)
                        self.assertIn(b"error in opening file %s\r" % name.encode(), r.kbd.screen)
                        self.assertNotIn(b"already exists", r.kbd.screen)
                        self.assertNotIn(START, r.kbd.screen)
                        self.assertEqual(r.terminal_after, r.terminal_before)
                        self.assertEqual(termios.tcgetattr(r.line._slave), r.line_before)
                    finally:
                        r.close()
            self.assertEqual(os.listdir(d), [])

    def test_wpsend_from_a_fifo(self):
        content = b"$GPWPL,1\r\nskip\n$GPWPL,2\n"
        with TempDir() as d:
            fifo = os.path.join(d, "wp.fifo")
            os.mkfifo(fifo)
            # Fed by a writer: the lines go out as from a file.
            writer = os.open(fifo, os.O_RDWR)
            line = Line()
            try:
                p = start("wpsend", [fifo], env_with(WP_COM1=line.path))
                self.assertTrue(line.wait_opened_by(p))
                line.release_slave()
                for i in range(0, len(content), 7):
                    os.write(writer, content[i:i + 7])
                    time.sleep(0.05)
                os.close(writer)
                writer = None
                out, err = p.communicate(timeout=10)
                sent = line.read_until_quiet(0.3)
            finally:
                if writer is not None:
                    os.close(writer)
                line.close()
            self.assertEqual((p.returncode, err), (0, b""))
            self.assertEqual(sent, b"$GPWPL,1\r\n$GPWPL,2\r\n\r\n")


    def test_wprecv_past_a_file_size_limit_is_a_full_disk(self):
        """A file size limit (ulimit -f) fails the write that would pass it,
        as a full disk does: the capture goes on on the screen, the file keeps
        every byte up to the limit, and the status says it is incomplete."""
        limit = 1000
        data = b"".join(b"$PVWPT,%04d,5130.000,N,00007.000,W\n" % i for i in range(100))  # 3.5 KB
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            r = Run(self, "wprecv", [name], setup=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
            try:
                r.wait_screen(START)
                r.line.send(data)
                r.wait_screen(b"$PVWPT,0099,5130.000,N,00007.000,W\r")
                r.kbd.read_for(1.5)          # the file's buffer is written out meanwhile
                r.kbd.type(ESC)
                self.assertEqual(r.wait_exit(), 2)
                self.assertEqual(r.err, b"wprecv: the file could not be written; capture goes on only on the screen.\r\n")
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), data.replace(b"\n", b"\r\n")[:limit])
                self.assertEqual(r.terminal_after, r.terminal_before)
                r.assert_line_given_back()
            finally:
                r.close()

    def test_wprecv_into_a_fifo(self):
        with TempDir() as d:
            fifo = os.path.join(d, "up.fifo")
            os.mkfifo(fifo)
            # Nobody reads it: the open fails at once instead of hanging.
            r = Run(self, "wprecv", [fifo])
            try:
                r.wait_screen(question(fifo))
                r.kbd.type(b"y")
                r.wait_screen(b"error in opening file %s" % fifo.encode())
                self.assertEqual(r.wait_exit(), 0)
                self.assertEqual(r.terminal_after, r.terminal_before)
            finally:
                r.close()

            # A reader on the other side gets the capture in its stored form.
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            r = Run(self, "wprecv", [fifo])
            try:
                r.wait_screen(question(fifo))
                r.kbd.type(b"y")
                r.wait_screen(START)
                r.line.send(b"$ONE\r\n$TWO\n")
                r.wait_screen(b"$TWO")
                r.kbd.type(ESC)
                self.assertEqual(r.wait_exit(), 0)
                got = b""
                while True:
                    try:
                        chunk = os.read(reader, 4096)
                    except BlockingIOError:
                        break
                    if not chunk:
                        break
                    got += chunk
                self.assertEqual(got, b"$ONE\r\r\n$TWO\r\n")
            finally:
                os.close(reader)
                r.close()


class Ports(unittest.TestCase):
    def test_second_program_on_a_busy_port_is_refused(self):
        with TempDir() as d:
            first = Run(self, "wpsend", [waypoint_file(d)])
            try:
                time.sleep(0.3)                  # the first one is mid-transfer
                for prog, args in (("wpsend", [waypoint_file(d, 1, "one.txt")]),
                                   ("wprecv", [os.path.join(d, "up.txt")])):
                    with self.subTest(prog):
                        p = start(prog, args, env_with(WP_COM1=first.line.path))
                        try:
                            out, err = p.communicate(timeout=10)
                        finally:
                            if p.poll() is None:
                                p.kill()
                                p.communicate()
                        self.assertEqual(p.returncode, 1)
                        self.assertEqual(err, b"%s: COM1 (%s): %s\r\nSerial Port setup error.\r\n"
                                         % (prog.encode(), first.line.path.encode(), IN_USE))
                        self.assertEqual(out, b"error opening serial port 0 at 4800 baud\r\n")
                self.assertFalse(os.path.exists(os.path.join(d, "up.txt")))
                # The first transfer is untouched by them.
                end = time.monotonic() + 60
                while first.p.poll() is None and time.monotonic() < end:
                    first.line.read_for(0.1)
                    first.kbd.read_for(0.05)   # its echo, or it waits on the screen
                self.assertEqual(first.wait_exit(), 0, first.err)
                got = first.line.read_until_quiet(0.3)
                with open(os.path.join(d, "big.txt"), "rb") as f:
                    expected = f.read()
                self.assertEqual(got, expected + b"\r\n")
            finally:
                first.close()

    def test_port_numbers(self):
        # Converted as decimal text: leading blanks skipped, digits up to the
        # first other character; anything but 1 or 2 is refused before the
        # driver is called, even where a narrower number would wrap to 2.
        selected = [(" 2", 2), ("2x", 2), ("+2", 2), ("02", 2), ("\t1", 1), ("1.9", 1)]
        refused = ["99999999999", "4294967298", "-4294967295", "", " ", "- 1"]
        for prog in ("wpsend", "wprecv"):
            for arg, com in selected:
                with self.subTest(prog=prog, arg=arg):
                    # The port chosen is the one whose (absent) device is named.
                    p = start(prog, ["/nonexistent/wp.txt", arg], env_with())
                    out, err = p.communicate(timeout=10)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(out, b"error opening serial port %d at 4800 baud\r\n" % (com - 1))
                    self.assertTrue(err.startswith(b"%s: COM%d (/nonexistent/ttyS%d): not found"
                                                   % (prog.encode(), com, com - 1)), err)
            for arg in refused:
                with self.subTest(prog=prog, arg=arg):
                    p = start(prog, ["/nonexistent/wp.txt", arg], env_with())
                    out, err = p.communicate(timeout=10)
                    self.assertEqual((p.returncode, out), (1, b""))
                    self.assertEqual(err, b"%s: com_port must be 1 (COM1) or 2 (COM2), not %s\r\n"
                                     % (prog.encode(), arg.encode()))

    def test_ports_that_are_refused_before_anything_is_touched(self):
        """The program's own terminal (by any name), an empty name and a name
        too long to open are refused with a reason; the terminal keeps its
        modes, and a device the name would reach is not touched."""
        with TempDir() as d:
            line = Line()
            other = Keyboard()     # a terminal that is only standard error
            try:
                too_long = "/" * (4095 - len(line.path)) + line.path + "x"  # cut at 4095: the line's own name
                alias = os.path.join(d, "gps")
                own = b"the terminal this program runs on; set WP_COM1 to the serial device to use"
                long_name = b"the name is too long"
                cases = [
                    # (label, WP_COM1 (None: the terminal's own name), where the standard streams go, the cause)
                    ("/dev/tty", "/dev/tty", "terminal", own),
                    ("/dev/tty, no standard stream on it", "/dev/tty", "elsewhere", own),
                    ("the terminal by name", None, "terminal", own),
                    ("a link to the terminal", alias, "terminal", own),
                    ("standard error's terminal", os.ttyname(other.slave), "errors to another terminal", own),
                    ("empty", "", "terminal", None),
                    ("over-long, would be cut to the line", too_long, "terminal", long_name),
                    ("a part too long", "/dev/" + "x" * 300, "terminal", long_name),
                ]
                devnull = os.open(os.devnull, os.O_RDWR)
                for prog in ("wpsend", "wprecv"):
                    for label, port, streams, cause in cases:
                        with self.subTest(prog=prog, port=label), TempDir() as work:
                            kbd = Keyboard()
                            try:
                                terminal = os.ttyname(kbd.slave)
                                if port is None:
                                    port = terminal
                                if port == alias:
                                    if os.path.lexists(alias):
                                        os.unlink(alias)
                                    os.symlink(terminal, alias)
                                before = termios.tcgetattr(kbd.slave)
                                setup = {"terminal": None,
                                         "elsewhere": lambda: (os.dup2(devnull, 0), os.dup2(devnull, 1)),
                                         "errors to another terminal": lambda: os.dup2(other.slave, 2)}[streams]
                                name = os.path.join(work, "wp.txt")
                                other.screen = b""
                                p = start(prog, [name], env_with(WP_COM1=port), keyboard=kbd, setup=setup)
                                p.wait(timeout=10)
                                err = p.stderr.read() + other.read_for(0.3)
                                p.stderr.close()
                                kbd.read_for(0.1)
                                self.assertEqual(p.returncode, 1)
                                if streams != "elsewhere":
                                    self.assertIn(b"error opening serial port 0 at 4800 baud", kbd.screen)
                                shown = port.encode()
                                if cause is None:
                                    reason = (b"COM1: WP_COM1 is empty; set it to the serial device to use, "
                                              b"or unset it for /dev/ttyS0")
                                elif cause == long_name:
                                    reason = b"COM1 (%s...): %s" % (shown[:60], cause)
                                else:
                                    reason = b"COM1 (%s): %s" % (shown, cause)
                                # A terminal adds a CR before each LF it is given.
                                self.assertEqual(err.replace(b"\r\r\n", b"\n").replace(b"\r\n", b"\n"),
                                                 b"%s: %s\nSerial Port setup error.\n" % (prog.encode(), reason))
                                self.assertEqual(termios.tcgetattr(kbd.slave), before)
                                self.assertFalse(os.path.exists(name))
                            finally:
                                kbd.close()
                os.close(devnull)
                # The line the over-long name would have reached was never opened.
                self.assertEqual(line_state(line.path), (termios.tcgetattr(line._slave), False, True))
                self.assertEqual(line.read_for(0.2), b"")
            finally:
                other.close()
                line.close()

    def test_busy_port_tells_a_live_holder_from_a_stale_mark(self):
        """An ordinary user is kept out by the exclusive mark.  While a
        program of ours holds the port, it is in use; once that program was
        killed, the mark stays while the device is open elsewhere (here the
        receiver's side of the pty), and the message says what may be the
        case and how it goes; clearing it as root (TIOCNXCL) lets the user in."""
        with TempDir() as d:
            os.chmod(d, 0o755)           # the ordinary user reads the file
            name = waypoint_file(d, 3, "small.txt")
            first = Run(self, "wpsend", [waypoint_file(d)])
            try:
                os.chmod(first.line.path, 0o666)
                env = env_with(WP_COM1=first.line.path)
                path = first.line.path.encode()
                first.kbd.read_for(0.3)      # mid-transfer: the line is full
                status, out, err = run_as_ordinary_user("wpsend", [name], env)
                self.assertEqual((status, err), (1, b"wpsend: COM1 (%s): %s\r\nSerial Port setup error.\r\n"
                                                 % (path, IN_USE)))

                first.p.kill()               # no way out is taken: the mark stays
                first.p.wait()
                if os.getuid() == 0:         # only root may open it to look
                    self.assertEqual(line_state(first.line.path)[1:], (True, True))
                status, out, err = run_as_ordinary_user("wpsend", [name], env)
                self.assertEqual(status, 1)
                self.assertEqual(err, b"wpsend: COM1 (%s): in use by another program, or left marked exclusive by one "
                                      b"that was killed; the mark goes once nothing has the device open (fuser -v %s "
                                      b"shows what does) or a USB adapter is plugged in again\r\n"
                                      b"Serial Port setup error.\r\n" % (path, path))

                if os.getuid() == 0:
                    fd = os.open(first.line.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    fcntl.ioctl(fd, termios.TIOCNXCL)
                    os.close(fd)
                    first.line.read_for(0.3)     # what the killed one left on the line
                    first.line.received = b""
                    status, out, err = run_as_ordinary_user("wpsend", [name], env)
                    self.assertEqual((status, err), (0, b""))
                    with open(name, "rb") as f:
                        self.assertEqual(first.line.read_until_quiet(0.3), f.read() + b"\r\n")
            finally:
                first.close()

    def test_wprecv_refuses_ports_that_are_not_terminals(self):
        with TempDir() as d:
            plain = write_file(d, "plain", b"keep")
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            name = os.path.join(d, "up.txt")
            for port in (plain, d, fifo, "/dev/null"):
                with self.subTest(port=port):
                    p = start("wprecv", [name], env_with(WP_COM1=port))
                    out, err = p.communicate(timeout=10)
                    self.assertEqual(p.returncode, 1)
                    self.assertEqual(err, b"wprecv: COM1 (%s): not a terminal device\r\nSerial Port setup error.\r\n"
                                     % port.encode())
                    self.assertFalse(os.path.exists(name))
            with open(plain, "rb") as f:
                self.assertEqual(f.read(), b"keep")


class ClosedDescriptors(unittest.TestCase):
    """Started with standard descriptors closed (as by cron or a daemon):
    /dev/null takes their place, so the line gets exactly what it should and
    no message, and nothing the program writes can fill a pipe of its own."""

    @staticmethod
    def closing(*fds):
        def setup():
            for fd in fds:
                os.close(fd)
        return setup

    def test_wpsend(self):
        cases = [("<&-", (0,), None), (">&-", (1,), None), ("2>&-", (2,), None), ("<&- >&-", (0, 1), None),
                 ("<&- >&- 2>&-", (0, 1, 2), None), ("<&- >&- 2>&-, then SIGTERM", (0, 1, 2), signal.SIGTERM)]
        with TempDir() as d:
            name = waypoint_file(d, 3000)    # 144 KB: more than a pipe holds
            with open(name, "rb") as f:
                expected = f.read() + b"\r\n"
            for label, fds, sig in cases:
                with self.subTest(label):
                    line = Line()
                    p = subprocess.Popen([program("wpsend"), name], env=env_with(WP_COM1=line.path),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         preexec_fn=self.closing(*fds))
                    try:
                        self.assertTrue(line.wait_opened_by(p))
                        line.release_slave()
                        if sig is not None:
                            # Unread, the line fills and holds wpsend up, so
                            # that the signal comes in the middle of the transfer.
                            time.sleep(0.3)
                            p.send_signal(sig)
                        end = time.monotonic() + 60
                        while p.poll() is None and time.monotonic() < end:
                            line.read_for(0.1)
                        self.assertEqual(p.poll(), 128 + sig if sig else 0)
                        self.assertEqual(p.stderr.read(), b"")
                        got = line.read_until_quiet(0.3)
                        if sig is None:
                            self.assertEqual(got, expected)
                        else:
                            # Cut short, and with nothing after what was sent.
                            self.assertGreater(len(got), 0)
                            self.assertLess(len(got), len(expected))
                            self.assertTrue(expected.startswith(got), got[-200:])
                    finally:
                        stop(p)
                        line.close()

    def test_wprecv_with_keys(self):
        """Keys from a pipe, output and errors closed: an exact capture."""
        data = b"".join(b"$PVWPT,%04d,5130.000,N,00007.000,W\n" % i for i in range(100))
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            line = Line()
            p = subprocess.Popen([program("wprecv"), name], env=env_with(WP_COM1=line.path),
                                 stdin=subprocess.PIPE, preexec_fn=self.closing(1, 2))
            try:
                self.assertTrue(line.wait_opened_by(p))
                line.release_slave()
                self.assertTrue(wait_open(p, name))   # capturing
                line.send(data)
                stored = data.replace(b"\n", b"\r\n")
                end = time.monotonic() + 10
                while os.path.getsize(name) < len(stored) and time.monotonic() < end:
                    time.sleep(0.1)
                p.stdin.write(ESC)
                p.stdin.close()
                self.assertEqual(p.wait(timeout=10), 0)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), stored)
                self.assertEqual(line.read_for(0.2), b"")
            finally:
                stop(p)
                line.close()

    def test_wprecv_without_keys(self):
        """Everything closed: no key can come.  Whether the program waits
        until a signal or ends at once when it finds that no key can come,
        nothing it says reaches the line, and the file holds what came."""
        data = b"$PVWPT,0001,5130.000,N,00007.000,W\n"
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            line = Line()
            p = subprocess.Popen([program("wprecv"), name], env=env_with(WP_COM1=line.path),
                                 preexec_fn=self.closing(0, 1, 2))
            try:
                if line.wait_opened_by(p):   # (or it is gone already)
                    line.release_slave()
                    line.send(data)
                # What came is in the file once the program has written its
                # buffer out (it does on a quiet line), or the program is gone.
                wanted = data.replace(b"\n", b"\r\n")
                deadline = time.monotonic() + 20
                while p.poll() is None and time.monotonic() < deadline:
                    try:
                        with open(name, "rb") as f:
                            if f.read() == wanted:
                                break
                    except FileNotFoundError:
                        pass
                    time.sleep(0.05)
                ended_alone = p.poll() is not None
                if not ended_alone:
                    p.send_signal(signal.SIGTERM)
                status = p.wait(timeout=10)
                with open(name, "rb") as f:
                    stored = f.read()
                if ended_alone:
                    self.assertEqual(status, 0)
                    self.assertTrue(data.replace(b"\n", b"\r\n").startswith(stored))
                else:
                    self.assertEqual(status, 128 + signal.SIGTERM)
                    self.assertEqual(stored, data.replace(b"\n", b"\r\n"))
                self.assertEqual(line.read_for(0.2), b"")
            finally:
                stop(p)
                line.close()


class Ring(unittest.TestCase):
    RING = 8192

    def lost_message(self, n):
        return (b"wprecv: %d received bytes were lost before they could be stored (the receive buffer overflowed); "
                b"the file is incomplete.\r\n" % n)

    def test_more_than_the_ring_while_the_question_waits(self):
        # The handler never compares head with tail: after n bytes with no
        # reader, the ring holds only the last n mod 8192 of them, and the
        # whole laps before them are counted as lost.
        for n in (self.RING - 1, self.RING, self.RING + 100, 3 * self.RING + 5000):
            with self.subTest(n=n), TempDir() as d:
                data = b"".join(b"%07d," % i for i in range(n // 8 + 1))[:n]
                name = write_file(d, "up.txt", b"old\r\n")
                r = Run(self, "wprecv", [name], keep_slave=True)
                try:
                    r.wait_screen(question(name))
                    view = memoryview(data)
                    while view:
                        written = os.write(r.line.master, view[:4096])
                        view = view[written:]
                    # Wait until the program has taken every byte off the line.
                    waiting = bytearray(4)
                    end = time.monotonic() + 30
                    while time.monotonic() < end:
                        fcntl.ioctl(r.line._slave, termios.FIONREAD, waiting)
                        if int.from_bytes(waiting, "little") == 0:
                            break
                        time.sleep(0.05)
                    time.sleep(0.5)
                    self.assertIsNone(r.p.poll())
                    r.kbd.type(b"y")
                    r.wait_screen(START)
                    r.line.send(b"$AFTER,THE,LAP\n")
                    r.wait_screen(b"$AFTER,THE,LAP")
                    r.kbd.type(ESC)
                    kept = n % self.RING if n >= self.RING else n
                    self.assertEqual(r.wait_exit(), 0 if kept == n else 2, r.err)
                    self.assertEqual(r.err, self.lost_message(n - kept) if kept != n else b"")
                    with open(name, "rb") as f:
                        self.assertEqual(f.read(), data[n - kept:] + b"$AFTER,THE,LAP\r\n")
                finally:
                    r.close()

    def test_stopped_with_a_backlog_in_the_device(self):
        """Stopped and continued mid-capture: the device's backlog, more than
        twice the ring, is handed over a part at a time as the program
        drains the ring, and none of it is lost."""
        data = b"".join(b"$PVWPT,%05d,5130.000,N,00007.000,W\n" % i for i in range(560))  # 20 KB
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            r = Run(self, "wprecv", [name], keep_slave=True)
            try:
                r.wait_screen(START)
                r.p.send_signal(signal.SIGSTOP)
                # As much as the device holds (about 20 KB on a pty).
                sent = r.line.send_what_fits(data)
                self.assertGreater(sent, 2 * self.RING)
                data = data[:sent]
                r.p.send_signal(signal.SIGCONT)
                r.line.send(b"$AFTER\n")
                r.wait_screen(b"$AFTER")
                r.kbd.type(ESC)
                self.assertEqual(r.wait_exit(), 0, r.err)
                self.assertEqual(r.err, b"")
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), (data + b"$AFTER\n").replace(b"\n", b"\r\n"))
            finally:
                r.close()


class Safety(unittest.TestCase):
    """What outside input can reach: the named file, the line, the screen as
    glyphs; never another file, a command, or the terminal's controls."""

    def assert_screen_inert(self, screen):
        """Only the programs' own clear-screen drives the terminal: no other
        ESC, no C0 control but BEL BS TAB LF CR, no C1 control."""
        rest = screen.replace(CLEAR, b"")
        for b in rest:
            self.assertFalse(b < 0x20 and b not in (7, 8, 9, 10, 13), "control byte 0x%02x on screen" % b)
            self.assertNotEqual(b, 0x7F)
        text = rest.decode("utf-8")           # well-formed, or this raises
        self.assertFalse(any(0x80 <= ord(c) <= 0x9F for c in text), "C1 control on screen")

    def test_file_names_are_only_names(self):
        names = ["a;touch pwned", "$(touch pwned)", "`touch pwned`", "%n%s%x%d", "x\x1b]0;title\x07\x1b[2J",
                 "../escape/wp.txt", "-rf"]
        with TempDir() as d:
            work = os.path.join(d, "work")
            os.mkdir(work)
            for prog in ("wpsend", "wprecv"):
                for name in names:
                    # wprecv would create the file: name one in a folder that
                    # is not there, so that nothing may appear anywhere.
                    if prog == "wprecv":
                        name = os.path.join("no-such-folder", name)
                    with self.subTest(prog=prog, name=name):
                        # With the port after it, "-rf" too is a file's name.
                        r = Run(self, prog, [name, "1"], cwd=work)
                        try:
                            self.assertEqual(r.wait_exit(), 0)
                            # The message names the file as given, shown as
                            # glyphs: the ESC in it drives nothing.
                            self.assertIn(b"error in opening file ", r.kbd.screen)
                            self.assert_screen_inert(r.kbd.screen)
                            self.assertEqual(r.terminal_after, r.terminal_before)
                        finally:
                            r.close()
                        self.assertEqual(os.listdir(work), [])
                        self.assertEqual(os.listdir(d), ["work"])

    def test_received_bytes_reach_the_file_and_glyphs_only(self):
        data = bytes(range(256)) * 4 + b"\x1b[2J\x1b]52;c;cHduZWQ=\x07\x9b31m\x1bc"
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            r = Run(self, "wprecv", [name])
            try:
                r.wait_screen(START)
                r.line.send(data)
                r.line.send(b"$END\n")
                r.wait_screen(b"$END")
                r.kbd.type(ESC)
                self.assertEqual(r.wait_exit(), 0)
                self.assert_screen_inert(r.kbd.screen)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), (data + b"$END\n").replace(b"\n", b"\r\n"))
                self.assertEqual(sorted(os.listdir(d)), ["up.txt"])
            finally:
                r.close()

    def test_file_content_reaches_the_line_and_glyphs_only(self):
        content = b"$\x1b[2J\x1b]0;title\x07\x9b\x00\xff\x1bc\n$(touch pwned)\n"
        with TempDir() as d:
            name = write_file(d, "wp.txt", content)
            r = Run(self, "wpsend", [name])
            try:
                end = time.monotonic() + 10
                while r.p.poll() is None and time.monotonic() < end:
                    r.line.read_for(0.1)
                self.assertEqual(r.wait_exit(), 0, r.err)
                got = r.line.read_until_quiet(0.3)
                self.assertEqual(got, b"$\x1b[2J\x1b]0;title\x07\x9b\x00\xff\x1bc\r\n$(touch pwned)\r\n\r\n")
                self.assert_screen_inert(r.kbd.screen)
                self.assertEqual(sorted(os.listdir(d)), ["wp.txt"])
            finally:
                r.close()

    def test_keys_do_only_what_keys_do(self):
        # Every byte a terminal can send, but for the ones that are breaks
        # (Ctrl-C, Ctrl-\) and Esc: none is echoed, none ends the capture.
        keys = bytes(b for b in range(256) if b not in (0x03, 0x1C, 0x1B)) * 2
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            r = Run(self, "wprecv", [name])
            try:
                r.wait_screen(START)
                before = len(r.kbd.screen)
                r.kbd.type(keys)
                r.kbd.read_for(0.5)
                self.assertIsNone(r.p.poll())
                self.assertEqual(r.kbd.screen[before:].replace(CLEAR, b""), b"")  # "c" clears; nothing else shows
                r.line.send(b"$STILL,CAPTURING\n")
                r.wait_screen(b"$STILL,CAPTURING")
                r.kbd.type(ESC)
                self.assertEqual(r.wait_exit(), 0)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"$STILL,CAPTURING\r\n")
                self.assertEqual(sorted(os.listdir(d)), ["up.txt"])
            finally:
                r.close()


if __name__ == "__main__":
    unittest.main()
