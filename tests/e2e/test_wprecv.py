# SPDX-License-Identifier: MIT
"""wprecv end to end: the real program with a pty as its terminal (the
keyboard and screen) and another as the serial line, whose master side the
test holds as the receiver."""

import fcntl
import os
import signal
import stat
import subprocess
import sys
import termios
import threading
import time
import unittest

from wptest import (CLEAR, ESC, START, Keyboard, Line, TempDir, TerminalRun, controlling_terminal, env_with, program,
                    read_fd, send_to_line, start, stop)


class Session(TerminalRun):
    """One run of wprecv on a terminal, capturing from a line."""

    def __init__(self, test, name, args=(), port="COM1", keys_before=b"", env=None, preexec_fn=None, waiting=b"",
                 setup=None):
        self.name = name
        super().__init__(test, "wprecv", [name] + list(args), port=port, keys_before=keys_before, env=env,
                         preexec_fn=preexec_fn, waiting=waiting, setup=setup)

    def finish(self, keys=ESC, limit=10):
        if keys:
            self.kbd.type(keys)
        end = time.monotonic() + limit
        while self.p.poll() is None and time.monotonic() < end:
            self.kbd.read_for(0.05)
        if self.p.poll() is None:
            self.p.kill()
        self.err = self.p.stderr.read()
        self.p.stderr.close()
        self.status = self.p.wait()
        self.kbd.read_for(0.1)
        self.terminal_after = termios.tcgetattr(self.kbd.slave)
        self.kbd.close()
        self.line.close()
        return self.status

    def stored(self):
        with open(self.name, "rb") as f:
            return f.read()


class Capture(unittest.TestCase):
    def test_bytes_stored_as_text_and_shown(self):
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            s.line.send(b"\x24\x41\x0d\x0a\xff\x1b]0;title\x07")
            # 0xFF shows as the PC's glyph (no-break space); ESC as its arrow
            # glyph, so received data cannot drive the terminal.
            s.wait_screen(b"\xc2\xa0\xe2\x86\x90]0;title\x07")
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), b"\x24\x41\x0d\x0d\x0a\xff\x1b]0;title\x07")
            self.assertEqual(s.err, b"")
            self.assertEqual(s.terminal_after, s.terminal_before)

    def test_the_file_is_written_out_while_the_line_is_quiet(self):
        # Nothing more comes and no key is pressed: the idle wait still
        # comes back for the file's buffer, and then sleeps on; also when
        # the far side has changed the line's read settings meanwhile, and
        # when no timer of the program's can tick (SIGALRM blocked by the
        # mask its parent left).
        # (what the far side sets: VMIN, VTIME, canonical or not)
        def block_alarm():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        cases = [("the program's own settings", None, None),
                 ("VMIN 1, VTIME 0 set from the far side", (1, 0, False), None),
                 ("VMIN 0, VTIME 5 set from the far side", (0, 5, False), None),
                 ("canonical mode set from the far side", (1, 0, True), None),
                 ("SIGALRM blocked", None, block_alarm)]
        for label, change, setup in cases:
            with self.subTest(label), TempDir() as d:
                s = Session(self, os.path.join(d, "up.txt"), setup=setup)
                s.wait_screen(START)
                if change is not None:
                    mode = termios.tcgetattr(s.line.master)  # a pty master gives its device's modes
                    mode[6][termios.VMIN], mode[6][termios.VTIME] = change[0], change[1]
                    if change[2]:
                        mode[3] |= termios.ICANON
                    termios.tcsetattr(s.line.master, termios.TCSANOW, mode)
                s.line.send(b"$FIRST\n")
                s.wait_screen(b"$FIRST")
                end = time.monotonic() + 20
                while s.stored() != b"$FIRST\r\n" and time.monotonic() < end:
                    s.kbd.read_for(0.1)
                self.assertEqual(s.stored(), b"$FIRST\r\n")
                self.assertIsNone(s.p.poll())
                # Esc still ends the capture after the long sleep.
                s.kbd.read_for(1.0)
                self.assertEqual(s.finish(), 0)
                self.assertEqual(s.stored(), b"$FIRST\r\n")

    def test_read_settings_changed_between_bytes(self):
        # The far side sets other read settings while bytes come, between
        # two of them: the wait for the next still ends within its bound,
        # and the file is written out once the line is quiet.
        for vmin, vtime in ((1, 0), (0, 5)):
            with self.subTest(vmin=vmin, vtime=vtime):
                self.settings_changed_between_bytes(vmin, vtime)

    def settings_changed_between_bytes(self, vmin, vtime):
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            s.line.send(b"$A\n")
            s.wait_screen(b"$A")
            mode = termios.tcgetattr(s.line.master)
            mode[6][termios.VMIN], mode[6][termios.VTIME] = vmin, vtime
            termios.tcsetattr(s.line.master, termios.TCSANOW, mode)
            s.line.send(b"$B\n")
            s.wait_screen(b"$B")
            end = time.monotonic() + 20
            while s.stored() != b"$A\r\n$B\r\n" and time.monotonic() < end:
                s.kbd.read_for(0.1)
            self.assertEqual(s.stored(), b"$A\r\n$B\r\n")
            self.assertEqual(s.finish(), 0)

    def test_what_waited_before_setup_is_discarded(self):
        # However much it is: more than the device hands over at one look.
        for size in (100, 5000):
            with self.subTest(size=size), TempDir() as d:
                s = Session(self, os.path.join(d, "up.txt"),
                            waiting=b"".join(b"OLD%05d\n" % i for i in range(size // 9 + 1))[:size])
                s.wait_screen(START)
                s.line.send(b"$NEW\n")
                s.wait_screen(b"$NEW")
                self.assertEqual(s.finish(), 0)
                self.assertEqual(s.stored(), b"$NEW\r\n")

    def test_esc_before_anything_leaves_an_empty_file(self):
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), b"")
            # The screen was cleared once, before the port was set up.
            self.assertTrue(s.kbd.screen.startswith(CLEAR))

    def test_keys_during_capture(self):
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            s.line.send(b"$ONE\r\n")
            s.wait_screen(b"$ONE")
            s.kbd.type(b"C")                      # upper case: not a clear
            s.kbd.type(b"\x1b[A\x1bOB\x1b[5~\x1b[1;5C")  # cursor keys, PgUp, Ctrl-Right: not Esc
            time.sleep(0.2)
            s.line.send(b"$TWO\r\n")
            s.wait_screen(b"$TWO")
            self.assertEqual(s.kbd.screen.count(CLEAR), 1)
            self.assertIsNone(s.p.poll())
            s.kbd.type(b"c")
            s.wait_screen(CLEAR + b"", 5)
            deadline = time.monotonic() + 5
            while s.kbd.screen.count(CLEAR) < 2 and time.monotonic() < deadline:
                s.kbd.read_for(0.05)
            self.assertEqual(s.kbd.screen.count(CLEAR), 2)
            s.line.send(b"$THREE\r\n")
            s.wait_screen(b"$THREE")
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), b"$ONE\r\r\n$TWO\r\r\n$THREE\r\r\n")

    def test_keys_while_the_receiver_never_pauses(self):
        # A byte every quarter of a second, on and on: never quiet for long
        # enough for the idle wait to come back by itself, nor enough to fill
        # the file's buffer.  The keys still reach the program between the
        # bytes, and Esc ends the capture while the receiver is still sending.
        stream = b"$GPWPL,4807.038,N,01131.000,E,WPT001*1F\r\n" * 10
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            stop_sending = threading.Event()

            def send():
                for i in range(len(stream)):
                    if stop_sending.wait(0.25):
                        break
                    s.line.send(stream[i:i + 1])

            sender = threading.Thread(target=send)
            sender.start()
            try:
                s.wait_screen(b"$GP")
                s.kbd.type(b"c")
                deadline = time.monotonic() + 5
                while s.kbd.screen.count(CLEAR) < 2 and time.monotonic() < deadline:
                    s.kbd.read_for(0.05)
                self.assertEqual(s.kbd.screen.count(CLEAR), 2)
                self.assertEqual(s.finish(), 0)
                still_sending = sender.is_alive()
            finally:
                stop_sending.set()
                sender.join()
            self.assertTrue(still_sending)
            stored = s.stored()
            self.assertGreater(len(stored), 0)
            self.assertTrue(stream.replace(b"\n", b"\r\n").startswith(stored))

    def test_a_burst_below_the_ring_size_arrives_whole(self):
        data = bytes(range(256)) * 31  # 7936 bytes, every value
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            s.line.send(data)
            time.sleep(1.0)
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), data.replace(b"\n", b"\r\n"))

    def test_com2(self):
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"), args=["2"], port="COM2")
            s.wait_screen(START)
            s.line.send(b"$C2\n")
            s.wait_screen(b"$C2")
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), b"$C2\r\n")


class Overwrite(unittest.TestCase):
    def existing(self, d, content=b"old contents\r\n"):
        name = os.path.join(d, "up.txt")
        with open(name, "wb") as f:
            f.write(content)
        return name

    def question(self, name):
        return b"The file %s already exists.  Do you wish to over-write it?" % name.encode()

    def test_yes_overwrites_and_bytes_that_waited_come_first(self):
        with TempDir() as d:
            name = self.existing(d)
            s = Session(self, name)
            s.wait_screen(self.question(name))
            s.line.send(b"$EARLY\n")   # arrives while the question waits
            time.sleep(0.3)
            s.kbd.type(b"y")
            s.wait_screen(b"Overwriting file %s." % name.encode())
            s.wait_screen(START)
            s.line.send(b"$LATE\n")
            s.wait_screen(b"$LATE")
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), b"$EARLY\r\n$LATE\r\n")

    def test_other_answers_leave_the_file(self):
        for key in (b"n", b"Y", ESC, b"\r"):
            with self.subTest(key=key), TempDir() as d:
                name = self.existing(d)
                s = Session(self, name)
                s.wait_screen(self.question(name))
                self.assertEqual(s.finish(key), 1)
                self.assertIn(b"Upload terminated upon user request.", s.kbd.screen)
                self.assertEqual(s.stored(), b"old contents\r\n")
                self.assertEqual(s.terminal_after, s.terminal_before)

    def test_key_typed_before_the_question_answers_it(self):
        with TempDir() as d:
            name = self.existing(d)
            s = Session(self, name, keys_before=b"y")
            s.wait_screen(START)
            self.assertEqual(s.finish(), 0)
            self.assertEqual(s.stored(), b"")

    def test_unwritable_names(self):
        with TempDir() as d:
            readonly = self.existing(d)
            os.chmod(readonly, stat.S_IRUSR | stat.S_IRGRP)
            for name in (readonly, d):
                with self.subTest(name=name):
                    s = Session(self, name)
                    s.wait_screen(self.question(name))
                    s.kbd.type(b"y")
                    s.wait_screen(b"error in opening file %s" % name.encode())
                    self.assertEqual(s.finish(None), 0)
                    self.assertNotIn(START, s.kbd.screen)
            with open(readonly, "rb") as f:
                self.assertEqual(f.read(), b"old contents\r\n")


class Failures(unittest.TestCase):
    def test_usage(self):
        p = start("wprecv", [], env_with())
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(out, b"This program receives waypoints from the Orveth receiver\r\n"
                              b"into the specified waypoint file.\r\n"
                              b"usage: wprecv file_name [com_port (1 or 2)]\r\n")

    def test_port_refused_or_absent(self):
        cases = [
            (["0"], 1, b"", b"wprecv: com_port must be 1 (COM1) or 2 (COM2), not 0\r\n"),
            (["/dev/ttyUSB0"], 1, b"", b"wprecv: com_port must be 1 (COM1) or 2 (COM2), not /dev/ttyUSB0; "
                                       b"to use that device as COM1, set WP_COM1 to it\r\n"),
            (["2"], 1, b"error opening serial port 1 at 4800 baud\r\n",
             b"wprecv: COM2 (/nonexistent/ttyS1): not found; set WP_COM2 to the serial device to use\r\n"
             b"Serial Port setup error.\r\n"),
        ]
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            for args, status, out_expected, err_expected in cases:
                with self.subTest(args=args):
                    p = start("wprecv", [name] + args, env_with())
                    out, err = p.communicate(timeout=10)
                    self.assertEqual((p.returncode, out, err), (status, out_expected, err_expected))
                    self.assertFalse(os.path.exists(name))

    def test_full_disk_is_reported_once_and_capture_goes_on(self):
        s = Session(self, "/dev/full")
        s.wait_screen(b"The file /dev/full already exists.")
        s.kbd.type(b"y")
        s.wait_screen(START)
        s.line.send(b"$FIRST\n")
        s.wait_screen(b"$FIRST")
        time.sleep(1.5)              # the file's buffer is written out within a second
        s.line.send(b"$SECOND\n")
        s.wait_screen(b"$SECOND")
        self.assertEqual(s.finish(), 2)
        self.assertEqual(s.err, b"wprecv: the file could not be written; capture goes on only on the screen.\r\n")

    def test_line_gone_keeps_what_was_received(self):
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            s.line.send(b"$BEFORE\n")
            s.wait_screen(b"$BEFORE")
            os.close(s.line.master)
            s.line.master = None
            time.sleep(0.5)
            self.assertIsNone(s.p.poll())  # still waiting for Esc
            self.assertEqual(s.finish(), 0)
            self.assertRegex(s.err, rb"^wprecv: COM1 \(/dev/pts/\d+\): the device has gone away \([^)]*\); "
                                    rb"what was received is kept, hit escape to finish\.\r\n$")
            self.assertEqual(s.stored(), b"$BEFORE\r\n")


class Breaks(unittest.TestCase):
    def test_breaks_keep_every_drained_byte(self):
        # Ctrl-C typed on the terminal, and signals from outside.
        cases = [("Ctrl-C", signal.SIGINT, b"\x03"), ("SIGTERM", signal.SIGTERM, None),
                 ("SIGHUP", signal.SIGHUP, None)]
        for label, sig, key in cases:
            with self.subTest(label), TempDir() as d:
                s = Session(self, os.path.join(d, "up.txt"))
                s.wait_screen(START)
                s.line.send(b"$KEEP,1\r\n$KEEP,2\r\n")
                s.wait_screen(b"$KEEP,2")
                if key:
                    s.kbd.type(key)
                else:
                    s.p.send_signal(sig)
                self.assertEqual(s.finish(None), 128 + sig)
                self.assertEqual(s.err, b"wprecv: interrupted; what was received so far is kept.\r\n")
                self.assertEqual(s.stored(), b"$KEEP,1\r\r\n$KEEP,2\r\r\n")
                self.assertEqual(s.terminal_after, s.terminal_before)

    def test_break_at_the_question(self):
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            with open(name, "wb") as f:
                f.write(b"old\r\n")
            s = Session(self, name)
            s.wait_screen(b"already exists")
            s.line.send(b"$ARRIVED,WHILE,ASKING\n")   # waits in the ring, never stored
            time.sleep(0.2)
            s.p.send_signal(signal.SIGTERM)
            self.assertEqual(s.finish(None), 128 + signal.SIGTERM)
            # No file was opened yet: the message says so, and it is true.
            self.assertEqual(s.err, b"wprecv: interrupted; nothing was received into %s, which is left as it was.\r\n"
                             % name.encode())
            self.assertEqual(s.stored(), b"old\r\n")
            self.assertEqual(s.terminal_after, s.terminal_before)


def non_canonical(mode):
    return not mode[3] & (termios.ICANON | termios.ECHO)


def wait_stopped(pid, limit=10):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return True
        time.sleep(0.01)
    return False


class Terminal(unittest.TestCase):
    def test_stopped_and_continued_the_modes_come_back(self):
        # SIGSTOP, as `kill -STOP` gives: SIGTSTP takes the same way under a
        # shell, but is discarded here, where nothing in the session does
        # job control.
        with TempDir() as d:
            s = Session(self, os.path.join(d, "up.txt"))
            s.wait_screen(START)
            s.line.send(b"$ONE\r\n")
            s.wait_screen(b"$ONE")
            keyboard_mode = termios.tcgetattr(s.kbd.slave)
            line_mode = termios.tcgetattr(s.line.master)  # a pty master gives its device's modes
            self.assertTrue(non_canonical(keyboard_mode))
            s.p.send_signal(signal.SIGSTOP)
            self.assertTrue(wait_stopped(s.p.pid))
            # While it is stopped the shell puts the terminal back to
            # cooked with echo, and someone changes the line.
            termios.tcsetattr(s.kbd.slave, termios.TCSANOW, s.terminal_before)
            cooked_line = list(s.terminal_before)
            cooked_line[4] = cooked_line[5] = termios.B9600
            termios.tcsetattr(s.line.master, termios.TCSANOW, cooked_line)
            s.p.send_signal(signal.SIGCONT)
            end = time.monotonic() + 5
            while time.monotonic() < end and (termios.tcgetattr(s.kbd.slave) != keyboard_mode
                                              or termios.tcgetattr(s.line.master) != line_mode):
                time.sleep(0.02)
            self.assertEqual(termios.tcgetattr(s.kbd.slave), keyboard_mode)
            self.assertEqual(termios.tcgetattr(s.line.master), line_mode)
            s.line.send(b"$TWO\r\n")        # a cooked line would make the CR a LF
            s.wait_screen(b"$TWO")
            self.assertEqual(s.finish(limit=5), 0)  # Esc, with no Enter after it
            self.assertEqual(s.stored(), b"$ONE\r\r\n$TWO\r\r\n")
            self.assertEqual(s.terminal_after, s.terminal_before)

    def test_keys_from_a_terminal_that_is_not_the_controlling_one(self):
        other = Keyboard()

        def no_terminal():
            os.setsid()

        def another_terminal():
            os.setsid()
            fcntl.ioctl(other.slave, termios.TIOCSCTTY, 0)

        try:
            for label, session in (("setsid, no controlling terminal", no_terminal),
                                   ("controlling terminal elsewhere", another_terminal)):
                with self.subTest(label), TempDir() as d:
                    s = Session(self, os.path.join(d, "up.txt"), preexec_fn=session)
                    s.wait_screen(START)
                    self.assertTrue(non_canonical(termios.tcgetattr(s.kbd.slave)))
                    s.line.send(b"$KEYS\r\n")
                    s.wait_screen(b"$KEYS")
                    self.assertEqual(s.finish(limit=5), 0)
                    self.assertEqual(s.stored(), b"$KEYS\r\r\n")
                    self.assertEqual(s.terminal_after, s.terminal_before)
        finally:
            other.close()

    def test_a_background_job_leaves_the_terminal_alone(self):
        # A shell of sorts: the session's leader, in the foreground of its
        # terminal, runs wprecv as a job of its own process group.
        shell = ("import fcntl, os, sys, termios\n"
                 "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
                 "pid = os.fork()\n"
                 "if pid == 0:\n"
                 "    os.setpgid(0, 0)\n"
                 "    os.execv(sys.argv[1], sys.argv[1:])\n"
                 "os.setpgid(pid, pid)\n"
                 "sys.stderr.write('%d\\n' % pid)\n"
                 "sys.stderr.flush()\n"
                 "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n")
        kbd, line = Keyboard(), Line()
        cooked = termios.tcgetattr(kbd.slave)
        p, job = None, None
        try:
            with TempDir() as d:
                name = os.path.join(d, "up.txt")
                p = subprocess.Popen([sys.executable, "-c", shell, program("wprecv"), name],
                                     env=env_with(WP_COM1=line.path), stdin=kbd.slave, stdout=kbd.slave,
                                     stderr=subprocess.PIPE, preexec_fn=os.setsid)
                job = int(p.stderr.readline())
                self.assertTrue(kbd.wait_for(START))
                line.release_slave()
                line.send(b"$BG\r\n")
                self.assertTrue(kbd.wait_for(b"$BG"))
                os.kill(job, signal.SIGCONT)  # as `bg` sends: still in the background
                time.sleep(0.3)
                self.assertEqual(termios.tcgetattr(kbd.slave), cooked)
                os.kill(job, signal.SIGTERM)
                self.assertEqual(p.wait(10), 128 + signal.SIGTERM)
                p.stderr.close()
                self.assertEqual(termios.tcgetattr(kbd.slave), cooked)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"$BG\r\r\n")
        finally:
            if p is not None and p.poll() is None:
                if job is not None:
                    os.kill(job, signal.SIGKILL)
                p.kill()
                p.wait()
            if p is not None and not p.stderr.closed:
                p.stderr.close()
            kbd.close()
            line.close()

    def test_the_terminal_taken_from_a_job_that_runs(self):
        # Another process of the session takes the terminal's foreground
        # from the running job and gives it back, with no stop and no
        # continue: a key typed meanwhile is not the job's to read (a read
        # would stop it), and once it has the terminal again Esc ends it.
        shell = ("import fcntl, os, signal, sys, termios\n"
                 "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
                 "go_r, go_w = os.pipe()\n"
                 "pid = os.fork()\n"
                 "if pid == 0:\n"
                 "    os.setpgid(0, 0)\n"
                 "    os.close(int(sys.argv[1]))\n"
                 "    os.read(go_r, 1)\n"
                 "    os.execv(sys.argv[2], sys.argv[2:])\n"
                 "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
                 "os.setpgid(pid, pid)\n"
                 "os.tcsetpgrp(0, pid)\n"
                 "os.write(go_w, b'g')\n"
                 "commands = os.fdopen(int(sys.argv[1]), 'rb', 0)\n"
                 "for command in commands:\n"
                 "    os.tcsetpgrp(0, pid if command == b'fg\\n' else os.getpgrp())\n"
                 "    sys.stderr.write('done\\n')\n"
                 "    sys.stderr.flush()\n"
                 "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n")
        kbd, line = Keyboard(), Line()
        commands_r, commands_w = os.pipe()
        p = None
        try:
            with TempDir() as d:
                name = os.path.join(d, "up.txt")
                p = subprocess.Popen([sys.executable, "-c", shell, str(commands_r), program("wprecv"), name],
                                     env=env_with(WP_COM1=line.path), stdin=kbd.slave, stdout=kbd.slave,
                                     stderr=subprocess.PIPE, preexec_fn=os.setsid, pass_fds=(commands_r,))
                os.close(commands_r)
                self.assertTrue(kbd.wait_for(START))
                line.release_slave()
                line.send(b"$FG\r\n")
                self.assertTrue(kbd.wait_for(b"$FG"))
                self.assertTrue(non_canonical(termios.tcgetattr(kbd.slave)))

                def command(word):
                    os.write(commands_w, word + b"\n")
                    self.assertEqual(p.stderr.readline(), b"done\n")

                command(b"bg")
                kbd.type(b"x")
                line.send(b"$BG\r\n")   # it captures on, and leaves the key unread
                self.assertTrue(kbd.wait_for(b"$BG"), kbd.screen[-300:])
                unread = bytearray(4)
                fcntl.ioctl(kbd.slave, termios.FIONREAD, unread)
                self.assertEqual(int.from_bytes(unread, sys.byteorder), 1)
                command(b"fg")
                kbd.type(ESC)
                os.close(commands_w)
                commands_w = -1
                self.assertEqual(p.wait(10), 0)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"$FG\r\r\n$BG\r\r\n")
        finally:
            if commands_w >= 0:
                os.close(commands_w)
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
            if p is not None:
                p.stderr.close()
            kbd.close()
            line.close()

    def test_a_background_job_of_an_interactive_shell(self):
        # `wprecv up.txt &` at a shell's prompt, then a line typed ahead
        # while a command runs in the foreground: the job neither reads nor
        # watches the terminal, so it is never stopped for reading it and
        # captures on; `fg` then Esc ends it.
        kbd, line = Keyboard(), Line()
        env = env_with(WP_COM1=line.path, PS1="$ ", HOME="/", TERM="dumb")
        shell = None
        try:
            with TempDir() as d:
                name = os.path.join(d, "up.txt")
                fifo = os.path.join(d, "go")
                os.mkfifo(fifo)
                shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], env=env, stdin=kbd.slave,
                                         stdout=kbd.slave, stderr=kbd.slave, preexec_fn=controlling_terminal)
                self.assertTrue(kbd.wait_for(b"$ "))
                kbd.type(b"%s %s &\n" % (program("wprecv").encode(), name.encode()))
                self.assertTrue(kbd.wait_for(START), kbd.screen[-300:])
                line.release_slave()
                kbd.type(b"jobs -p\n")
                self.assertTrue(kbd.wait_for(b"jobs -p\r\n"))
                job = int(kbd.read_until_quiet(0.3).split(b"jobs -p\r\n", 1)[1].split()[0])
                # A command in the foreground that waits for the test; the
                # line typed meanwhile waits in the terminal, unread.
                kbd.type(b"cat %s\n" % fifo.encode())
                end = time.monotonic() + 10
                while os.tcgetpgrp(kbd.master) == shell.pid and time.monotonic() < end:
                    kbd.read_for(0.02)
                self.assertNotIn(os.tcgetpgrp(kbd.master), (shell.pid, job))
                kbd.type(b"echo typed-$((6*7))\n")
                self.assertTrue(kbd.wait_for(b"typed-$((6*7))"))
                for n in range(2):   # a job stopped at the first would show no second
                    line.send(b"$BG%d\r\n" % n)
                    self.assertTrue(kbd.wait_for(b"$BG%d" % n), kbd.screen[-300:])
                with open(fifo, "wb") as f:
                    f.write(b"done\n")
                self.assertTrue(kbd.wait_for(b"typed-42"), kbd.screen[-300:])
                kbd.type(b"jobs -l\n")
                self.assertTrue(kbd.wait_for(b"Running"), kbd.screen[-300:])
                self.assertNotIn(b"Stopped", kbd.screen)
                kbd.type(b"fg\n")
                end = time.monotonic() + 10
                while os.tcgetpgrp(kbd.master) != job and time.monotonic() < end:
                    kbd.read_for(0.02)
                self.assertEqual(os.tcgetpgrp(kbd.master), job)
                # Esc, with no Enter after it, while the line is quiet.
                kbd.type(ESC)
                end = time.monotonic() + 10
                while os.tcgetpgrp(kbd.master) == job and time.monotonic() < end:
                    kbd.read_for(0.02)
                self.assertEqual(os.tcgetpgrp(kbd.master), shell.pid)
                kbd.type(b"echo status=$?\n")
                self.assertTrue(kbd.wait_for(b"status=0"), kbd.screen[-300:])
                kbd.type(b"exit\n")
                self.assertEqual(shell.wait(10), 0)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"$BG0\r\r\n$BG1\r\r\n")
        finally:
            if shell is not None and shell.poll() is None:
                shell.kill()
                shell.wait()
            kbd.close()
            line.close()

    def test_glyphs_in_the_terminals_character_set(self):
        data = bytes(range(256)) + b"$END\n"
        cases = [("LC_ALL=C", {"LC_ALL": "C"}, False),
                 ("LANG=C", {"LC_ALL": None, "LC_CTYPE": None, "LANG": "C"}, False),
                 ("LC_CTYPE=C.UTF-8", {"LC_ALL": None, "LC_CTYPE": "C.UTF-8", "LANG": "C"}, True)]
        for label, env, utf8 in cases:
            with self.subTest(label), TempDir() as d:
                s = Session(self, os.path.join(d, "up.txt"), env=env)
                s.wait_screen(START)
                s.line.send(data)
                s.wait_screen(b"$END")
                self.assertEqual(s.finish(), 0)
                self.assertEqual(s.stored(), data.replace(b"\n", b"\r\n"))
                shown = s.kbd.screen.split(START, 1)[1]
                self.assertIn(bytes(range(0x20, 0x7F)), shown)  # printable ASCII as itself
                if utf8:
                    self.assertIn("\u2554\u2569\u2566".encode(), shown)  # 0xC9-0xCB as box drawing
                else:
                    self.assertEqual([b for b in shown if b >= 0x80], [])  # no C1 control, nothing 8-bit


class RedirectedKeys(unittest.TestCase):
    """Keys from a pipe, the screen a pipe (as under `| tee log`)."""

    def start(self, name, line):
        p = subprocess.Popen([program("wprecv"), name], env=env_with(WP_COM1=line.path),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(stop, p)   # after a failed check: nothing is left running
        return p

    def read_until(self, p, text, got=b"", limit=10):
        end = time.monotonic() + limit
        while text not in got and time.monotonic() < end:
            got += read_fd(p.stdout.fileno(), 0.05)
        self.assertIn(text, got)
        return got

    def run_to_end(self, p, limit=10):
        """Wait for the end (the keys have been closed); the status and the
        rest of the screen."""
        if not p.stdin.closed:
            p.stdin.close()
        try:
            p.wait(limit)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.fail("wprecv did not end when its keys ended")
        finally:
            out = p.stdout.read()
            p.stdout.close()
            p.stderr.close()
        return p.returncode, out

    QUESTION = b"already exists.  Do you wish to over-write it?"
    # Keys that end without Esc: (keys before the end, file there before?,
    # status, file after, shown).  At the question the end is a refusal; a
    # capture goes on after it until a signal, keeping what comes.
    ENDINGS = [
        (b"", True, 1, b"old\r\n", b"Upload terminated upon user request."),
        (b"Y", True, 1, b"old\r\n", b"Upload terminated upon user request."),
        (b"y", True, 143, b"$AFTER\r\n", START),
        (b"", False, 143, b"$AFTER\r\n", START),
        (b"cx", False, 143, b"$AFTER\r\n", START),
    ]

    def test_keys_that_end_without_the_awaited_key(self):
        question = self.QUESTION
        for keys, exists, status, after, shown in self.ENDINGS:
            with self.subTest(keys=keys, exists=exists), TempDir() as d:
                name = os.path.join(d, "up.txt")
                if exists:
                    with open(name, "wb") as f:
                        f.write(b"old\r\n")
                line = Line()
                try:
                    p = self.start(name, line)
                    line.wait_opened_by(p)
                    line.release_slave()
                    p.stdin.write(keys)
                    p.stdin.close()
                    got = b""
                    if status == 143:
                        got = self.read_until(p, START)
                        line.send(b"$AFTER\n")
                        got = self.read_until(p, b"$AFTER", got)
                        self.assertIsNone(p.poll())
                        p.send_signal(signal.SIGTERM)
                    got_status, out = self.run_to_end(p)
                    out = got + out
                finally:
                    line.close()
                self.assertEqual(got_status, status)
                self.assertIn(shown, out)
                self.assertEqual(question in out, exists)
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), after)

    def test_a_capture_with_no_keys_at_all_lasts_until_a_signal(self):
        # As a shell starts `wprecv up.txt &` in a script (standard input
        # /dev/null), as a service is started, and with standard input
        # closed (<&-); and `sleep 60 | wprecv up.txt`, whose pipe ends.
        cases = [("/dev/null", subprocess.DEVNULL, None),
                 ("closed", subprocess.DEVNULL, lambda: os.close(0)),
                 ("a pipe that ends", subprocess.PIPE, None)]
        for label, stdin, setup in cases:
            with self.subTest(label), TempDir() as d:
                name = os.path.join(d, "up.txt")
                line = Line()
                try:
                    p = subprocess.Popen([program("wprecv"), name], env=env_with(WP_COM1=line.path), stdin=stdin,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=setup)
                    self.addCleanup(stop, p)
                    self.assertTrue(line.wait_opened_by(p))
                    line.release_slave()
                    got = self.read_until(p, START)
                    for n in range(3):
                        line.send(b"$WPT,%d\r\n" % n)
                        got = self.read_until(p, b"$WPT,%d" % n, got)
                        if n == 0 and p.stdin is not None:
                            p.stdin.close()
                    self.assertIsNone(p.poll())
                    p.send_signal(signal.SIGTERM)
                    self.assertEqual(p.wait(20), 128 + signal.SIGTERM)
                    self.assertEqual(p.stderr.read(), b"wprecv: interrupted; what was received so far is kept.\r\n")
                finally:
                    line.close()
                with open(name, "rb") as f:
                    self.assertEqual(f.read(), b"$WPT,0\r\r\n$WPT,1\r\r\n$WPT,2\r\r\n")

    def test_a_pipe_reader_sees_each_message_before_it_answers(self):
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            with open(name, "wb") as f:
                f.write(b"old\r\n")
            line = Line()
            try:
                p = self.start(name, line)
                self.assertTrue(line.wait_opened_by(p))
                line.release_slave()
                got = self.read_until(p, b"The file %s already exists.  Do you wish to over-write it?\r\n" % name.encode())
                p.stdin.write(b"y")
                p.stdin.flush()
                got = self.read_until(p, START + b"\r\n", got)
                line.send(b"$SEEN\n")
                got = self.read_until(p, b"$SEEN\r\n", got)
                p.stdin.write(ESC)
                p.stdin.flush()
                status, out = self.run_to_end(p)
            finally:
                line.close()
            self.assertEqual(status, 0)
            self.assertIn(b"Overwriting file %s." % name.encode(), got)
            with open(name, "rb") as f:
                self.assertEqual(f.read(), b"$SEEN\r\n")


class RoundTrip(unittest.TestCase):
    def test_captured_file_sent_back_puts_the_same_waypoints_on_the_line(self):
        upload = (b"$PVWPT,HOME,5130.123,N,00007.456,W*5A\r\n"
                  b"$PVWPT,HILL,5131.000,N,00008.000,W*4B\r\n"
                  b"END OF UPLOAD\r\n")
        with TempDir() as d:
            name = os.path.join(d, "up.txt")
            s = Session(self, name)
            s.wait_screen(START)
            s.line.send(upload)
            s.wait_screen(b"END OF UPLOAD")
            self.assertEqual(s.finish(), 0)

            status, out, err, sent = send_to_line([name], timeout=20)
        self.assertEqual(status, 0, err)
        self.assertEqual(sent, b"$PVWPT,HOME,5130.123,N,00007.456,W*5A\r\n"
                               b"$PVWPT,HILL,5131.000,N,00008.000,W*4B\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
