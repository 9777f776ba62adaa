// How quorvel35d samples for monitored items: a new item's first notification is the PLC's
// present value (a value kept from earlier watching is not current), a Read with a MaxAge the
// kept value does not meet goes to the PLC, sampling intervals are revised to a few steps that
// the DA groups follow, and one session holds a bounded number of monitored items.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Daemon, monitor, opcua, openSession, Plant, subscribe } from "./harness.mjs";

const { AttributeIds, StatusCodes, TimestampsToReturn } = opcua;

const HEARTBEAT = "PumpStation.Heartbeat";
const MAX_PER_SESSION = 20000;

let plant;
let daemon;
let session;

before(async () => {
    plant = await Plant.start({ PumpStation: ["set 0x02 100 42"] });
    daemon = await Daemon.start(plant);
    session = await openSession(daemon.url);
});

after(async () => {
    await session?.close().catch(() => {});
    await daemon?.stop("SIGKILL").catch(() => {});
    await plant?.stop();
});

async function sharedGroupCount() {
    const [value] = await session.session.read([{ nodeId: `ns=${session.ns};i=5`, attributeId: AttributeIds.Value }]);
    return value.value.value;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test("a new monitored item starts with the PLC's value, not one kept from earlier watching", async () => {
    const subscription = await subscribe(session.session);
    const first = await monitor(subscription, session.node(HEARTBEAT), 100);
    await first.recorder.waitFor((v) => v.value.value === 42, "to 42");
    await first.monitoredItem.terminate();
    // Nobody scans the item now: what the endpoint kept is no longer the PLC's value.
    await plant.simulators.PumpStation.control("set 0x02 100 777");
    await pause(300);
    const started = Date.now();
    const second = await monitor(subscription, session.node(HEARTBEAT), 250);
    const current = await second.recorder.waitFor((v) => v.value.value === 777, "to 777");
    assert.ok(current.sourceTimestamp.getTime() >= started - 1000, `source time ${current.sourceTimestamp.toISOString()}`);
    // Until it came, nothing was told Good.
    for (const value of second.recorder.values.slice(0, second.recorder.values.indexOf(current))) {
        assert.notEqual(value.statusCode.name, "Good", `${value.value.value} ${value.statusCode.name} ${value.sourceTimestamp?.getTime() - started} ${value.serverTimestamp?.getTime() - started}`);
    }
    await subscription.terminate();

    // The same for a Read: a kept value older than the MaxAge is read from the PLC.
    await plant.simulators.PumpStation.control("set 0x02 100 778");
    await pause(300);
    const read = await session.session.read({ nodeId: session.node(HEARTBEAT), attributeId: AttributeIds.Value }, 200);
    assert.equal(read.value.value, 778);
    // Twice: answering from the kept value must not make it look younger than it is.
    await plant.simulators.PumpStation.control("set 0x02 100 779");
    await pause(300);
    const again = await session.session.read({ nodeId: session.node(HEARTBEAT), attributeId: AttributeIds.Value }, 200);
    assert.equal(again.value.value, 779);
});

test("sampling intervals are revised to a few steps, on creation and on modification; the groups follow", async () => {
    const subscription = await subscribe(session.session);
    const groupsBefore = await sharedGroupCount();
    const cases = [
        [1, 50], [70, 50], [80, 100], [120, 100], [180, 250], [333, 250], [400, 500], [800, 1000], [1400, 1000],
        [1600, 2000], [2500, 3000], [59400, 59000], [61000, 60000], [90000, 120000], [7200000, 3600000],
    ];
    for (const [requested, revised] of cases) {
        const { monitoredItem } = await monitor(subscription, session.node(HEARTBEAT), requested);
        assert.equal(monitoredItem.monitoringParameters.samplingInterval, revised, `${requested} ms`);
    }
    const groups = await sharedGroupCount();
    assert.equal(groups - groupsBefore, new Set(cases.map(([, revised]) => revised)).size, `${groupsBefore} ${groups}`);
    // Thirty clients asking for 101 to 130 ms share the group of 100 ms.
    const many = [];
    for (let interval = 101; interval <= 130; ++interval) many.push(await monitor(subscription, session.node(HEARTBEAT), interval));
    assert.equal(await sharedGroupCount() - groupsBefore, new Set(cases.map(([, revised]) => revised)).size);
    const modified = await many[0].monitoredItem.modify({ samplingInterval: 333, queueSize: 10 });
    assert.equal(modified.revisedSamplingInterval, 250);
    await subscription.terminate();
});

test("one session holds a bounded number of monitored items, whatever its subscriptions", async () => {
    const item = (clientHandle) => ({
        itemToMonitor: { nodeId: session.node(HEARTBEAT), attributeId: AttributeIds.Value },
        monitoringMode: opcua.MonitoringMode.Reporting,
        requestedParameters: { clientHandle, samplingInterval: 1000, queueSize: 1, discardOldest: true },
    });
    const quiet = () => session.session.createSubscription2({ requestedPublishingInterval: 1000, publishingEnabled: false,
        requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20 });
    const create = (subscription, count, from) => session.session.createMonitoredItems({
        subscriptionId: subscription.subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: Array.from({ length: count }, (_, k) => item(from + k)),
    });
    const first = await quiet();
    const second = await quiet();
    const half = MAX_PER_SESSION / 2;
    const a = await create(first, half, 1);
    assert.ok(a.results.every((result) => result.statusCode.name === "Good"));
    const b = await create(second, half, half + 1);
    assert.deepEqual([...new Set(b.results.map((result) => result.statusCode.name))], ["Good"]);
    const over = await create(second, 2, MAX_PER_SESSION + 1);
    assert.deepEqual(over.results.map((result) => result.statusCode.name), ["BadTooManyMonitoredItems", "BadTooManyMonitoredItems"]);
    // Another session has room of its own, and an item given back makes room again.
    const other = await openSession(daemon.url);
    try {
        const subscription = await subscribe(other.session);
        const { monitoredItem } = await monitor(subscription, other.node(HEARTBEAT), 1000);
        assert.equal(monitoredItem.statusCode?.name ?? "Good", "Good");
    } finally {
        await other.close();
    }
    await session.session.deleteMonitoredItems({ subscriptionId: first.subscriptionId,
        monitoredItemIds: [a.results[0].monitoredItemId] });
    const room = await create(second, 1, MAX_PER_SESSION + 3);
    assert.equal(room.results[0].statusCode, StatusCodes.Good);
    await first.terminate();
    await second.terminate();
});
