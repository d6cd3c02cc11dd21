# SPDX-License-Identifier: MIT
"""WPRECV.COM under DOSBox: what it stores from COM1 against the Linux
wprecv, its keys typed into the DOSBox window or redirected from a file, the
overwrite question, the failure paths, a break."""

import unittest

import wptest
from dosbox import ESC, Session, pc_answer, linux_wprecv
from wptest import stored

START = wptest.START + b"\r\n"
# Every byte value, CR, LF, Ctrl-Z, NUL and 0xFF among them, eight times over.
ALL_BYTES = bytes(range(256)) * 8


def upload(s, data):
    """Send `data` and wait until the program has taken it, and what was
    typed before it."""
    s.peer.upload(data)


class Capture(unittest.TestCase):
    def test_same_file_as_the_linux_wprecv(self):
        incoming = b"$GPWPL,1\r\n$GPWPL,2\n" + ALL_BYTES + b"$END\r\n"
        s = Session(self, keys=True)
        n = s.run("WPRECV.COM CAP.TXT")
        s.start()
        self.assertTrue(s.peer.wait_opened())
        upload(s, incoming)
        s.key(ESC)
        s.finish()
        self.assertEqual(s.status(n), 0)
        self.assertEqual(s.read("CAP.TXT"), stored(incoming))
        self.assertEqual(s.stdout(n), START + stored(incoming))
        self.assertEqual(s.peer.lines_log()[-2:], [3, 0])

        status, _, linux_file = linux_wprecv(self, incoming)
        self.assertEqual(status, 0)
        self.assertEqual(linux_file, s.read("CAP.TXT"))

    def test_c_clears_the_screen_and_capture_goes_on(self):
        s = Session(self, keys=True)
        n = s.run("WPRECV.COM CAP.TXT", stdout=False)
        s.start()
        self.assertTrue(s.peer.wait_opened())
        upload(s, b"$ONE\r\n")
        s.key("c")
        upload(s, b"$TWO\r\n")
        s.key("C")                  # upper case: not a key of the capture
        upload(s, b"$THREE\n")
        s.key(ESC)
        s.finish()
        self.assertEqual(s.status(n), 0)
        self.assertEqual(s.read("CAP.TXT"), b"$ONE\r\r\n$TWO\r\r\n$THREE\r\n")
        self.assertEqual(s.screen(n), (["$TWO", "$THREE"], (2, 0)))


class Overwrite(unittest.TestCase):
    def test_yes_overwrites_and_bytes_that_waited_come_first(self):
        s = Session(self, keys=True)
        s.file("OLD.TXT", b"old contents\r\n")
        n = s.run("WPRECV.COM OLD.TXT")
        s.start()
        self.assertTrue(s.peer.wait_opened())
        upload(s, b"$EARLY\r\n")      # while the question waits
        s.key("y")
        upload(s, b"$LATE\n")
        s.key(ESC)
        s.finish()
        self.assertEqual(s.status(n), 0)
        self.assertEqual(s.read("OLD.TXT"), b"$EARLY\r\r\n$LATE\r\n")
        self.assertEqual(s.stdout(n), b"The file OLD.TXT already exists.  Do you wish to over-write it?\r\n"
                                      b"Overwriting file OLD.TXT.\r\n" + START + b"$EARLY\r\r\n$LATE\r\n")

    def test_answers_redirected_from_a_file(self):
        # Standard input redirected, as a DOS user may run it from a batch
        # file.  A file that ends without the awaited key is a "no" to the
        # question, and the end of the capture as Esc.
        s = Session(self)
        old = b"old contents\r\n"
        for name, keys in (("N", b"n"), ("UPPER", b"Y"), ("ESC", b"\x1b"), ("NONE", b""), ("YESC", b"y\x1b"),
                           ("Y", b"y")):
            s.file(name + ".KEY", keys)
        answers = ("N", "UPPER", "ESC", "NONE")
        declined = [s.run("WPRECV.COM OLD%d.TXT < %s.KEY" % (i, k)) for i, k in enumerate(answers)]
        for i in range(len(answers)):
            s.file("OLD%d.TXT" % i, old)
        s.file("OLDY.TXT", old)
        s.file("OLDE.TXT", old)
        emptied = s.run("WPRECV.COM OLDY.TXT < YESC.KEY")
        ended = s.run("WPRECV.COM OLDE.TXT < Y.KEY")
        fresh = s.run("WPRECV.COM NEW.TXT < ESC.KEY")
        fresh_ended = s.run("WPRECV.COM NEW2.TXT < NONE.KEY")
        s.start()
        s.finish()

        for i, n in enumerate(declined):
            with self.subTest(answer=answers[i]):
                self.assertEqual(s.status(n), 1)
                self.assertEqual(s.stdout(n), b"The file OLD%d.TXT already exists.  Do you wish to over-write it?\r\n"
                                              b"Upload terminated upon user request.\r\n" % i)
                self.assertEqual(s.read("OLD%d.TXT" % i), old)
        for n, name in ((emptied, "OLDY.TXT"), (ended, "OLDE.TXT")):
            with self.subTest(name):
                self.assertEqual(s.status(n), 0)
                self.assertEqual(s.read(name), b"")
        # Esc, or the end of the keys, before anything arrived: an empty file.
        for n, name in ((fresh, "NEW.TXT"), (fresh_ended, "NEW2.TXT")):
            with self.subTest(name):
                self.assertEqual(s.status(n), 0)
                self.assertEqual(s.stdout(n), START)
                self.assertEqual(s.read(name), b"")
        # Every run gave the port back.
        self.assertEqual(s.peer.lines_log()[-16:], [3, 0] * 8)


class Failures(unittest.TestCase):
    def test_failure_paths(self):
        s = Session(self)
        s.command("echo before")
        usage = s.run("WPRECV.COM")
        answers = [(s.run("WPRECV.COM " + option), option) for option in ("--help", "-h", "--version")]
        s.mkdir("ADIR")
        s.file("Y.KEY", b"y")
        directory = s.run("WPRECV.COM ADIR < Y.KEY")
        com2 = s.run("WPRECV.COM CAP.TXT 2")
        bad_port = s.run("WPRECV.COM CAP.TXT 0")
        s.start()
        s.finish()

        self.assertEqual(s.status(usage), 1)
        self.assertEqual(s.stdout(usage), b"This program receives waypoints from the Orveth receiver\r\n"
                                          b"into the specified waypoint file.\r\n"
                                          b"usage: wprecv file_name [com_port (1 or 2)]\r\n")
        self.assertEqual(s.screen(usage)[0], ["before"])     # not cleared

        # As the Linux program answers, but for what plays the ports; the
        # screen is not cleared, and the port not opened (DTR rises only for
        # the runs below that open it).
        for n, option in answers:
            with self.subTest(option):
                self.assertEqual(s.status(n), 0)
                self.assertEqual(s.screen(n)[0], ["before"])
                self.assertEqual(s.stdout(n), pc_answer("wprecv", option))

        # A directory exists, so the question comes; the open then fails.
        self.assertEqual(s.status(directory), 0)
        self.assertEqual(s.stdout(directory), b"The file ADIR already exists.  Do you wish to over-write it?\r\n"
                                              b"Overwriting file ADIR.\r\nerror in opening file ADIR\r\n")
        self.assertEqual(s.peer.lines_log()[-2:], [3, 0])
        self.assertEqual(s.peer.dtr_changes(), [True, False])    # this run's alone

        self.assertEqual(s.status(com2), 1)
        self.assertEqual(s.stdout(com2), b"error opening serial port 1 at 4800 baud\r\n")
        self.assertEqual(s.screen(com2), (["Serial Port setup error."], (1, 0)))
        self.assertFalse(s.exists("CAP.TXT"))

        self.assertEqual(s.status(bad_port), 1)
        self.assertEqual(s.stdout(bad_port), b"")
        self.assertEqual(s.screen(bad_port)[0][-1], "wprecv: com_port must be 1 (COM1) or 2 (COM2), not 0")


class Breaks(unittest.TestCase):
    # DOSBox 0.74's BIOS does not raise INT 1Bh for Ctrl-Break, so only
    # Ctrl-C can be shown here; both end in the same request.
    def test_ctrl_c_during_capture_keeps_what_was_received(self):
        s = Session(self, keys=True)
        n = s.run("WPRECV.COM CAP.TXT", stdout=False)
        s.start()
        self.assertTrue(s.peer.wait_opened())
        upload(s, b"$KEPT\r\n")
        s.key("ctrl+c")
        s.finish()
        self.assertEqual(s.status(n), 130)
        self.assertEqual(s.read("CAP.TXT"), b"$KEPT\r\r\n")
        self.assertEqual(s.peer.lines_log()[-2:], [3, 0])
        rows, _ = s.screen(n)
        self.assertEqual(rows[-1], "wprecv: interrupted; what was received so far is kept.")

    def test_ctrl_c_at_the_question_leaves_the_file(self):
        s = Session(self, keys=True)
        s.file("OLD.TXT", b"old\r\n")
        n = s.run("WPRECV.COM OLD.TXT")
        s.start()
        self.assertTrue(s.peer.wait_opened())
        s.key("ctrl+c")
        s.finish()
        self.assertEqual(s.status(n), 130)
        self.assertEqual(s.read("OLD.TXT"), b"old\r\n")
        self.assertEqual(s.peer.lines_log()[-2:], [3, 0])
        rows, _ = s.screen(n)
        self.assertEqual(rows[-1], "wprecv: interrupted; nothing was received into OLD.TXT, which is left as it was.")


if __name__ == "__main__":
    unittest.main()
