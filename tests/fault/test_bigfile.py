# SPDX-License-Identifier: MIT
"""wpsend streams a file of 1 GB in the memory it needs for one of 1 MB:
the file is read line by line, never held."""

import os
import shutil
import subprocess
import time
import unittest

from wptest import Line, TempDir, env_with, program

MB = 1 << 20


def segmented_file(path, segments):
    """`segments` blocks of 1 MB, each a few text lines (one a waypoint
    line) and then a hole, which reads as NUL bytes: long lines that do not
    start with "$", so they are read and skipped.  Sparse: it takes almost
    no disk."""
    expected = b""
    with open(path, "wb") as f:
        for i in range(segments):
            f.seek(i * MB)
            waypoint = b"$PVWPT,%05d,5130.000,N,00007.000,W" % i
            f.write(b"\n" + waypoint + b"\r\n" + b"; a comment line, not sent\r\n" * 20)
            expected += waypoint + b"\r\n"
        f.truncate(segments * MB)
    return expected + b"\r\n"


def send_and_measure(path):
    """Run wpsend on `path`; (status, bytes on the line, peak resident KB)."""
    line = Line()
    try:
        p = subprocess.Popen([program("wpsend"), path], env=env_with(WP_COM1=line.path),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line.wait_opened_by(p)
        line.release_slave()
        # Not p.poll(): the child must be left for wait4, which gives its usage.
        end = time.monotonic() + 600
        while time.monotonic() < end:
            line.read_for(0.2)
            if os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                break
        else:
            p.kill()
        _, wait_status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(wait_status)
        p.stderr.close()
        line.read_until_quiet(0.3)
        return p.returncode, line.received, usage.ru_maxrss
    finally:
        line.close()


class BigFile(unittest.TestCase):
    def test_one_gigabyte_in_constant_memory(self):
        with TempDir() as d:
            self.assertGreater(shutil.disk_usage(d).free, 64 * MB)
            small = os.path.join(d, "small.txt")
            big = os.path.join(d, "big.txt")
            small_expected = segmented_file(small, 1)
            big_expected = segmented_file(big, 1024)
            self.assertEqual(os.path.getsize(big), 1 << 30)

            status, sent, small_rss = send_and_measure(small)
            self.assertEqual((status, sent), (0, small_expected))
            status, sent, big_rss = send_and_measure(big)
            self.assertEqual(status, 0)
            self.assertEqual(sent, big_expected)
            # Peak resident memory, in KB: within 4 MB of the 1 MB run.
            self.assertLess(big_rss - small_rss, 4096, (small_rss, big_rss))


if __name__ == "__main__":
    unittest.main()
