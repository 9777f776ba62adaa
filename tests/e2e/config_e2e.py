#!/usr/bin/env python3
"""End-to-end check of the configuration-file choice: `quorvel35 config set FILE` stores the
choice in a registry file of the test's own, and the server started by the next command
(`quorvel35 browse`) loads that file. Two configurations that differ in one device name tell
which one was loaded.

    config_e2e.py --client PATH --plant PATH [unittest arguments]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CLIENT = PLANT = None
COMMAND_LIMIT = 120.0  # bounds a hang, never paces the test


class ConfigChoice(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel35-config-e2e-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.plant = os.path.join(self.directory, "plant.txt")
        shutil.copyfile(PLANT, self.plant)
        # The same plant with its first device renamed: browsing the root tells the files apart.
        self.other = os.path.join(self.directory, "other plant.txt")
        with open(PLANT, "rb") as f:
            text = f.read()
        with open(self.other, "wb") as f:
            f.write(text.replace(b"PumpStation", b"MixingLine"))
        self.environment = dict(os.environ, QUORVEL35_REGISTRY=os.path.join(self.directory, "registry.reg"),
                                KESTRACE_DIR=os.path.join(self.directory, "trace"))

    def run_client(self, *arguments):
        return subprocess.run([CLIENT, *arguments], env=self.environment, capture_output=True, text=True,
                              timeout=COMMAND_LIMIT, stdin=subprocess.DEVNULL)

    def choose(self, path):
        completed = self.run_client("config", "set", path)
        self.assertEqual(completed.returncode, 0, completed.stderr)

    def browse_root(self):
        completed = self.run_client("browse")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return completed.stdout.splitlines()

    def test_the_chosen_file_is_the_one_the_server_loads_at_its_next_start(self):
        # No registry file at all yet: the server finds no configuration and serves nothing.
        self.assertEqual(self.browse_root(), [])
        self.choose(self.plant)
        self.assertEqual(self.browse_root(), ["Dosing", "FilterPlant", "PumpStation"])
        self.choose(self.other)
        self.assertEqual(self.browse_root(), ["Dosing", "FilterPlant", "MixingLine"])
        # Choosing a listed name again stores it and leaves the list in its order.
        self.choose(self.plant)
        self.assertEqual(self.browse_root(), ["Dosing", "FilterPlant", "PumpStation"])
        completed = self.run_client("--json", "config")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(json.loads(completed.stdout), {"fileName": self.plant, "recentFileNames": [self.plant, self.other]})

    def test_a_refused_name_leaves_the_choice_as_it_was(self):
        self.choose(self.plant)
        completed = self.run_client("config", "set", "/" + "a" * 300)
        self.assertEqual(completed.returncode, 2)
        self.assertTrue(completed.stderr.startswith("quorvel35: "), completed.stderr)
        self.assertEqual(self.browse_root(), ["Dosing", "FilterPlant", "PumpStation"])

    def test_a_registry_in_a_directory_that_is_not_there_is_not_made(self):
        cases = [
            ("--registry", os.path.join(self.directory, "no such folder", "deeper", "r.reg")),
            ("environment", os.path.join(self.directory, "nor this one", "r.reg")),
        ]
        for how, registry in cases:
            with self.subTest(how=how):
                if how == "--registry":
                    completed = self.run_client("--registry", registry, "config", "set", self.plant)
                else:
                    self.environment["QUORVEL35_REGISTRY"] = registry
                    completed = self.run_client("config", "set", self.plant)
                self.assertEqual(completed.returncode, 3, completed.stderr)
                self.assertIn("does not exist", completed.stderr)
                self.assertIn(os.path.dirname(registry), completed.stderr)
                self.assertFalse(os.path.exists(os.path.dirname(registry)))
        # A directory that is there takes a new registry file.
        registry = os.path.join(self.directory, "r.reg")
        completed = self.run_client("--registry", registry, "config", "set", self.plant)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertTrue(os.path.exists(registry))


def main():
    global CLIENT, PLANT
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--plant", required=True)
    arguments, rest = parser.parse_known_args()
    CLIENT, PLANT = arguments.client, arguments.plant
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
