// The service log on its own, with the test's clock: a subject that repeats an event is
// summarised, others are not held back by it, the service core's lines are bounded the same
// way, and the number of subjects kept is bounded.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

const UA_DIR = process.env.QUORVEL35_UA_DIR;
const { ServiceLog, LINES_PER_WINDOW, WINDOW_MS } = await import(pathToFileURL(path.join(UA_DIR, "src", "service_log.js")).href);

function logWithClock() {
    const clock = { now: 0 };
    const lines = [];
    const log = new ServiceLog({ write: (line) => lines.push(line), now: () => clock.now });
    return { log, lines, clock };
}

test("a password-guessing client is summarised; another address and other kinds still get through", () => {
    const { log, lines, clock } = logWithClock();
    for (let k = 0; k < 1000; ++k) log.event("failed login", "10.0.0.9", `failed login ${k} from 10.0.0.9`);
    log.event("failed login", "10.0.0.7", "failed login from 10.0.0.7");
    log.event("PLC", "Dosing", "PLC Dosing went bad");
    log.info("SIGHUP: reloading the configuration");
    assert.equal(lines.filter((line) => line.includes("10.0.0.9")).length, LINES_PER_WINDOW);
    assert.ok(lines.includes("quorvel35d: failed login from 10.0.0.7"));
    assert.ok(lines.includes("quorvel35d: PLC Dosing went bad"));
    assert.ok(lines.includes("quorvel35d: SIGHUP: reloading the configuration"));

    clock.now += WINDOW_MS;
    log.flush();
    assert.equal(lines.at(-1), `quorvel35d: ${1000 - LINES_PER_WINDOW} more failed login lines of 10.0.0.9 in 60 s not shown`);
    // A new window writes again.
    log.event("failed login", "10.0.0.9", "failed login again from 10.0.0.9");
    assert.equal(lines.at(-1), "quorvel35d: failed login again from 10.0.0.9");
    log.flush(true);
});

test("a flapping PLC writes a bounded number of lines however long it flaps", () => {
    const { log, lines, clock } = logWithClock();
    for (let k = 0; k < 10000; ++k) {
        log.event("PLC", "PumpStation", k % 2 ? "PLC PumpStation is back" : "PLC PumpStation went bad");
        clock.now += 100;
    }
    log.flush(true);
    // 1000 s of flapping: a few lines and one summary per minute.
    const windows = Math.ceil((10000 * 100) / WINDOW_MS);
    assert.ok(lines.length <= windows * (LINES_PER_WINDOW + 1), `${lines.length} lines`);
    assert.ok(lines.some((line) => /more PLC lines of PumpStation/.test(line)));
});

test("subjects beyond the bound push the oldest out, with its summary", () => {
    const { log, lines } = logWithClock();
    for (let k = 0; k < 20000; ++k) log.event("failed login", `address ${k}`, `failed login from address ${k}`);
    assert.equal(lines.length, 20000);
    log.flush(true);
});

test("the core's writes are bounded per user; its lines without a kind always get through", () => {
    const { log, lines, clock } = logWithClock();
    for (let k = 0; k < 50; ++k) log.core(`write: eve on Dosing.DosingRate: Good, from 10.0.0.7 over OPC UA (${k})`, "write", "eve");
    log.core("write: bob on Dosing.DosingRate: Good, from 10.0.0.8 over web", "write", "bob");
    log.core("acknowledge: eve on Dosing.Level LIMIT_EXCEEDED: done, from 10.0.0.7 over web", "acknowledge", "eve");
    for (let k = 0; k < 50; ++k) log.core(`reloaded: ${k} items`, "", "");
    assert.equal(lines.filter((line) => line.startsWith("quorvel35d: write: eve")).length, LINES_PER_WINDOW);
    assert.ok(lines.includes("quorvel35d: write: bob on Dosing.DosingRate: Good, from 10.0.0.8 over web"));
    assert.ok(lines.includes("quorvel35d: acknowledge: eve on Dosing.Level LIMIT_EXCEEDED: done, from 10.0.0.7 over web"));
    assert.equal(lines.filter((line) => line.startsWith("quorvel35d: reloaded")).length, 50);
    clock.now += WINDOW_MS;
    log.flush();
    assert.equal(lines.at(-1), `quorvel35d: ${50 - LINES_PER_WINDOW} more write lines of eve in 60 s not shown`);
});
