# SPDX-License-Identifier: MIT
"""Plays a conformance scenario against the Linux programs: a pty as the
serial line (the test holds the receiver's side), another as the terminal,
and what each program does, as seen from outside."""

import os
import re
import select
import subprocess
import threading
import time

from wptest import Keyboard, Line, TempDir, controlling_terminal, ended, env_with, program, write_file

LIMIT = 60      # seconds any one wait may take before the run is given up

NOTE = re.compile(rb"\r?\r\n?\d+ bytes? (?:was|were) not shown: the screen did not take (?:it|them); "
                  rb"the file has (?:it|them all)\.\r\r\n")


# The test keeps the slave side of each pty open itself: a master read after
# the last close of the slave side may end with EIO while the kernel still
# holds some of what the program wrote (seen on a loaded machine: the tail
# of wpsend's transfer missing).  So a pty is read to its end once the
# program has ended and nothing more comes within QUIET seconds.
QUIET = 0.5


class Drain(threading.Thread):
    """Reads a descriptor into `data`: a pipe to its end, a pty's master side
    until `proc` has ended and nothing more comes."""

    def __init__(self, fd, proc=None):
        super().__init__(daemon=True)
        self.fd = fd
        self.proc = proc
        self.data = b""
        self.start()

    def run(self):
        while True:
            if self.proc is not None and not select.select([self.fd], [], [], 0.05)[0]:
                if ended(self.proc) and not select.select([self.fd], [], [], QUIET)[0]:
                    break
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk

    def result(self):
        self.join(LIMIT)
        return self.data


def wait_until(what, proc, limit=LIMIT):
    """Wait until `what()` holds or `proc` has ended; whether it held."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if what():
            return True
        if ended(proc):
            return what()
        time.sleep(0.005)
    return what()


def shows(screen, expected):
    """Whether `screen` shows all of `expected`: the same bytes, where the
    screen may have missed some of them (a screen that took nothing for a
    while) only with a note that says so."""
    if NOTE.search(screen) is None:
        return screen.startswith(expected)
    pos = 0
    for segment in NOTE.split(screen):
        found = expected.find(segment, pos)
        if found < 0:
            return False
        pos = found + len(segment)
    return expected.endswith(segment)


def switches(pid):
    """How often process `pid` has gone to sleep, and whether it sleeps now
    (-1 and False once it has gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(l.split(":", 1) for l in f if ":" in l)
        return int(fields["voluntary_ctxt_switches"]), fields["State"].split()[0] == "S"
    except (OSError, KeyError, ValueError):
        return -1, False


def settle(proc, since):
    """Wait until `proc` sleeps again after more than `since` sleeps, or
    ends: it has then handled what it was woken for (the end of its keys)."""
    def asleep():
        count, sleeping = switches(proc.pid)
        return sleeping and count > since
    wait_until(asleep, proc)


def may_become(screen, expected):
    """Whether `screen` can still grow into `expected`."""
    if NOTE.search(screen) is None:
        return expected.startswith(screen)
    return True


def finish(proc, limit=LIMIT):
    """The status of `proc`, killed (status -9) if it has not ended within
    `limit` seconds."""
    try:
        return proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class Observed:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return "Observed(%s)" % ", ".join("%s=%s" % (k, abbreviated(v)) for k, v in sorted(self.__dict__.items()))


def abbreviated(value):
    """A long byte string as its length, head and tail."""
    if isinstance(value, bytes) and len(value) > 300:
        return "<%d bytes: %r ... %r>" % (len(value), value[:120], value[-120:])
    return repr(value)


def send_paced(line, data, pace, proc):
    """The receiver sends `data` in pieces of `pace` bytes, each once the
    device takes it, while `proc` runs."""
    os.set_blocking(line.master, False)
    try:
        pos = 0
        while pos < len(data) and not ended(proc):
            if not select.select([], [line.master], [], 0.05)[1]:
                continue
            try:
                pos += os.write(line.master, data[pos:pos + pace])
            except BlockingIOError:
                pass
    finally:
        os.set_blocking(line.master, True)


def run_send(scn):
    """wpsend sends scn.file() over a pty line: the bytes on the line, its
    standard output (or the terminal's screen), standard error and status."""
    with TempDir() as d:
        path = write_file(d, "wp.txt", scn.file())
        line = Line()
        port = "COM2" if scn.com2 else "COM1"
        args = [path] + (["2"] if scn.com2 else [])
        kb = None
        if scn.on_terminal:
            kb = Keyboard()
            p = subprocess.Popen([program("wpsend")] + args, env=env_with(**{"WP_" + port: line.path}),
                                 stdin=subprocess.DEVNULL, stdout=kb.slave, stderr=subprocess.PIPE)
            out = Drain(kb.master, p)
        else:
            p = subprocess.Popen([program("wpsend")] + args, env=env_with(**{"WP_" + port: line.path}),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out = Drain(p.stdout.fileno())
        err = Drain(p.stderr.fileno())
        try:
            line.wait_opened_by(p)
            writer = threading.Thread(target=send_paced, args=(line, b"R" * scn.incoming, 4096, p), daemon=True)
            writer.start()
            if scn.read_late:
                # The receiver reads only once it has said all it had.
                wait_until(lambda: not writer.is_alive(), p)
            wire = b""
            while True:
                if not select.select([line.master], [], [], 0.05)[0]:
                    if ended(p) and not select.select([line.master], [], [], QUIET)[0]:
                        break
                    continue
                chunk = os.read(line.master, scn.read_size)
                wire += chunk
                if scn.read_pause:
                    time.sleep(scn.read_pause)
            status = finish(p)
            writer.join(LIMIT)
            return Observed(wire=wire, out=out.result(), err=err.result(), status=status)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            line.close()
            if kb is not None:
                kb.close()
            for stream in (p.stdout, p.stderr):
                if stream is not None:
                    stream.close()


def run_capture(scn):
    """wprecv captures in scn's scenario: its file, the terminal's screen,
    standard error and status."""
    outcomes = scn.expected()
    with TempDir() as d:
        path = os.path.join(d, scn.name)
        if scn.existing is not None:
            write_file(d, scn.name, scn.existing)
        line = Line()
        line.send_what_fits(scn.before)
        kb = Keyboard()
        pipe_w = None
        preexec = None
        if scn.keys == "tty":
            stdin = kb.slave
            preexec = controlling_terminal
        elif scn.keys == "pipe":
            stdin, pipe_w = os.pipe()
        else:
            stdin = subprocess.DEVNULL
        p = subprocess.Popen([os.path.abspath(program("wprecv")), scn.name], env=env_with(WP_COM1=line.path), cwd=d,
                             stdin=stdin, stdout=kb.slave, stderr=subprocess.PIPE, preexec_fn=preexec)
        if scn.keys == "pipe":
            os.close(stdin)
        screen = Drain(kb.master, p)
        err = Drain(p.stderr.fileno())
        mark = [0]

        def wait_mark():
            i = mark[0]
            mark[0] += 1
            # Until the screen shows the step, or shows what no outcome
            # shows.
            wait_until(lambda: any(shows(screen.data, o.screen(i)) for o in outcomes if i < len(o.marks))
                       or not any(may_become(screen.data, o.screen()) for o in outcomes), p)

        def key(code):
            if scn.keys == "tty":
                kb.type(bytes([code]))
            else:
                os.write(pipe_w, bytes([code]))

        def end_keys():
            nonlocal pipe_w
            if pipe_w is not None:
                # Counted before the close: the program may sleep again
                # before the count is read after it.
                since = switches(p.pid)[0]
                os.close(pipe_w)
                pipe_w = None
                settle(p, since)

        try:
            line.wait_opened_by(p)
            if scn.existing is not None:
                wait_mark()
                send_paced(line, scn.question, scn.pace, p)
                if scn.answer is None:
                    end_keys()
                else:
                    key(scn.answer)
            if scn.existing is None or scn.answer == ord("y"):
                wait_mark()
                if scn.pipe_ends_after == 0:
                    end_keys()
                for i, step in enumerate(scn.steps):
                    send_paced(line, step.data, scn.pace, p)
                    wait_mark()
                    if step.key is not None:
                        key(step.key)
                    if step.key == 0x1B:
                        break
                    wait_mark()
                    if scn.pipe_ends_after == i + 1:
                        end_keys()
                if not ended(p) and not (scn.steps and scn.steps[-1].key == 0x1B):
                    # Once it idles, with nothing more to come from its keys.
                    settle(p, -1)
                    p.send_signal(scn.signal)
            status = finish(p)
            stored = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    stored = f.read()
            return Observed(file=stored, screen=screen.result(), err=err.result(), status=status)
        finally:
            if pipe_w is not None:
                os.close(pipe_w)
            if p.poll() is None:
                p.kill()
                p.wait()
            line.close()
            kb.close()
            p.stderr.close()
