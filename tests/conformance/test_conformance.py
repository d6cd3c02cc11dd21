# SPDX-License-Identifier: MIT
"""wpsend and wprecv against the model of what they are to do: Hypothesis
draws scenarios (a file of any bytes; what the receiver sends before
setup, at the overwrite question, during the capture and while a file is
sent; keys typed, none at all, or keys that end; how the line is read), the
Linux programs play them over ptys, and the line, the file, the screen and
the status must be the model's.

The draws are fixed (derandomized) and their number bounded, so every run
plays the same scenarios; WP_CONFORMANCE_EXAMPLES sets how many.  A failing
scenario is shrunk, and printed as a case for the table tests.

Left to the other suites: the terminal's ASCII form (other locales), a
screen held by XOFF or a pipe nobody reads (only tolerated here, through the
note that says what it missed), ports that cannot be opened, files that
cannot be read or written, breaks other than SIGTERM, SIGINT and SIGHUP, and
bytes that come while Esc is being read (the description leaves them
unstored, and when they come cannot be told from outside)."""

import os
import unittest

from hypothesis import HealthCheck, given, settings

import linux
import scenarios

EXAMPLES = int(os.environ.get("WP_CONFORMANCE_EXAMPLES", "80"))

SETTINGS = settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
                    suppress_health_check=list(HealthCheck), print_blob=False)


def check_send(test, scn, got):
    e = scn.expected()
    where = "\n%r\ngot %r" % (scn, got)
    if e.refusal is not None:
        test.assertNotEqual(got.status, 0, "status" + where)
        test.assertIn(e.refusal.encode(), got.err, "the refusal's message" + where)
    else:
        test.assertEqual((got.status, got.err), (e.status, b""), "status and standard error" + where)
    test.assertTrue(got.wire == e.wire, "bytes on the line: %s, not %s%s"
                    % (linux.abbreviated(got.wire), linux.abbreviated(e.wire), where))
    test.assertTrue(got.out == e.shown, "standard output: %s, not %s%s"
                    % (linux.abbreviated(got.out), linux.abbreviated(e.shown), where))


def check_capture(test, scn, got):
    outcomes = scn.expected()
    where = "\n%r\ngot %r" % (scn, got)
    for e in outcomes:
        file = scn.existing if e.file is None else e.file
        if (got.status, got.file, got.err) == (e.status, file, e.errors) and linux.shows(got.screen, e.screen()):
            return
    e = outcomes[0]
    file = scn.existing if e.file is None else e.file
    test.assertEqual((got.status, got.err), (e.status, e.errors), "status and standard error" + where)
    test.assertTrue(got.file == file, "the file: %s, not %s%s"
                    % (linux.abbreviated(got.file), linux.abbreviated(file), where))
    test.fail("the screen: %s, not %s%s" % (linux.abbreviated(got.screen), linux.abbreviated(e.screen()), where))


class Sending(unittest.TestCase):
    @SETTINGS
    @given(scenarios.sends())
    def test_wpsend_does_what_the_model_does(self, scn):
        check_send(self, scn, linux.run_send(scn))


class Capturing(unittest.TestCase):
    @SETTINGS
    @given(scenarios.captures())
    def test_wprecv_does_what_the_model_does(self, scn):
        check_capture(self, scn, linux.run_capture(scn))


if __name__ == "__main__":
    unittest.main()
