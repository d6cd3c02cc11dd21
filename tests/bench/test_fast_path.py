# SPDX-License-Identifier: MIT
"""wprecv's two quick ways at the line's pace, seen from what it does under
strace (bench/fastpath.py): its waits are reads of its line, not polls, and
Esc's SIGURG ends the read that waits.  Either gone, nothing else fails:
a byte costs a third system call, or Esc waits out the read's half second."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import fastpath  # noqa: E402
import procs  # noqa: E402
import wptest  # noqa: E402


@unittest.skipUnless(shutil.which("strace"), "needs strace (tools/install-deps.sh)")
class FastPathTest(unittest.TestCase):
    def test_both_quick_ways_are_taken(self):
        # LeakSanitizer cannot run under a tracer; a sanitizer build would
        # end with its complaint in place of wprecv's own status.
        asan = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        self.addCleanup(lambda: os.environ.pop("ASAN_OPTIONS") if asan is None else
                        os.environ.__setitem__("ASAN_OPTIONS", asan))
        pump = procs.Pump()
        try:
            with tempfile.TemporaryDirectory(prefix="wpfast.") as work:
                res = fastpath.trace_paths(os.path.abspath(wptest.BIN), work, pump, seconds=2.0)
        finally:
            procs.end_leftovers()
            pump.close()
        got = res["wprecv"]
        self.assertTrue(got["exited"], "wprecv did not end on Esc")
        self.assertTrue(got["line_pace_read"],
                        "the line-pace read is not taken: %d polls for %d reads of the line, %.2f calls a byte"
                        % (got["waits"], got["line_reads"], got["calls_per_byte"]))
        self.assertTrue(got["sigurg"], "no SIGURG came for Esc: the keys' signal is gone")
        self.assertEqual(got["reads_left_to_run_out"], 0,
                         "Esc did not end the read that waited: it ran out its half second")


if __name__ == "__main__":
    unittest.main()
