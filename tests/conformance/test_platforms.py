# SPDX-License-Identifier: MIT
"""The MS-DOS wpsend under DOSBox and the Windows one under Wine against the
same model, with fewer scenarios (each costs a DOSBox session or a Wine
run, or the QEMU guest's boot).  Their harnesses narrow what is drawn: the file is the scenario, and
the receiver reads the line as it comes and says nothing (DOSBox's
nullmodem, Wine's serial port and the guest's real 8250 give the test no say in the line's pace).
wprecv there is left to their own suites: under DOSBox its keys come from
the emulated keyboard or a key file read at once, so a capture's steps
cannot be timed against what it shows."""

import os
import sys
import unittest

from hypothesis import given, settings, strategies as st

import scenarios
from test_conformance import SETTINGS

for folder in ("dos", "win", "qemu"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", folder))
import dosbox  # noqa: E402
import guest  # noqa: E402
import wine  # noqa: E402

# Scenarios for each: a DOSBox session or a boot of the guest plays a batch
# of files, a Wine run one file.  WP_CONFORMANCE_PLATFORM_EXAMPLES sets all.
def fewer(default):
    return settings(SETTINGS, max_examples=int(os.environ.get("WP_CONFORMANCE_PLATFORM_EXAMPLES", default)))


@st.composite
def plain_sends(draw):
    """A file and nothing else: standard output a file or pipe, the line read
    as it comes."""
    return scenarios.Send(draw(scenarios.file_contents()), 1, 0, False, 65536, 0, False, False)


def check(test, scn, status, out, wire, message=b""):
    e = scn.expected()
    where = "\n%r\ngot status %r, standard output %r, line %r, message %r" % (scn, status, out, wire, message)
    if e.refusal is not None:
        test.assertNotEqual(status, 0, "status" + where)
        test.assertIn(e.refusal.encode(), message, "the refusal's message" + where)
    else:
        test.assertEqual(status, e.status, "status" + where)
    test.assertEqual(wire, e.wire, "bytes on the line" + where)
    test.assertEqual(out, e.shown, "standard output" + where)


class DosSending(unittest.TestCase):
    """WPSEND.COM on a batch of files in one DOSBox session, its standard
    output redirected to a file."""

    @fewer(10)
    @given(st.lists(plain_sends(), min_size=1, max_size=6))
    def test_wpsend_com_does_what_the_model_does(self, sends):
        s = dosbox.Session(self)
        for i, scn in enumerate(sends):
            s.file("F%d.TXT" % i, scn.file())
            s.run("WPSEND.COM F%d.TXT" % i)
        s.start()
        s.finish()
        runs = s.peer.per_run()
        self.assertEqual(len(runs), len(sends), s.peer.events)
        for i, scn in enumerate(sends):
            rows, _ = s.screen(i + 1)
            check(self, scn, s.status(i + 1), s.stdout(i + 1), runs[i], "\n".join(rows).encode("latin-1"))


class WineSending(wine.PrefixTest):
    """wpsend.exe under Wine, its COM1 a pty the test reads."""

    programs = ("wpsend.exe",)

    @fewer(20)
    @given(plain_sends())
    def test_wpsend_exe_does_what_the_model_does(self, scn):
        path = os.path.join(self.wine.dir, "wp.txt")
        with open(path, "wb") as f:
            f.write(scn.file())
        if self.wine.user is not None:
            os.chown(path, self.wine.user.pw_uid, self.wine.user.pw_gid)
        line = self.wine.line("COM1")
        try:
            p = self.wine.start("wpsend.exe", ["wp.txt"])
            try:
                out, err = p.communicate(timeout=wine.RUN_LIMIT)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            wire = line.read_until_quiet(0.3)
        finally:
            line.close()
            self.wine.map("COM1", "/nonexistent")
        check(self, scn, p.returncode, out, wire, err)
        self.assertEqual(err if scn.expected().refusal is None else b"", b"")



class GuestSending(unittest.TestCase):
    """The Linux wpsend on the guest kernel's 8250 driver under QEMU, one
    boot for each batch of files, the line read as fast as it comes."""

    @classmethod
    def setUpClass(cls):
        guest.require_guest()

    @fewer(3)
    @given(st.lists(plain_sends(), min_size=1, max_size=6))
    def test_wpsend_on_a_real_uart_does_what_the_model_does(self, sends):
        g = guest.Guest(dict(("f%d.txt" % i, scn.file()) for i, scn in enumerate(sends)))
        try:
            for i, scn in enumerate(sends):
                r = g.run("f%d" % i, "wpsend", "f%d.txt" % i)
                check(self, scn, r.status, r.out, r.line, r.err)
                if scn.expected().refusal is None:
                    self.assertEqual(r.err, b"", scn)
        finally:
            g.close()


if __name__ == "__main__":
    unittest.main()
