#!/usr/bin/env python3
"""The programs as a person meets them: what each answers to --version, and the line the server
prints when a person starts it on a terminal.

    programs_check.py --version-data FILE --program PATH TESTS...
"""

import argparse
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

VERSION_DATA = PROGRAM = None
LIMIT = 60.0  # bounds a hang, never paces the test

# How each program is asked for its version. The server finds its words after '-' or '/' in any
# letter case, so its other spellings are answered too; the others take GNU-style options.
VERSION_ARGUMENTS = {
    "TervaneQuorvel35Run": ["--version", "/Version", "-VERSION"],
    "quorvel35": ["--version", "-V"],
    "quorvel35-plcsim": ["--version", "-V"],
    "Quorvel35WinCEAdmin": ["--version", "-V"],
}
PROGRAMS = list(VERSION_ARGUMENTS)


def version_text():
    with open(VERSION_DATA, encoding="utf-8") as f:
        data = json.load(f)
    return f"{data['major']}.{data['minor']}.{data['build']}"


class Scratch(unittest.TestCase):
    """A registry file and trace directory of the test's own, and no display."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel35-programs-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.trace = os.path.join(self.directory, "trace")
        self.registry = os.path.join(self.directory, "registry.reg")
        self.environment = dict(os.environ, QUORVEL35_REGISTRY=self.registry, KESTRACE_DIR=self.trace)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.environment.pop(name, None)

    def run_program(self, path, *arguments, environment=None):
        return subprocess.run([path, *arguments], env=environment or self.environment, capture_output=True,
                              text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)

    def trace_text(self):
        try:
            with open(os.path.join(self.trace, "WCEQuorvel35.tbl"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, process):
        # By its process id, never by name; the server has no clean end to wait for here.
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class AnswersVersion(Scratch):
    def test_the_program_answers_with_its_name_and_the_version_data_and_starts_nothing(self):
        name = os.path.basename(PROGRAM)
        for argument in VERSION_ARGUMENTS[name]:
            with self.subTest(argument=argument):
                completed = self.run_program(PROGRAM, argument)
                self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                                 (0, f"{name} {version_text()}\n", ""))
        # The server that answered did not start: a start writes "OPC Start" to the trace first.
        self.assertEqual(self.trace_text(), "")
        self.assertFalse(os.path.exists(self.registry))

    def test_the_help_names_the_version_option(self):
        completed = self.run_program(PROGRAM, "--help")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn("--version", completed.stdout)


class TerminalHint(Scratch):
    def test_on_a_terminal_the_server_says_what_it_does_and_names_the_service(self):
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        process = subprocess.Popen([PROGRAM], env=self.environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        self.addCleanup(self.stop, process)
        seen = b""
        deadline = time.monotonic() + LIMIT
        while b"\n" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal closed: the process ended
                break
            if not chunk:
                break
            seen += chunk
        line = seen.decode("utf-8", "replace")
        self.assertTrue(line.startswith("TervaneQuorvel35Run: serves its COM objects to in-process clients"), line)
        self.assertIn("run the service quorvel35d", line)
        self.assertEqual(line.count("\n"), 1, line)
        self.assertIsNone(process.poll(), "the server must go on serving after the hint")

    def test_without_a_terminal_the_server_serves_in_silence(self):
        process = subprocess.Popen([PROGRAM], env=self.environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        # The trace's "OPC Start" comes after the moment the hint would have been printed.
        deadline = time.monotonic() + LIMIT
        while "OPC Start" not in self.trace_text() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn("OPC Start", self.trace_text())
        self.assertIsNone(process.poll(), "started without a word, the server serves until it is stopped")
        self.stop(process)
        self.assertEqual((process.stdout.read(), process.stderr.read()), (b"", b""))
        process.stdout.close()
        process.stderr.close()


def main():
    global VERSION_DATA, PROGRAM
    parser = argparse.ArgumentParser()
    parser.add_argument("--version-data", required=True)
    parser.add_argument("--program", required=True)
    options, rest = parser.parse_known_args()
    VERSION_DATA, PROGRAM = options.version_data, options.program
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
