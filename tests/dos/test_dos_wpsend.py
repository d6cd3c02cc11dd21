# SPDX-License-Identifier: MIT
"""WPSEND.COM under DOSBox: the bytes it puts on COM1 and what it shows,
against the Linux wpsend on the same fixtures; the failure paths; a break."""

import unittest

from dosbox import Session, pc_answer, linux_wpsend
from wptest import TRANSFERS

# name, file content, bytes on the line
FIXTURES = TRANSFERS + [
    ("a UTF-8 byte order mark is passed over", b"\xef\xbb\xbf$A,1\r\n$B,2\r\n", b"$A,1\r\n$B,2\r\n\r\n"),
]


class Transfers(unittest.TestCase):
    def test_same_bytes_and_console_output_as_the_linux_wpsend(self):
        s = Session(self)
        for i, (_, content, _) in enumerate(FIXTURES):
            s.file("F%d.TXT" % i, content)
            s.run("WPSEND.COM F%d.TXT" % i)
        s.start()
        s.finish()
        runs = s.peer.per_run()
        self.assertEqual(len(runs), len(FIXTURES), s.peer.events)
        for i, (name, content, expected) in enumerate(FIXTURES):
            with self.subTest(name):
                status, out, line = linux_wpsend(self, content)
                self.assertEqual(line, expected)
                self.assertEqual(runs[i], expected)
                self.assertEqual((s.status(i + 1), status), (0, 0))
                self.assertEqual(s.stdout(i + 1), out)
        # DTR and RTS up while each run has the port, down after it.
        self.assertEqual(s.peer.lines_log()[-2 * len(FIXTURES):], [3, 0] * len(FIXTURES))

    def test_screen_cleared_then_each_line_shown(self):
        s = Session(self)
        s.file("WP.TXT", b"skip\n$GPWPL,1\r\n$GPWPL,2\n")
        s.command("echo this line is cleared away")
        n = s.run("WPSEND.COM WP.TXT", stdout=False)
        s.start()
        s.finish()
        self.assertEqual(s.screen(n), (["$GPWPL,1", "$GPWPL,2"], (2, 0)))
        self.assertEqual(s.status(n), 0)


class Failures(unittest.TestCase):
    def test_failure_paths(self):
        s = Session(self)
        s.command("echo before")
        usage = s.run("WPSEND.COM")
        answers = [(s.run("WPSEND.COM " + option), option) for option in ("--help", "-h", "--version")]
        missing = s.run("WPSEND.COM NOFILE.TXT")
        s.mkdir("ADIR")
        directory = s.run("WPSEND.COM ADIR")
        s.file("U16.TXT", "\ufeff$A,1\r\n".encode("utf-16-le"))
        utf16 = s.run("WPSEND.COM U16.TXT")
        com2 = s.run("WPSEND.COM WP.TXT 2")
        bad_port = s.run("WPSEND.COM WP.TXT 3")
        device = s.run("WPSEND.COM WP.TXT COM3")
        s.file("WP.TXT", b"$A\n")
        s.start()
        s.finish()

        self.assertEqual(s.status(usage), 1)
        self.assertEqual(s.stdout(usage), b"This program sends the specified waypoint file to the Orveth receiver.\r\n"
                                          b"usage: wpsend file_name [com_port (1 or 2)]\r\n")
        self.assertEqual(s.screen(usage)[0], ["before"])     # not cleared

        # As the Linux program answers, but for what plays the ports; the
        # screen is not cleared, and the port not opened (DTR rises only for
        # the runs below that open it).
        for n, option in answers:
            with self.subTest(option):
                self.assertEqual(s.status(n), 0)
                self.assertEqual(s.screen(n)[0], ["before"])
                self.assertEqual(s.stdout(n), pc_answer("wpsend", option))

        for n, name in ((missing, b"NOFILE.TXT"), (directory, b"ADIR")):
            self.assertEqual(s.status(n), 0)
            self.assertEqual(s.stdout(n), b"error in opening file %s\r\n" % name)
        # A UTF-16 file is refused, with status 1.
        self.assertEqual(s.status(utf16), 1)
        self.assertNotIn(b"$A", s.stdout(utf16))
        # All three opened COM1 and gave it back without sending anything.
        self.assertEqual(s.peer.per_run(), [b"", b"", b""])
        self.assertEqual(s.peer.lines_log()[-6:], [3, 0, 3, 0, 3, 0])

        # DOSBox has no COM2 here: the BIOS word is 0.  The driver's message
        # goes to standard error, which DOS leaves on the screen.
        self.assertEqual(s.status(com2), 1)
        self.assertEqual(s.stdout(com2), b"error opening serial port 1 at 4800 baud\r\n")
        self.assertEqual(s.screen(com2), (["Serial Port setup error."], (1, 0)))

        # On standard error, which DOS leaves on the screen; a device's name
        # there gets no word of a variable, which the PC does not have.
        for n, arg in ((bad_port, "3"), (device, "COM3")):
            self.assertEqual(s.status(n), 1)
            self.assertEqual(s.stdout(n), b"")
            self.assertEqual(s.screen(n)[0][-1], "wpsend: com_port must be 1 (COM1) or 2 (COM2), not %s" % arg)


class Breaks(unittest.TestCase):
    # DOSBox 0.74's BIOS does not raise INT 1Bh for Ctrl-Break, so only
    # Ctrl-C can be shown here; both end in the same request.
    def test_ctrl_c_stops_the_transfer_and_closes_the_port(self):
        # 60 lines of 48 bytes take 6 s at 4800 baud.
        big = b"".join(b"$GPWPL,%05d,4807.038,N,01131.000,E,POINT%05d\r\n" % (i, i) for i in range(60))
        s = Session(self, keys=True)
        s.file("BIG.TXT", big)
        n = s.run("WPSEND.COM BIG.TXT", stdout=False)
        s.start()
        self.assertTrue(s.peer.wait_data(200))
        s.key("ctrl+c")
        s.finish()
        self.assertEqual(s.status(n), 130)
        sent = s.peer.received()
        self.assertLess(len(sent), len(big) - 500)
        # What went out is the file's start: the break is taken between two
        # bytes, and no closing CR LF follows.
        self.assertTrue(big.startswith(sent), sent[-100:])
        self.assertEqual(s.peer.lines_log()[-2:], [3, 0])
        rows, _ = s.screen(n)
        self.assertTrue(rows[-1].endswith("wpsend: interrupted; transfer stopped."), rows[-1])


if __name__ == "__main__":
    unittest.main()
