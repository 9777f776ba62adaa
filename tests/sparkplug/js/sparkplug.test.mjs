// The service's side of the edge node on its own, with a binding double and the test's clocks:
// its lines in the service log (bounded per kind and subject), its status as EndpointStatus and
// the HTTPS API show it, and a stop that the service never waits on for ever.
import assert from "node:assert/strict";
import path from "node:path";
import { mock, test } from "node:test";
import { pathToFileURL } from "node:url";

const UA_DIR = process.env.QUORVEL35_UA_DIR;
const load = (file) => import(pathToFileURL(path.join(UA_DIR, "src", file)).href);
const { ServiceLog, LINES_PER_WINDOW, WINDOW_MS } = await load("service_log.js");
const { OFF_STATUS, STATUS_VARIABLES, SparkplugFrontEnd, frontEndEntry, sparkplugLogSink } = await load("sparkplug.js");

function logWithClock() {
    const clock = { now: 0 };
    const lines = [];
    const log = new ServiceLog({ write: (line) => lines.push(line), now: () => clock.now });
    return { log, lines, clock };
}

// A binding whose node answers as the test says.
function fakeBinding({ start = { result: 0, error: "" }, status = { state: "running" }, stop } = {}) {
    const calls = [];
    const binding = (bridge, options, onLog) => {
        calls.push({ bridge, options });
        binding.onLog = onLog;
        return {
            start: async () => start,
            status: () => ({ ...OFF_STATUS, ...status }),
            reloaded: async () => calls.push("reloaded"),
            stop: stop ?? (async () => calls.push("stop")),
        };
    };
    binding.calls = calls;
    return binding;
}

test("the node's own lines are always written; a flapping server and a flood of commands are bounded apart", () => {
    const { log, lines, clock } = logWithClock();
    const sink = sparkplugLogSink(log);
    for (let k = 0; k < 200; ++k) sink("MQTT server", "mqtt://a:1883", `lost the connection to mqtt://a:1883 (${k})`);
    for (let k = 0; k < 200; ++k) sink("refused command", "PLC1", `write to PLC1.W${k} refused: read-only`);
    sink("refused command", "PLC2", "write to PLC2.W0 refused: read-only");
    for (let k = 0; k < 20; ++k) sink("", "", `the service reloaded (${k})`);
    const count = (text) => lines.filter((line) => line.includes(text)).length;
    assert.equal(count("mqtt://a:1883"), LINES_PER_WINDOW);
    assert.equal(count("PLC1.W"), LINES_PER_WINDOW);
    assert.equal(count("PLC2.W0"), 1);
    assert.equal(count("the service reloaded"), 20);
    assert.ok(lines.every((line) => line.startsWith("quorvel35d: sparkplug: ")));
    clock.now += WINDOW_MS;
    log.flush();
    assert.ok(lines.includes(`quorvel35d: ${200 - LINES_PER_WINDOW} more MQTT server lines of mqtt://a:1883 in 60 s not shown`));
    assert.ok(lines.includes(`quorvel35d: ${200 - LINES_PER_WINDOW} more refused command lines of PLC1 in 60 s not shown`));
});

test("EndpointStatus/Sparkplug and the API's entry read what the node says", () => {
    const values = (status) => Object.fromEntries(STATUS_VARIABLES.map(([name, , , pick]) => [name, pick({ ...OFF_STATUS, ...status })]));
    const online = { state: "running", groupId: "Plant", edgeNodeId: "Edge1", server: "mqtt://127.0.0.1:1883", connected: true,
        born: true, hostOnline: true, primaryHostId: "scada", stored: 2 ** 32 + 5, dropped: 7, bdSeq: 3 };
    const v = values(online);
    assert.equal(v.State, "running");
    assert.equal(v.EdgeNode, "Plant/Edge1");
    assert.equal(v.Connected, true);
    assert.deepEqual(v.StoredChanges, [1, 5]);
    assert.deepEqual(v.DroppedChanges, [0, 7]);
    assert.equal(v.BdSeq, 3);
    assert.equal(values({}).EdgeNode, "");
    assert.deepEqual(values({ stored: -1 }).StoredChanges, [0, 0]);

    const cases = [
        [online, "online"],
        [{ ...online, born: false }, "waiting for the primary host"],
        [{ ...online, born: false, connected: false }, "connecting"],
        [{ state: "off" }, "off"],
        [{ state: "failed", problem: "sparkplug.conf: line 3: bad" }, "failed"],
        [{ state: "stopped" }, "stopped"],
    ];
    for (const [status, state] of cases) assert.equal(frontEndEntry(status).state, state, JSON.stringify(status));
    const entry = frontEndEntry(online);
    assert.equal(entry.address, "mqtt://127.0.0.1:1883");
    assert.equal(entry.storedChanges, 2 ** 32 + 5);
    assert.equal(frontEndEntry({ state: "failed", problem: "bad" }).problem, "bad");
    assert.equal(entry.detail, "mqtt://127.0.0.1:1883, edge node Plant/Edge1, primary host scada online, " +
        `${2 ** 32 + 5} stored changes, 7 dropped`);
    assert.equal(frontEndEntry({ state: "failed", problem: "sparkplug.conf: line 3: bad" }).detail, "sparkplug.conf: line 3: bad");
});

test("start hands the binding the service's files; off is quiet, an unusable file is told", async () => {
    const { log, lines } = logWithClock();
    const binding = fakeBinding({ start: { result: 1, error: "no /etc/q/sparkplug.conf: the Sparkplug B front end is off" }, status: { state: "off" } });
    const front = new SparkplugFrontEnd(binding, log);
    const bridge = {};
    const started = await front.start(bridge, { registryFile: "/etc/q/registry.reg", stateDir: "/var/lib/q" });
    assert.equal(started.state, "off");
    assert.equal(binding.calls[0].bridge, bridge);
    assert.deepEqual(binding.calls[0].options, { registryFile: "/etc/q/registry.reg", stateDir: "/var/lib/q" });
    assert.deepEqual(lines, []);
    const failing = new SparkplugFrontEnd(fakeBinding({ start: { result: 0x80070057, error: "/etc/q/sparkplug.conf: line 3: bad" },
        status: { state: "failed" } }), log);
    assert.equal((await failing.start(bridge, {})).state, "failed");
    assert.deepEqual(lines, ["quorvel35d: sparkplug: cannot start: /etc/q/sparkplug.conf: line 3: bad"]);
    // An addon without the front end: off, nothing called.
    const none = new SparkplugFrontEnd(undefined, log);
    assert.equal((await none.start(bridge, {})).state, "off");
    assert.equal(none.status().state, "off");
});

test("a stop that hangs holds the service's stop up for the bound only, and nothing follows it", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
        const { log, lines } = logWithClock();
        const binding = fakeBinding({ stop: () => new Promise(() => {}) });
        const front = new SparkplugFrontEnd(binding, log, { stopWaitMs: 5000 });
        await front.start({}, {});
        let stopped = false;
        const stopping = front.stop().then(() => { stopped = true; });
        assert.equal(front.stop(), front.stop(), "one stop, however often asked");
        await front.reloaded();
        assert.ok(!binding.calls.includes("reloaded"), "no reload once the stop has begun");
        mock.timers.tick(4999);
        await Promise.resolve();
        assert.equal(stopped, false);
        mock.timers.tick(1);
        await stopping;
        assert.ok(lines.some((line) => line.includes("did not stop within 5000 ms")));
    } finally {
        mock.timers.reset();
    }
});

test("a binding that throws leaves the service running, the node failed", async () => {
    const { log, lines } = logWithClock();
    const front = new SparkplugFrontEnd(() => { throw new Error("startSparkplug: the bridge runs no server"); }, log);
    assert.equal((await front.start({}, {})).state, "failed");
    assert.ok(lines.includes("quorvel35d: sparkplug: cannot start: startSparkplug: the bridge runs no server"));
    assert.equal(front.status().state, "off");
    await front.stop();
});

test("a stop asked for while the start is under way reaches the node", async () => {
    const { log } = logWithClock();
    let finishStart;
    const binding = fakeBinding();
    const slow = (bridge, options, onLog) => {
        const node = binding(bridge, options, onLog);
        node.start = () => new Promise((resolve) => { finishStart = resolve; });
        return node;
    };
    const front = new SparkplugFrontEnd(slow, log);
    const starting = front.start({}, {});
    const stopping = front.stop();
    finishStart({ result: 0, error: "" });
    await starting;
    await stopping;
    assert.ok(binding.calls.includes("stop"));
});
