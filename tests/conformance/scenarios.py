# SPDX-License-Identifier: MIT
"""The scenarios the conformance tests generate, and how Hypothesis draws
them.  A scenario's repr is a case ready to paste into a table test: the
inputs, then what the model says comes out."""

import signal

from hypothesis import strategies as st

import model

# Bytes that matter to a text file, a waypoint line or the screen, among
# plain ones.
SPECIAL = b"$\r\n\x1a\x00\t\x07\x08\x1b\x7f\x80\xb0\xef\xbb\xbf\xfe\xff"
PLAIN = b"AZaz09,.*-"


def byte_strings(max_size):
    return st.binary(max_size=max_size) | st.lists(
        st.sampled_from(list(SPECIAL + PLAIN)), max_size=max_size).map(bytes)


@st.composite
def waypoint_lines(draw):
    """A file as lines, each with a start, a body and an end of its own."""
    out = b""
    for _ in range(draw(st.integers(0, 6))):
        start = draw(st.sampled_from([b"$", b"$", b"$", b" ", b"A", b"", b"\x1a"]))
        if draw(st.booleans()):
            # Around the 179-character piece: a line of 178 characters
            # before its newline is read whole, one of 179 is not.
            body = b"x" * (draw(st.sampled_from([177, 178, 179, 180])) - len(start))
        else:
            body = draw(st.sampled_from([b"GPWPL,4917.16,N,12310.64,W,001", b""]) | byte_strings(12))
        end = draw(st.sampled_from([b"\n", b"\r\n", b"\r\r\n", b""]))
        out += start + body + end
    return out


@st.composite
def file_contents(draw):
    mark = draw(st.sampled_from([b"", b"", b"", model.UTF8_BOM, model.UTF8_BOM, model.UTF8_BOM]
                                + [m for m, _ in model.WIDE_MARKS]))
    body = draw(st.one_of(waypoint_lines(), waypoint_lines(), byte_strings(400)))
    return mark + body


class Send:
    """wpsend sends `content` (its standard output a pipe, or a terminal);
    the receiver sends `incoming` bytes from the start while it reads the
    line `read_size` bytes at a time, pausing `read_pause` seconds between
    reads, from the start or only once it has sent all it had."""

    def __init__(self, content, repeat, incoming, read_late, read_size, read_pause, on_terminal, com2):
        self.content = content
        self.repeat = repeat
        self.incoming = incoming
        self.read_late = read_late
        self.read_size = read_size
        self.read_pause = read_pause
        self.on_terminal = on_terminal
        self.com2 = com2

    def file(self):
        return self.content * self.repeat

    def expected(self):
        return model.wpsend(self.file(), self.on_terminal)

    def __repr__(self):
        e = self.expected()
        lines = ["Send(content=%r, repeat=%d, incoming=%d, read_late=%r, read_size=%d, read_pause=%r, "
                 "on_terminal=%r, com2=%r)" % (_short(self.content), self.repeat, self.incoming, self.read_late,
                                               self.read_size, self.read_pause, self.on_terminal, self.com2)]
        if self.repeat == 1 and e.refusal is None:
            lines.append("    as a Transfers case: (\"found by conformance\", %r, %r)" % (_short(self.content), _short(e.wire)))
        lines.append("    the model: status %r, %d bytes on the line" % (e.status, len(e.wire)))
        return "\n".join(lines)


@st.composite
def sends(draw, big=True):
    content = draw(file_contents())
    repeat = 1
    incoming = 0
    read_late = False
    if big and draw(st.booleans()):
        # A long transfer, more than the line's device holds, with the
        # receiver talking back all through it, more than the device holds
        # too: the program must take what comes while it sends.
        content = content or b"$"
        repeat = draw(st.sampled_from([150_000, 20_000])) // len(content) + 1
        incoming = draw(st.sampled_from([100_000, 100_000, 0, 100]))
        read_late = draw(st.sampled_from([True, True, False]))
    read_size = draw(st.sampled_from([65536, 4096, 64, 1]))
    read_pause = draw(st.sampled_from([0, 0, 0.001]))
    return Send(content, repeat, incoming, read_late, read_size, read_pause,
                draw(st.booleans()), draw(st.booleans()))


class Step:
    """During the capture the receiver sends `data`; once the screen shows
    it, `key` is typed (None: no key)."""

    def __init__(self, data, key):
        self.data, self.key = data, key

    def __repr__(self):
        return "Step(%r, %r)" % (_short(self.data), self.key)


class Capture:
    """wprecv captures into `name`.  `existing`: the file's content before,
    or None when there is none (then there is no question).  `keys`: "tty"
    (typed on its terminal), "pipe" (written into a pipe, which the test
    closes after `pipe_ends_after` steps, or never) or "none" (standard
    input /dev/null).  `before`: what waited on the line before it started;
    `question`: what came while the question waited, then `answer`;
    `steps`: the capture; `signal`: the break that ends a capture no Esc
    ended.  `pace`: the receiver sends in pieces of this size."""

    name = "up.txt"

    def __init__(self, keys, existing, before, question, answer, steps, signal_number, pace, pipe_ends_after):
        self.keys = keys
        self.existing = existing
        self.before = before
        self.question = question
        self.answer = answer
        self.steps = steps
        self.signal = signal_number
        self.pace = pace
        self.pipe_ends_after = pipe_ends_after

    def expected(self):
        return model.wprecv(self)

    def __repr__(self):
        outcome = self.expected()[0]
        return ("Capture(keys=%r, existing=%r, before=%r, question=%r, answer=%r,\n"
                "        steps=%r, signal_number=%r, pace=%r, pipe_ends_after=%r)\n"
                "    the model: status %r, file %r, standard error %r"
                % (self.keys, self.existing, _short(self.before), _short(self.question), self.answer,
                   self.steps, self.signal, self.pace, self.pipe_ends_after,
                   outcome.status, _short(outcome.file), outcome.errors))


def _short(data):
    """Bytes as a Python expression that makes them, long repetitions of a
    few bytes written as such."""
    if data is None or len(data) <= 40:
        return data
    parts = []
    plain = b""
    pos = 0
    while pos < len(data):
        for size in range(1, 9):
            unit = data[pos:pos + size]
            count = 1
            while data[pos + count * size:pos + (count + 1) * size] == unit:
                count += 1
            if count * size >= 16 and count >= 3:
                break
        else:
            plain += data[pos:pos + 1]
            pos += 1
            continue
        if plain:
            parts.append(repr(plain))
            plain = b""
        parts.append("%r * %d" % (unit, count))
        pos += count * size
    if plain:
        parts.append(repr(plain))
    return _Expr(" + ".join(parts))


class _Expr:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


CAPTURE_KEYS = [ord("c"), ord("C"), ord("x"), 0x00, ord("y")]


@st.composite
def captures(draw, keys_modes=("tty", "pipe", "none"), max_question=20_000):
    keys = draw(st.sampled_from(keys_modes))
    existing = draw(st.none() | byte_strings(20))
    size = draw(st.sampled_from([0, 0, 10, 4097, 5000, 9000]))
    before = b"B" * size
    question = b""
    answer = None
    if existing is not None:
        question = draw(byte_strings(30) | st.integers(4000, max_question).map(lambda n: b"Q" * n))
        # Keys from a pipe may end without an answer; from /dev/null there
        # is none.
        answers = {"tty": [ord("y"), ord("y"), ord("n"), ord("Y")],
                   "pipe": [ord("y"), ord("y"), ord("n"), None],
                   "none": [None]}[keys]
        answer = draw(st.sampled_from(answers))
    steps = []
    typed = keys != "none"
    for _ in range(draw(st.integers(0, 4))):
        data = draw(byte_strings(60) | st.integers(1, 20_000).map(lambda n: b"$D,1\r\n" * (n // 6 + 1)))
        key = draw(st.sampled_from(CAPTURE_KEYS)) if typed and draw(st.booleans()) else None
        steps.append(Step(data, key))
    pipe_ends_after = None
    if keys == "pipe":
        pipe_ends_after = draw(st.none() | st.integers(0, len(steps)))
        if existing is not None and answer is None:
            pipe_ends_after = 0     # no answer: the keys end at the question
        if pipe_ends_after is not None:
            # Nothing is typed into a pipe that has ended.
            for step in steps[pipe_ends_after:]:
                step.key = None
    # How the capture ends: Esc where keys can be typed still, else a break.
    if typed and (pipe_ends_after is None) and draw(st.booleans()):
        steps.append(Step(draw(byte_strings(20)), model.ESC))
    signal_number = int(draw(st.sampled_from([signal.SIGTERM, signal.SIGINT, signal.SIGHUP])))
    pace = draw(st.sampled_from([65536, 65536, 512, 1]))
    return Capture(keys, existing, before, question, answer, steps, signal_number, pace, pipe_ends_after)
