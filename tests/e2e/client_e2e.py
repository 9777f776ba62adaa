#!/usr/bin/env python3
"""End-to-end checks of the command-line client `quorvel35` against the standalone PLC simulator.

Everything runs as a user would run it: the built programs as processes, a registry file and
a trace directory of the test's own, and a copy of examples/plant.txt whose devices point at
simulators listening on free ports (never the sample's fixed ports, so parallel runs do not
clash) with short time-outs. Simulators are waited for through their ready lines and stopped
by their process ids.

    client_e2e.py --client PATH --simulator PATH --plant PATH [unittest arguments, e.g. Browse]
"""

import argparse
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLIENT = SIMULATOR = PLANT = None

# Generous limits: they bound a hang, they never pace the test.
READY_LIMIT = 30.0
COMMAND_LIMIT = 120.0
WATCH_EVENT_LIMIT = 60.0

# The sample plant's devices in table order: name, CPU number.
DEVICES = [("PumpStation", 0), ("FilterPlant", 0), ("Dosing", 1)]

# Device columns rewritten in the test's copy of the configuration.
PORT_COLUMN = 6
RECEIVE_TIMEOUT_COLUMN = 10
SEND_TIMEOUT_COLUMN = 11
FAILURE_LIMIT_COLUMN = 12
HOLD_OFF_COLUMN = 14


class LineReader:
    """Collects a process's output lines on a thread, so a test can wait for one with a limit."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in iter(stream.readline, ""):
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, limit):
        """The next line, None at the end of the output; fails the wait past `limit` seconds."""
        return self.lines.get(timeout=limit)


class Simulator:
    """One quorvel35-plcsim process on a free port, with its control port."""

    def __init__(self, cpu, commands=()):
        arguments = [SIMULATOR, "--port", "0", "--control-port", "0", "--cpu", str(cpu),
                     "--no-stdin", "--quiet", "--tick", "20"]
        for command in commands:
            name, rest = command.split(" ", 1)
            arguments += ["--" + name, rest]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.reader = LineReader(self.process.stdout)
        self.port = self._ready_port("quorvel35-plcsim listening on ")
        self.control_port = self._ready_port("control port ")

    def _ready_port(self, prefix):
        line = self.reader.next(READY_LIMIT)
        if line is None or not line.startswith(prefix):
            raise RuntimeError("simulator did not start: %r, %s" % (line, self.process.stderr.read()))
        address = line[len(prefix):].split(",")[0]
        return int(address.rsplit(":", 1)[1])

    def control(self, command):
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=READY_LIMIT) as connection:
            connection.sendall((command + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = connection.recv(4096)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode().strip()
        if not text.startswith("ok"):
            raise RuntimeError("simulator command %r: %s" % (command, text))
        return text

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=READY_LIMIT)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def write_plant_copy(source, destination, ports):
    """The sample plant with each device row pointing at its simulator, and short time-outs."""
    with open(source, "rb") as f:
        lines = f.read().split(b"\r\n")
    header = lines.index(b"#Devices")
    row = header + 2  # the line after a header holds the column names
    for port in ports:
        fields = lines[row].split(b",")
        fields[PORT_COLUMN] = str(port).encode()
        fields[RECEIVE_TIMEOUT_COLUMN] = b"300"
        fields[SEND_TIMEOUT_COLUMN] = b"300"
        # Three failures in a row hold a PLC off for 300 ms; the two warm-up exchanges of a
        # fresh connection count as failures, so fewer would hold every PLC off at once.
        fields[FAILURE_LIMIT_COLUMN] = b"3"
        fields[HOLD_OFF_COLUMN] = b"300"
        lines[row] = b",".join(fields)
        row += 1
    with open(destination, "wb") as f:
        f.write(b"\r\n".join(lines))


def write_registry(path, configuration):
    with open(path, "w", encoding="utf-8") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n")
        f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n")
        f.write('"FileName"="%s"\r\n' % configuration.replace("\\", "\\\\").replace('"', '\\"'))


class Plant(unittest.TestCase):
    """A fresh plant per test class: simulators for the three devices, registry and trace."""

    memory = {}  # device name -> simulator commands at start

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="quorvel35-e2e-")
        cls.simulators = {}
        try:
            for name, cpu in DEVICES:
                cls.simulators[name] = Simulator(cpu, cls.memory.get(name, ()))
            configuration = os.path.join(cls.directory, "plant.txt")
            write_plant_copy(PLANT, configuration, [cls.simulators[name].port for name, _ in DEVICES])
            cls.registry = os.path.join(cls.directory, "registry.reg")
            write_registry(cls.registry, configuration)
            cls.environment = dict(os.environ, QUORVEL35_REGISTRY=cls.registry,
                                   KESTRACE_DIR=os.path.join(cls.directory, "trace"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for simulator in cls.simulators.values():
            simulator.stop()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def run_client(self, *arguments, environment=None):
        return subprocess.run([CLIENT, *arguments], env=environment or self.environment, capture_output=True,
                              text=True, timeout=COMMAND_LIMIT, stdin=subprocess.DEVNULL)

    def json_results(self, *arguments, expected_status=0):
        completed = self.run_client("--json", *arguments)
        self.assertEqual(completed.returncode, expected_status, completed.stderr)
        return {result["item"]: result for result in map(json.loads, completed.stdout.splitlines())}

    def start_watch(self, *arguments):
        process = subprocess.Popen([CLIENT, "--json", "watch", *arguments], env=self.environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   text=True)
        self.addCleanup(self._end_process, process)
        return process, LineReader(process.stdout)

    @staticmethod
    def _end_process(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()

    def wait_for_change(self, reader, accept, what):
        """Reads watch lines until one is accepted; returns it."""
        deadline = time.monotonic() + WATCH_EVENT_LIMIT
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no data change %s within %.0f s; seen: %s" % (what, WATCH_EVENT_LIMIT, seen[-5:]))
            try:
                line = reader.next(left)
            except queue.Empty:
                continue
            if line is None:
                self.fail("watch ended before a data change %s; seen: %s" % (what, seen[-5:]))
            result = json.loads(line)
            seen.append(result)
            if accept(result):
                return result


class Browse(Plant):
    def test_root_lists_the_devices(self):
        completed = self.run_client("browse")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout.splitlines(), ["Dosing", "FilterPlant", "PumpStation"])

    def test_branch_lists_branches_and_then_leaves_as_full_identifiers(self):
        completed = self.run_client("--json", "browse", "PumpStation.Pumps.Pump1")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        entries = [json.loads(line) for line in completed.stdout.splitlines()]
        self.assertIn({"item": "PumpStation.Pumps.Pump1.SpeedProfile", "kind": "leaf"}, entries)
        leaves = self.run_client("browse", "--leaves", "PumpStation").stdout.splitlines()
        self.assertEqual(leaves, ["PumpStation.Heartbeat", "PumpStation.SiteCode", "PumpStation.StationName"])
        branches = self.run_client("browse", "--branches", "PumpStation").stdout.splitlines()
        self.assertEqual(branches, ["PumpStation.Inputs", "PumpStation.Outputs", "PumpStation.Pumps",
                                    "PumpStation.Tank1", "PumpStation.Tank2"])

    def test_flat_lists_every_visible_leaf(self):
        completed = self.run_client("browse", "--flat")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        leaves = completed.stdout.splitlines()
        for item in ["PumpStation.Inputs.InletPressure", "PumpStation.Tank2.Alarms.LowLevel",
                     "FilterPlant.Drive.Status.Running", "Dosing.Simulation.Sine"]:
            self.assertIn(item, leaves)
        self.assertNotIn("FilterPlant.Comment", leaves)  # hidden: addressable, never browsed
        self.assertEqual(len(leaves), len(set(leaves)))
        below = self.run_client("browse", "--flat", "PumpStation.Tank1").stdout.splitlines()
        self.assertEqual(sorted(below), ["PumpStation.Tank1.Alarms.HighLevel", "PumpStation.Tank1.Alarms.LowLevel",
                                         "PumpStation.Tank1.Level", "PumpStation.Tank1.Temperature"])


class Read(Plant):
    # Known words in each PLC's memory (types: 0x00 areas 0/1, 0x01 areas 2/3, 0x02 areas 4/5,
    # 0x04 areas 6/7, 0x08 areas 8/9, 0xFF areas 10 to 12; strings low byte first).
    memory = {
        "PumpStation": [
            "set 0x00 0 0x0008",               # Inputs.DoorOpen: bit 3
            "set 0x00 10 3000",                # Inputs.InletPressure: raw 3000 of 4000 = 7.5 bar
            "set 0x00 20 0x5E00 0xB2D0",       # Inputs.FlowTotal: uint32 3000000000, low word first
            "set 0x01 6 0x0059",               # Outputs.ValveOpen bit 0, AlarmBits bits 3-6 = 11
            "set 0x02 100 42",                 # Heartbeat: uint16
            "set 0x04 1 -5",                   # Pumps.Pump1.FaultCode: int16
            "set 0x08 0 0x86A0 0x0001",        # Pumps.Pump1.RunHours: int32 100000
            "set 0xFF 100 0x6554 0x7473",      # StationName: "Test"
            "set 0xFF 0 1 -2 3 -4 5 -6 7 -8 9 -10",  # Pumps.Pump1.SpeedProfile: int16[10]
        ],
        # FilterPlant swaps the words of 32-bit values: high word first.
        "FilterPlant": ["set 0xFF 10 0x3FC0 0x0000"],  # Filters.Turbidity: float 1.5
    }

    def test_every_data_type_in_its_canonical_type(self):
        expected = {
            "PumpStation.Inputs.DoorOpen": ("VT_BOOL", True),
            "PumpStation.Outputs.ValveOpen": ("VT_BOOL", True),
            "PumpStation.Outputs.AlarmBits": ("VT_UI2", 11),
            "PumpStation.Pumps.Pump1.FaultCode": ("VT_I2", -5),
            "PumpStation.Pumps.Pump1.RunHours": ("VT_I4", 100000),
            "PumpStation.Heartbeat": ("VT_UI2", 42),
            "PumpStation.Inputs.FlowTotal": ("VT_UI4", 3000000000),
            "FilterPlant.Filters.Turbidity": ("VT_R4", 1.5),
            "PumpStation.StationName": ("VT_BSTR", "Test"),
            "PumpStation.Pumps.Pump1.SpeedProfile": ("VT_ARRAY|VT_I2", [1, -2, 3, -4, 5, -6, 7, -8, 9, -10]),
            "PumpStation.Inputs.InletPressure": ("VT_R8", 7.5),
            "PumpStation.SiteCode": ("VT_BSTR", "WTP-07"),
            "FilterPlant.NominalFlow": ("VT_R4", 125.5),
        }
        results = self.json_results("read", *expected)
        for item, (vt, value) in expected.items():
            with self.subTest(item=item):
                result = results[item]
                self.assertEqual(result["error"], 0)
                self.assertEqual(result["quality"], 0xC0)
                self.assertEqual(result["type"], vt)
                self.assertEqual(result["value"], value)
                self.assertRegex(result["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_simulated_and_requested_types(self):
        results = self.json_results("read", "--type", "VT_R8", "PumpStation.Heartbeat", "Dosing.Simulation.Ramp")
        self.assertEqual(results["PumpStation.Heartbeat"]["type"], "VT_R8")
        self.assertEqual(results["PumpStation.Heartbeat"]["value"], 42.0)
        ramp = results["Dosing.Simulation.Ramp"]
        self.assertEqual((ramp["type"], ramp["quality"], ramp["error"]), ("VT_R8", 0xC0, 0))
        self.assertTrue(0.0 <= ramp["value"] <= 100.0)
        strings = self.json_results("read", "--type", "VT_BSTR", "PumpStation.Pumps.Pump1.FaultCode")
        self.assertEqual(strings["PumpStation.Pumps.Pump1.FaultCode"]["value"], "-5")

    def test_text_output_has_the_six_fields(self):
        completed = self.run_client("read", "PumpStation.Heartbeat")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        fields = completed.stdout.rstrip("\n").split("\t")
        self.assertEqual(fields[:4], ["PumpStation.Heartbeat", "42", "VT_UI2", "0xC0 good"])
        self.assertEqual(fields[5], "S_OK")


class Write(Plant):
    def test_values_written_reach_the_plc_and_read_back(self):
        writes = {
            "PumpStation.Pumps.Pump1.Raw": ("-1234", -1234),
            "PumpStation.StationName": ("North well", "North well"),
            "PumpStation.Outputs.PumpCommand": ("true", True),
            "PumpStation.Pumps.Pump1.SpeedProfile": ("[10, 20, 30, 40, 50, 60, 70, 80, 90, 100]",
                                                     [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]),
            "FilterPlant.Filters.Turbidity": ("0.25", 0.25),
            "PumpStation.Inputs.FlowTotal": ("0xDEADBEEF", 0xDEADBEEF),
        }
        arguments = [word for item, (text, _) in writes.items() for word in (item, text)]
        written = self.json_results("write", *arguments)
        for item in writes:
            self.assertEqual(written[item]["error"], 0, item)
        plc = self.simulators["PumpStation"]
        self.assertIn("fb2e", plc.control("get 0x00 30").lower())        # Raw, int16 -1234
        self.assertIn("6f4e", plc.control("get 0xFF 100").lower())       # "No"
        back = self.json_results("read", *writes)
        for item, (_, value) in writes.items():
            with self.subTest(item=item):
                self.assertEqual(back[item]["value"], value)

    def test_a_value_in_another_type_and_refused_writes(self):
        written = self.json_results("write", "--type", "VT_BSTR", "PumpStation.Pumps.Pump1.Raw", "77")
        self.assertEqual(written["PumpStation.Pumps.Pump1.Raw"]["type"], "VT_BSTR")
        self.assertEqual(self.json_results("read", "PumpStation.Pumps.Pump1.Raw")["PumpStation.Pumps.Pump1.Raw"]["value"], 77)
        completed = self.run_client("--json", "write", "PumpStation.Pumps.Pump1.FaultCode", "1",
                                    "PumpStation.Pumps.Pump1.Raw", "70000", "PumpStation.Heartbeat", "7")
        self.assertEqual(completed.returncode, 1)
        results = {r["item"]: r for r in map(json.loads, completed.stdout.splitlines())}
        self.assertEqual(results["PumpStation.Pumps.Pump1.FaultCode"]["error"], 0xC0040006)  # read-only
        self.assertEqual(results["PumpStation.Pumps.Pump1.Raw"]["error"], 0x8002000A)       # overflows VT_I2
        self.assertEqual(results["PumpStation.Heartbeat"]["error"], 0)
        self.assertIn("OPC_E_BADRIGHTS (0xC0040006)", completed.stderr)
        self.assertIn("DISP_E_OVERFLOW (0x8002000A)", completed.stderr)


class Watch(Plant):
    memory = {"PumpStation": ["animate counter 0x02 100 1"]}

    def test_data_changes_arrive_until_the_time_is_up(self):
        started = time.monotonic()
        completed = self.run_client("--json", "watch", "--rate", "100", "--for", "8", "PumpStation.Heartbeat",
                                    "Dosing.Simulation.Sine")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 8.0)
        changes = [json.loads(line) for line in completed.stdout.splitlines()]
        heartbeats = [c["value"] for c in changes if c["item"] == "PumpStation.Heartbeat"]
        sines = [c["value"] for c in changes if c["item"] == "Dosing.Simulation.Sine"]
        self.assertGreaterEqual(len(set(heartbeats)), 2, changes)
        self.assertEqual(heartbeats, sorted(heartbeats))  # a counter only counts up here
        self.assertGreaterEqual(len(set(sines)), 2, changes)
        self.assertTrue(all(c["quality"] == 0xC0 and c["error"] == 0 for c in changes), changes)

    def test_a_silent_plc_turns_bad_and_comes_back(self):
        process, reader = self.start_watch("--rate", "100", "PumpStation.Heartbeat")
        plc = self.simulators["PumpStation"]
        self.wait_for_change(reader, lambda r: r["quality"] == 0xC0, "with good quality")
        plc.control("fault silence")
        bad = self.wait_for_change(reader, lambda r: r["quality"] != 0xC0, "to bad quality")
        self.assertEqual(bad["quality"], 0x18)  # bad, communication failure
        plc.control("fault clear")
        good = self.wait_for_change(reader, lambda r: r["quality"] == 0xC0, "back to good quality")
        self.assertIsInstance(good["value"], int)
        os.kill(process.pid, signal.SIGINT)  # as Ctrl-C
        process.wait(timeout=COMMAND_LIMIT)
        # The item had failed on the way: not every result succeeded.
        self.assertEqual(process.returncode, 1 if bad["error"] != 0 else 0)


    def test_a_read_of_a_silent_plc_fails_and_ctrl_c_ends_a_command(self):
        plc = self.simulators["PumpStation"]
        plc.control("fault silence")
        self.addCleanup(plc.control, "fault clear")
        # No value came: the item failed, whatever its error code says.
        completed = self.run_client("--json", "read", "PumpStation.Heartbeat")
        self.assertEqual(completed.returncode, 1, completed.stderr)
        result = json.loads(completed.stdout)
        self.assertEqual(result["quality"] & 0xC0, 0, result)
        self.assertIn("PumpStation.Heartbeat", completed.stderr)
        # Ctrl-C ends any command at once, not only watch.
        process = subprocess.Popen([CLIENT, "read", "PumpStation.Heartbeat"], env=self.environment,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        time.sleep(0.5)  # the read is under way: host start, then the silent PLC's time-out
        os.kill(process.pid, signal.SIGINT)
        process.wait(timeout=COMMAND_LIMIT)
        self.assertEqual(process.returncode, -signal.SIGINT)


class ExitStatus(Plant):
    def test_statuses(self):
        cases = [
            (["status"], 0),
            (["--help"], 0),
            (["watch", "--help"], 0),
            (["read", "PumpStation.Heartbeat", "No.Such.Item"], 1),
            (["frobnicate"], 2),
            (["read"], 2),
            (["write", "PumpStation.Heartbeat"], 2),
            (["watch", "--deadband", "101", "X"], 2),
            (["browse", "No.Such.Branch"], 3),
        ]
        for arguments, status in cases:
            with self.subTest(arguments=arguments):
                completed = self.run_client(*arguments)
                self.assertEqual(completed.returncode, status, completed.stderr)
                if status >= 2:
                    self.assertTrue(completed.stderr.startswith("quorvel35: "), completed.stderr)

    def test_errors_are_told_in_words(self):
        completed = self.run_client("--json", "read", "No.Such.Item")
        self.assertEqual(completed.returncode, 1)
        self.assertEqual(json.loads(completed.stdout)["error"], 0xC0040007)
        self.assertIn("OPC_E_UNKNOWNITEMID (0xC0040007)", completed.stderr)
        self.assertIn("moving to branch \"No.Such\" failed: E_INVALIDARG (0x80070057)",
                      self.run_client("browse", "No.Such").stderr)

    def test_registry_option_overrides_the_environment(self):
        elsewhere = dict(self.environment, QUORVEL35_REGISTRY=os.path.join(self.directory, "empty.reg"))
        completed = self.run_client("--registry", self.registry, "browse", environment=elsewhere)
        self.assertEqual(completed.stdout.splitlines(), ["Dosing", "FilterPlant", "PumpStation"])
        status = self.run_client("--json", "status", environment=elsewhere)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(json.loads(status.stdout)["vendor"], "Tervane Quorvel35 DA and Quorvel35 AE")
        nothing = self.run_client("browse", environment=elsewhere)
        self.assertEqual(nothing.stdout, "")


class ConfigurationProblem(unittest.TestCase):
    """A registry whose FileName is mistyped: the server runs on what it built (nothing here), and
    the person is told why in one line, while each command ends as it would anyway."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorvel35-e2e-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.missing = os.path.join(self.directory, "plannt.txt")  # the plant is plant.txt
        registry = os.path.join(self.directory, "registry.reg")
        write_registry(registry, self.missing)
        self.environment = dict(os.environ, QUORVEL35_REGISTRY=registry,
                                KESTRACE_DIR=os.path.join(self.directory, "trace"))

    def run_client(self, *arguments):
        return subprocess.run([CLIENT, *arguments], env=self.environment, capture_output=True, text=True,
                              timeout=COMMAND_LIMIT, stdin=subprocess.DEVNULL)

    def test_each_command_says_which_file_and_why_in_one_line(self):
        for arguments, status in [(["browse"], 0), (["status"], 0), (["--json", "status"], 0),
                                  (["read", "PumpStation.Heartbeat"], 1)]:
            with self.subTest(arguments=arguments):
                completed = self.run_client(*arguments)
                self.assertEqual(completed.returncode, status, completed.stderr)
                lines = completed.stderr.splitlines()
                warnings = [line for line in lines if "configuration" in line.lower()]
                self.assertEqual(len(warnings), 1, completed.stderr)
                self.assertTrue(warnings[0].startswith("quorvel35: "), warnings[0])
                self.assertIn('"%s"' % self.missing, warnings[0])
                self.assertIn("The file does not exist.", warnings[0])
        self.assertEqual(self.run_client("browse").stdout, "")
        self.assertIn("running", self.run_client("status").stdout)

    def test_a_file_that_stops_loading_names_the_table_and_line(self):
        with open(PLANT, "rb") as f:
            lines = f.read().split(b"\r\n")
        header = lines.index(b"#Folders")
        lines[header + 2] = b"1,1"  # a row far shorter than the table
        with open(self.missing, "wb") as f:
            f.write(b"\r\n".join(lines))
        completed = self.run_client("browse")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout.splitlines(), ["Dosing", "FilterPlant", "PumpStation"])
        self.assertEqual(len(completed.stderr.splitlines()), 1, completed.stderr)
        self.assertIn('"%s", table Folders, line %d: The row has 2 fields' % (self.missing, header + 3),
                      completed.stderr)


def main():
    global CLIENT, SIMULATOR, PLANT
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--plant", required=True)
    arguments, rest = parser.parse_known_args()
    CLIENT, SIMULATOR, PLANT = arguments.client, arguments.simulator, arguments.plant
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
