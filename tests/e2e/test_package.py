# SPDX-License-Identifier: MIT
"""The Debian package as a packager builds it, on a copy of the sources
with their packaging: dpkg-buildpackage -us -uc -b (with nocheck, which the
copy holds no tests for), lintian with no error and no warning, and a
package that holds the programs, their manual pages, the documentation and
the examples, and nothing else."""

import os
import shutil
import subprocess
import tempfile
import unittest

from wptest import copy_of_the_sources

TOOLS = ("dpkg-buildpackage", "dh", "lintian")


class DebianPackage(unittest.TestCase):
    def setUp(self):
        missing = [t for t in TOOLS if not shutil.which(t)]
        if missing:
            self.skipTest("not available: %s (apt-get install debhelper lintian)" % ", ".join(missing))
        if "DEB_RULES_REQUIRES_ROOT" in os.environ:
            self.skipTest("not available: inside a package build of its own")

    def test_built_clean_and_whole(self):
        d = tempfile.mkdtemp(prefix="wppackage-")
        self.addCleanup(shutil.rmtree, d, True)
        root = copy_of_the_sources(d, packaging=True)
        env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=2")
        p = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-3000:])
        # wprecv's received byte is linked in the order its list gives: a
        # name the packaged build no longer has is a stale list.
        stale = [l for l in (p.stdout + p.stderr).decode(errors="replace").splitlines() if "symbol ordering file" in l]
        self.assertEqual(stale, [])
        self.assertIn(b"-fuse-ld=lld", p.stdout + p.stderr)
        changes = [n for n in os.listdir(d) if n.endswith(".changes")]
        debs = sorted(n for n in os.listdir(d) if n.startswith("waypoints_") and n.endswith(".deb"))
        self.assertEqual((len(changes), len(debs)), (1, 1), os.listdir(d))

        p = subprocess.run(["lintian", "--fail-on", "error,warning", changes[0]], cwd=d, capture_output=True,
                           timeout=300)
        tags = [l for l in p.stdout.decode().splitlines() if l[:2] in ("E:", "W:")]
        self.assertEqual((p.returncode, tags), (0, []), p.stdout + p.stderr)

        p = subprocess.run(["dpkg-deb", "--contents", debs[0]], cwd=d, capture_output=True, check=True)
        files = sorted(line.split()[-1][2:] for line in p.stdout.decode().splitlines() if not line.startswith("d"))
        doc = "usr/share/doc/waypoints/"
        self.assertEqual(files, sorted(
            ["usr/bin/" + name for name in ("wpsend", "wprecv", "vreceiver", "wpconv")] +
            ["usr/share/man/man1/%s.1.gz" % name for name in ("wpsend", "wprecv", "vreceiver", "wpconv")] +
            [doc + name for name in ("README.md.gz", "CHANGELOG.md.gz", "changelog.gz", "copyright")] +
            [doc + "examples/" + name
             for name in ("fell-walk.txt", "coast-route.txt", "dos-capture.txt", "fell-walk.gpx")]))


if __name__ == "__main__":
    unittest.main()
