# SPDX-License-Identifier: MIT
"""What must arrive: the stream the bench feeds, what each program must
show and store for it, and how many of those bytes are missing."""

import re

LINE_RATE = 480               # bytes a second on a 4800-baud 8N1 line
START_TEXT = b"Start the upload at the receiver and hit escape here when it is complete."


# How the PC's screen draws the bytes below 0x20 (code page 437); NUL is a
# blank, and BEL, BS, TAB, LF and CR act as controls.
LOW_GLYPHS = (" \u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b\u263c"
              "\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f\u2194\u25b2\u25bc")
CONTROLS = (0x07, 0x08, 0x09, 0x0A, 0x0D)


def glyph(byte):
    if byte in CONTROLS:
        return bytes([byte])
    if byte < 0x20:
        return LOW_GLYPHS[byte].encode()
    if byte == 0x7F:
        return "\u2302".encode()
    if byte >= 0x80:
        return bytes([byte]).decode("cp437").encode()
    return bytes([byte])


GLYPHS = [glyph(b) for b in range(256)]
_SHOWN_AS_GLYPH = re.compile(b"[" + b"".join(re.escape(bytes([b])) for b in range(256)
                                            if GLYPHS[b] != bytes([b])) + b"]")


def render(data):
    """What the console writes to a terminal for `data`: code page 437
    glyphs in UTF-8."""
    return _SHOWN_AS_GLYPH.sub(lambda m: GLYPHS[m.group()[0]], data)


def text_stream(data):
    """What a DOS text stream stores for `data`: each LF as CR LF."""
    return data.replace(b"\n", b"\r\n")


def onlcr(data):
    """What a terminal with output processing (ONLCR) passes on."""
    return data.replace(b"\n", b"\r\n")


def waypoint_data(size, specials=True):
    """Waypoint lines ending CR LF as a receiver sends them, `size` bytes.
    With `specials`, names hold code page 437 letters now and then, and
    every 128th line is every byte value once (control bytes included)."""
    out = bytearray()
    n = 0
    every_byte = bytes(range(256))
    while len(out) < size:
        name = b"WPT%07d" % n
        if specials and n % 16 == 5:
            name = b"CAF\x90 \xf8%d" % n           # É and the degree sign
        line = b"$PMGNWPL,%04d.%03d,N,%05d.%03d,W,%07d,M,%s,comment %d,a" % (
            (4800 + n * 7) % 9000 // 100, n % 1000, (12000 + n * 13) % 18000 // 10,
            n % 997, n % 10000, name, n % 97)
        cks = 0
        for c in line[1:]:
            cks ^= c
        out += line + b"*%02X\r\n" % cks
        if specials and n % 128 == 127:
            out += every_byte + b"\r\n"
        n += 1
    return bytes(out[:size])


def compare(expected, got, anchor=256, reach=4096):
    """(lost, extra): bytes of `expected` that never arrived in `got`, in
    order, and bytes of `got` that `expected` does not hold there.  At each
    difference, the first place from which `got` goes on as `expected` does
    (looked for up to `reach` bytes on in `got`) ends the gap."""
    exp, seen = memoryview(expected), memoryview(got)
    n, m = len(exp), len(seen)
    i = j = lost = extra = 0
    while i < n and j < m:
        k = common_prefix(exp, i, seen, j)
        i += k
        j += k
        if i >= n or j >= m:
            break
        for d in range(0, min(reach, m - j)):
            probe = bytes(seen[j + d:j + d + anchor])
            pos = expected.find(probe, i, i + (1 << 22) + len(probe))
            if pos < 0 and d == 0:
                pos = expected.find(probe, i)
            if pos >= 0:
                break
        else:
            break
        if pos < 0:
            break
        lost += pos - i
        extra += d
        i, j = pos, j + d
    return lost + (n - i), extra + (m - j)


def common_prefix(a, i, b, j):
    """How many bytes from a[i] and b[j] on are equal."""
    limit = min(len(a) - i, len(b) - j)
    k = 0
    step = 1 << 16
    while k < limit:
        s = min(step, limit - k)
        if a[i + k:i + k + s] == b[j + k:j + k + s]:
            k += s
            continue
        lo, hi = 0, s
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if a[i + k:i + k + mid] == b[j + k:j + k + mid]:
                lo = mid
            else:
                hi = mid
        return k + lo
    return k


def after_start_line(screen):
    """wprecv's output from the first byte after its start message."""
    at = screen.find(START_TEXT)
    if at < 0:
        return b""
    end = screen.find(b"\n", at)
    return screen[end + 1:] if end >= 0 else b""


def wpsend_line_bytes(file_data):
    """What wpsend sends for a file of waypoint lines ending LF."""
    out = bytearray()
    for line in file_data.split(b"\n"):
        if line.startswith(b"$"):
            out += line + b"\r\n"
    return bytes(out + b"\r\n")


def wpsend_screen(file_data, terminal_onlcr):
    """What wpsend shows: each waypoint line, then a newline of a text
    stream, rendered, through the terminal's output processing."""
    out = bytearray()
    for line in file_data.split(b"\n"):
        if line.startswith(b"$"):
            out += line + b"\n"
    shown = render(text_stream(bytes(out)))
    return onlcr(shown) if terminal_onlcr else shown
