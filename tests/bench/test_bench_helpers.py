"""The benchmark's own arithmetic: how it counts lost bytes and what it
expects on a terminal.  A fault here would make every loss figure in
bench/RESULTS.md wrong without any run failing."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import streams  # noqa: E402  (what must arrive)


class CompareTest(unittest.TestCase):
    data = streams.waypoint_data(200000)

    def test_counts(self):
        d = self.data
        cases = [
            ("the same", d, (0, 0)),
            ("nothing arrived", b"", (len(d), 0)),
            ("a gap in the middle", d[:50000] + d[58192:], (8192, 0)),
            ("several gaps", d[:1000] + d[1500:90000] + d[90001:150000] + d[160000:], (500 + 1 + 10000, 0)),
            ("the end missing", d[:123456], (len(d) - 123456, 0)),
            ("the start missing", d[4096:], (4096, 0)),
            ("one byte changed", d[:7000] + b"#" + d[7001:], (1, 1)),
            ("bytes inserted", d[:7000] + b"noise" + d[7000:], (0, 5)),
            ("a gap, then a changed byte", d[:1000] + d[3000:9000] + b"#" + d[9001:], (2001, 1)),
            ("junk after the end", d + b"junk", (0, 4)),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(streams.compare(d, got), want)

    def test_a_lost_line_is_not_found_in_a_later_one(self):
        # Waypoint lines look alike; a gap must end where the stream really
        # goes on, not at the first line with the same shape.
        lines = self.data.split(b"\r\n")
        got = b"\r\n".join(lines[:10] + lines[11:])
        self.assertEqual(streams.compare(self.data, got), (len(lines[10]) + 2, 0))


class RenderTest(unittest.TestCase):
    def test_code_page_437(self):
        cases = [
            (b"$GPWPL,A*5A\r\n", b"$GPWPL,A*5A\r\n"),   # text and the acting controls pass
            (b"\x07\x08\x09", b"\x07\x08\x09"),
            (b"\x00", b" "),                            # NUL shows blank
            (b"\x01\x1b\x1f", "\u263a\u2190\u25bc".encode()),
            (b"\x7f", "\u2302".encode()),
            (b"\x80\x90\xf8\xff", "\u00c7\u00c9\u00b0\u00a0".encode()),
            (b"caf\x82 \xb3", "caf\u00e9 \u2502".encode()),
        ]
        for raw, shown in cases:
            with self.subTest(raw=raw):
                self.assertEqual(streams.render(raw), shown)

    def test_wprecv_screen_on_a_terminal(self):
        # LF goes out as CR LF (the text stream), which the terminal's
        # ONLCR makes CR CR LF; a received CR LF shows as CR CR CR LF.
        self.assertEqual(streams.onlcr(streams.render(streams.text_stream(b"a\r\n\x1b\n"))),
                         b"a\r\r\r\n" + "\u2190".encode() + b"\r\r\n")


class WaypointDataTest(unittest.TestCase):
    def test_checksums_and_specials(self):
        data = streams.waypoint_data(40000)
        lines = [l for l in data.split(b"\r\n")[:-1] if l.startswith(b"$PMGNWPL")]
        self.assertGreater(len(lines), 300)
        for line in lines:
            body, cks = line[1:].rsplit(b"*", 1)
            x = 0
            for c in body:
                x ^= c
            self.assertEqual(int(cks, 16), x, line)
        self.assertIn(bytes(range(256)), data)
        self.assertEqual(len(set(lines)), len(lines))  # every line its own


if __name__ == "__main__":
    unittest.main()
