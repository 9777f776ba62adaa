// The binding on a service core in this process, with simulated PLCs: what it answers to bad
// calls, what it passes on of the core, and feeds across a stop and a start.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";
import { Plant, until } from "../harness.mjs";

const addon = createRequire(import.meta.url)(process.env.QUORVEL35_UA_ADDON);
const E_INVALIDARG = 0x80070057;
const OPC_E_INVALIDITEMID = 0xc0040008;
const OPC_E_UNKNOWNITEMID = 0xc0040007;
const CO_E_SERVER_STOPPING = 0x80004018;
const failed = (hr) => hr >>> 0 >= 0x80000000;
const turn = () => new Promise((resolve) => setImmediate(resolve));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const plant = await Plant.start();
process.env.QUORVEL35_REGISTRY = plant.registry;
// The core's log lines, as [text, kind, subject].
const logged = [];
const bridge = new addon.Bridge({ log: (...line) => logged.push(line) });
test.after(async () => {
    bridge.stopNow();
    await plant.stop();
});

// Every bad call answers an error (or throws a TypeError where a callback is missing).
function badCalls() {
    const noop = () => {};
    return [
        ["openFeed without a callback", () => assert.throws(() => bridge.openFeed(100, 0), TypeError)],
        ["openFeed with a bad rate", () => assert.equal(bridge.openFeed(-1, 0, noop).error, E_INVALIDARG)],
        ["openFeed with a bad deadband", () => assert.equal(bridge.openFeed(100, 101, noop).error, E_INVALIDARG)],
        ["openAlarmFeed without a callback", () => assert.throws(() => bridge.openAlarmFeed("x"), TypeError)],
        ["addFeedItems to no feed", () => assert.equal(bridge.addFeedItems(999999, ["a"], [1]).error, E_INVALIDARG)],
        ["addFeedItems of a feed number that is none", () => assert.equal(bridge.addFeedItems(1.5, ["a"], [1]).error, E_INVALIDARG)],
        ["removeFeedItems with bad handles", () => assert.equal(bridge.removeFeedItems(1, [2 ** 32]) >>> 0, E_INVALIDARG)],
        ["closeFeed of no feed", () => assert.equal(bridge.closeFeed("1") >>> 0, E_INVALIDARG)],
        ["closeAlarmFeed of no feed", () => assert.equal(bridge.closeAlarmFeed(424242) >>> 0, E_INVALIDARG)],
        ["refreshAlarms of no feed", () => assert.equal(bridge.refreshAlarms(undefined) >>> 0, E_INVALIDARG)],
        ["feedStatistics of no feed", () => assert.equal(bridge.feedStatistics(-3), null)],
        ["acknowledge without a BigInt time", () => assert.equal(bridge.acknowledge("s", "c", "", 5, 1, {}) >>> 0, E_INVALIDARG)],
        ["acknowledge with a bad cookie", () => assert.equal(bridge.acknowledge("s", "c", "", 5n, -1, {}) >>> 0, E_INVALIDARG)],
        ["counter of no number", () => assert.equal(bridge.counter("x").error >>> 0, E_INVALIDARG)],
        ["describe of no array", () => assert.deepEqual(bridge.describe(7).leaves, [])],
        ["conditions of no array", () => assert.deepEqual(bridge.conditions({}).conditions, [])],
    ];
}

test("bad calls before a start answer errors, and the core's calls say it is not running", async () => {
    for (const [name, call] of badCalls()) await call(name);
    assert.equal(bridge.state(), "stopped");
    assert.equal(bridge.browse().error >>> 0, CO_E_SERVER_STOPPING);
    assert.equal((await bridge.read(["PumpStation.Heartbeat"], 0))[0].error >>> 0, CO_E_SERVER_STOPPING);
    assert.equal(await bridge.write("Dosing.DosingRate", 1, {}) >>> 0, CO_E_SERVER_STOPPING);
});

test("a started core answers through the binding", async () => {
    const started = await bridge.start();
    assert.equal(started.error, 0);
    assert.equal(started.alarms, 0);
    assert.equal((await bridge.start()).error, 1); // S_FALSE: it runs already
    for (const [name, call] of badCalls()) await call(name);
    const status = bridge.status();
    assert.equal(status.error, 0);
    assert.equal(status.serviceState, "running");
    assert.equal(status.configurationProblem, null);
    assert.ok(status.startTime > 0 && status.currentTime >= status.startTime);
    const { entries } = bridge.browse();
    assert.ok(entries.some((entry) => entry.itemId === "Dosing.DosingRate" && !entry.branch));
    const [described, unknown] = bridge.describe(["Dosing.DosingRate", "No.Such.Item"]).leaves;
    assert.equal(described.error, 0);
    assert.equal(unknown.error, OPC_E_UNKNOWNITEMID);
    assert.deepEqual(bridge.linkStates().map((link) => link.device).sort(), ["Dosing", "FilterPlant", "PumpStation"]);
    // A write converts to the item's type here; what could not be converted never reaches the core.
    assert.equal(await bridge.write("Dosing.DosingRate", 1.25, { user: "test", address: "127.0.0.1", frontEnd: "test" }), 0);
    await until(() => logged.some(([text]) => text.startsWith("write: test on Dosing.DosingRate")), "the write's log line");
    assert.deepEqual(logged.filter(([text]) => text.startsWith("write: test on")),
        [["write: test on Dosing.DosingRate: Good, from 127.0.0.1 over test", "write", "test"]]);
    assert.equal(await bridge.write("Dosing.DosingRate", "not a number", {}) >>> 0, 0x80020005);
    assert.equal(await bridge.write("", 1, {}) >>> 0, OPC_E_INVALIDITEMID);
    assert.equal(await bridge.write("No.Such.Item", 1, {}) >>> 0, OPC_E_UNKNOWNITEMID);
    // From the device, and from the cache as it is.
    for (const maxAge of [0, addon.MAX_AGE_CACHE]) {
        const [rate, gone] = await bridge.read(["Dosing.DosingRate", "No.Such.Item"], maxAge);
        assert.equal(rate.error, 0);
        assert.equal(typeof rate.value, "number");
        assert.equal(rate.vt, described.canonicalType);
        assert.ok(rate.timestamp > 0);
        assert.equal(gone.error, OPC_E_UNKNOWNITEMID);
    }
    // The limits of a limit condition, from the server, in the order LO_LO, LO, HI, HI_HI.
    const [limits, none] = bridge.limits(["PumpStation.Inputs.InletPressure", "Dosing.DosingRate"]).limits;
    assert.equal(limits.error, 0);
    assert.equal(limits.limits.length, 4);
    assert.ok(limits.limits.some((limit) => limit.enabled));
    assert.equal(none.error >>> 0, E_INVALIDARG);
});

test("feeds: one call per batch, one DA item for two feeds, open across a stop and a start", async () => {
    const batches = [[], []];
    const feeds = batches.map((seen) => bridge.openFeed(100, 0, (handles, values, qualities, timestamps, errors, vts) =>
        seen.push({ handles: [...handles], values, errors: [...errors], vts: [...vts] })));
    for (const { error } of feeds) assert.equal(error, 0);
    for (const [k, { feed }] of feeds.entries()) {
        const added = bridge.addFeedItems(feed, ["PumpStation.Heartbeat", "No.Such.Item"], [7 + k, 8 + k]);
        assert.deepEqual(added.errors.map((hr) => hr >>> 0), [0, OPC_E_UNKNOWNITEMID]);
        // A handle already in the feed is refused, the feed keeps its item.
        assert.equal(bridge.addFeedItems(feed, ["PumpStation.Heartbeat"], [7 + k]).errors[0] >>> 0, E_INVALIDARG);
    }
    await until(() => batches.every((seen) => seen.length > 0), "the first values of both feeds");
    assert.deepEqual(batches[0][0].handles, [7]);
    assert.deepEqual(batches[1][0].handles, [8]);
    const group = bridge.status().groups.find((one) => one.rate === 100);
    assert.equal(group.items, 1);
    assert.equal(group.watchers, 2);
    // The core counts a batch once its hand-over has returned, so the counts may lag a call.
    const statistics = bridge.feedStatistics(feeds[0].feed);
    assert.ok(statistics.delivered + 1 >= batches[0].length && statistics.dropped === 0, JSON.stringify(statistics));

    // Stopped with both feeds attached: the stop ends, the feeds stay and get nothing more.
    await bridge.stop();
    assert.equal(bridge.state(), "stopped");
    await turn();
    const counted = batches.map((seen) => seen.length);
    await pause(500);
    assert.deepEqual(batches.map((seen) => seen.length), counted);
    // Closing one after the stop is safe, and its number is gone with it.
    assert.equal(bridge.closeFeed(feeds[1].feed), 0);
    assert.equal(bridge.feedStatistics(feeds[1].feed), null);

    // Started again: the feed still open is attached to the new server and fed.
    assert.equal((await bridge.start()).error, 0);
    await until(() => batches[0].length > counted[0], "a value after the start");
    await pause(300);
    assert.equal(batches[1].length, counted[1]);
    assert.equal(bridge.closeFeed(feeds[0].feed), 0);
});
