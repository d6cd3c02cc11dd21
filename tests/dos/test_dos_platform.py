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
