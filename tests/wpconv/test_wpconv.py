"""wpconv run as a process on small GPX and waypoint files: conversions both
ways, the messages and statuses for faulty and hostile input, the output
file's safety, and a round trip through wpsend, the virtual receiver and
wprecv."""

import functools
import os
import re
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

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
    p = subprocess.run([WPCONV] + list(args), input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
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


def gpx_points(data):
    """(waypoints, routes) of a GPX 1.1 document: [(name, lat, lon)] and
    [(name, [(name, lat, lon)])]."""
    root = ET.fromstring(data)
    assert root.tag == GPX11 + "gpx" and root.get("creator") == "wpconv" and root.get("version") == "1.1"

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
        # The second "Tarn" is another place: told apart, and the user told.
        self.assertIn('walk.gpx:17:3: "Tarn" is named Tarn2: Tarn is another point\'s name', err)
        self.assertIn("1 track (2 points) passed over", err)
        one = (b'<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1">'
               b'<trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>')
        self.assertIn("1 track (1 point) passed over", run("to-lines", "-", stdin=one)[2])
        for line in crlf_lines(out):
            self.assertLessEqual(len(line) + 2, 82)

    def test_gpx_10_in_latin_1_with_a_numbered_route(self):
        status, out, err = run("to-lines", "--talker", "II", "-n", "12", fixture("coast10.gpx"))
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
        self.assertEqual(err.count("is another point's name"), 11)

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
        self.assertIn("standard input:7:1: a point without a name is named WP6", err)
        self.assertIn('standard input:2:1: waypoint "Too far north": the latitude "95" is out of range (-90 to 90); left out', err)
        self.assertIn('standard input:3:1: waypoint "Past the date line": the longitude "180.5" is out of range (-180 to 180); left out', err)
        self.assertIn('standard input:4:1: waypoint "No longitude" has no longitude (lon); left out', err)
        self.assertIn('standard input:5:1: waypoint "Comma": the latitude "1,5" is not a decimal number of degrees', err)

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
            "wpconv: %s: 2 sentences of other kinds passed over (GPGGA 1, PGRMZ 1)" % where,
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
                # 0.0001 minute is 1/600000 degree: within half of that.
                self.assertLessEqual(abs(float(got) - float(want)), 0.5 / 600000 + 1e-12, ours)
        self.assertEqual(len(rtes[0][1]), 8)
        status, again, err = run("to-lines", "-", stdin=gpx)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(again, lines)


class Check(unittest.TestCase):
    def test_every_dollar_line_listed(self):
        status, out, err = run("check", fixture("capture.txt"))
        self.assertEqual((status, err), (2, ""))
        listing = out.decode().splitlines()
        self.assertEqual(listing[0], "line 2: checksum good: $GPWPL,5412.384,N,00251.907,W,HRWCARPK*5A")
        self.assertIn("line 3: checksum good; kind GPGGA not known, passed over: $GPGGA,", listing[1])
        self.assertEqual(listing[3], "line 5: checksum damaged, should be *05: $GPWPL,5414.566,N,00248.730,W,CAIRN*00")
        self.assertEqual(listing[4], "line 7: no checksum (it would be *4E): $GPWPL,5415.102,N,00247.294,W,HRWSUMMT")
        self.assertEqual(listing[7], "line 11: checksum good; not valid: the latitude's minutes are 60 or more: "
                                     "$GPWPL,5472.009,N,00245.851,W,BADMIN*56")
        self.assertEqual(listing[-1], '11 "$" lines: 9 with a good checksum, 1 damaged, 1 without a checksum; '
                                      "1 not valid; 2 of kinds not known, passed over (GPGGA 1, PGRMZ 1).")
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

    def test_control_bytes_in_a_line_are_shown_escaped(self):
        status, out, err = run("check", "-", stdin=b"$GP\x1b]0;x\x07*00\n")
        self.assertEqual(status, 2)
        self.assertIn(b"$GP\\x1B]0;x\\x07*00", out)
        self.assertNotIn(b"\x1b", out)


class Hostile(unittest.TestCase):
    CASES = [
        ("unclosed tags", b'<gpx><wpt lat="1" lon="2"><name>A</name>', ":1:41: no element found"),
        ("mismatched tags", b'<gpx><wpt lat="1" lon="2"></rte></gpx>', ":1:29: mismatched tag"),
        ("not GPX", b'<kml><wpt lat="1" lon="2"/></kml>', ":1:1: the document is <kml>, not <gpx>: not a GPX file"),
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
        ("endless attribute", b'<gpx><wpt lat="' + b"1" * (5 * 1024 * 1024) + b'" lon="2"/></gpx>',
         "a tag or other markup runs on for more than 4 MiB: not a GPX file"),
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
        status, out, err = run("to-lines", "-", stdin=doc)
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
    """wpconv to-lines, wpsend to the virtual receiver, its upload captured by
    wprecv, wpconv to-gpx: the same points come back."""

    def test_gpx_to_receiver_and_back(self):
        with TempDir() as d:
            lines = os.path.join(d, "walk.txt")
            status, _, err = run("to-lines", "-o", lines, fixture("walk.gpx"))
            self.assertEqual(status, 0, err)
            stored = os.path.join(d, "stored.txt")
            p = subprocess.run([VRECEIVER, "--save", stored, "--", program("wpsend"), lines],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)

            link = os.path.join(d, "gps")
            receiver = subprocess.Popen([VRECEIVER, "--link", link, "--upload", stored, "--delay", "0.5"],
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
                self.assertTrue(kbd.wait_for(b"Car park*24", 30), kbd.screen[-300:])
                # The last line, then the closing CR LF.
                self.assertTrue(kbd.wait_for(b"$GPRTE,2,2,c,Fell wal,Car park*1A", 30), kbd.screen[-300:])
                time.sleep(0.5)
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
            status, back, err = run("to-gpx", captured)
            self.assertEqual((status, err), (0, ""))
            status, direct, err = run("to-gpx", lines)
            self.assertEqual(gpx_points(back), gpx_points(direct))
            self.assertEqual(len(gpx_points(back)[0]), 12)


if __name__ == "__main__":
    unittest.main()
