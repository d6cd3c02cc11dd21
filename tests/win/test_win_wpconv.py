# SPDX-License-Identifier: MIT
"""wpconv.exe under Wine, against the Linux wpconv: the conversions of the
examples and the Linux tests' fixtures compared byte for byte (standard
output, the file written with -o, the status, the messages but for their
line ends and the names of the files), and the Linux tests' hostile
documents refused with nothing written, where Wine's XmlLite shows them.
XmlLite prohibits document types: every DTD is refused, with or without
entities."""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wpconv"))
import test_wpconv as linux_wpconv  # noqa: E402  (the fixtures, the hostile documents)
import wine  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))


def linux(*args, stdin=None):
    p = subprocess.run([linux_wpconv.WPCONV] + list(args), input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout, p.stderr


class Converting(wine.PrefixTest):
    programs = ("wpconv.exe",)

    def put(self, name, content):
        path = self.wine.put(name, content)
        self.addCleanup(lambda: os.path.exists(path) and os.unlink(path))
        return name

    def read(self, name):
        with open(os.path.join(self.wine.dir, name), "rb") as f:
            return f.read()

    def test_conversions_as_the_linux_wpconv(self):
        sources = [os.path.join(ROOT, "examples", n) for n in ("fell-walk.gpx", "coast-route.txt", "dos-capture.txt")]
        sources += [linux_wpconv.fixture(n) for n in sorted(os.listdir(linux_wpconv.FIXTURES))]
        cases = []
        for path in sources:
            kind = "to-lines" if path.endswith((".gpx", ".kml")) else "to-gpx"
            cases.append((kind, path))
            if kind == "to-gpx":
                cases.append(("check", path))
        for command, path in cases:
            with self.subTest(command=command, file=os.path.basename(path)):
                with open(path, "rb") as f:
                    content = f.read()
                # A name outside the ANSI code page, read as it is.
                name = self.put("café-" + os.path.basename(path), content)
                status, out, err = self.wine.run("wpconv.exe", [command, name])
                l_status, l_out, l_err = linux(command, path)
                self.assertEqual((status, out), (l_status, l_out), err)
                self.assertEqual(err.replace(b"\r\n", b"\n").replace(name.encode(), b"FILE"),
                                 l_err.replace(path.encode(), b"FILE"))
                # -o writes the same into a file.
                self.addCleanup(lambda: os.path.exists(os.path.join(self.wine.dir, "out.file"))
                                and os.unlink(os.path.join(self.wine.dir, "out.file")))
                status, out, err = self.wine.run("wpconv.exe", [command, "-o", "out.file", name])
                self.assertEqual((status, out), (l_status, b""))
                if l_status == 0:
                    self.assertEqual(self.read("out.file"), l_out)

    def test_hostile_documents_refused_and_nothing_written(self):
        # Wine's XmlLite takes a document cut short, and one with an
        # undefined entity, as it stands; Windows' refuses both.
        leniently_read = ("unclosed tags", "undefined entity")
        for what, doc, message in linux_wpconv.Hostile.CASES:
            if what in leniently_read:
                continue
            with self.subTest(what):
                self.put("out.txt", b"what was there before\r\n")
                status, out, err = self.wine.run("wpconv.exe", ["to-lines", "-o", "out.txt", "-"], input=doc)
                self.assertEqual(status, 2, err)
                if b"DOCTYPE" in doc:
                    self.assertIn(b"the document has a document type (<!DOCTYPE>), which may declare entities; "
                                  b"not accepted", err)
                else:
                    self.assertIn(message.split(": ", 1)[-1].encode(), err)
                self.assertIn(b"out.txt: not written; it is left as it was", err)
                self.assertNotIn(b"passwd", out)
                self.assertEqual(self.read("out.txt"), b"what was there before\r\n")

    def test_devices_are_not_written(self):
        coast = self.put("coast.txt", open(os.path.join(ROOT, "examples", "coast-route.txt"), "rb").read())
        for device in ("nul", "aux.txt", "CON"):
            with self.subTest(device=device):
                status, out, err = self.wine.run("wpconv.exe", ["to-gpx", "-o", device, coast])
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, b"wpconv: %s: not written: it is a device, not a file\r\n" % device.encode())


if __name__ == "__main__":
    unittest.main()
