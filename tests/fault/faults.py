# SPDX-License-Identifier: MIT
"""Shared pieces of the fault tests, over the tests' common helpers."""

import array
import fcntl
import os
import signal
import termios
import time

from wptest import TerminalRun

IN_USE = b"in use by another program"
TIOCGEXCL = 0x80045440   # _IOR('T', 0x40, int): whether a tty is marked exclusive


def line_state(path):
    """What a program that comes next finds on the line's device: its
    settings, whether it is still marked exclusive (TIOCEXCL), and whether
    its lock is free."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        exclusive = array.array("i", [0])
        fcntl.ioctl(fd, TIOCGEXCL, exclusive)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            free = True
        except BlockingIOError:
            free = False
        return termios.tcgetattr(fd), bool(exclusive[0]), free
    finally:
        os.close(fd)


def question(name):
    return b"The file %s already exists.  Do you wish to over-write it?" % name.encode()


class Run(TerminalRun):
    """One program with a pty as its terminal and another as COM1; the test
    holds the receiver's side of the line and the keyboard."""

    def __init__(self, test, name, args, keep_slave=False, cwd=None, stdout=None, setup=None):
        super().__init__(test, name, args, keep_slave=keep_slave, cwd=cwd, stdout=stdout, setup=setup,
                         may_end_first=True)

    def send_break(self, sig):
        """Send signal `sig`, or with None type Ctrl-C on the terminal;
        returns the signal the program gets."""
        if sig is None:
            self.kbd.type(b"\x03")
            return signal.SIGINT
        self.p.send_signal(sig)
        return sig

    def wait_exit(self, limit=10):
        """Wait for the program to end, reading the screen meanwhile; kill it
        (and fail) if it does not end within `limit` seconds."""
        end = time.monotonic() + limit
        while self.p.poll() is None and time.monotonic() < end:
            self.kbd.read_for(0.05)
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
            self.test.fail("the program did not end within %s seconds" % limit)
        self.kbd.read_for(0.1)
        self.err = self.p.stderr.read()
        self.p.stderr.close()
        self.status = self.p.returncode
        self.terminal_after = termios.tcgetattr(self.kbd.slave)
        return self.status

    def assert_line_given_back(self):
        """After the program's end: the line's settings as they were found,
        the exclusive mark off and the lock free."""
        self.test.assertEqual(line_state(self.line.path), (self.line_before, False, True))

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        if self.p.stderr and not self.p.stderr.closed:
            self.p.stderr.close()
        self.kbd.close()
        self.line.close()
