# SPDX-License-Identifier: MIT
"""The benchmark's own arithmetic: how it counts lost bytes, what it
expects on a terminal, and how it reads a callgrind profile.  A fault here
would make every loss figure, or every instruction and call count, in
bench/RESULTS.md wrong without any run failing."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import callgrind  # noqa: E402
import capture  # noqa: E402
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


# A profile as callgrind writes it with --compress-strings=no: the idle wait
# (host/) calls the line's wait and the model (pc/); a call within a file
# names no file; code inlined from a header is marked with fi=/fe=.
PROFILE = """# callgrind format
version: 1
positions: line
events: Ir
summary: 490

ob=/bin/prog
fl={root}/host/idle.cpp
fn=host_idle(int, bool)
10 50
cfi={root}/host/line.cpp
cfn=(anonymous namespace)::line_wait()
calls=1 20
11 60
cfi={root}/pc/cpu.cpp
cfn=pc_model_poll()
calls=1 30
12 400

fl={root}/host/line.cpp
fn=(anonymous namespace)::line_wait()
20 10
cfi={root}/pc/uart.cpp
cfn=uart_input(int)
calls=1 40
21 20
cfi=./io/../sysdeps/unix/sysv/linux/read.c
cfn=read
calls=1 0
22 0
cfi=/usr/include/c++/12/bits/atomic_base.h
cfn=ring_get(short)
calls=2 488
23 30

fl={root}/pc/cpu.cpp
fn=pc_model_poll()
30 100
cfn=step() [clone .part.0]
calls=2 50
31 60
cfi={root}/pc/uart.cpp
cfn=uart_read(int, int)
calls=3 40
32 240
fn=step() [clone .part.0]
50 50
fi={root}/pc/hw.h
5 10
fe={root}/pc/cpu.cpp

fl={root}/pc/uart.cpp
fn=uart_read(int, int)
40 240
fn=uart_input(int)
45 20

fl=/usr/include/c++/12/bits/atomic_base.h
fn=ring_get(short)
488 6
fi={root}/host/line.cpp
60 4
cfi={root}/pc/uart.cpp
cfn=uart_input(int)
calls=1 45
61 20
"""


class CallgrindProfileTest(unittest.TestCase):
    def test_counts_and_parts(self):
        with tempfile.TemporaryDirectory() as root:
            for name in ("host/idle.cpp", "host/line.cpp", "pc/cpu.cpp", "pc/uart.cpp", "pc/hw.h"):
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                open(os.path.join(root, name), "w").close()
            path = os.path.join(root, "out.cg")
            with open(path, "w") as f:
                f.write(PROFILE.format(root=root))
            prof = callgrind.Profile(path, root=root, model_dir="pc/")
            got = prof.figures("received")
            self.assertEqual(got["instructions"], 490)
            self.assertEqual(got["model"], 100 + 60 + 240 + 20)
            # ring_get begins with an inlined atomic load: callgrind names it
            # by the library's header, but it is line.cpp's.
            self.assertEqual(got["files"], {"host/idle.cpp": 50, "host/line.cpp": 14, "pc/cpu.cpp": 150,
                                            "pc/hw.h": 10, "pc/uart.cpp": 260, "(not our code)": 6})
            # idle -> line, idle -> cpu, line -> uart, ring_get -> uart, cpu -> uart (3)
            self.assertEqual(got["calls_between_files"], 7)
            self.assertEqual(got["calls_into"], {"host/line.cpp": 1, "pc/cpu.cpp": 1, "pc/uart.cpp": 5})
            # cpu's step (2), line_wait -> ring_get (2)
            self.assertEqual(got["calls_within_a_file"], 4)
            self.assertEqual(got["calls_out_of_our_code"], 1)
            # The idle wait runs 510, of which 440 in the model, reached
            # from itself, from the line's wait and from ring_get.
            self.assertEqual(prof.part(("host_idle",), True), 70)
            self.assertEqual(prof.part(("line_wait",), False), 60)
            self.assertIsNone(prof.part(("no_such_function",), False))

    def test_per_byte_is_the_difference_over_the_bytes(self):
        short = {"instructions": 1000, "idle_wait": None, "files": {"a.cpp": 100}}
        long_ = {"instructions": 5000, "idle_wait": None, "files": {"a.cpp": 500, "b.cpp": 40}}
        self.assertEqual(callgrind.per_byte(short, long_, 100),
                         {"instructions": 40, "idle_wait": None, "files": {"a.cpp": 4, "b.cpp": 0.4}})


class LinePaceTest(unittest.TestCase):
    def test_every_line_takes_each_byte_and_each_line_is_first_as_often(self):
        # The reader of the line written first pays more for the same byte:
        # a fixed order would favour the programs written last.
        writes = []
        real = capture.os.write
        capture.os.write = lambda fd, b: writes.append((fd, b)) or len(b)
        try:
            sent = capture.at_line_pace([7, 8, 9], b"abcdef")
        finally:
            capture.os.write = real
        self.assertEqual(sent, 6)
        self.assertEqual(len(writes), 18)
        for i, byte in enumerate(b"abcdef"):
            this = writes[3 * i:3 * i + 3]
            self.assertEqual(sorted(fd for fd, _ in this), [7, 8, 9])
            self.assertTrue(all(b == bytes([byte]) for _, b in this))
        firsts = [writes[3 * i][0] for i in range(6)]
        self.assertEqual(sorted(firsts), [7, 7, 8, 8, 9, 9])


if __name__ == "__main__":
    unittest.main()
