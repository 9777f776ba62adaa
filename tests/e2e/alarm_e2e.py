#!/usr/bin/env python3
"""End-to-end checks of the client's alarm commands (events, conditions, ack) on the sample plant.

As client_e2e.py: the built programs as processes, simulators on free ports, a registry and
trace directory of the test's own. Each client command starts a server of its own, whose alarm
side evaluates every condition afresh, so every check happens inside one command: an alarm that
a simulator causes while `events` runs, the states that `conditions` finds, two acknowledgements
of one condition in one `ack`. The test's copy of the plant gives every alarm definition a short
update period: a binder's first values come about two periods after the start.

    alarm_e2e.py --client PATH --simulator PATH --plant PATH [unittest arguments, e.g. Events]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import client_e2e
from client_e2e import COMMAND_LIMIT, LineReader, Plant

EVENT_LIMIT = 60.0
UPDATE_PERIOD = b"0.2"  # seconds, for every alarm definition of the test's plant
ALARM_TABLES = (b"#DigitalAlarmDefinitions", b"#LimitAlarmDefinitions")

# The sample plant's conditions: every data item with its alarm switch on, per definition.
CONDITIONS = {
    ("PumpStation.Inputs.EmergencyStop", "DIGITAL_EXCEPTION"),
    ("PumpStation.Inputs.InletPressure", "LIMIT_EXCEEDED"),
    ("PumpStation.Pumps.Drive.Status.Running", "DIGITAL_EXCEPTION"),
    ("FilterPlant.Drive.Status.Running", "DIGITAL_EXCEPTION"),
    ("FilterPlant.Filters.BackwashActive", "DIGITAL_EXCEPTION"),
    ("FilterPlant.Filters.Turbidity", "LIMIT_EXCEEDED"),
    ("Dosing.Chemicals.PumpRunning", "DIGITAL_EXCEPTION"),
}


def shorten_update_periods(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    for table in ALARM_TABLES:
        row = lines.index(table) + 2
        while row < len(lines) and lines[row] and not lines[row].startswith(b"#"):
            # The update period is column 4; the columns before it hold no commas.
            fields = lines[row].split(b",", 5)
            fields[4] = UPDATE_PERIOD
            lines[row] = b",".join(fields)
            row += 1
    with open(path, "wb") as f:
        f.write(b"\r\n".join(lines))


class AlarmPlant(Plant):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            shorten_update_periods(os.path.join(cls.directory, "plant.txt"))
        except BaseException:
            cls.tearDownClass()
            raise

    def json_lines(self, *arguments, expected_status=0):
        completed = self.run_client("--json", *arguments)
        self.assertEqual(completed.returncode, expected_status, completed.stderr)
        return [json.loads(line) for line in completed.stdout.splitlines()]

    def start_events(self, *arguments):
        process = subprocess.Popen([CLIENT(), "--json", "events", "--for", str(COMMAND_LIMIT), *arguments],
                                   env=self.environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self._end_process, process)
        return process, LineReader(process.stdout)

    def wait_for_event(self, reader, accept, what, seen):
        deadline = time.monotonic() + EVENT_LIMIT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no event %s within %.0f s; seen: %s" % (what, EVENT_LIMIT, seen[-5:]))
            line = reader.next(left)
            if line is None:
                self.fail("events ended before an event %s; seen: %s" % (what, seen[-5:]))
            event = json.loads(line)
            seen.append(event)
            if accept(event):
                return event

    def interrupt(self, process):
        os.kill(process.pid, signal.SIGINT)  # as Ctrl-C
        process.wait(timeout=COMMAND_LIMIT)
        self.assertEqual(process.returncode, 0, process.stderr.read())


def CLIENT():
    return client_e2e.CLIENT


class Events(AlarmPlant):
    def test_an_alarm_the_simulator_causes_arrives_with_its_attributes(self):
        everything, every_reader = self.start_events()
        filtered, filtered_reader = self.start_events("--category", "0xEC000100", "--severity", "800-1000")
        seen = []
        stop = "PumpStation.Inputs.EmergencyStop"
        # The emergency stop's first evaluation: released (bit 4 of word 0 is 0).
        self.wait_for_event(every_reader, lambda e: e["source"] == stop and "CV" in e["attributes"]
                            and e["attributes"]["CV"] == 0, "of the released emergency stop", seen)
        self.simulators["PumpStation"].control("setbit 0x00 4 1")
        pressed = self.wait_for_event(every_reader, lambda e: e["source"] == stop and e["newState"] & 2,
                                      "of the pressed emergency stop", seen)
        self.assertEqual((pressed["type"], pressed["category"], pressed["categoryName"]),
                         ("condition", 0xEC000101, "Digital"))
        self.assertEqual((pressed["condition"], pressed["subCondition"], pressed["severity"]),
                         ("DIGITAL_EXCEPTION", "Default", 900))
        self.assertEqual(pressed["message"], "Emergency stop Emergency stop pressed")
        self.assertEqual(pressed["newState"], 3)  # enabled, active, unacknowledged
        self.assertTrue(pressed["changeMask"] & 1 and pressed["ackRequired"], pressed)
        self.assertEqual(pressed["attributes"], {"NORMAL STATE": False, "CV": -1, "LOOP DESC": None,
                                                 "ACK COMMENT": ""})
        self.interrupt(everything)
        # Only limit alarms of severity 800 and more: the inlet pressure at 0 bar (LO_LO, 800).
        low = self.wait_for_event(filtered_reader, lambda e: e["subCondition"] == "LO_LO",
                                  "of the inlet pressure's LO_LO", [])
        self.assertEqual((low["source"], low["severity"]), ("PumpStation.Inputs.InletPressure", 800))
        self.interrupt(filtered)
        rest = [json.loads(line) for line in filtered.stdout.read().splitlines()]
        for event in [low] + rest:
            self.assertEqual(event["categoryName"], "Limit", event)
            self.assertGreaterEqual(event["severity"], 800, event)


class Conditions(AlarmPlant):
    memory = {
        # Inlet pressure raw 3900 of 4000 = 9.75 bar: HI_HI. Emergency stop pressed (bit 4).
        "PumpStation": ["set 0x00 10 3900", "set 0x00 0 0x0010"],
    }

    def test_every_condition_of_the_plant_with_its_state(self):
        states = {(c["source"], c["condition"]): c for c in self.json_lines("conditions")}
        self.assertEqual(set(states), CONDITIONS)
        for condition in states.values():
            self.assertEqual(condition["quality"], 0xC0, condition)
        pressure = states[("PumpStation.Inputs.InletPressure", "LIMIT_EXCEEDED")]
        self.assertEqual((pressure["active"], pressure["acknowledged"], pressure["subCondition"], pressure["severity"]),
                         (True, False, "HI_HI", 900))
        self.assertEqual(pressure["message"], "Inlet pressure Inlet pressure very high, relief valve")
        stop = states[("PumpStation.Inputs.EmergencyStop", "DIGITAL_EXCEPTION")]
        self.assertEqual((stop["active"], stop["acknowledged"], stop["severity"]), (True, False, 900))
        # Pumps and drives stand still (their bits are 0): "not running" needs acknowledgement.
        for source in ["Dosing.Chemicals.PumpRunning", "FilterPlant.Drive.Status.Running"]:
            pump = states[(source, "DIGITAL_EXCEPTION")]
            self.assertEqual((pump["active"], pump["acknowledged"], pump["severity"]), (True, False, 600), pump)
        for key in [("FilterPlant.Filters.Turbidity", "LIMIT_EXCEEDED"),
                    ("FilterPlant.Filters.BackwashActive", "DIGITAL_EXCEPTION")]:
            self.assertEqual((states[key]["active"], states[key]["acknowledged"]), (False, True), states[key])


class Ack(AlarmPlant):
    memory = {"PumpStation": ["set 0x00 0 0x0010"]}  # the emergency stop pressed

    def test_an_acknowledgement_and_a_second_one_of_the_same_condition(self):
        stop = ["PumpStation.Inputs.EmergencyStop", "DIGITAL_EXCEPTION"]
        completed = self.run_client("ack", "--comment", "checked on site", *stop, *stop,
                                    "PumpStation.Inputs.DoorOpen", "DIGITAL_EXCEPTION")
        self.assertEqual(completed.returncode, 1, completed.stderr)  # the door contact has no condition
        lines = [line.split("\t") for line in completed.stdout.splitlines()]
        self.assertEqual(len(lines), 3, completed.stdout)
        self.assertEqual(lines[0][:4] + [lines[0][9]], stop + ["active", "acknowledged", "S_OK"])
        self.assertEqual(lines[1][:4], stop + ["active", "acknowledged"])
        self.assertTrue(lines[1][9].startswith("OPC_S_ALREADYACKED (0x00040200)"), lines[1])
        self.assertEqual(lines[2], ["PumpStation.Inputs.DoorOpen", "DIGITAL_EXCEPTION"] + ["-"] * 7 +
                         ["E_INVALIDARG (0x80070057): an argument is not valid"])
        self.assertIn("PumpStation.Inputs.DoorOpen DIGITAL_EXCEPTION: E_INVALIDARG", completed.stderr)

    def test_an_inactive_condition_is_already_acknowledged(self):
        results = self.json_lines("ack", "--by", "e2e", "FilterPlant.Filters.Turbidity", "LIMIT_EXCEEDED")
        self.assertEqual(len(results), 1)
        self.assertEqual((results[0]["active"], results[0]["acknowledged"], results[0]["error"]),
                         (False, True, 0x00040200))


class AlarmUsage(unittest.TestCase):
    def test_help_and_usage_errors(self):
        cases = [
            (["events", "--help"], 0), (["conditions", "--help"], 0), (["ack", "--help"], 0),
            (["events", "--severity", "0-10"], 2), (["events", "--severity", "900-100"], 2),
            (["events", "--category", "Limit"], 2), (["events", "extra"], 2), (["events", "--wait", "1"], 2),
            (["conditions", "X"], 2), (["ack"], 2), (["ack", "A.B"], 2), (["ack", "--by", "", "A", "B"], 2),
        ]
        for arguments, status in cases:
            with self.subTest(arguments=arguments):
                completed = subprocess.run([CLIENT(), *arguments], capture_output=True, text=True,
                                           timeout=COMMAND_LIMIT, stdin=subprocess.DEVNULL)
                self.assertEqual(completed.returncode, status, completed.stderr)
                if status == 0:
                    self.assertTrue(completed.stdout.startswith("usage: quorvel35 " + arguments[0]))
                else:
                    self.assertTrue(completed.stderr.startswith("quorvel35: "), completed.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--plant", required=True)
    arguments, rest = parser.parse_known_args()
    client_e2e.CLIENT, client_e2e.SIMULATOR, client_e2e.PLANT = arguments.client, arguments.simulator, arguments.plant
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
