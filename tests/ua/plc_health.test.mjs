// PLCs going bad and coming back as the endpoint tells it from the qualities it is fed, without a
// server: one line when a PLC's items all fail on the link, one when a good value comes back,
// nothing for good values meanwhile nor for failures that say nothing of the link.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

const source = (file) => pathToFileURL(path.join(process.env.QUORVEL35_UA_DIR, "src", file)).href;
const { PlcHealth } = await import(source("plc_health.js"));
const { qualityToStatusCode } = await import(source("status.js"));

const GOOD = qualityToStatusCode(0xc0);
const COMMUNICATION = qualityToStatusCode(0x18);
const NOT_CONNECTED = qualityToStatusCode(0x08);
const CONFIGURATION = qualityToStatusCode(0x04);
const UNCERTAIN = qualityToStatusCode(0x40);

function healthWithLog() {
    const lines = [];
    const health = new PlcHealth({ event: (kind, subject, text) => lines.push(`${kind}|${subject}|${text}`) });
    return { health, lines };
}

test("a PLC's link is told once going bad and once coming back, whatever the values between", () => {
    const cases = [
        {
            name: "good, bad, bad, good",
            values: [["Press.A", GOOD], ["Press.B", COMMUNICATION], ["Press.A", COMMUNICATION], ["Press.A", GOOD], ["Press.B", GOOD]],
            lines: ["PLC|Press|PLC Press went bad: BadCommunicationError (item Press.B)", "PLC|Press|PLC Press is back: good values"],
        },
        {
            name: "bad from its first value",
            values: [["Oven.T", NOT_CONNECTED], ["Oven.T", GOOD]],
            lines: ["PLC|Oven|PLC Oven went bad: BadNotConnected (item Oven.T)", "PLC|Oven|PLC Oven is back: good values"],
        },
        {
            name: "a configuration error and an uncertain value say nothing of the link",
            values: [["Mixer.X", CONFIGURATION], ["Mixer.Y", UNCERTAIN], ["Mixer.X", GOOD]],
            lines: [],
        },
        {
            name: "a PLC stays bad through uncertain and configuration values",
            values: [["Pump.P", COMMUNICATION], ["Pump.Q", UNCERTAIN], ["Pump.R", CONFIGURATION], ["Pump.P", COMMUNICATION]],
            lines: ["PLC|Pump|PLC Pump went bad: BadCommunicationError (item Pump.P)"],
        },
        {
            name: "another PLC's good values neither end nor repeat one PLC's failure",
            values: [["Kiln.A", COMMUNICATION], ["Dryer.A", GOOD], ["Dryer.B", GOOD], ["Kiln.B", COMMUNICATION], ["Kiln.A", GOOD]],
            lines: ["PLC|Kiln|PLC Kiln went bad: BadCommunicationError (item Kiln.A)", "PLC|Kiln|PLC Kiln is back: good values"],
        },
        {
            name: "two PLCs bad at once, back one after the other",
            values: [["L1.A", COMMUNICATION], ["L2.A", NOT_CONNECTED], ["L1.A", GOOD], ["L2.A", GOOD], ["L1.A", COMMUNICATION]],
            lines: ["PLC|L1|PLC L1 went bad: BadCommunicationError (item L1.A)", "PLC|L2|PLC L2 went bad: BadNotConnected (item L2.A)",
                "PLC|L1|PLC L1 is back: good values", "PLC|L2|PLC L2 is back: good values",
                "PLC|L1|PLC L1 went bad: BadCommunicationError (item L1.A)"],
        },
    ];
    for (const { name, values, lines: expected } of cases) {
        const { health, lines } = healthWithLog();
        for (const [itemId, statusCode] of values) health.observe(itemId, statusCode);
        assert.deepEqual(lines, expected, name);
    }
});

test("after a clear a PLC is judged afresh: still bad is told again, a good value tells nothing", () => {
    const { health, lines } = healthWithLog();
    health.observe("Press.A", COMMUNICATION);
    health.observe("Oven.A", COMMUNICATION);
    health.clear();
    health.observe("Oven.A", GOOD);
    health.observe("Press.A", COMMUNICATION);
    health.observe("Press.A", GOOD);
    assert.deepEqual(lines, [
        "PLC|Press|PLC Press went bad: BadCommunicationError (item Press.A)",
        "PLC|Oven|PLC Oven went bad: BadCommunicationError (item Oven.A)",
        "PLC|Press|PLC Press went bad: BadCommunicationError (item Press.A)",
        "PLC|Press|PLC Press is back: good values",
    ]);
});
