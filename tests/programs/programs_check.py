#!/usr/bin/env python3
"""The programs as a person or a service manager meets them: what each answers to --version, the
line the server prints when a person starts it on a terminal, and the tree that `cmake --install`
lays out (programs that run from there, the example plant, the systemd unit).

    programs_check.py --version-data FILE [--program PATH] [--build-dir DIR --cmake PATH] TESTS...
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

VERSION_DATA = PROGRAM = BUILD_DIR = CMAKE = None
LIMIT = 60.0  # bounds a hang, never paces the test

# How each program is asked for its version. The server finds its words after '-' or '/' in any
# letter case, so its other spellings are answered too; the others take GNU-style options.
VERSION_ARGUMENTS = {
    "TervaneQuorvel35Run": ["--version", "/Version", "-VERSION"],
    "quorvel35": ["--version", "-V"],
    "quorvel35-plcsim": ["--version", "-V"],
    "Quorvel35WinCEAdmin": ["--version", "-V"],
    "quorvel35-sparkplug": ["--version", "-V"],
    "quorvel35d": ["--version"],
}
# The service is part of the build only where node and its packages are (--with-service), the
# chooser only where Qt is (else --without-chooser).
PROGRAMS = [name for name in VERSION_ARGUMENTS if name != "quorvel35d"]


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


def unit_keys(path):
    """The unit's keys as (section, key) -> list of values, in order."""
    keys = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            keys.setdefault((section, key.strip()), []).append(value.strip())
    return keys


class Install(Scratch):
    def install(self, prefix, destdir=None):
        environment = dict(os.environ)
        environment.pop("DESTDIR", None)
        if destdir:
            environment["DESTDIR"] = destdir
        completed = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env=environment,
                                   capture_output=True, text=True, timeout=600)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)

    def test_the_installed_tree_runs_from_its_prefix(self):
        prefix = os.path.join(self.directory, "prefix")
        self.install(prefix)
        bindir = os.path.join(prefix, "bin")
        for program in PROGRAMS:
            self.assertTrue(os.access(os.path.join(bindir, program), os.X_OK), program)
        self.assertTrue(os.path.isfile(os.path.join(prefix, "lib", "quorvel35", "libkestrace.so")))
        share = os.path.join(prefix, "share", "quorvel35")
        with open(os.path.join(share, "version.json"), encoding="utf-8") as installed, \
                open(VERSION_DATA, encoding="utf-8") as source:
            self.assertEqual(installed.read(), source.read())
        for sample in ("plant.txt", "plant-utf16.txt", "generate_config.py"):
            self.assertTrue(os.path.isfile(os.path.join(share, "examples", sample)), sample)

        # The installed programs load the installed trace library, not the build tree's.
        linked = subprocess.run(["ldd", os.path.join(bindir, "TervaneQuorvel35Run")], capture_output=True,
                                text=True, timeout=LIMIT)
        kestrace = [line for line in linked.stdout.splitlines() if "libkestrace" in line]
        self.assertEqual(len(kestrace), 1, linked.stdout)
        resolved = kestrace[0].split("=>")[1].split("(")[0].strip()
        self.assertEqual(os.path.realpath(resolved), os.path.realpath(os.path.join(prefix, "lib", "quorvel35", "libkestrace.so")))

        for program in PROGRAMS:
            completed = self.run_program(os.path.join(bindir, program), "--version")
            self.assertEqual((completed.returncode, completed.stdout), (0, f"{program} {version_text()}\n"),
                             completed.stderr)
        client = os.path.join(bindir, "quorvel35")

        # Registration needs the registration scripts, which the server carries compiled in; the
        # path it registers is the installed one.
        server = os.path.join(bindir, "TervaneQuorvel35Run")
        completed = self.run_program(server, "/RegServer")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(self.registry, encoding="utf-8") as f:
            registry = f.read()
        self.assertIn("LocalServer32]\n@=\"" + os.path.realpath(server) + "\"", registry)
        self.assertIn("OPC Start", self.trace_text())

        # The installed sample plant, chosen with the installed client, is what the server loads.
        completed = self.run_program(client, "config", "set", os.path.join(share, "examples", "plant.txt"))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        completed = self.run_program(client, "browse")
        self.assertEqual((completed.returncode, completed.stdout.split(), completed.stderr),
                         (0, ["Dosing", "FilterPlant", "PumpStation"], ""))

        unit = os.path.join(prefix, "lib", "systemd", "system", "quorvel35d.service")
        keys = unit_keys(unit)
        self.assertEqual(keys[("Service", "ExecStart")], [os.path.join(bindir, "quorvel35d") + " $QUORVEL35D_OPTIONS"])
        self.check_unit_keys(keys)
        self.verify_unit(unit, bindir)

    def test_a_staged_install_for_usr_names_the_final_paths(self):
        stage = os.path.join(self.directory, "stage")
        self.install("/usr", destdir=stage)
        unit = os.path.join(stage, "usr", "lib", "systemd", "system", "quorvel35d.service")
        self.assertEqual(unit_keys(unit)[("Service", "ExecStart")], ["/usr/bin/quorvel35d $QUORVEL35D_OPTIONS"])
        self.assertEqual(unit_keys(unit)[("Unit", "Documentation")],
                         ["file:///usr/share/doc/quorvel35/README.md"])
        self.assertTrue(os.path.isfile(os.path.join(stage, "usr", "share", "doc", "quorvel35", "README.md")))
        self.assertTrue(os.path.isfile(os.path.join(stage, "usr", "bin", "TervaneQuorvel35Run")))
        self.assertTrue(os.path.isfile(os.path.join(stage, "usr", "share", "quorvel35", "examples", "plant.txt")))

    def check_unit_keys(self, keys):
        service = {key: values for (section, key), values in keys.items() if section == "Service"}
        expected = {
            "Type": ["notify"], "NotifyAccess": ["main"], "TimeoutStopSec": ["15s"],
            "ConfigurationDirectory": ["quorvel35"], "EnvironmentFile": ["-/etc/quorvel35/quorvel35d.conf"],
            "ExecReload": ["/bin/kill -HUP $MAINPID"], "Restart": ["on-failure"],
            "StateDirectory": ["quorvel35"], "DynamicUser": ["yes"], "NoNewPrivileges": ["yes"],
            "ProtectSystem": ["strict"], "ProtectHome": ["yes"], "PrivateTmp": ["yes"],
        }
        for key, values in expected.items():
            self.assertEqual(service.get(key), values, key)
        self.assertEqual(service["Environment"], ["QUORVEL35_REGISTRY=/var/lib/quorvel35/registry.reg",
                                                  "KESTRACE_DIR=/var/lib/quorvel35/trace"])
        self.assertNotIn("MemoryDenyWriteExecute", service)
        self.assertEqual(keys[("Install", "WantedBy")], ["multi-user.target"])

    def verify_unit(self, unit, bindir):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            return
        # The service program comes from its own part of the tree; until it is built, a stand-in
        # lets the verifier look at the rest of the unit.
        program = os.path.join(bindir, "quorvel35d")
        if not os.path.exists(program):
            with open(program, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(program, 0o755)
        completed = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, timeout=LIMIT)
        problems = [line for line in (completed.stdout + completed.stderr).splitlines()
                    if "quorvel35d.service" in line]
        self.assertEqual(problems, [])


def main():
    global VERSION_DATA, PROGRAM, BUILD_DIR, CMAKE
    parser = argparse.ArgumentParser()
    parser.add_argument("--version-data", required=True)
    parser.add_argument("--program")
    parser.add_argument("--build-dir")
    parser.add_argument("--cmake")
    parser.add_argument("--with-service", action="store_true")
    parser.add_argument("--without-chooser", action="store_true")
    options, rest = parser.parse_known_args()
    if options.with_service:
        PROGRAMS.append("quorvel35d")
    if options.without_chooser:
        PROGRAMS.remove("Quorvel35WinCEAdmin")
    VERSION_DATA, PROGRAM, BUILD_DIR, CMAKE = options.version_data, options.program, options.build_dir, options.cmake
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
