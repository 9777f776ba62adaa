#!/usr/bin/env python3
"""The endpoint on a machine whose own Node.js is Debian 12's (18.20, too old for the OPC UA
stack): with that node first on the path, the scripts and a fresh build still give an endpoint
that runs, on the Node.js that the lock file pins; and where only the system's node could be
used, a node that old is refused with a clear message, which is an error, not a skip, whenever
the endpoint is required (CI, scripts/test.sh).

Debian 12's nodejs and libnode packages are fetched with apt-get download and unpacked with
dpkg -x into a folder of the test's own; a machine that cannot fetch them skips with a message.

    node_runtime_e2e.py --source DIR [unittest arguments]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
COMMAND_LIMIT = 900.0  # bounds a hang (a fresh build of the endpoint), never paces the test
READY_LIMIT = 90.0


def debian_node_18(folder):
    """A folder with `node` (Debian 12's nodejs 18) to put first on the path, or a reason."""
    try:
        policy = subprocess.run(["apt-cache", "madison", "nodejs"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, f"apt-cache: {error}"
    versions = [line.split("|")[1].strip() for line in policy.stdout.splitlines()
                if "|" in line and line.split("|")[1].strip().startswith("18.") and "debian" in line]
    if not versions:
        return None, "no Debian nodejs 18 known to apt (run apt-get update on a Debian 12 machine)"
    version = versions[0]
    downloads = os.path.join(folder, "debs")
    os.makedirs(downloads)
    os.chmod(downloads, 0o777)  # apt's download user writes there
    fetched = subprocess.run(["apt-get", "download", f"nodejs={version}", f"libnode108={version}"], cwd=downloads,
                             capture_output=True, text=True, timeout=300)
    if fetched.returncode != 0:
        return None, f"apt-get download nodejs={version}: {fetched.stderr.strip()}"
    root = os.path.join(folder, "root")
    for deb in os.listdir(downloads):
        subprocess.run(["dpkg", "-x", os.path.join(downloads, deb), root], check=True, timeout=120)
    libraries = os.path.join(root, "usr", "lib", subprocess.run(
        ["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True).stdout.strip() or "x86_64-linux-gnu")
    bin_folder = os.path.join(folder, "bin")
    os.makedirs(bin_folder)
    # As installed, Debian's node finds its libnode in the system's library folder; unpacked here
    # it is told where it lies, and nothing else on the path sees that.
    wrapper = os.path.join(bin_folder, "node")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nLD_LIBRARY_PATH='{libraries}' exec '{root}/usr/bin/node' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return bin_folder, None


class DebianNode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="quorvel35-node-e2e-")
        cls.node_folder, cls.reason = debian_node_18(cls.directory)
        if cls.node_folder:
            cls.environment = dict(os.environ, PATH=cls.node_folder + os.pathsep + os.environ["PATH"])
            cls.environment.pop("CI", None)
            version = subprocess.run(["node", "--version"], env=cls.environment, capture_output=True, text=True)
            assert version.stdout.startswith("v18."), version.stdout + version.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, True)

    def setUp(self):
        if not self.node_folder:
            self.skipTest(f"cannot have Debian 12's nodejs here: {self.reason}")

    def configure(self, build, *options, environment=None):
        command = ["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                   "-DQUORVEL35_TESTS=OFF", "-DQUORVEL35_BENCH=OFF", *options]
        if shutil.which("ccache"):
            command += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        return subprocess.run(command, env=environment or self.environment, capture_output=True, text=True,
                              timeout=COMMAND_LIMIT)

    def test_the_scripts_and_a_fresh_build_give_an_endpoint_on_the_pinned_node(self):
        installed = subprocess.run([os.path.join(SOURCE, "scripts", "install-deps.sh")], env=self.environment,
                                   capture_output=True, text=True, timeout=COMMAND_LIMIT, stdin=subprocess.DEVNULL)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        build = os.path.join(self.directory, "build")
        configured = self.configure(build, "-DQUORVEL35_REQUIRE_UA=ON")
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        chosen = re.search(r"OPC UA endpoint: Node\.js (\S+) \((.*)\)", configured.stdout)
        self.assertIsNotNone(chosen, configured.stdout)
        self.assertFalse(chosen.group(1).startswith("18."), chosen.group(0))
        self.assertIn(os.path.join(SOURCE, "ua", "node_modules"), chosen.group(2))
        built = subprocess.run(["cmake", "--build", build, "--target", "quorvel35d", "-j", "4"], env=self.environment,
                               capture_output=True, text=True, timeout=COMMAND_LIMIT)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        launcher = os.path.join(build, "ua", "quorvel35d")
        with open(launcher) as f:
            self.assertIn(chosen.group(2), f.read())

        registry = os.path.join(self.directory, "registry.reg")
        with open(registry, "w", newline="") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
                    f"\"FileName\"=\"{os.path.join(SOURCE, 'examples', 'plant.txt')}\"\r\n")
        daemon = subprocess.Popen([launcher, "--port", str(free_port()), "--host", "127.0.0.1",
                                   "--registry", registry, "--state-dir", os.path.join(self.directory, "state")],
                                  env=dict(self.environment, KESTRACE_DIR=os.path.join(self.directory, "trace")),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        try:
            ready = wait_for_line(daemon, "quorvel35d listening on ")
            self.assertRegex(ready, r"^quorvel35d listening on opc\.tcp://127\.0\.0\.1:\d+, 55 items$")
        finally:
            daemon.terminate()
            output, errors = daemon.communicate(timeout=READY_LIMIT)
        self.assertEqual(daemon.returncode, 0, output + errors)

    def test_a_system_node_that_old_is_refused_and_required_means_failed(self):
        cases = [
            ("optional", [], None, 0),
            ("required", ["-DQUORVEL35_REQUIRE_UA=ON"], None, 1),
            ("in CI", [], dict(self.environment, CI="true"), 1),
        ]
        for name, options, environment, status in cases:
            with self.subTest(name):
                build = os.path.join(self.directory, f"system-node-{name.replace(' ', '-')}")
                configured = self.configure(build, "-DQUORVEL35_PINNED_NODE=OFF", *options, environment=environment)
                self.assertEqual(configured.returncode, status, configured.stdout + configured.stderr)
                # CMake folds a long message over lines.
                self.assertRegex(" ".join((configured.stdout + configured.stderr).split()),
                                 r"Node\.js 18\.\d+\.\d+; the endpoint's stack needs \d+\.\d+\.\d+ or later")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(process, prefix):
    import selectors
    import time
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    limit = time.monotonic() + READY_LIMIT
    while time.monotonic() < limit:
        if selector.select(timeout=1.0):
            line = process.stdout.readline()
            if not line:
                raise AssertionError(f"quorvel35d ended: {process.stderr.read()}")
            if line.startswith(prefix):
                return line.rstrip("\n")
    raise AssertionError("quorvel35d did not become ready")


def main():
    global SOURCE
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    arguments, rest = parser.parse_known_args()
    SOURCE = arguments.source
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
