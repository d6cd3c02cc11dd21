"""The DOS runtime's own services where the programs' tests do not reach
them: the tick clock across midnight."""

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


if __name__ == "__main__":
    unittest.main()
