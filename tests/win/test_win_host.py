# SPDX-License-Identifier: MIT
"""The Windows host's COM line and console under Wine, through the probes
built from platform/win: each class boots one WINEPREFIX of its own, maps
COM1, COM2 and COM12 to ptys the test holds, and ends Wine completely when
it is done."""

import fcntl
import os
import re
import signal
import termios
import time
import unittest

import wine
import wptest

PROBES = ("line_probe.exe", "console_probe.exe")
CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")


class WineTest(wine.PrefixTest):
    programs = PROBES


def speed_and_stop(fd):
    attrs = termios.tcgetattr(fd)
    return attrs[4], bool(attrs[2] & termios.CSTOPB)


def set_speed_and_stop(fd, speed, stop2):
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = speed
    attrs[2] = (attrs[2] | termios.CSTOPB) if stop2 else (attrs[2] & ~termios.CSTOPB)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def read_count(line, count, limit=10):
    """What arrives on `line` until `count` bytes have come (or `limit`
    seconds have passed)."""
    end = time.monotonic() + limit
    while len(line.received) < count and time.monotonic() < end:
        line.read_for(0.05)
    return line.read_for(0.1)  # and anything that should not be there


def received(out):
    """The bytes the probe says it received."""
    m = re.search(rb"received (\d+):([0-9a-f ]*)\r\n", out)
    assert m, out
    return bytes(int(h, 16) for h in m.group(2).split())


class Line(WineTest):
    def open_probe(self, env, args=("open",)):
        return self.wine.run("line_probe.exe", list(args), env)

    def test_ports_that_cannot_be_used(self):
        line = self.wine.line("COM1")
        try:
            win_ini = os.path.join(self.wine.env["WINEPREFIX"], "drive_c", "windows", "win.ini")
            with open(win_ini, "rb") as f:
                win_ini_before = f.read()
            cases = [
                # (what, environment, probe arguments, message)
                ("a COM number nothing answers to", {"WP_COM1": "COM99"}, ["open"],
                 b"line_probe: COM1 (COM99): not found; set WP_COM1 to the serial port to use (this computer has "),
                ("COM2's own variable", {"WP_COM2": "COM98"}, ["open", "2"],
                 b"line_probe: COM2 (COM98): not found; set WP_COM2 to the serial port to use (this computer has "),
                ("a character device that is not a port", {"WP_COM1": "NUL"}, ["open"],
                 b"line_probe: COM1 (NUL): not a serial device\r\n"),
                ("a file", {"WP_COM1": "C:\\windows\\win.ini"}, ["open"],
                 b"line_probe: COM1 (C:\\windows\\win.ini): not a serial device\r\n"),
                ("set but empty", {"WP_COM1": ""}, ["open"],
                 b"line_probe: COM1: WP_COM1 is empty; set it to the serial port to use, or unset it for COM1\r\n"),
                # Cut short it would be COM1111: shown by its beginning only.
                ("a name too long to open", {"WP_COM1": "COM" + "1" * 300}, ["open"],
                 b"line_probe: COM1 (COM" + b"1" * 57 + b"...): the name is too long\r\n"),
            ]
            for what, env, args, message in cases:
                with self.subTest(what):
                    status, out, err = self.open_probe(env, args)
                    self.assertEqual((status, out), (1, b""))
                    self.assertTrue(err.startswith(message), err)
                    if b"not found" in message:
                        # The ports Windows knows, in number order: the three
                        # mapped here, and any the machine has itself.
                        listed = err[len(message):].rstrip(b")\r\n").split(b", ")
                        numbers = [int(p[3:]) for p in listed]
                        self.assertEqual(numbers, sorted(numbers))
                        self.assertTrue({1, 2, 12} <= set(numbers), err)
            with open(win_ini, "rb") as f:
                self.assertEqual(f.read(), win_ini_before)
        finally:
            line.close()

    def test_port_held_by_another_program(self):
        line = self.wine.line("COM1")
        try:
            # Wine opens the tty itself: exclusive use of it keeps Wine out,
            # as Windows keeps a second program out of a port.
            fcntl.ioctl(line._slave, termios.TIOCEXCL)
            status, out, err = self.open_probe({})
            self.assertEqual((status, out, err), (1, b"", b"line_probe: COM1 (COM1): in use by another program\r\n"))
            fcntl.ioctl(line._slave, termios.TIOCNXCL)
            self.assertEqual(self.open_probe({})[:2], (0, b"open\r\n"))
        finally:
            line.close()

    def test_port_names(self):
        cases = [
            # (WP_COM1, the port Wine maps to the pty)
            (None, "COM1"),
            ("COM12", "COM12"),
            ("\\\\.\\COM12", "COM12"),
            ("com12", "COM12"),
        ]
        for name, port in cases:
            with self.subTest(name=name):
                self.wine.map("COM1", "/nonexistent")
                line = self.wine.line(port)
                try:
                    env = {} if name is None else {"WP_COM1": name}
                    p = self.wine.start("line_probe.exe", ["talk", "4800", "8", "0", "1", "0"], env)
                    self.assertEqual(p.stdout.readline(), b"ready\r\n")
                    self.assertEqual(read_count(line, 256), bytes(range(256)))
                    p.communicate(timeout=wine.RUN_LIMIT)
                    self.assertEqual(p.returncode, 0)
                finally:
                    line.close()
                    self.wine.map(port, "/nonexistent")
        line = self.wine.line("COM2")
        try:
            self.assertEqual(self.open_probe({}, ["open", "2"])[:2], (0, b"open\r\n"))
        finally:
            line.close()

    def test_format_bytes_both_ways_and_settings_given_back(self):
        # A pty keeps the speed and the stop bits; Linux fixes its data bits
        # at 8 and takes no parity, so those cannot be seen here.
        cases = [
            # (baud, data bits, parity, stop bits, speed on the tty, two stop bits)
            (4800, 8, 0, 1, termios.B4800, False),
            (9600, 7, 2, 2, termios.B9600, True),
            (2400, 8, 1, 1, termios.B2400, False),
            (16457, 8, 0, 1, termios.B19200, False),  # divisor 7: the nearest standard speed
            (110, 5, 0, 2, termios.B110, True),       # the 8250's 1.5 stop bits
        ]
        for baud, bits, parity, stop, speed, stop2 in cases:
            with self.subTest(baud=baud, bits=bits, parity=parity, stop=stop):
                line = self.wine.line("COM1")
                try:
                    set_speed_and_stop(line._slave, termios.B1200, not stop2)
                    p = self.wine.start("line_probe.exe", ["talk", str(baud), str(bits), str(parity), str(stop), "256"])
                    self.assertEqual(p.stdout.readline(), b"ready\r\n")
                    self.assertEqual(speed_and_stop(line._slave), (speed, stop2))
                    self.assertEqual(read_count(line, 256), bytes(range(256)))
                    line.send(bytes(range(255, -1, -1)))
                    out, err = p.communicate(timeout=wine.RUN_LIMIT)
                    self.assertEqual((p.returncode, err), (0, b""))
                    self.assertEqual(received(out), bytes(range(255, -1, -1)))
                    self.assertEqual(speed_and_stop(line._slave), (termios.B1200, not stop2))
                finally:
                    line.close()

    def test_a_long_burst_arrives_whole_and_in_order(self):
        data = bytes((i * 7 + i // 256) & 0xFF for i in range(3000))
        line = self.wine.line("COM1")
        try:
            p = self.wine.start("line_probe.exe", ["talk", "4800", "8", "0", "1", str(len(data))])
            self.assertEqual(p.stdout.readline(), b"ready\r\n")
            line.read_for(0.5)
            for i in range(0, len(data), 500):
                line.send(data[i:i + 500])
                time.sleep(0.05)
            out, err = p.communicate(timeout=wine.RUN_LIMIT)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(received(out), data)
        finally:
            line.close()

    def test_a_line_that_stops_reading_holds_the_bytes_back(self):
        # Twice what the pty holds (about 20 KB): the transmitter has no
        # room while the far side does not read, and every byte goes, once
        # and in order, when it reads.
        count = 40000
        data = bytes((i * 7 + i // 256) & 0xFF for i in range(count))
        line = self.wine.line("COM1")
        try:
            p = self.wine.start("line_probe.exe", ["flood", str(count)])
            self.assertEqual(p.stdout.readline(), b"ready\r\n")
            # However slow the machine, the line fills before anything is read.
            self.assertEqual(p.stdout.readline(), b"full\r\n")
            time.sleep(1)
            self.assertIsNone(p.poll())
            self.assertEqual(read_count(line, count, limit=30), data)
            out, err = p.communicate(timeout=wine.RUN_LIMIT)
            self.assertEqual((p.returncode, err), (0, b""))
            refused = re.match(rb"sent 40000, refused (\d+), slowest offer (\d+) ms\r\n$", out)
            self.assertTrue(refused and int(refused.group(1)) > 0, out)
            # An offer waits about a character time at most: never for as
            # long as the far side does not read.
            self.assertLess(int(refused.group(2)), 1000, out)
        finally:
            line.close()

    def test_device_gone_is_reported_as_on_linux(self):
        line = self.wine.line("COM1")
        try:
            p = self.wine.start("line_probe.exe", ["gone"])
            self.assertEqual(p.stdout.readline(), b"ready\r\n")
            self.assertTrue(line.read_for(0.5).startswith(b"xxx"))
            line.close()  # the far side goes: writes and reads fail
            out, err = p.communicate(timeout=wine.RUN_LIMIT)
            self.assertEqual(p.returncode, 2)
            self.assertRegex(out, rb"^gone: COM1 \(COM1\): the device has gone away \([^)\r\n]+\)\r\n"
                                  rb"offer after: -1\r\n$")
        finally:
            line.close()


def pc_screen_line(first):
    """The 32 bytes from `first` as the probe shows them, less the five
    that act, as text."""
    shown = ""
    for b in range(first, first + 32):
        if b in wptest.ACTING:
            continue
        shown += wptest.pc_glyph(b)
    return shown


def terminal_text(screen):
    """What a terminal shows of Wine's console output, line by line: its
    cursor-forward moves as the spaces they stand for, its other control
    sequences dropped."""
    def replace(m):
        if m.group(2) == b"C":
            return b" " * int(m.group(1) or b"1")
        return b""
    return CSI.sub(replace, screen).decode("utf-8").replace("\r", "").split("\n")


def read_screen_until(kb, done, limit=10):
    """Read the terminal until done(screen) holds, or for `limit` seconds:
    Wine's console writes there after the program has gone on, or ended."""
    end = time.monotonic() + limit
    while not done(kb.screen) and time.monotonic() < end:
        kb.read_for(0.05)


def took(kb, count):
    """Wait until the probe has said it read `count` key codes in all."""
    read_screen_until(kb, lambda screen: screen.count(b"took ") >= count)


class Console(WineTest):
    def test_keys_from_the_console(self):
        # The terminal's sequences reach the program through Wine's console
        # as key events with scan codes; the codes are those the Linux
        # host's decoder gives for the same keys.
        cases = [
            (b"y", [121]), (b"\r", [13]), (b"\x7f", [8]), (b"\t", [9]), (b"\x1b", [27]),
            (b"\x1b[A", [0, 72]), (b"\x1b[B", [0, 80]), (b"\x1b[C", [0, 77]), (b"\x1b[D", [0, 75]),
            (b"\x1b[H", [0, 71]), (b"\x1b[F", [0, 79]), (b"\x1b[2~", [0, 82]), (b"\x1b[3~", [0, 83]),
            (b"\x1b[5~", [0, 73]), (b"\x1b[6~", [0, 81]), (b"\x1bOP", [0, 59]), (b"\x1b[15~", [0, 63]),
            (b"\x1b[21~", [0, 68]), (b"\x1b[23~", [0, 133]), (b"\x1b[24~", [0, 134]),
            (b"\x1b[1;5C", [0, 77]), (b"\x1b[Z", [0, 15]), (b"\x1bq", [0, 16]), (b"\x1bM", [0, 50]),
            (b"\x1b1", [0, 120]), (b"\x1b0", [0, 129]), (b"\x00", [0, 3]),
            ("\u00e9".encode(), [0x82]),  # typed as UTF-8, read as the PC's é
        ]
        expected = [c for _, codes in cases for c in codes]
        kb = wptest.Keyboard()
        try:
            p = self.wine.start("console_probe.exe", ["keys", str(len(expected))], keyboard=kb)
            self.assertEqual(p.stderr.readline(), b"ready\r\n")
            taken = 0
            for seq, codes in cases:
                kb.type(seq)
                # Each sequence is read before the next is typed: a lone Esc
                # is known by the pause after it.
                taken += len(codes)
                took(kb, taken)
            _, err = p.communicate(timeout=wine.RUN_LIMIT)
            got = [int(c) for c in err.split(b"\r\n")[0].split()[1:]]
            self.assertEqual(got, expected, "\n".join("%r -> %s" % c for c in cases))
            self.assertEqual(p.returncode, 0)
        finally:
            kb.close()

    def test_ctrl_c_is_a_break_the_program_sees(self):
        # Ctrl-C typed, and SIGINT (Ctrl-C in the terminal Wine runs in),
        # both reach the Ctrl handler as CTRL_C_EVENT.
        for what, interrupt in [("Ctrl-C typed", lambda p, kb: kb.type(b"\x03")),
                                ("SIGINT", lambda p, kb: p.send_signal(signal.SIGINT))]:
            with self.subTest(what):
                kb = wptest.Keyboard()
                try:
                    p = self.wine.start("console_probe.exe", ["keys", "5"], keyboard=kb)
                    self.assertEqual(p.stderr.readline(), b"ready\r\n")
                    kb.type(b"a")
                    took(kb, 1)
                    interrupt(p, kb)
                    _, err = p.communicate(timeout=wine.RUN_LIMIT)
                    self.assertEqual((p.returncode, err), (130, b"keys: 97\r\nbreak 130\r\n"))
                finally:
                    kb.close()

    def test_glyphs_on_the_console_bytes_elsewhere(self):
        kb = wptest.Keyboard()
        try:
            p = self.wine.start("console_probe.exe", ["show"], keyboard=kb)
            p.communicate(timeout=wine.RUN_LIMIT)
            read_screen_until(kb, lambda screen: screen.count(b"\n") >= 8)
            lines = [l.rstrip() for l in terminal_text(kb.screen)]
            self.assertEqual(lines[:8], [pc_screen_line(first).rstrip() for first in range(0, 256, 32)])
        finally:
            kb.close()
        status, out, err = self.wine.run("console_probe.exe", ["show"])
        expected = b"".join(bytes(b for b in range(first, first + 32) if b not in (7, 8, 9, 10, 13)) + b"\r\n"
                            for first in range(0, 256, 32))
        self.assertEqual((status, out), (0, expected))

    def test_clear_screen(self):
        kb = wptest.Keyboard()
        try:
            p = self.wine.start("console_probe.exe", ["clear"], keyboard=kb)
            p.communicate(timeout=wine.RUN_LIMIT)
            read_screen_until(kb, lambda screen: b"after" in screen)
            # The cursor goes home and every line is erased after "before"
            # and before "after".
            before = kb.screen.index(b"before")
            after = kb.screen.index(b"after")
            between = kb.screen[before:after]
            self.assertIn(b"\x1b[H", between)
            self.assertGreaterEqual(between.count(b"\x1b[K"), 24)
        finally:
            kb.close()
        # Standard output a pipe: nothing is sent to clear it.
        self.assertEqual(self.wine.run("console_probe.exe", ["clear"]), (0, b"before\r\nafter\r\n", b""))

    def test_redirected_input_bytes_are_the_keys(self):
        data = b"y\x1bc\x00\xe9\r\n"
        codes = b"keys: 121 27 99 0 233 13 10\r\nend\r\n"
        status, out, err = self.wine.run("console_probe.exe", ["keys", "20"], input=data)
        self.assertEqual((status, err), (0, b"ready\r\n" + codes))
        with wptest.TempDir() as d:
            path = wptest.write_file(d, "keys.txt", data)
            with open(path, "rb") as f:
                p = self.wine.start("console_probe.exe", ["keys", "20"], stdin=f)
                out, err = p.communicate(timeout=wine.RUN_LIMIT)
            self.assertEqual((p.returncode, err), (0, b"ready\r\n" + codes))


if __name__ == "__main__":
    unittest.main()
