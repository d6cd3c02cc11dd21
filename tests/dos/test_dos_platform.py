# SPDX-License-Identifier: MIT
"""The DOS runtime's own services where the programs' tests do not reach
them: the tick clock across midnight, key codes from redirected input."""

import unittest

from dosbox import Session

TICKS_PER_DAY = 0x1800B0


class Clock(unittest.TestCase):
    def test_ticks_count_on_across_midnight(self):
        s = Session(self, com1=False)
        s.command("DOSTOOL MIDNIGHT M.TXT")
        s.start()
        s.finish()
        elapsed, start, end = (int(x) for x in s.read("M.TXT").split())
        self.assertGreater(start, TICKS_PER_DAY - 30)
        self.assertLess(end, start)             # the BIOS count started again
        # The clock went on by what the BIOS counted up to midnight and after
        # it (a tick may fall between the two readings at the end).
        self.assertIn(elapsed - ((TICKS_PER_DAY - start) + end), (-1, 0))
        self.assertLess(elapsed, 60)



class Files(unittest.TestCase):
    def test_a_failed_read_is_not_the_end_of_the_file(self):
        # 30 lines of 36 bytes: the stream's first read of 512 bytes holds
        # 14 of them and the head of the 15th; the read after it fails.
        s = Session(self, com1=False)
        s.file("WP.TXT", b"".join(b"$GPWPL,%04d,5130.000,N,00007.000,W\r\n" % i for i in range(30)))
        s.command("DOSTOOL READERR WP.TXT R.TXT")
        s.start()
        s.finish()
        lines = s.read("R.TXT").split(b"\r\n")
        self.assertEqual(lines[:14], [b"35"] * 14)          # CR dropped, LF kept
        # The piece the error cut short comes back, and pc_ferror says why.
        self.assertEqual(lines[14:17], [b"8", b"-1 invalid handle", b""])


class Keys(unittest.TestCase):
    def test_redirected_input_gives_its_bytes_then_ends(self):
        s = Session(self, com1=False)
        s.file("IN.KEY", b"y\x1b\x00;\xff\r")
        s.file("EMPTY.KEY", b"")
        s.command("DOSTOOL KEYS K1.TXT < IN.KEY")
        s.command("DOSTOOL KEYS K2.TXT < EMPTY.KEY")
        s.start()
        s.finish()
        self.assertEqual(s.read("K1.TXT").split(), [b"121", b"27", b"0", b"59", b"255", b"13", b"-1"])
        self.assertEqual(s.read("K2.TXT").split(), [b"-1"])

if __name__ == "__main__":
    unittest.main()
