# SPDX-License-Identifier: MIT
"""tools/demo.sh as a newcomer (or a CI job) runs it: from another folder,
with a file named relative to that folder and no standard input, on a copy
of the sources so that what it builds can be seen whole."""

import os
import shutil
import subprocess
import tempfile
import unittest

from wptest import SOURCE, copy_of_the_sources


def run_demo(root, args, cwd, env=None):
    p = subprocess.run([shutil.which("sh"), os.path.join(root, "tools", "demo.sh")] + args, cwd=cwd, env=env,
                       capture_output=True, timeout=300, preexec_fn=lambda: os.close(0))
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


class Demo(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wpdemo-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = copy_of_the_sources(self.dir)
        self.elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(self.elsewhere)

    def fake(self, bin_dir, name, script):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(path, 0o755)

    def test_from_another_folder_with_a_relative_file(self):
        shutil.copy(os.path.join(SOURCE, "examples", "coast-route.txt"), os.path.join(self.elsewhere, "mine.txt"))
        # As an ordinary user, where sudo and apt-get would only leave a
        # mark: with everything there, neither is called.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        marks = os.path.join(self.dir, "marks")
        self.fake(bin_dir, "id", "echo 1000")
        for name in ("sudo", "apt-get"):
            self.fake(bin_dir, name, "echo %s >> %s; exit 1" % (name, marks))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        status, out, err = run_demo(self.root, ["mine.txt"], self.elsewhere, env)
        self.assertEqual(status, 0, out[-2000:] + err[-2000:])
        self.assertFalse(os.path.exists(marks))
        self.assertIn("The receiver stored exactly the 5 waypoint lines of mine.txt", out)
        build = os.path.join(self.root, "build-demo")
        # The programs it runs, and wprecv for the next step; nothing else.
        for program in ("wpsend", "wprecv", os.path.join("vreceiver", "vreceiver"), os.path.join("wpconv", "wpconv")):
            self.assertTrue(os.access(os.path.join(build, program), os.X_OK), program)
        self.assertFalse(os.path.exists(os.path.join(build, "dos")))
        self.assertFalse(os.path.exists(os.path.join(build, "tests")))
        # Two lines on how to go on with wprecv, with paths that work from here.
        last = out.rstrip("\n").split("\n")[-2:]
        self.assertTrue(last[0].startswith("Next, wprecv: in one terminal run  %s/vreceiver/vreceiver --link /tmp/gps "
                                           "--upload %s/examples/coast-route.txt" % (build, self.root)), last)
        self.assertIn("WP_COM1=/tmp/gps %s/wprecv today.txt" % build, last[1])

    def test_without_a_tool_says_what_to_install(self):
        # A PATH with the basic commands but no cmake, and an ordinary user
        # without sudo: nothing is built, and the message says what to do.
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for tool in ("dirname", "c++", "make", "python3", "nproc"):
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(bin_dir, tool))
        self.fake(bin_dir, "id", "echo 1000")
        env = dict(os.environ, PATH=bin_dir)
        status, out, err = run_demo(self.root, [], self.elsewhere, env)
        self.assertEqual(status, 1)
        self.assertEqual(err, "demo: not installed: cmake; as root, run apt-get install cmake, then the demo again.\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "build-demo")))


if __name__ == "__main__":
    unittest.main()
