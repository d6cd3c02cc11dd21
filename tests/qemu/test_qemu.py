# SPDX-License-Identifier: MIT
"""The Linux programs on a real serial driver: the guest kernel's 8250 driver
under QEMU (guest.py), the test at the far end of the line.  The paths a
pty never takes run here: waiting on the output queue, the transmitter's
pacing, DTR and RTS, the drain before the settings are given back.  One
boot for each test class; the runs within it go one after the other."""

import sys
import unittest

from guest import LINE_RATE, Guest, require_guest
from wptest import TRANSFERS, stored as stored_form

# What the host pty, QEMU and the guest's driver hold between them before a
# sender has to wait (about 20 KB), with room to spare.
HELD_AT_MOST = 24000


def waypoints(count):
    lines = [b"$GPWPL,%04d,5130.%03d,N,00007.%03d,W,WPT%04d" % (i, i % 1000, i % 997, i) for i in range(count)]
    return b"\r\n".join(lines) + b"\r\n"


def report(text):
    """Figures worth seeing in the test's output."""
    sys.stderr.write("measured: %s\n" % text)


class GuestTest(unittest.TestCase):
    FILES = {}

    @classmethod
    def setUpClass(cls):
        require_guest()
        cls.guest = Guest(cls.FILES)
        report("%s: guest booted in %.1f s" % (cls.__name__, cls.guest.boot_seconds))

    @classmethod
    def tearDownClass(cls):
        cls.guest.close()

    def assertPortGivenBack(self, r):
        """Settings as they were, DTR and RTS down once the program is gone."""
        self.assertEqual(r.after, r.before)
        self.assertNotIn("DTR", r.released)
        self.assertNotIn("RTS", r.released)

    def assertWatched(self, r):
        """What linewatch saw beside the program (DTR and RTS lowered before
        it started): the program's 4800 baud raw line with DTR and RTS up,
        then the port's own settings back only once nothing was queued, and
        DTR and RTS down at the end."""
        w = r.watch
        self.assertTrue(w, "linewatch saw nothing")
        self.assertEqual((w[0]["first"], w[0]["dtr"], w[0]["rts"]), ("1", "0", "0"))
        held = [s for s in w if s["speed"] == "4800" and s["icanon"] == "0" and s["dtr"] == "1" and s["rts"] == "1"]
        self.assertTrue(held, w)
        for s in w[1:]:
            if s["first"] == "1":
                self.assertEqual(s["queued"], "0", "settings back with bytes still queued: %s" % w)
        self.assertEqual((w[-1]["first"], w[-1]["dtr"], w[-1]["rts"]), ("1", "0", "0"), w)


class Sending(GuestTest):
    FIXTURES = TRANSFERS
    # name, file, whether the program waits on a full line for most of it
    PACED = [("20 KB, about what the buffers hold", waypoints(460), False),
             ("30 KB, 20 s on a full line", waypoints(700), True)]
    FILES = dict([("fixture%02d.txt" % i, case[1]) for i, case in enumerate(FIXTURES)] +
                 [("paced%d.txt" % i, case[1]) for i, case in enumerate(PACED)])

    def test_fixture_table_bytes_exact_on_the_line(self):
        for i, (name, content, expected) in enumerate(self.FIXTURES):
            with self.subTest(name):
                r = self.guest.run("fixture%02d" % i, "wpsend", "fixture%02d.txt" % i)
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.line, expected)
                self.assertPortGivenBack(r)

    def test_com2_is_ttyS1_by_default(self):
        name, content, expected = self.FIXTURES[0]
        r = self.guest.run("com2", "wpsend", "fixture00.txt", port=2)
        self.assertEqual((r.status, r.err, r.line), (0, b"", expected))
        self.assertPortGivenBack(r)

    def test_paced_line_waits_asleep_and_never_stalls(self):
        """Read at the line's pace: the program waits for the full line as
        long as it needs, asleep, with no byte dropped and no stall reported;
        settings come back once the last byte has left."""
        for i, (name, content, full) in enumerate(self.PACED):
            with self.subTest(name):
                expected = content + b"\r\n"
                r = self.guest.run("paced%d" % i, "wpsend", "paced%d.txt" % i, read_rate=LINE_RATE, watch="drop")
                report("%s: %d bytes, program ran %.1f s, %.1f s of processor time; the line held %d bytes "
                       "when it ended" % (name, len(expected), r.real, r.cpu, len(expected) - r.taken_at_exit))
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.line, expected)
                # Only what the buffers hold may still be on its way when the
                # program ends, and it takes no longer than the line does.
                self.assertGreaterEqual(r.real, (len(expected) - HELD_AT_MOST) / LINE_RATE)
                self.assertLessEqual(r.real, len(expected) / LINE_RATE + 10)
                if full:
                    self.assertWaitsAsleep(r)
                self.assertWatched(r)
                self.assertPortGivenBack(r)

    def assertWaitsAsleep(self, r):
        """While the line is full (from 3 s after the start, when the
        buffers have filled at full speed, to 1 s before the end) the
        program uses a small part of the processor: it sleeps, it does not
        spin on the port."""
        samples = r.cpu_samples
        self.assertTrue(samples, "no processor time sampled")
        window = [s for s in samples if samples[0][0] + 3 <= s[0] <= samples[-1][0] - 1]
        self.assertGreater(len(window), 1, samples)
        seconds = window[-1][0] - window[0][0]
        share = (window[-1][1] - window[0][1]) / seconds
        report("on the full line: %.1f%% of the processor over %.1f s" % (100 * share, seconds))
        self.assertGreater(seconds, 10)
        self.assertLess(share, 0.3)


class PortHandling(GuestTest):
    UPLOAD = waypoints(40) + bytes(range(256)) + b"\r\n$LAST,LINE\r\n"
    FILES = {"big.txt": waypoints(700)}

    def test_modem_lines_up_while_held_and_settings_back(self):
        # The port's settings before the run.  With -hupcl the kernel leaves
        # DTR and RTS up at close: only the program can lower them.
        cases = [("as the kernel sets the port up", None),
                 ("1200 baud, -hupcl", "1200,-hupcl"),
                 ("raw at 9600, -hupcl", "9600,raw,-echo,-hupcl")]
        for i, (name, settings) in enumerate(cases):
            with self.subTest(name):
                # A file that keeps the program busy for a while, so that
                # the guest sees the port while it is held.
                r = self.guest.run("modem%d" % i, "wpsend", "big.txt", stty=settings)
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.line, waypoints(700) + b"\r\n")
                self.assertIn("DTR", r.held)
                self.assertIn("RTS", r.held)
                self.assertPortGivenBack(r)

    def test_capture_at_line_pace_is_byte_exact(self):
        stored = stored_form(self.UPLOAD)
        r = self.guest.run("capture", "wprecv", "up.txt", stdin="keys", upload=self.UPLOAD,
                           then="esc %d" % len(stored))
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(r.data, stored)
        self.assertIn("DTR", r.held)
        self.assertPortGivenBack(r)

    def test_break_during_a_send_on_a_full_line(self):
        expected = waypoints(700) + b"\r\n"
        r = self.guest.run("sendbreak", "wpsend", "big.txt", read_rate=LINE_RATE, watch="drop",
                           then="term", after=3)
        self.assertEqual(r.status, 128 + 15)
        self.assertEqual(r.err, b"wpsend: interrupted; transfer stopped.\r\n")
        self.assertLess(len(r.line), len(expected))
        self.assertEqual(r.line, expected[:len(r.line)])
        self.assertWatched(r)
        self.assertPortGivenBack(r)

    def test_break_during_a_capture_keeps_what_arrived(self):
        upload = self.UPLOAD[:1500]
        r = self.guest.run("recvbreak", "wprecv", "cut.txt", stdin="keys", watch="drop", upload=upload,
                           then="term %d" % len(stored_form(upload)))
        self.assertEqual(r.status, 128 + 15)
        self.assertEqual(r.err, b"wprecv: interrupted; what was received so far is kept.\r\n")
        self.assertEqual(r.data, stored_form(upload))
        self.assertWatched(r)
        self.assertPortGivenBack(r)


if __name__ == "__main__":
    unittest.main()
