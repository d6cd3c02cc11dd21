# SPDX-License-Identifier: MIT
"""What wpsend and wprecv do, written down as a small program: the bytes on
the line, the file, the screen and the exit status, for a scenario the
tests play against the real programs.

It is written from what the programs are described to do and from their
manual pages (the file before the screen, the receive buffer's laps and
status 2, the end of redirected keys, the byte order marks), not from their
code: where the two disagree, one of them is wrong, and the test says so.

Nothing here knows about processes or ptys; tests/conformance runs them."""

from wptest import CLEAR, START, pc_glyph

RING = 8192             # the driver's receive ring, in bytes
PIECE = 179             # wpsend's line buffer holds 179 characters and a NUL

ESC = 0x1B

UTF8_BOM = b"\xef\xbb\xbf"
# Longest first: a UTF-32 little-endian mark begins as UTF-16's does.
WIDE_MARKS = ((b"\xff\xfe\x00\x00", "UTF-32"), (b"\x00\x00\xfe\xff", "UTF-32"),
              (b"\xff\xfe", "UTF-16"), (b"\xfe\xff", "UTF-16"))

def glyph(byte):
    """One byte as a UTF-8 terminal shows it: the PC's glyph, or the byte
    itself where it acts."""
    return pc_glyph(byte).encode()


def render(data):
    return b"".join(glyph(b) for b in data)


def text_write(data):
    """A text stream's stored form: each LF as CR LF."""
    return data.replace(b"\n", b"\r\n")


def terminal(stream):
    """What a pty's master reads of what a program wrote to its slave side
    in the terminal's usual output mode (ONLCR: LF as CR LF)."""
    return stream.replace(b"\n", b"\r\n")


def text_pieces(data):
    """A file read as DOS text in wpsend's pieces: the first Ctrl-Z ends it,
    every CR is dropped, and each piece holds up to 179 characters, ending
    after a newline when one comes within them."""
    cut = data.find(b"\x1a")
    if cut >= 0:
        data = data[:cut]
    data = data.replace(b"\r", b"")
    pieces = []
    while data:
        end = data.find(b"\n", 0, PIECE)
        size = end + 1 if end >= 0 else min(PIECE, len(data))
        pieces.append(data[:size])
        data = data[size:]
    return pieces


class Sent:
    """What wpsend does with a file: `wire` (bytes on the line), `shown`
    (its standard output: written as a text stream; on a terminal, after the
    screen is cleared, each byte as the PC's glyph), `status`, and
    `refusal` (a word its message must hold, or None)."""

    def __init__(self, wire, shown, status, refusal=None):
        self.wire, self.shown, self.status, self.refusal = wire, shown, status, refusal


def wpsend(content, on_terminal=False):
    for mark, name in WIDE_MARKS:
        if content.startswith(mark):
            # A wide text is refused before anything goes out; the screen
            # has been cleared, and the message goes to standard error.
            return Sent(b"", CLEAR if on_terminal else b"", 1, name)
    if content.startswith(UTF8_BOM):
        content = content[len(UTF8_BOM):]
    wire = b""
    shown = b""
    for piece in text_pieces(content):
        if not piece.startswith(b"$"):
            continue
        chars = piece[:-1] if piece.endswith(b"\n") else piece
        wire += chars + b"\r\n"
        shown += (render(chars) if on_terminal else chars) + b"\n"
    wire += b"\r\n"
    if on_terminal:
        return Sent(wire, CLEAR + terminal(text_write(shown)), 0)
    return Sent(wire, text_write(shown), 0)


class Received:
    """One outcome wprecv may have: `file` (None: left as it was), the
    standard output stream as written (`stream`, before the terminal's
    ONLCR), `errors` (standard error's lines, as written), `status`; and
    `marks`, the length of the stream once the screen has shown the
    question, the start message, and each step's bytes and key, so that a
    runner knows when to go on."""

    def __init__(self):
        self.file = None
        self.stream = CLEAR
        self.errors = b""
        self.status = None
        self.marks = []

    def screen(self, step=None):
        """The screen, or what it shows by the end of runner's step `step`."""
        if step is None:
            return terminal(self.stream)
        return terminal(self.stream[:self.marks[step]])


def wprecv(scenario):
    """Every outcome wprecv may have in `scenario` (a conformance.Capture):
    one, except when the receive buffer may lap at the overwrite question
    (8192 bytes or more arrive while it waits), where how many laps came
    before the answer depends on when the program took them: one outcome
    for each number of laps."""
    s = scenario
    asked = s.existing is not None
    laps_possible = len(s.question) // RING if asked and s.answer == ord("y") else 0
    return [_wprecv(s, laps) for laps in range(laps_possible + 1)]


def _wprecv(s, laps):
    r = Received()
    name = s.name.encode()
    mid_line = False

    def show(data):
        nonlocal mid_line
        r.stream += text_write(render(data))
        if data:
            mid_line = not data.endswith(b"\n")

    def end_line():
        nonlocal mid_line
        if mid_line:
            r.stream += b"\r\n"
        mid_line = False

    # Whatever waited on the line before setup is gone.
    if s.existing is not None:
        r.stream += b"The file " + name + b" already exists.  Do you wish to over-write it?\r\n"
        r.marks.append(len(r.stream))
        # The end of redirected keys, or no keys at all, is a no.
        if s.answer != ord("y"):
            r.stream += b"Upload terminated upon user request.\r\n"
            r.status = 1
            return r
        r.stream += b"Overwriting file " + name + b".\r\n"
    r.stream += text_write(START + b"\n")
    captured = s.question[laps * RING:]
    show(captured)
    r.marks.append(len(r.stream))
    ended = None
    for step in s.steps:
        captured += step.data
        show(step.data)
        r.marks.append(len(r.stream))
        if step.key == ESC:
            ended = "esc"
            break
        if step.key == ord("c"):
            # A clear does not end the console's line.
            r.stream += CLEAR
        r.marks.append(len(r.stream))
    r.file = text_write(captured)
    if ended != "esc":
        # Neither the end of redirected keys nor no keys at all end the
        # capture: only Esc or a break does.
        end_line()
        r.errors += b"wprecv: interrupted; what was received so far is kept.\r\n"
        r.status = 128 + s.signal
    else:
        r.status = 0
    if laps:
        end_line()
        r.errors += (b"wprecv: %d received bytes were lost before they could be stored (the receive buffer "
                     b"overflowed); the file is incomplete.\r\n" % (laps * RING))
        if r.status == 0:
            r.status = 2
    return r
