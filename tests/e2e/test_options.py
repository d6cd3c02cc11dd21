# SPDX-License-Identifier: MIT
"""--help, -h and --version: answered only when the option is the one
argument, before the screen is cleared or a port is touched, in lines that
end LF as the host's text does; with anything after it, the same word is a
file name.  Any other word that begins with "-" alone is refused as an
unknown option.  The version is the one project() gives in CMakeLists.txt,
in every program and in the manual pages."""

import os
import re
import shlex
import termios
import time
import unittest

from wptest import BIN, CLEAR, START, Keyboard, Line, TempDir, env_with, send_to_line, start, write_file
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(waypoints VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def project_setting(name):
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"set\(%s (\S+)\)" % name, f.read()).group(1)


def run(name, args, env=None, cwd=None):
    p = start(name, args, env or env_with(), cwd=cwd)
    out, err = p.communicate(timeout=10)
    return p.returncode, out, err


class HelpAndVersion(unittest.TestCase):
    def test_help_says_usage_ports_keys_and_manual(self):
        # The ports as the environment sets them: a device named in WP_COM1,
        # WP_COM2 unset.
        env = env_with(WP_COM1="/dev/ttyUSB7")
        del env["WP_COM2"]
        wanted = {
            "wpsend": [b"usage: wpsend file_name [com_port (1 or 2)]\n",
                       b"  1  COM1, the default: the device in WP_COM1, now /dev/ttyUSB7 (default /dev/ttyS0)\n",
                       b"  2  COM2: the device in WP_COM2 (default /dev/ttyS1)\n",
                       b"wpsend(1)"],
            "wprecv": [b"usage: wprecv file_name [com_port (1 or 2)]\n",
                       b"  1  COM1, the default: the device in WP_COM1, now /dev/ttyUSB7 (default /dev/ttyS0)\n",
                       b"  2  COM2: the device in WP_COM2 (default /dev/ttyS1)\n",
                       b"\n  y       at the question", b"\n  Esc     ends the capture", b"\n  c       clears",
                       b"wprecv(1)"],
        }
        for name, parts in wanted.items():
            helps = []
            for option in ("--help", "-h"):
                with self.subTest(name=name, option=option):
                    status, out, err = run(name, [option], env)
                    self.assertEqual((status, err), (0, b""))
                    self.assertTrue(out.startswith(b"%s %s: " % (name.encode(), project_version().encode())), out)
                    for part in parts:
                        self.assertIn(part, out)
                    self.assertNotIn(b"\r", out)
                    helps.append(out)
            self.assertEqual(helps[0], helps[1])

    def test_version_is_the_projects(self):
        version = project_version().encode()
        for name in ("wpsend", "wprecv", "vreceiver/vreceiver"):
            with self.subTest(name):
                status, out, err = run(name, ["--version"])
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(out, b"%s (waypoints) %s\n" % (os.path.basename(name).encode(), version))
        # The manual pages' footer: the .TH line's date and version, and
        # nothing left unconfigured in the page.
        for page in ("wpsend.1", "wprecv.1", "vreceiver.1", "wpconv.1"):
            with self.subTest(page):
                with open(os.path.join(BIN, "doc", page)) as f:
                    text = f.read()
                th = shlex.split(text.split("\n", 1)[0])
                self.assertEqual(th[:2], [".TH", page.split(".")[0].upper()])
                self.assertEqual(th[3], project_setting("WP_RELEASE_DATE"))
                self.assertEqual(th[4], "waypoints " + project_version())
                self.assertNotRegex(text, r"@[A-Z_]+@")

    def test_on_a_terminal_nothing_is_cleared_or_opened(self):
        # The ports are paths that do not exist, so a port looked for would
        # say so on standard error; a file called like the option would be
        # created in the empty folder the program runs in.
        for name in ("wpsend", "wprecv"):
            for option in ("--help", "-h", "--version"):
                with self.subTest(name=name, option=option), TempDir() as d:
                    kbd = Keyboard()
                    try:
                        terminal_before = termios.tcgetattr(kbd.slave)
                        p = start(name, [option], env_with(), keyboard=kbd, cwd=d)
                        self.assertEqual(p.wait(10), 0)
                        err = p.stderr.read()
                        p.stderr.close()
                        kbd.read_for(0.2)
                        self.assertEqual(err, b"")
                        self.assertNotIn(CLEAR, kbd.screen)
                        self.assertIn(project_version().encode(), kbd.screen)
                        self.assertEqual(termios.tcgetattr(kbd.slave), terminal_before)
                        self.assertEqual(os.listdir(d), [])
                    finally:
                        kbd.close()


class UnknownOptions(unittest.TestCase):
    def test_refused_before_anything_is_touched(self):
        # Run in an empty folder on a terminal, with ports that would be
        # opened: nothing is cleared, created or looked for.
        for name in ("wpsend", "wprecv"):
            for option in ("-v", "-V", "-help", "--Help", "--versions", "--"):
                with self.subTest(name=name, option=option), TempDir() as d:
                    kbd = Keyboard()
                    try:
                        p = start(name, [option], env_with(), keyboard=kbd, cwd=d)
                        self.assertEqual(p.wait(10), 1)
                        err = p.stderr.read()
                        p.stderr.close()
                        self.assertEqual(err, b"%s: unknown option %s (a file of that name is ./%s); %s --help shows "
                                              b"the usage\r\n" % (name.encode(), option.encode(), option.encode(),
                                                                  name.encode()))
                        kbd.read_for(0.2)
                        self.assertNotIn(CLEAR, kbd.screen)
                        self.assertEqual(os.listdir(d), [])
                    finally:
                        kbd.close()


class OptionsAsFileNames(unittest.TestCase):
    """With a port after it, written as a path, or "-" alone, the word names
    a file."""

    def test_wpsend_sends_files_with_option_names(self):
        for args in (["-h", "1"], ["--help", "1"], ["--version", "2"], ["-v", "1"], ["./-v"], ["-"]):
            with self.subTest(args), TempDir() as d:
                write_file(d, args[0], b"$FILE,%s\n" % args[0].encode())
                port = "COM2" if args[1:] == ["2"] else "COM1"
                # Relative to the folder the program runs in.
                status, out, err, sent = send_to_line(args, port, cwd=d)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(sent, b"$FILE,%s\r\n\r\n" % args[0].encode())

    def test_wpsend_missing_file_named_like_an_option(self):
        status, out, err = run("wpsend", ["--help", "2"], env_with())
        # COM2 is looked for: the word was taken as the file's name.
        self.assertEqual(status, 1)
        self.assertIn(b"COM2 (/nonexistent/ttyS1): not found", err)

    def test_wprecv_captures_into_files_with_option_names(self):
        for args in (["-h", "1"], ["--version", "1"], ["-V", "1"]):
            with self.subTest(args), TempDir() as d:
                line = Line()
                kbd = Keyboard()
                try:
                    p = start("wprecv", args, env_with(WP_COM1=line.path), keyboard=kbd, cwd=d)
                    self.assertTrue(line.wait_opened_by(p))
                    line.release_slave()
                    self.assertTrue(kbd.wait_for(START), kbd.screen)
                    line.send(b"$GOT\n")
                    self.assertTrue(kbd.wait_for(b"$GOT"))
                    time.sleep(0.1)
                    kbd.type(b"\x1b")
                    self.assertEqual(p.wait(10), 0)
                    self.assertTrue(kbd.screen.startswith(CLEAR))
                    with open(os.path.join(d, args[0]), "rb") as f:
                        self.assertEqual(f.read(), b"$GOT\r\n")
                finally:
                    p.stderr.close()
                    kbd.close()
                    line.close()


if __name__ == "__main__":
    unittest.main()
