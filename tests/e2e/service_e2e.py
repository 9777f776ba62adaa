#!/usr/bin/env python3
"""End-to-end checks of `quorvel35 --service`: the client against a running quorvel35d.

As client_e2e.py: simulators on free ports, a plant copy and registry of the test's own; then
quorvel35d on that registry with its local socket in the test's state directory (and, for the
HTTPS checks, its HTTPS port with a user), and the built client pointed at it. Unlike the
in-process commands, the service keeps its state between commands: an acknowledgement stays,
a cache read finds what the service scanned.

    service_e2e.py --client PATH --simulator PATH --plant PATH --daemon PATH [unittest arguments]
"""

import argparse
import http.server
import json
import os
import queue
import re
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import unittest

import alarm_e2e
import client_e2e
from client_e2e import COMMAND_LIMIT, READY_LIMIT, LineReader

DAEMON = None
USER = "operator"
PASSWORD = "correct horse battery"
WAIT_LIMIT = 60.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service(alarm_e2e.AlarmPlant):
    """The plant, and quorvel35d serving it for the whole class."""

    https = False
    memory = {"PumpStation": ["set 0x00 0 0x0010", "set 0x02 100 42"]}  # the emergency stop pressed

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.state = os.path.join(cls.directory, "state")
            os.mkdir(cls.state, 0o700)
            cls.socket = os.path.join(cls.state, "quorvel35d.sock")
            arguments = [DAEMON, "--port", str(free_port()), "--host", "127.0.0.1", "--registry", cls.registry,
                         "--state-dir", cls.state, "--local-socket", cls.socket]
            if cls.https:
                added = subprocess.run([DAEMON, "--state-dir", cls.state, "user", "add", USER], input=PASSWORD + "\n",
                                       capture_output=True, text=True, timeout=COMMAND_LIMIT)
                if added.returncode != 0:
                    raise RuntimeError("user add: " + added.stderr)
                arguments += ["--https-port", str(free_port()), "--https-host", "127.0.0.1"]
            cls.daemon = subprocess.Popen(arguments, env=cls.environment, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
            cls.log = []
            cls.url = None
            reader = LineReader(cls.daemon.stdout)
            deadline = time.monotonic() + READY_LIMIT
            while True:
                line = reader.next(max(0.1, deadline - time.monotonic()))
                if line is None:
                    raise RuntimeError("quorvel35d ended: %s" % "\n".join(cls.log))
                cls.log.append(line)
                web = re.match(r"quorvel35d web front end on (\S+)", line)
                if web:
                    cls.url = web.group(1)
                if line.startswith("quorvel35d listening on "):
                    break
            # The rest of the log is kept for the audit checks.
            threading.Thread(target=cls._keep_log, args=(reader,), daemon=True).start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _keep_log(cls, reader):
        while True:
            try:
                line = reader.next(3600)
            except Exception:
                continue
            if line is None:
                return
            cls.log.append(line)

    @classmethod
    def tearDownClass(cls):
        daemon = getattr(cls, "daemon", None)
        if daemon is not None and daemon.poll() is None:
            os.kill(daemon.pid, signal.SIGTERM)
            try:
                daemon.wait(timeout=READY_LIMIT)
            except subprocess.TimeoutExpired:
                os.kill(daemon.pid, signal.SIGKILL)
                daemon.wait()
        super().tearDownClass()

    def service(self, *arguments, service=None, environment=None):
        return self.run_client("--service", service or "unix:" + self.socket, *arguments, environment=environment)

    def service_json(self, *arguments, expected_status=0):
        completed = self.service("--json", *arguments)
        self.assertEqual(completed.returncode, expected_status, completed.stderr)
        return [json.loads(line) for line in completed.stdout.splitlines()]

    def wait_for(self, check, what):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            found = check()
            if found:
                return found
            time.sleep(0.2)
        self.fail("%s not within %.0f s" % (what, WAIT_LIMIT))


class OddAnswers(http.server.BaseHTTPRequestHandler):
    """Answers every call with JSON of another shape than the API's."""
    protocol_version = "HTTP/1.0"

    def _answer(self):
        body = json.dumps({"values": 5, "branches": {"a": 1}, "conditions": [1, "x"], "state": "x"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._answer()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self._answer()

    def log_message(self, *arguments):
        pass

    def address_string(self):
        return "local"


class LocalSocket(Service):
    def test_the_socket_is_for_the_owner_and_group_only(self):
        mode = os.stat(self.socket).st_mode & 0o777
        self.assertEqual(mode, 0o660)
        self.assertTrue(any("local socket unix:" + self.socket in line for line in self.log), self.log)

    def test_ack_then_conditions_keeps_the_acknowledgement(self):
        stop = ("PumpStation.Inputs.EmergencyStop", "DIGITAL_EXCEPTION")

        def active():
            lines = self.service_json("conditions")
            return [one for one in lines if (one["source"], one["condition"]) == stop and one["active"]]
        self.wait_for(active, "the emergency stop's alarm active")
        completed = self.service("ack", "--comment", "checked on site", *stop, "PumpStation.Inputs.DoorOpen",
                                 "DIGITAL_EXCEPTION")
        self.assertEqual(completed.returncode, 1, completed.stderr)  # the door contact has no condition
        lines = [line.split("\t") for line in completed.stdout.splitlines()]
        self.assertEqual(lines[0][:4] + [lines[0][9]], list(stop) + ["active", "acknowledged", "S_OK"])
        self.assertEqual(lines[1][9], "E_INVALIDARG (0x80070057): an argument is not valid")
        self.assertIn("PumpStation.Inputs.DoorOpen DIGITAL_EXCEPTION: E_INVALIDARG", completed.stderr)
        # A later command sees it: the service keeps its alarm side.
        later = self.service("conditions")
        self.assertEqual(later.returncode, 0, later.stderr)
        row = [line.split("\t") for line in later.stdout.splitlines() if line.startswith("\t".join(stop) + "\t")]
        self.assertEqual(row[0][2:4], ["active", "acknowledged"], later.stdout)
        # One line from the service core, naming the caller as the kernel gave it.
        audit = "acknowledge: local:%d on %s %s: done, from the local socket over web" % ((os.getuid(),) + tuple(stop))
        self.wait_for(lambda: any(line.endswith(audit) for line in self.log), "the audit line")
        mine = "acknowledge: local:%d on %s " % (os.getuid(), stop[0])
        self.assertEqual(len([line for line in self.log if mine in line]), 1, self.log)

    def test_a_write_reaches_the_plc_and_the_audit_names_the_caller(self):
        completed = self.service("write", "PumpStation.Pumps.Pump1.Raw", "-1234")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout.split("\t")[:2], ["PumpStation.Pumps.Pump1.Raw", "-1234"])
        self.assertIn("fb2e", self.simulators["PumpStation"].control("get 0x00 30").lower())
        audit = "write: local:%d on PumpStation.Pumps.Pump1.Raw: Good, from the local socket over web" % os.getuid()
        self.wait_for(lambda: any(line.endswith(audit) for line in self.log), "the audit line")
        # A value the item's type cannot hold is refused before it leaves, in the in-process words.
        refused = self.service("write", "PumpStation.Pumps.Pump1.Raw", "70000")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("DISP_E_OVERFLOW", refused.stdout)

    def test_reads_from_the_device_and_the_cache(self):
        results = {one["item"]: one for one in self.service_json("read", "PumpStation.Heartbeat", "No.Such.Item",
                                                                  expected_status=1)}
        self.assertEqual(results["PumpStation.Heartbeat"]["value"], 42)
        self.assertEqual(results["PumpStation.Heartbeat"]["type"], "VT_UI2")
        self.assertEqual(results["PumpStation.Heartbeat"]["quality"], 192)
        self.assertEqual(results["No.Such.Item"]["error"], 0xC0040007)
        # The service scans the first items of each PLC for its health: once it has, the cache answers.
        def cached():
            completed = self.service("--json", "read", "--cache", "PumpStation.Heartbeat")
            return completed.returncode == 0 and json.loads(completed.stdout)
        self.assertEqual(self.wait_for(cached, "a cache read that answers")["value"], 42)
        text = self.service("read", "PumpStation.Heartbeat")
        self.assertRegex(text.stdout, r"^PumpStation\.Heartbeat\t42\tVT_UI2\t0xC0 good\t\d{4}-\d\d-\d\dT[\d:.]+Z\tS_OK\n$")

    def test_events_come_as_the_service_raises_them(self):
        process = subprocess.Popen([CLIENT(), "--service", "unix:" + self.socket, "--json", "events", "--for", "60",
                                    "--source", "PumpStation.Inputs.Emergency*"], env=self.environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self._end_process, process)
        reader = LineReader(process.stdout)
        plc = self.simulators["PumpStation"]
        self.addCleanup(plc.control, "setbit 0x00 4 1")
        # The stream has no ready line: the stop is released and pressed until an event shows it.
        deadline = time.monotonic() + WAIT_LIMIT
        pressed = True
        while time.monotonic() < deadline:
            pressed = not pressed
            plc.control("setbit 0x00 4 %d" % pressed)
            try:
                line = reader.next(1.0)
            except queue.Empty:
                continue
            if line is None:
                self.fail("events ended: %s" % process.stderr.read())
            event = json.loads(line)
            self.assertEqual(event["source"], "PumpStation.Inputs.EmergencyStop")
            self.assertEqual((event["type"], event["condition"]), ("condition", "DIGITAL_EXCEPTION"))
            return
        self.fail("no event within %.0f s" % WAIT_LIMIT)

    def test_watch_prints_changes(self):
        process = subprocess.Popen([CLIENT(), "--service", "unix:" + self.socket, "--json", "watch", "--rate", "100",
                                    "--for", "30", "PumpStation.Heartbeat"], env=self.environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self._end_process, process)
        reader = LineReader(process.stdout)
        self.wait_for_change(reader, lambda one: one["value"] == 42, "to the first value")
        self.simulators["PumpStation"].control("set 0x02 100 4321")
        self.wait_for_change(reader, lambda one: one["value"] == 4321, "to 4321")
        os.kill(process.pid, signal.SIGINT)
        self.assertEqual(process.wait(timeout=COMMAND_LIMIT), 0, process.stderr.read())

    def test_browse_status_and_configuration(self):
        self.assertEqual(self.service("browse").stdout.splitlines(), ["Dosing", "FilterPlant", "PumpStation"])
        flat = self.service("browse", "--flat", "PumpStation.Inputs").stdout.splitlines()
        self.assertIn("PumpStation.Inputs.EmergencyStop", flat)
        status = self.service_json("status")[0]
        self.assertEqual((status["state"], status["stateName"]), (1, "running"))
        check = self.service("config", "check")
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertTrue(check.stdout.rstrip().endswith("loads whole"), check.stdout)
        reload = self.service("config", "reload")
        self.assertEqual(reload.returncode, 0, reload.stderr)
        self.assertRegex(reload.stdout, r"reloaded: \d+ items")

    def test_errors_and_their_exit_statuses(self):
        cases = [
            (["--service", os.path.join(self.directory, "none.sock"), "status"], 3, "connecting to the service"),
            (["--service", "http://127.0.0.1:1", "status"], 2, "neither unix:"),
            (["--service", "unix:" + self.socket, "ack", "--by", "x", "A", "B"], 2, "--by is not taken"),
            (["--service", "unix:" + self.socket, "read", "--type", "VT_R8", "PumpStation.Heartbeat"], 2, "--type"),
            (["config", "reload"], 2, "needs --service"),
        ]
        for arguments, status, words in cases:
            with self.subTest(arguments=arguments):
                completed = self.run_client(*arguments)
                self.assertEqual(completed.returncode, status, completed.stderr)
                self.assertIn(words, completed.stderr)
        # Something on the socket that answers JSON of other shapes: a failed call, never a crash.
        fake = os.path.join(self.directory, "fake.sock")
        server = socketserver.UnixStreamServer(fake, OddAnswers)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        for arguments in (["read", "A.B"], ["status"], ["conditions"], ["browse"]):
            with self.subTest(fake=arguments):
                completed = self.run_client("--service", fake, *arguments)
                # A negative status is a signal: the client crashed.
                self.assertIn(completed.returncode, (0, 1, 3), completed.stderr)
        # The environment variable names the service as --service does.
        completed = self.run_client("status", environment=dict(self.environment, QUORVEL35_SERVICE="unix:" + self.socket))
        self.assertEqual(completed.returncode, 0, completed.stderr)


class Https(Service):
    https = True

    def test_a_user_reads_writes_and_anonymous_may_not_write(self):
        with_password = dict(self.environment, QUORVEL35_PASSWORD=PASSWORD)
        read = self.run_client("--service", self.url, "--insecure", "--user", USER, "read", "PumpStation.Heartbeat",
                               environment=with_password)
        self.assertEqual(read.returncode, 0, read.stderr)
        self.assertTrue(read.stdout.startswith("PumpStation.Heartbeat\t"), read.stdout)
        wrote = self.run_client("--service", self.url, "--insecure", "--user", USER, "write", "PumpStation.Pumps.Pump1.Raw",
                                "77", environment=with_password)
        self.assertEqual(wrote.returncode, 0, wrote.stderr)
        cases = [
            # No user: reading is allowed, writing is refused with the service's words.
            (["--service", self.url, "--insecure", "write", "PumpStation.Pumps.Pump1.Raw", "1"], self.environment, 3,
             "E_ACCESSDENIED"),
            (["--service", self.url, "--insecure", "--user", USER, "status"],
             dict(self.environment, QUORVEL35_PASSWORD="wrong"), 3, "logging in"),
            # The self-made certificate is not trusted without --insecure or --ca.
            (["--service", self.url, "status"], self.environment, 3, "connecting to the service"),
        ]
        for arguments, environment, status, words in cases:
            with self.subTest(arguments=arguments):
                completed = self.run_client(*arguments, environment=environment)
                self.assertEqual(completed.returncode, status, completed.stderr)
                self.assertIn(words, completed.stderr)


def CLIENT():
    return client_e2e.CLIENT


def main():
    global DAEMON
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--plant", required=True)
    parser.add_argument("--daemon", required=True)
    arguments, rest = parser.parse_known_args()
    client_e2e.CLIENT, client_e2e.SIMULATOR, client_e2e.PLANT = arguments.client, arguments.simulator, arguments.plant
    DAEMON = arguments.daemon
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
