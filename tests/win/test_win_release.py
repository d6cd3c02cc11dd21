# SPDX-License-Identifier: MIT
"""The Windows release: the zip that CPack makes from the Windows build
(the windows-zip target), made here into a folder of the test's own, and
what it holds: the programs stripped, each with a version resource naming
the project's version and a manifest, no time stamp in their PE headers, a
README.txt in CR LF for Windows users, the licence and the examples."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WIN_DIR = os.environ.get("WP_WIN_DIR", os.path.join(ROOT, "build", "windows"))
PROGRAMS = ("wpsend.exe", "wprecv.exe", "wpconv.exe")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(waypoints VERSION ([0-9.]+)", f.read(), re.M).group(1)


def pe_header(data):
    """(time stamp, section names) of a PE image."""
    at = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[at:at + 4] == b"PE\0\0"
    sections, stamp = struct.unpack_from("<HI", data, at + 6)
    optional_size = struct.unpack_from("<H", data, at + 20)[0]
    table = at + 24 + optional_size
    names = [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") for i in range(sections)]
    return stamp, names


def version_strings(data):
    """The StringFileInfo values of a version resource: {key: value}."""
    text = data.decode("utf-16-le", errors="replace")
    found = {}
    for key in ("ProductName", "ProductVersion", "FileVersion", "FileDescription", "OriginalFilename"):
        # The key, its NUL, padding to 32 bits, the value up to its NUL.
        m = re.search(key + "\0+([^\0]+)\0", text)
        if m:
            found[key] = m.group(1)
    return found


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = os.path.join(WIN_DIR, "CPackConfig.cmake")
        if not os.path.exists(config) or not shutil.which("cpack"):
            message = "not available: %s (made by the Windows build) or cpack" % config
            if os.environ.get("CI"):
                raise AssertionError(message)
            raise unittest.SkipTest(message)
        cls.dir = tempfile.mkdtemp(prefix="wp-release-")
        subprocess.run(["cpack", "-G", "ZIP", "--config", config, "-B", cls.dir], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        version = project_version()
        cls.top = "waypoints-%s-windows-x64/" % version
        cls.zip = zipfile.ZipFile(os.path.join(cls.dir, "waypoints-%s-windows-x64.zip" % version))

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_what_the_zip_holds(self):
        names = {n[len(self.top):] for n in self.zip.namelist() if n.startswith(self.top)}
        self.assertEqual(len(names), len(self.zip.namelist()), "everything in one folder")
        wanted = {"README.txt", "examples/fell-walk.txt", "examples/fell-walk.gpx", "examples/coast-route.txt"}
        wanted.update(PROGRAMS)
        if os.path.exists(os.path.join(ROOT, "LICENSE")):
            wanted.add("LICENSE")
        self.assertLessEqual(wanted, names)
        self.assertEqual({n for n in names if n.endswith(".exe")}, set(PROGRAMS))

    def test_readme_for_windows_users_in_cr_lf(self):
        text = self.zip.read(self.top + "README.txt")
        self.assertNotIn(b"\n", text.replace(b"\r\n", b""), "every line ends CR LF")
        for words in (b"set WP_COM1=COM7", b'$env:WP_COM1 = "COM7"', b"Esc", b"Ctrl-C", b"GPX", b"/?",
                      project_version().encode()):
            self.assertIn(words, text)

    def test_each_program_stripped_versioned_with_a_manifest_and_no_time_stamp(self):
        version = project_version()
        for program in PROGRAMS:
            with self.subTest(program=program):
                data = self.zip.read(self.top + program)
                stamp, sections = pe_header(data)
                self.assertEqual(stamp, 0)
                self.assertFalse([s for s in sections if s.startswith(b".debug") or s.startswith(b"/")], sections)
                strings = version_strings(data)
                self.assertEqual((strings.get("ProductName"), strings.get("ProductVersion"),
                                  strings.get("FileVersion"), strings.get("OriginalFilename")),
                                 ("waypoints", version, version, program))
                self.assertTrue(strings.get("FileDescription"))
                manifest = re.search(rb"<assembly .*?</assembly>", data, re.S)
                self.assertTrue(manifest)
                for part in (rb"<longPathAware[^>]*>true<", rb"<activeCodePage[^>]*>UTF-8<",
                             rb'supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"'):
                    self.assertRegex(manifest.group(0), part)


if __name__ == "__main__":
    unittest.main()
