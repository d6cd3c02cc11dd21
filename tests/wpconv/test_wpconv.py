# SPDX-License-Identifier: MIT
"""wpconv run as a process on small GPX and waypoint files: conversions both
ways, the messages and statuses for faulty and hostile input, the output
file's safety, and a round trip through wpsend, the virtual receiver and
wprecv."""

import functools
import os
import re
import stat
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import gpx11
from wptest import Keyboard, TempDir, controlling_terminal, program, write_file

WPCONV = os.environ.get("WPCONV", program(os.path.join("wpconv", "wpconv")))
VRECEIVER = os.environ.get("VRECEIVER", program(os.path.join("vreceiver", "vreceiver")))
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
GPX11 = "{http://www.topografix.com/GPX/1/1}"


def fixture(name):
    return os.path.join(FIXTURES, name)


def example(name):
    return os.path.join(FIXTURES, "..", "..", "..", "examples", name)


def run(*args, stdin=None, timeout=120):
    """wpconv's status, standard output and standard error; GPX that to-gpx
    writes there is checked against the GPX 1.1 schema's rules."""
    p = subprocess.run([WPCONV] + list(args), input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    if args and args[0] == "to-gpx" and p.stdout:
        gpx_root(p.stdout)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def checksum(body):
    return functools.reduce(lambda a, c: a ^ c, body, 0)


def sentence(body):
    return b"$%s*%02X" % (body, checksum(body))


def crlf_lines(out):
    """The lines of to-lines output, checking that every one ends CR LF."""
    assert out.endswith(b"\r\n"), out[-20:]
    lines = out[:-2].split(b"\r\n")
    assert all(b"\n" not in l and b"\r" not in l for l in lines)
    return lines


def project_version():
    with open(os.path.join(FIXTURES, "..", "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(waypoints VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def gpx_root(data):
    """The root of a GPX document wpconv wrote, checked against the GPX 1.1
    schema's rules and for wpconv's creator."""
    root = ET.fromstring(data)
    problems = gpx11.problems(root)
    assert not problems, problems
    assert root.get("creator") == "wpconv " + project_version(), root.get("creator")
    return root


def gpx_points(data):
    """(waypoints, routes) of a GPX 1.1 document: [(name, lat, lon)] and
    [(name, [(name, lat, lon)])]."""
    root = gpx_root(data)

    def point(e):
        n = e.find(GPX11 + "name")
        return (n.text if n is not None else "", e.get("lat"), e.get("lon"))
    wpts = [point(e) for e in root.findall(GPX11 + "wpt")]
    rtes = [(r.find(GPX11 + "name").text, [point(p) for p in r.findall(GPX11 + "rtept")])
            for r in root.findall(GPX11 + "rte")]
    return wpts, rtes


WALK_LINES = [
    b"$GPWPL,5412.3840,N,00251.9070,W,Car park*24",
    b"$GPWPL,5413.0210,N,00250.1160,W,Stile <1*32",
    b"$GPWPL,5414.5660,N,00248.7300,W,Cairn*05",
    b"$GPWPL,5415.1020,N,00247.2940,W,Harrowby*7B",
    b"$GPWPL,5414.0090,N,00245.8510,W,Tarn*72",
    b"$GPWPL,5414.0400,N,00245.9000,W,Tarn2*48",
    b"$GPWPL,5412.7710,N,00247.5130,W,Footbrid*73",
    b"$GPWPL,3351.4080,S,15112.9180,E,Oresund_*53",
    b"$GPWPL,0000.0000,N,00000.0000,E,Null Isl*06",
    b"$GPWPL,0000.0000,N,18000.0000,W,Date lin*2F",
    b"$GPWPL,9000.0000,N,18000.0000,E,North Po*1B",
    b"$GPWPL,5413.2000,N,00246.8000,W,Sheepfol*7E",
    b"$GPRTE,2,1,c,Fell wal,Car park,Stile <1,Cairn,Harrowby,Tarn,Sheepfol,Footbrid*26",
    b"$GPRTE,2,2,c,Fell wal,Car park*1A",
]


class ToLines(unittest.TestCase):
    def test_gpx_11_with_prefixes_extensions_and_entities(self):
        status, out, err = run("to-lines", fixture("walk.gpx"))
        self.assertEqual(status, 0, err)
        self.assertEqual(crlf_lines(out), WALK_LINES)
        for line in crlf_lines(out):
            self.assertLessEqual(len(line) + 2, 82)
        # What was changed, once for each kind, with its first example.
        where = fixture("walk.gpx")
        self.assertEqual(err.splitlines(), ["wpconv: %s: %s" % (where, line) for line in [
            "2 names written in ASCII, e.g. Footbridge \u2014 \u00c6rn Beck \u2192 Footbrid",
            "1 name with characters a sentence cannot carry, written as _, "
            "e.g. \u00d8resund, \u00c5ngstr\u00f6m & \u0141\u00f3d\u017a*$ \u2192 Oresund_",
            "9 names shortened to 8 characters, e.g. Car park & toilets \u2192 Car park",
            "1 point renamed, its name being another point's, e.g. Tarn \u2192 Tarn2",
            'symbols of 1 point left out (a sentence carries a position and a name), e.g. of "Car park & toilets"',
            'other details (such as extensions) of 1 point left out (a sentence carries a position and a name), '
            'e.g. of "Car park & toilets"',
            "1 track (2 points) passed over: tracks are not waypoints",
        ]])
        one = (b'<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1">'
               b'<trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>')
        self.assertIn("1 track (1 point) passed over", run("to-lines", "-", stdin=one)[2])

    def test_every_change_with_v_and_none_with_q(self):
        status, out, err = run("to-lines", fixture("walk.gpx"))
        status_v, out_v, err_v = run("to-lines", "-v", fixture("walk.gpx"))
        status_q, out_q, err_q = run("to-lines", "--quiet", fixture("walk.gpx"))
        self.assertEqual((status_v, out_v, status_q, out_q, err_q), (status, out, status, out, ""))
        self.assertIn('walk.gpx:17:3: "Tarn" is named Tarn2: Tarn is another point\'s name', err_v)
        self.assertIn('walk.gpx:8:3: "Car park & toilets" is written Car park (shortened to 8 characters)', err_v)
        self.assertIn('walk.gpx:8:3: "Car park & toilets": symbols, other details (such as extensions) left out', err_v)
        # The summary's lines of what was passed over stay.
        self.assertIn("1 track (2 points) passed over", err_v)

    def test_names_folded_as_a_reader_would(self):
        icu = "transliterated with ICU" in run("--version")[1].decode()
        doc = """<gpx xmlns="http://www.topografix.com/GPX/1/1">
<wpt lat="1" lon="1"><ele>12</ele><time>2026-01-01T00:00:00Z</time><name>Caf\u00e9 Z\u00fcrich</name><desc>d</desc><sym>s</sym></wpt>
<wpt lat="2" lon="1"><name>Cafe\u0301</name></wpt>
<wpt lat="3" lon="1"><name>\u201cTop\u201d \u2013 Joe\u2019s</name></wpt>
<wpt lat="4" lon="1"><name>\u6771\u4eac\u99c5</name></wpt>
<wpt lat="1" lon="1"><name>Caf\u00e9 Z\u00fcrich</name></wpt>
</gpx>""".encode()
        status, out, err = run("to-lines", "-n", "12", "-", stdin=doc)
        self.assertEqual(status, 0, err)
        names = [l.rsplit(b"*", 1)[0].split(b",")[5] for l in crlf_lines(out)]
        self.assertEqual(names, [b"Cafe Zurich", b"Cafe", b'"Top" - Joe\'', b"dong jing yi" if icu else b"___"])
        lines = err.splitlines()
        self.assertEqual(lines[0], "wpconv: standard input: %d names written in ASCII, e.g. Caf\u00e9 Z\u00fcrich "
                                   "\u2192 Cafe Zurich" % (4 if icu else 3))
        self.assertIn("wpconv: standard input: 1 waypoint that came again at the same place written once, "
                      "e.g. Cafe Zurich", lines)
        for what in ("elevations", "times", "descriptions", "symbols"):
            self.assertIn('wpconv: standard input: %s of 1 point left out (a sentence carries a position and a '
                          'name), e.g. of "Caf\u00e9 Z\u00fcrich"' % what, lines)

    def test_names_cut_alike_keep_their_digits_then_are_numbered(self):
        wpts = "".join('<wpt lat="1.%02d" lon="2"><name>Point number %s</name></wpt>' % (i, n)
                       for i, n in enumerate(["001", "002", "017", "117", "12345678", "002"]))
        status, out, err = run("to-lines", "-", stdin=("<gpx>%s</gpx>" % wpts).encode())
        self.assertEqual(status, 0, err)
        names = [l.rsplit(b"*", 1)[0].split(b",")[-1] for l in crlf_lines(out)]
        self.assertEqual(names, [b"Point nu", b"Point002", b"Point017", b"Point117", b"Point n2", b"Point n3"])

    def test_gpx_10_in_latin_1_with_a_numbered_route(self):
        status, out, err = run("to-lines", "-q", "--talker", "II", "-n", "12", fixture("coast10.gpx"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(crlf_lines(out), [
            sentence(b"IIWPL,5031.2500,N,00408.4200,W,Marrowick ha"),
            sentence(b"IIWPL,5030.8800,N,00406.9500,W,Bouee"),
            sentence(b"IIWPL,5029.4150,N,00403.1000,W,Gull Rock"),
            sentence(b"IIWPL,5027.9600,N,00359.7800,W,Selby Point"),
            sentence(b"IIRTE,1,1,c,Marrowick,Marrowick ha,Bouee,Gull Rock,Selby Point"),
        ])

    def test_long_route_is_split_with_counts_and_numbers_right(self):
        points = "".join('<rtept lat="%d.5" lon="-%d.25"><name>Point number %03d</name></rtept>\n' % (i % 80, i % 170, i)
                         for i in range(150))
        doc = ('<gpx xmlns="http://www.topografix.com/GPX/1/1"><rte><name>A long way round</name>\n%s</rte></gpx>'
               % points).encode()
        status, out, err = run("to-lines", "-n", "20", "-", stdin=doc)
        self.assertEqual((status, err), (0, ""))
        lines = crlf_lines(out)
        self.assertEqual(len([l for l in lines if l.startswith(b"$GPWPL")]), 150)
        rte = [l for l in lines if l.startswith(b"$GPRTE")]
        self.assertGreater(len(rte), 10)
        names = []
        for number, line in enumerate(rte, 1):
            self.assertLessEqual(len(line) + 2, 82, line)
            body, given = line[1:].rsplit(b"*", 1)
            self.assertEqual(int(given, 16), checksum(body))
            fields = body.split(b",")
            self.assertEqual(fields[:5], [b"GPRTE", str(len(rte)).encode(), str(number).encode(), b"c",
                                          b"A long way round"])
            names += fields[5:]
        self.assertEqual(names, [b"Point number %03d" % i for i in range(150)])

    def test_names_that_come_out_equal_are_told_apart_within_the_length(self):
        wpts = "".join('<wpt lat="1.%02d" lon="2"><name>Sheepfold</name></wpt>' % i for i in range(12))
        status, out, err = run("to-lines", "-n", "6", "-", stdin=("<gpx>%s</gpx>" % wpts).encode())
        self.assertEqual(status, 0, err)
        names = [l.rsplit(b"*", 1)[0].split(b",")[-1] for l in crlf_lines(out)]
        self.assertEqual(names, [b"Sheepf"] + [b"Sheep%d" % i for i in range(2, 10)] + [b"Shee10", b"Shee11", b"Shee12"])
        self.assertEqual(err.splitlines()[-1], "wpconv: standard input: 11 points renamed, their names being "
                                               "other points', e.g. Sheepfold \u2192 Sheep2")
        # A thousand told in one line, or one line each with -v.
        wpts = "".join('<wpt lat="1.%04d" lon="2"><name>Sheepfold</name></wpt>' % i for i in range(1000))
        doc = ("<gpx>%s</gpx>" % wpts).encode()
        status, out, err = run("to-lines", "-", stdin=doc)
        self.assertEqual(len(crlf_lines(out)), 1000)
        self.assertEqual(len(err.splitlines()), 2, err[:300])
        status, out, err = run("to-lines", "-v", "-", stdin=doc)
        self.assertEqual(err.count("is another point's name"), 999)

    def test_bad_points_are_told_and_left_out(self):
        doc = b"""<gpx xmlns="http://www.topografix.com/GPX/1/1">
<wpt lat="95" lon="2"><name>Too far north</name></wpt>
<wpt lat="1" lon="180.5"><name>Past the date line</name></wpt>
<wpt lat="1"><name>No longitude</name></wpt>
<wpt lat="1,5" lon="2"><name>Comma</name></wpt>
<wpt lat="-90" lon="-180"><name>Fine</name></wpt>
<wpt lat="1" lon="1"/>
</gpx>"""
        status, out, err = run("to-lines", "-", stdin=doc)
        self.assertEqual(status, 2)
        self.assertEqual(crlf_lines(out), [sentence(b"GPWPL,9000.0000,S,18000.0000,W,Fine"),
                                           sentence(b"GPWPL,0100.0000,N,00100.0000,E,WP6")])
        self.assertIn("standard input: 1 point without a name named by its place in the file, e.g. WP6", err)
        self.assertIn('standard input:2:1: waypoint "Too far north": the latitude "95" is out of range (-90 to 90); left out', err)
        self.assertIn('standard input:3:1: waypoint "Past the date line": the longitude "180.5" is out of range (-180 to 180); left out', err)
        self.assertIn('standard input:4:1: waypoint "No longitude" has no longitude (lon); left out', err)
        self.assertIn('standard input:5:1: waypoint "Comma": the latitude "1,5" is not a decimal number of degrees', err)

    def test_messages_come_in_the_order_of_the_file(self):
        # Up to a fault that stops the reading: each point's messages before
        # the next point's, a route's and the fault's.
        doc = b"""<gpx xmlns="http://www.topografix.com/GPX/1/1">
<wpt lat="1" lon="1"><name>Same</name></wpt>
<wpt lat="2" lon="2"><name>Same</name></wpt>
<wpt lat="95" lon="2"><name>North</name></wpt>
<wpt lat="5" lon="5"/>
<rte><rtept lat="3" lon="3"/></rte>
<wpt lat="6" lon="6"><name>Same</name></wpt>
</rte>
"""
        status, out, err = run("to-lines", "-v", "-", stdin=doc)
        self.assertEqual((status, out), (2, b""))
        told = [line for line in err.splitlines() if line.startswith("wpconv: standard input:")]
        self.assertEqual(told, [
            'wpconv: standard input:3:1: "Same" is named Same2: Same is another point\'s name',
            'wpconv: standard input:4:1: waypoint "North": the latitude "95" is out of range (-90 to 90); left out',
            "wpconv: standard input:5:1: a point without a name is named WP4",
            "wpconv: standard input:6:6: a point without a name is named WP5",
            'wpconv: standard input:7:1: "Same" is named Same3: Same is another point\'s name',
            "wpconv: standard input:8:3: mismatched tag",
        ])

    def test_thousands_of_points_keep_the_order_of_the_file(self):
        # Enough waypoints to go round the handing on between the reading
        # and the writing many times, with names too long to go with them
        # and a route among them: every message in the order of the file,
        # the fault last, and the output in the order of the file.
        count = 5000
        points = []
        for i in range(count):
            lat = "95" if i % 97 == 0 else "%.4f" % (i / 100.0)
            name = "L" * 300 + str(i) if i % 501 == 250 else "W%05d" % i
            points.append('<wpt lat="%s" lon="1.5"><name>%s</name></wpt>\n' % (lat, name))
        points.insert(2500, '<rte><name>R</name><rtept lat="1" lon="1"><name>RP</name></rtept></rte>\n')
        body = '<gpx xmlns="http://www.topografix.com/GPX/1/1">\n' + "".join(points)
        for end, status_wanted in (("</gpx>\n", 2), ("<wpt></rte>\n", 2)):
            status, out, err = run("to-lines", "-v", "-", stdin=(body + end).encode())
            self.assertEqual(status, status_wanted)
            told = [line for line in err.splitlines() if re.match(r"wpconv: standard input:\d+:", line)]
            where = [int(line.split(":")[2]) for line in told]
            self.assertEqual(where, sorted(where))
            self.assertEqual(sum("is out of range" in line for line in told), len(range(0, count, 97)))
            self.assertEqual(sum("shortened to" in line for line in told), len(range(250, count, 501)))
            if end == "</gpx>\n":
                names = [l.split(b",")[5].split(b"*")[0] for l in crlf_lines(out) if l.startswith(b"$GPWPL")]
                plain = [n for n in names if n.startswith(b"W")]
                self.assertEqual(plain, [b"W%05d" % i for i in range(count) if i % 97 and i % 501 != 250])
                self.assertEqual(names.index(b"RP"), names.index(b"W02499") + 1)
            else:
                self.assertEqual(out, b"")
                self.assertTrue(told[-1].endswith("mismatched tag"), told[-1])

    def test_a_hundred_thousand_waypoints(self):
        count = 100000
        with TempDir() as d:
            path = os.path.join(d, "many.gpx")
            with open(path, "w") as f:
                f.write('<gpx xmlns="http://www.topografix.com/GPX/1/1">\n')
                for i in range(count):
                    f.write('<wpt lat="%.6f" lon="%.6f"><name>W%06d</name></wpt>\n'
                            % (-89 + i * 178.0 / count, -179 + i * 358.0 / count, i))
                f.write("</gpx>\n")
            status, out, err = run("to-lines", "-o", os.path.join(d, "many.txt"), path, timeout=300)
            self.assertEqual((status, err), (0, ""))
            with open(os.path.join(d, "many.txt"), "rb") as f:
                lines = crlf_lines(f.read())
        self.assertEqual(len(lines), count)
        self.assertEqual(len(set(l.split(b",")[5] for l in lines)), count)
        self.assertEqual(lines[0], sentence(b"GPWPL,8900.0000,S,17900.0000,W,W000000"))


class ToGpx(unittest.TestCase):
    def test_capture_with_junk_damage_and_missing_checksums(self):
        status, out, err = run("to-gpx", fixture("capture.txt"))
        self.assertEqual(status, 2)
        where = fixture("capture.txt")
        self.assertEqual(err.splitlines(), [
            "wpconv: %s:5: checksum damaged (*00, should be *05); left out: $GPWPL,5414.566,N,00248.730,W,CAIRN*00" % where,
            "wpconv: %s:7: no checksum; taken as it stands" % where,
            "wpconv: %s:11: the latitude's minutes are 60 or more; left out: $GPWPL,5472.009,N,00245.851,W,BADMIN*56" % where,
            "wpconv: %s:12: route FELL: waypoint CAIRN is not in the file; left out of the route" % where,
            "wpconv: %s: 1 fix: a track of 1 point in 1 segment" % where,
            "wpconv: %s: 1 sentence of other kinds passed over (PGRMZ 1)" % where,
        ])
        wpts, rtes = gpx_points(out)
        car = ("HRWCARPK", "54.2064", "-2.8651167")
        tarn = ("TARN&<>\"'", "54.2334833", "-2.7641833")
        self.assertEqual(wpts, [car, ("STILE1", "54.2170167", "-2.8352667"), ("HRWSUMMT", "54.2517", "-2.7882333"), tarn])
        self.assertEqual(rtes, [("FELL", [car, ("STILE1", "54.2170167", "-2.8352667"),
                                          ("HRWSUMMT", "54.2517", "-2.7882333"), tarn, car])])

    def test_a_clean_file_gives_status_0(self):
        status, out, err = run("to-gpx", example("coast-route.txt"))
        self.assertEqual((status, err), (0, ""))
        wpts, rtes = gpx_points(out)
        self.assertEqual([w[0] for w in wpts], ["MRWHBR", "MRWBUOY", "GULLRCK", "SELBYPT"])
        self.assertEqual(rtes[0][0], "MARROW")

    def test_routes_out_of_order_or_incomplete(self):
        text = b"\r\n".join([
            sentence(b"GPWPL,0100.000,N,00100.000,E,A"),
            sentence(b"GPRTE,2,2,c,R1,A"),          # no first sentence
            sentence(b"GPRTE,3,1,c,R2,A"),
            sentence(b"GPRTE,3,2,c,R2,A"),          # and no third: R3 starts
            sentence(b"GPRTE,1,1,c,R3,A"),
            sentence(b"GPRTE,2,1,c,R4,A"),          # the file ends
        ]) + b"\r\n"
        status, out, err = run("to-gpx", "-", stdin=text)
        self.assertEqual(status, 2)
        self.assertIn("standard input:2: route sentence 2 of 2 of route R1 does not follow the one before; left out", err)
        self.assertIn("standard input:5: route R2 is not complete: 2 of its 3 sentences came; left out", err)
        self.assertIn("standard input: route R4 is not complete: 1 of its 2 sentences came; left out", err)
        self.assertEqual([r[0] for r in gpx_points(out)[1]], ["R3"])

    def test_round_trip_keeps_every_point_to_the_sentence_precision(self):
        status, lines, err = run("to-lines", fixture("walk.gpx"))
        self.assertEqual(status, 0, err)
        status, gpx, err = run("to-gpx", "-", stdin=lines)
        self.assertEqual((status, err), (0, ""))
        wpts, rtes = gpx_points(gpx)
        original = ET.parse(fixture("walk.gpx")).getroot()
        ns = "{http://www.topografix.com/GPX/1/1}"
        for ours, theirs in zip(wpts, original.findall(ns + "wpt")):
            for got, want in ((ours[1], theirs.get("lat")), (ours[2], theirs.get("lon"))):
                # 0.0001 minute is 1/600000 degree: within half of that
                # (180 degrees east comes back as 180 west, as GPX has it).
                off = abs(float(got) - float(want))
                self.assertLessEqual(min(off, 360 - off), 0.5 / 600000 + 1e-12, ours)
        self.assertEqual(len(rtes[0][1]), 8)
        status, again, err = run("to-lines", "-", stdin=gpx)
        self.assertEqual((status, err), (0, ""))
        # The same place, 180 degrees east, written west as GPX has it.
        self.assertEqual(again, lines.replace(b"18000.0000,E,North Po*1B", b"18000.0000,W,North Po*09"))


class Check(unittest.TestCase):
    def test_every_dollar_line_listed(self):
        status, out, err = run("check", fixture("capture.txt"))
        self.assertEqual((status, err), (2, ""))
        listing = out.decode().splitlines()
        self.assertEqual(listing[0], "line 2: checksum good: $GPWPL,5412.384,N,00251.907,W,HRWCARPK*5A")
        self.assertEqual("line 3: checksum good: $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
                         listing[1])
        self.assertEqual(listing[3], "line 5: checksum damaged, should be *05: $GPWPL,5414.566,N,00248.730,W,CAIRN*00")
        self.assertEqual(listing[4], "line 7: no checksum (it would be *4E): $GPWPL,5415.102,N,00247.294,W,HRWSUMMT")
        self.assertEqual(listing[7], "line 11: checksum good; not valid: the latitude's minutes are 60 or more: "
                                     "$GPWPL,5472.009,N,00245.851,W,BADMIN*56")
        self.assertEqual(listing[-1], '11 "$" lines: 9 with a good checksum, 1 damaged, 1 without a checksum; '
                                      "1 not valid; 1 of kinds not known, passed over (PGRMZ 1).")
        # The junk line with control bytes is not a "$" line, and nothing
        # raw reaches the terminal.
        self.assertNotIn(b"\x1b", out)

    def test_a_wprecv_capture_with_ctrl_z(self):
        status, out, err = run("check", example("dos-capture.txt"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.decode().splitlines()[-2:], [
            "the file ends at the Ctrl-Z on line 4; what follows is not read",
            '3 "$" lines: 3 with a good checksum, 0 damaged, 0 without a checksum.'])

    def test_a_line_too_long_to_be_a_sentence(self):
        status, out, err = run("check", "-", stdin=b"$GPWPL," + b"9" * 5000 + b"\r\n" + sentence(b"GPWPL,0100.000,N,00100.000,E,A") + b"\r\n")
        self.assertEqual(status, 2)
        listing = out.decode().splitlines()
        self.assertTrue(listing[0].startswith("line 1: damaged: longer than 4096 characters: $GPWPL,999"), listing[0])
        self.assertTrue(listing[1].startswith("line 2: checksum good"), listing[1])

    def test_what_would_drive_a_terminal_is_shown_escaped(self):
        cases = [
            (b"\x1b]0;x\x07", b"\\x1B]0;x\\x07"),       # C0: an escape sequence, a bell
            (b"\x7f", b"\\x7F"),
            (b"\x9b2J", b"\\x9B2J"),                      # a raw C1 byte: not UTF-8
            (b"\xc2\x9b2J\xc2\x9d", b"\\u009B2J\\u009D"),  # C1 controls written in UTF-8
            (b"abc\xe2\x80\xaefed", b"abc\\u202Efed"),      # a right-to-left override
            (b"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f", b"\\u2066x\\u2069\\u200F"),
            (b"\xe2\x80\xa8", b"\\u2028"),                  # a line separator
            (b"\xff\xc3(", b"\\xFF\\xC3("),                 # not UTF-8
            (b"Caf\xc3\xa9 \xe6\x9d\xb1", b"Caf\xc3\xa9 \xe6\x9d\xb1"),  # printable UTF-8 as it is
            (b"back\\slash", b"back\\\\slash"),
        ]
        for raw, escaped in cases:
            with self.subTest(raw):
                line = b"$GPWPL,0100.000,N,00100.000,E," + raw
                status, out, err = run("check", "-", stdin=line + b"*00\n")
                self.assertEqual(status, 2)
                self.assertIn(b"E," + escaped + b"*00\n", out)
                status, out, err = run("to-gpx", "-", stdin=line + b"*00\n")
                self.assertIn("E," + escaped.decode("utf-8") + "*00\n", err)
                for bad in (b"\x1b", b"\x07", b"\x7f", b"\x9b", b"\xc2\x9b", b"\xe2\x80\xae", b"\xe2\x81\xa6", b"\xff"):
                    self.assertNotIn(bad, out)

    def test_fix_sentences_are_known(self):
        text = b"\n".join([
            sentence(b"GPGGA,080000,5412.3840,N,00251.9070,W,1,08,0.9,101.5,M,48.0,M,,"),
            sentence(b"GPRMC,080000,A,5412.3840,N,00251.9070,W,0.5,54.7,251226,,,A"),
            sentence(b"GPRMC,080001,V,,,,,,,251226,,,N"),
            sentence(b"GPGLL,5412.3840,N,00251.9070,W,080002,A,A"),
            sentence(b"GPGGA,080003,5412.3840,N,00251.9070,W,x,08,0.9,101.5,M,48.0,M,,"),
            sentence(b"GPRMC,080004,A,5412.3840,N,00251.9070,W,0.5,54.7,321226,,,A"),
        ]) + b"\n"
        status, out, err = run("check", "-", stdin=text)
        self.assertEqual(status, 2)
        listing = out.decode().splitlines()
        self.assertTrue(listing[0].startswith("line 1: checksum good: $GPGGA"), listing[0])
        self.assertTrue(listing[1].startswith("line 2: checksum good: $GPRMC"), listing[1])
        self.assertTrue(listing[2].startswith("line 3: checksum good; the receiver marks the fix invalid: $GPRMC"))
        self.assertTrue(listing[3].startswith("line 4: checksum good: $GPGLL"), listing[3])
        self.assertTrue(listing[4].startswith("line 5: checksum good; not valid: the fix quality is not a digit"))
        self.assertTrue(listing[5].startswith("line 6: checksum good; not valid: the date is not ddmmyy"))
        self.assertEqual(listing[-1], '6 "$" lines: 6 with a good checksum, 0 damaged, 0 without a checksum; 2 not valid.')


def gpx_track(data):
    """The segments of the one track of a GPX document: [[(lat, lon, ele,
    time)]], None for what a point does not have."""
    root = gpx_root(data)
    tracks = root.findall(GPX11 + "trk")
    if not tracks:
        return []
    assert len(tracks) == 1

    def text(e, name):
        found = e.find(GPX11 + name)
        return found.text if found is not None else None
    return [[(p.get("lat"), p.get("lon"), text(p, "ele"), text(p, "time")) for p in seg.findall(GPX11 + "trkpt")]
            for seg in tracks[0].findall(GPX11 + "trkseg")]


def gga(time, lat, lon, quality=b"1", alt=b"101.5"):
    return sentence(b"GPGGA,%s,%s,%s,%s,08,0.9,%s,M,48.0,M,," % (time, lat, lon, quality, alt))


def rmc(time, lat, lon, date=b"251226", status=b"A"):
    return sentence(b"GPRMC,%s,%s,%s,%s,0.5,54.7,%s,,,A" % (time, status, lat, lon, date))


P1 = (b"5412.3840,N", b"00251.9070,W", "54.2064", "-2.8651167")
P2 = (b"5412.4000,N", b"00251.8000,W", "54.2066667", "-2.8633333")
P3 = (b"5412.5000,N", b"00251.7000,W", "54.2083333", "-2.8616667")


class Tracks(unittest.TestCase):
    """A receiver's fixes ($GPGGA, $GPRMC, $GPGLL) made a GPX track."""

    CASES = [
        # (what, lines, segments, invalid)
        ("a GGA and an RMC of the same time are one fix, with the RMC's date and the GGA's elevation",
         [gga(b"080000", P1[0], P1[1]), rmc(b"080000", P1[0], P1[1]),
          gga(b"080001.50", P2[0], P2[1], alt=b"-3"), rmc(b"080001.50", P2[0], P2[1])],
         [[(P1[2], P1[3], "101.5", "2026-12-25T08:00:00Z"), (P2[2], P2[3], "-3", "2026-12-25T08:00:01.50Z")]], 0),
        ("fixes the receiver marks invalid are left out and counted",
         [rmc(b"080000", P1[0], P1[1]), gga(b"080001", P2[0], P2[1], quality=b"0"),
          rmc(b"080002", b",", b",", status=b"V"), sentence(b"GPGLL,5412.5000,N,00251.7000,W,080003,V,N"),
          rmc(b"080004", P3[0], P3[1])],
         [[(P1[2], P1[3], None, "2026-12-25T08:00:00Z"), (P3[2], P3[3], None, "2026-12-25T08:00:04Z")]], 3),
        ("a GGA or GLL alone takes the date of the RMC before it, a day on past midnight",
         [rmc(b"235959", P1[0], P1[1], date=b"311226"), gga(b"000000", P2[0], P2[1]),
          sentence(b"GPGLL,5412.5000,N,00251.7000,W,000001,A,A")],
         [[(P1[2], P1[3], None, "2026-12-31T23:59:59Z"), (P2[2], P2[3], "101.5", "2027-01-01T00:00:00Z"),
           (P3[2], P3[3], None, "2027-01-01T00:00:01Z")]], 0),
        ("without any date a point has no time",
         [gga(b"080000", P1[0], P1[1]), gga(b"080001", P2[0], P2[1])],
         [[(P1[2], P1[3], "101.5", None), (P2[2], P2[3], "101.5", None)]], 0),
        ("a new segment where the time jumps back or leaps forward",
         [rmc(b"080000", P1[0], P1[1]), rmc(b"080100", P2[0], P2[1]), rmc(b"080201", P3[0], P3[1]),
          rmc(b"075900", P1[0], P1[1])],
         [[(P1[2], P1[3], None, "2026-12-25T08:00:00Z"), (P2[2], P2[3], None, "2026-12-25T08:01:00Z")],
          [(P3[2], P3[3], None, "2026-12-25T08:02:01Z")], [(P1[2], P1[3], None, "2026-12-25T07:59:00Z")]], 0),
    ]

    def test_fixes_to_a_track(self):
        for what, lines, segments, invalid in self.CASES:
            with self.subTest(what):
                status, out, err = run("to-gpx", "-", stdin=b"\r\n".join(lines) + b"\r\n")
                self.assertEqual(status, 0, err)
                self.assertEqual(gpx_track(out), segments)
                points = sum(len(s) for s in segments)
                summary = "wpconv: standard input: %d fix%s: a track of %d point%s in %d segment%s" % (
                    points + invalid, "" if points + invalid == 1 else "es", points, "" if points == 1 else "s",
                    len(segments), "" if len(segments) == 1 else "s")
                if invalid:
                    summary += "; %d the receiver marked invalid, left out" % invalid
                self.assertEqual(err, summary + "\n")

    def test_damaged_fixes_are_told_and_left_out_beside_waypoints_and_routes(self):
        lines = [sentence(b"GPWPL,5412.384,N,00251.907,W,CARPARK"), rmc(b"080000", P1[0], P1[1]),
                 rmc(b"080001", P2[0], P2[1])[:-2] + b"00", rmc(b"080002", P3[0], P3[1])[:-1],
                 gga(b"080003", P3[0], P3[1], quality=b"x"), sentence(b"GPRTE,1,1,c,R,CARPARK")]
        status, out, err = run("to-gpx", "-", stdin=b"\n".join(lines) + b"\n")
        self.assertEqual(status, 2)
        self.assertIn("standard input:3: checksum damaged (*00, should be *", err)
        self.assertIn("standard input:4: checksum damaged (*", err)
        self.assertIn("standard input:5: the fix quality is not a digit; left out", err)
        root = gpx_root(out)
        self.assertEqual([e.tag[len(GPX11):] for e in root], ["wpt", "rte", "trk"])
        self.assertEqual(gpx_track(out), [[(P1[2], P1[3], None, "2026-12-25T08:00:00Z")]])


KML = b"""<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2">
<Document><name>Harrowby</name>
  <Style id="s"><IconStyle><Icon><href>x.png</href></Icon></IconStyle></Style>
  <Placemark><name>Car park</name><description>toilets</description><styleUrl>#s</styleUrl>
    <Point><coordinates>-2.86511667,54.2064,0</coordinates></Point></Placemark>
  <Folder><name>Tops</name>
    <Folder><Placemark><name>Cairn</name><Point><coordinates> -2.81216667, 54.24276667 </coordinates></Point></Placemark></Folder>
    <Placemark><name>Fell walk</name><LineString><tessellate>1</tessellate><coordinates>
      -2.86511667,54.2064,120 -2.83526667,54.21701667,180
      -2.81216667,54.24276667,300
    </coordinates></LineString></Placemark>
    <Placemark><name>Tarn</name><Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 1,0 1,1 0,0</coordinates>
      </LinearRing></outerBoundaryIs></Polygon></Placemark>
  </Folder>
  <Placemark><name>Far</name><Point><coordinates>-181,54</coordinates></Point></Placemark>
</Document>
</kml>
"""


class Kml(unittest.TestCase):
    def test_points_as_waypoints_and_line_strings_as_routes(self):
        status, out, err = run("to-lines", "-", stdin=KML)
        self.assertEqual(status, 2, err)
        # A LineString's points have no names of their own.
        self.assertEqual(crlf_lines(out), [
            sentence(b"GPWPL,5412.3840,N,00251.9070,W,Car park"),
            sentence(b"GPWPL,5414.5660,N,00248.7300,W,Cairn"),
            sentence(b"GPWPL,5412.3840,N,00251.9070,W,WP3"),
            sentence(b"GPWPL,5413.0210,N,00250.1160,W,WP4"),
            sentence(b"GPWPL,5414.5660,N,00248.7300,W,WP5"),
            sentence(b"GPRTE,1,1,c,Fell wal,WP3,WP4,WP5"),
        ])
        self.assertEqual(err.splitlines(), [
            'wpconv: standard input:16:3: waypoint "Far": the longitude "-181" is out of range (-180 to 180); left out',
            "wpconv: standard input: 3 points without a name named by their place in the file, e.g. WP3",
            'wpconv: standard input: elevations of 3 points left out (a sentence carries a position and a name), '
            'e.g. of "WP3"',
            'wpconv: standard input: descriptions of 1 point left out (a sentence carries a position and a name), '
            'e.g. of "Car park"',
            "wpconv: standard input: 1 Placemark passed over: neither a Point nor a LineString",
        ])

    def test_the_kind_is_found_from_the_root_not_the_name(self):
        with TempDir() as d:
            kml_named_gpx = write_file(d, "looks.gpx", KML.replace(b"-181,54", b"-1,54"))
            gpx_named_kml = write_file(d, "looks.kml", open(fixture("walk.gpx"), "rb").read())
            status, out, err = run("to-lines", "-q", kml_named_gpx)
            self.assertEqual((status, len(crlf_lines(out))), (0, 7), err)
            status, out, err = run("to-lines", "-q", gpx_named_kml)
            self.assertEqual((status, crlf_lines(out)), (0, WALK_LINES), err)

    def test_earlier_and_no_namespaces(self):
        for ns in (b' xmlns="http://earth.google.com/kml/2.1"', b""):
            with self.subTest(ns):
                doc = b"<kml%s><Placemark><name>A</name><Point><coordinates>2,1</coordinates></Point></Placemark></kml>" % ns
                status, out, err = run("to-lines", "-", stdin=doc)
                self.assertEqual((status, err, crlf_lines(out)), (0, "", [sentence(b"GPWPL,0100.0000,N,00200.0000,E,A")]))
        status, out, err = run("to-lines", "-", stdin=b'<kml xmlns="urn:x"/>')
        self.assertEqual(status, 2)
        self.assertIn("the document's <kml> is in the namespace urn:x, not KML 2.2's: not a KML file", err)


class Truth(unittest.TestCase):
    """What wpconv says and leaves behind is true: damaged captures, input of
    the wrong kind, faults on standard output, outputs that are not files."""

    def test_a_sentence_cut_in_its_checksum_is_damaged(self):
        good = sentence(b"GPWPL,5412.384,N,00251.907,W,SPRING1")
        body = b"GPWPL,5413.000,N,00250.000,E,Spring2"
        for tail in (b"*4", b"*5G", b"*", b"*ABC", b"*4\x1a"):
            with self.subTest(tail):
                text = good + b"\r\r\n$" + body + tail + b"\r\r\n"
                status, out, err = run("to-gpx", "-", stdin=text)
                self.assertEqual(status, 2)
                self.assertIn("standard input:2: checksum damaged (%s, should be *%02X); left out"
                              % (tail.rstrip(b"\x1a").decode(), checksum(body)), err)
                self.assertEqual(gpx_points(out)[0], [("SPRING1", "54.2064", "-2.8651167")])
                self.assertNotIn(b"*", out)
                status, out, err = run("check", "-", stdin=text)
                self.assertEqual(status, 2)
                self.assertIn(b"line 2: checksum damaged (%s is not * and two hex digits), should be *%02X"
                              % (tail.rstrip(b"\x1a"), checksum(body)), out)

    def test_the_wrong_kind_of_input_is_refused_and_nothing_written(self):
        walk = open(fixture("walk.gpx"), "rb").read()
        cases = [
            ("to-gpx", walk, "this is GPX, not a waypoint file: not read (wpconv to-lines reads GPX and KML)"),
            ("check", walk, "this is GPX, not a waypoint file"),
            ("to-gpx", KML, "this is KML, not a waypoint file"),
            ("to-gpx", "\ufeff".encode("utf-16-le") + walk.decode().encode("utf-16-le"), "this is GPX, not a waypoint file"),
            ("check", b"\xef\xbb\xbf  <!-- notes --><!DOCTYPE x><osm/>", "this is XML, not a waypoint file"),
            ("to-lines", open(example("coast-route.txt"), "rb").read(),
             "this is a waypoint file, not GPX or KML: not read (wpconv to-gpx and wpconv check read it)"),
        ]
        with TempDir() as d:
            for command, content, message in cases:
                with self.subTest(command=command, message=message):
                    path = write_file(d, "in.file", content)
                    status, out, err = run(command, "-o", path, path)
                    self.assertEqual(status, 2, err)
                    self.assertIn("in.file: " + message, err)
                    self.assertIn("in.file: not written; it is left as it was", err)
                    self.assertEqual(open(path, "rb").read(), content)
                    status, out, err = run(command, path)
                    self.assertEqual((status, out), (2, b""))
            self.assertEqual(sorted(os.listdir(d)), ["in.file"])

    def test_a_fault_gives_out_nothing_on_standard_output(self):
        walk = open(fixture("walk.gpx"), "rb").read()
        with TempDir() as d:
            cases = [
                (["to-lines", "-"], walk[:walk.index(b"<gpx:rte>")]),           # a GPX file cut short
                (["to-gpx", d], b""),                                          # a read error
                (["check", d], b""),
            ]
            for args, stdin in cases:
                with self.subTest(args[0]):
                    status, out, err = run(*args, stdin=stdin)
                    self.assertNotEqual(status, 0)
                    self.assertEqual(out, b"")

    def test_output_onto_what_is_not_a_regular_file(self):
        coast = example("coast-route.txt")
        status, direct, err = run("to-gpx", coast)
        with TempDir() as d:
            # A FIFO is written, not replaced: its reader gets the GPX.
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
            reader.start()
            status, out, err = run("to-gpx", "-o", fifo, coast)
            reader.join(60)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(got, [direct])
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
            # A name of standard output writes standard output.
            status, out, err = run("to-gpx", "-o", "/dev/stdout", coast)
            self.assertEqual((status, out, err), (0, direct, ""))
            # Other devices are refused, and left alone.
            for device in ("/dev/null", "/dev/zero"):
                status, out, err = run("to-gpx", "-o", device, coast)
                self.assertEqual(status, 1)
                self.assertIn("wpconv: %s: not written: it is a device, not a file, FIFO or terminal" % device, err)
                self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
            self.assertEqual(sorted(os.listdir(d)), ["fifo"])
        # A terminal is written.
        master, slave = os.openpty()
        try:
            status, out, err = run("to-gpx", "-o", os.ttyname(slave), coast)
            self.assertEqual((status, err), (0, ""))
            os.close(slave)
            slave = None
            from wptest import read_fd
            self.assertEqual(read_fd(master, 10).replace(b"\r\n", b"\n"), direct)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)

    def test_180_degrees_east_is_written_as_gpx_has_it(self):
        text = sentence(b"GPWPL,0100.000,S,18000.000,E,DATELINE") + b"\n" + sentence(b"GPWPL,0100.000,S,18000.000,W,WEST") + b"\n"
        status, out, err = run("to-gpx", "-", stdin=text)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(gpx_points(out)[0], [("DATELINE", "-1.0", "-180.0"), ("WEST", "-1.0", "-180.0")])

    def test_version(self):
        version = project_version()
        status, out, err = run("--version")
        self.assertEqual((status, err), (0, ""))
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "wpconv (waypoints) %s" % version)
        self.assertRegex(lines[1], r"^(names in other scripts transliterated with ICU [0-9.]+|"
                                   r"built without ICU: names in other scripts are written as _)$")
        status, out, err = run("-h")
        self.assertTrue(out.startswith(b"wpconv %s: " % version.encode()), out[:80])
        # The creator of the GPX written (gpx_root checks it).
        gpx_root(run("to-gpx", example("coast-route.txt"))[1])


class Hostile(unittest.TestCase):
    CASES = [
        ("unclosed tags", b'<gpx><wpt lat="1" lon="2"><name>A</name>', ":1:41: no element found"),
        ("mismatched tags", b'<gpx><wpt lat="1" lon="2"></rte></gpx>', ":1:29: mismatched tag"),
        ("neither GPX nor KML", b'<osm><node lat="1" lon="2"/></osm>',
         ":1:1: the document is <osm>, not <gpx> or <kml>: not a GPX or KML file"),
        ("binary", b"\x00\x01\x02\xff", ":1:1: not well-formed (invalid token)"),
        ("entity expansion",
         b'<!DOCTYPE gpx [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
         b'<gpx><wpt lat="1" lon="2"><name>&b;</name></wpt></gpx>',
         "the document declares entities of its own (<!ENTITY>); not accepted"),
        ("external entity",
         b'<!DOCTYPE gpx [<!ENTITY x SYSTEM "file:///etc/passwd">]><gpx><wpt lat="1" lon="2"><name>&x;</name></wpt></gpx>',
         "the document declares entities of its own"),
        ("external DTD", b'<!DOCTYPE gpx SYSTEM "file:///etc/passwd"><gpx><wpt lat="1" lon="2"><name>&x;</name></wpt></gpx>',
         "the entity &x; is not defined"),
        ("undefined entity", b'<gpx><wpt lat="1" lon="2"><name>&eacute;</name></wpt></gpx>', ":1:33: undefined entity"),
        ("nested too deep", b"<gpx>" + b"<a>" * 100000 + b"</a>" * 100000 + b"</gpx>",
         ":1:303: elements nested more than 100 deep: not a GPX or KML file"),
        ("endless attribute", b'<gpx><wpt lat="' + b"1" * (5 * 1024 * 1024) + b'" lon="2"/></gpx>',
         "a tag or other markup runs on for more than 4 MiB: not a GPX or KML file"),
    ]

    def test_refused_with_its_position_and_nothing_written(self):
        with TempDir() as d:
            out_path = write_file(d, "out.txt", b"what was there before\r\n")
            for name, doc, message in self.CASES:
                with self.subTest(name):
                    status, out, err = run("to-lines", "-o", out_path, "-", stdin=doc)
                    self.assertEqual(status, 2, err)
                    self.assertIn(message, err)
                    self.assertIn("out.txt: not written; it is left as it was", err)
                    self.assertNotIn("passwd", out.decode("latin-1"))
                    with open(out_path, "rb") as f:
                        self.assertEqual(f.read(), b"what was there before\r\n")
            self.assertEqual(sorted(os.listdir(d)), ["out.txt"])

    def test_large_values_within_bounds_are_fine(self):
        # A megabyte attribute of another program, a name of 100,000
        # characters in CDATA, a comment of half a megabyte.
        doc = (b'<gpx xmlns:x="urn:x"><!--' + b"c" * 500000 + b'--><wpt lat="1" lon="2" x:note="'
               + b"n" * 1000000 + b'"><name><![CDATA[' + b"Long" * 25000 + b"]]></name></wpt></gpx>")
        status, out, err = run("to-lines", "-q", "-", stdin=doc)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(crlf_lines(out), [sentence(b"GPWPL,0100.0000,N,00200.0000,E,LongLong")])


class CommandLine(unittest.TestCase):
    def test_usage_errors(self):
        cases = [
            ([], "wpconv: no command given"),
            (["convert", "x"], 'wpconv: unknown command "convert"'),
            (["to-lines"], "wpconv: no input file given (- for standard input)"),
            (["to-lines", "a", "b"], 'wpconv: one input file only, not also "b"'),
            (["to-lines", "-t", "gp", "a"], 'wpconv: the talker ID is two capital letters, such as GP, not "gp"'),
            (["to-lines", "-n", "21", "a"], 'wpconv: the name length is a number from 1 to 20, not "21"'),
            (["to-lines", "--name-length=0", "a"], 'wpconv: the name length is a number from 1 to 20, not "0"'),
            (["to-gpx", "-t", "GP", "a"], "wpconv: -t is for to-lines only"),
            (["check", "-x", "a"], "wpconv: unknown option -x"),
            (["check", "-o"], "wpconv: -o needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args):
                status, out, err = run(*args)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err.splitlines()[0], message)
                self.assertIn("usage: wpconv", err)

    def test_help(self):
        status, out, err = run("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn(b"usage: wpconv to-lines", out)

    def test_unreadable_input(self):
        with TempDir() as d:
            status, out, err = run("check", os.path.join(d, "missing.txt"))
            self.assertEqual(status, 1)
            self.assertIn("missing.txt: cannot be opened (No such file or directory)", err)
            status, out, err = run("to-gpx", d)
            self.assertEqual(status, 1)
            self.assertIn("cannot be read (Is a directory)", err)

    def test_output_file_replaced_keeping_its_mode(self):
        with TempDir() as d:
            out_path = write_file(d, "coast.gpx", b"old")
            os.chmod(out_path, 0o640)
            link = os.path.join(d, "link.gpx")
            os.symlink("coast.gpx", link)
            coast = example("coast-route.txt")
            status, out, err = run("to-gpx", "-o", link, coast)
            self.assertEqual((status, out, err), (0, b"", ""))
            self.assertTrue(os.path.islink(link))
            self.assertEqual(os.stat(out_path).st_mode & 0o777, 0o640)
            with open(out_path, "rb") as f:
                self.assertEqual(len(gpx_points(f.read())[0]), 4)
            self.assertEqual(sorted(os.listdir(d)), ["coast.gpx", "link.gpx"])

    def test_output_that_cannot_be_written(self):
        status, out, err = run("to-gpx", "-o", "/nonexistent/dir/x.gpx", fixture("capture.txt"))
        self.assertEqual(status, 1)
        self.assertIn("wpconv: /nonexistent/dir/x.gpx: cannot be written (No such file or directory)", err)
        if os.path.exists("/dev/full"):
            p = subprocess.run([WPCONV, "check", fixture("capture.txt")], stdout=open("/dev/full", "wb"),
                               stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 1)
            self.assertIn(b"standard output: cannot be written (No space left on device)", p.stderr)


class ThroughTheReceiver(unittest.TestCase):
    """As a user goes: wpconv to-lines, wpsend to the virtual receiver, its
    upload captured by wprecv, wpconv to-gpx; and the receiver's stream of
    fixes captured and made a track."""

    def capture(self, d, receiver_args, last_line):
        """What wprecv stores of the virtual receiver's upload, once the
        screen has shown `last_line`."""
        link = os.path.join(d, "gps")
        receiver = subprocess.Popen([VRECEIVER, "--link", link, "--delay", "0.5"] + receiver_args,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        kbd = None
        try:
            end = time.monotonic() + 10
            while not os.path.islink(link) and time.monotonic() < end:
                time.sleep(0.05)
            captured = os.path.join(d, "captured.txt")
            kbd = Keyboard()
            env = dict(os.environ, WP_COM1=link)
            wprecv = subprocess.Popen([program("wprecv"), captured], env=env, stdin=kbd.slave,
                                      stdout=kbd.slave, stderr=subprocess.PIPE, preexec_fn=controlling_terminal)
            # The last line and its line end on the screen: all of it stored.
            self.assertTrue(kbd.wait_for(last_line + b"\r", 60), kbd.screen[-300:])
            kbd.type(b"\x1b")
            self.assertEqual(wprecv.wait(timeout=10), 0)
            wprecv.stderr.close()
        finally:
            receiver.terminate()
            receiver.communicate(timeout=10)
            if kbd is not None:
                kbd.close()
        with open(captured, "rb") as f:
            self.assertIn(b"\r\r\n", f.read())
        return captured

    def test_gpx_to_receiver_and_back(self):
        with TempDir() as d:
            lines = os.path.join(d, "walk.txt")
            status, _, err = run("to-lines", "-o", lines, fixture("walk.gpx"))
            self.assertEqual(status, 0, err)
            stored = os.path.join(d, "stored.txt")
            p = subprocess.run([VRECEIVER, "--save", stored, "--", program("wpsend"), lines],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            captured = self.capture(d, ["--upload", stored], b"$GPRTE,2,2,c,Fell wal,Car park*1A")
            status, back, err = run("to-gpx", captured)
            self.assertEqual((status, err), (0, ""))
            status, direct, err = run("to-gpx", lines)
            self.assertEqual(gpx_points(back), gpx_points(direct))
            self.assertEqual(len(gpx_points(back)[0]), 12)

    def test_a_walk_of_fixes_captured_and_made_a_track(self):
        with TempDir() as d:
            last = sentence(b"GPRMC,101511.00,A,5412.3906,N,00251.8982,W,2.7,38.0,030525,,,A")
            captured = self.capture(d, ["--fixes"], last)
            status, gpx, err = run("to-gpx", captured)
            self.assertEqual((status, err), (0, "wpconv: %s: 12 fixes: a track of 10 points in 1 segment; "
                                                "2 the receiver marked invalid, left out\n" % captured))
            self.assertEqual(gpx_points(gpx), ([], []))
            # Each fix's GGA, GLL and RMC are one point, with the GGA's
            # elevation and the RMC's date; the first fix (no position yet)
            # and the stray one are left out.
            want = []
            for i in [1, 2, 3, 4, 5, 6, 8, 9, 10, 11]:
                lat, lon = 54 * 600000 + 123840 + 6 * i, -(2 * 600000 + 519070) + 8 * i
                dm = 2120 + 3 * i
                want.append(("%.7f" % (lat / 600000.0), "%.7f" % (lon / 600000.0), "%d.%d" % (dm // 10, dm % 10),
                             "2025-05-03T10:15:%02dZ" % i))
            track = gpx_track(gpx)
            self.assertEqual(len(track), 1)
            got = [("%.7f" % float(p[0]), "%.7f" % float(p[1]), p[2], p[3]) for p in track[0]]
            self.assertEqual(got, want)
            # And back through to-lines?  Tracks are not waypoints: told.
            status, lines, err = run("to-lines", "-", stdin=gpx)
            self.assertEqual((status, lines), (0, b""))
            self.assertIn("1 track (10 points) passed over", err)


if __name__ == "__main__":
    unittest.main()
