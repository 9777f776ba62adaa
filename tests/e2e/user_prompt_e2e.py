#!/usr/bin/env python3
"""`quorvel35d user add` on a terminal: the password is asked for twice without echo, and two
that differ change nothing.

    user_prompt_e2e.py --daemon PATH [unittest arguments]
"""

import argparse
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DAEMON = None
LIMIT = 60.0  # bounds a hang, never paces the test


class Terminal:
    """The program on a pseudo-terminal: what it wrote there, and typing into it."""

    def __init__(self, *arguments):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(DAEMON, [DAEMON, *arguments])
        self.screen = b""

    def read_until(self, text):
        limit = time.monotonic() + LIMIT
        while text.encode() not in self.screen:
            if time.monotonic() > limit:
                raise AssertionError(f"no {text!r} on the terminal: {self.screen!r}")
            ready, _, _ = select.select([self.fd], [], [], 0.5)
            if ready:
                try:
                    self.screen += os.read(self.fd, 4096)
                except OSError:
                    break

    def type(self, text):
        os.write(self.fd, text.encode())

    def finish(self):
        limit = time.monotonic() + LIMIT
        while time.monotonic() < limit:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.screen += chunk
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status), self.screen.decode(errors="replace")


class PasswordPrompt(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel35-prompt-")
        self.addCleanup(shutil.rmtree, self.directory, True)

    def users(self):
        return subprocess.run([DAEMON, "user", "list", "--state-dir", self.directory], capture_output=True,
                              text=True, timeout=LIMIT, stdin=subprocess.DEVNULL).stdout

    def test_asked_twice_without_echo(self):
        terminal = Terminal("user", "add", "operator", "--state-dir", self.directory)
        terminal.read_until("Password for operator: ")
        terminal.type("hidden words\r")
        terminal.read_until("Again: ")
        terminal.type("hidden words\r")
        status, screen = terminal.finish()
        self.assertEqual(status, 0, screen)
        self.assertNotIn("hidden words", screen)
        self.assertIn('user "operator" written', screen)
        self.assertEqual(self.users(), "operator\n")

    def test_two_that_differ_change_nothing(self):
        terminal = Terminal("--state-dir", self.directory, "user", "add", "operator")
        terminal.read_until("Password for operator: ")
        terminal.type("one\r")
        terminal.read_until("Again: ")
        terminal.type("two\r")
        status, screen = terminal.finish()
        self.assertEqual(status, 2, screen)
        self.assertIn("the two passwords differ", screen)
        self.assertEqual(self.users(), "")


def main():
    global DAEMON
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    arguments, rest = parser.parse_known_args()
    DAEMON = arguments.daemon
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
