// quorvel35d against clients that misbehave: requests far larger than any plant's, and a client
// that vanishes in the middle of a subscription. Each answer is a clear StatusCode, the endpoint
// keeps serving, and what a vanished client held (its session, its monitored items, the DA
// groups behind them) is given back.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, test } from "node:test";
import { CHANGE_LIMIT_MS, Daemon, opcua, openSession, Plant, until } from "./harness.mjs";

const { AttributeIds, DataType, StatusCodes } = opcua;

const CURRENT_SESSION_COUNT = "i=2277";
const DA_GROUP_COUNT = 4; // numeric ids of the endpoint's status variables
const SHARED_GROUP_COUNT = 5;

let plant;
let daemon;
let client;

before(async () => {
    plant = await Plant.start();
    daemon = await Daemon.start(plant, ["--allow-anonymous-writes"]);
    client = await openSession(daemon.url);
});

after(async () => {
    await client?.close().catch(() => {});
    await daemon?.stop("SIGKILL").catch(() => {});
    await plant?.stop();
});

async function counts() {
    const [sessions, daGroups, sharedGroups] = await client.session.read([
        { nodeId: CURRENT_SESSION_COUNT, attributeId: AttributeIds.Value },
        { nodeId: `ns=${client.ns};i=${DA_GROUP_COUNT}`, attributeId: AttributeIds.Value },
        { nodeId: `ns=${client.ns};i=${SHARED_GROUP_COUNT}`, attributeId: AttributeIds.Value },
    ]);
    return { sessions: sessions.value.value, daGroups: daGroups.value.value, sharedGroups: sharedGroups.value.value };
}

async function stillServing() {
    const [value] = await client.session.read([{ nodeId: client.node("PumpStation.Heartbeat"), attributeId: AttributeIds.Value }], 0);
    assert.ok(value.statusCode.isGood(), `the endpoint still reads from the PLC: ${value.statusCode.name}`);
}

// A service may refuse a request as a whole (the stack's operation limits) or answer each part;
// either way with a StatusCode that says what went wrong.
async function answered(request, acceptable) {
    try {
        return await request();
    } catch (err) {
        assert.ok(acceptable.some((name) => String(err.message).includes(name)), `refused with ${err.message}`);
        return null;
    }
}

test("requests far larger than a plant's get clear answers and the endpoint keeps serving", async () => {
    const huge = Array.from({ length: 200000 }, (_, k) => ({ nodeId: client.node(`No.Such.Item${k}`), attributeId: AttributeIds.Value }));
    const reads = await answered(() => client.session.read(huge), ["BadTooManyOperations", "BadEncodingLimitsExceeded", "BadRequestTooLarge"]);
    if (reads) for (const result of reads.slice(0, 100)) assert.equal(result.statusCode, StatusCodes.BadNodeIdUnknown);

    const subscription = await client.session.createSubscription2({ requestedPublishingInterval: 100, publishingEnabled: true });
    const created = await answered(() => client.session.createMonitoredItems({
        subscriptionId: subscription.subscriptionId, timestampsToReturn: opcua.TimestampsToReturn.Both,
        itemsToCreate: huge.slice(0, 50000).map((itemToMonitor, k) => ({ itemToMonitor, monitoringMode: opcua.MonitoringMode.Reporting,
            requestedParameters: { clientHandle: k + 1, samplingInterval: 100, queueSize: 1, discardOldest: true } })),
    }), ["BadTooManyOperations", "BadTooManyMonitoredItems", "BadEncodingLimitsExceeded", "BadRequestTooLarge"]);
    if (created) for (const result of created.results.slice(0, 100)) assert.equal(result.statusCode, StatusCodes.BadNodeIdUnknown);
    await subscription.terminate();

    // A string of a megabyte for a string item of a few registers: the PLC takes what fits.
    const station = client.node("PumpStation.StationName");
    const written = await answered(() => client.session.write({ nodeId: station, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.String, value: "x".repeat(1 << 20) } } }), ["BadEncodingLimitsExceeded", "BadRequestTooLarge"]);
    if (written?.isGood()) {
        const [back] = await client.session.read([{ nodeId: station, attributeId: AttributeIds.Value }], 0);
        assert.match(back.value.value, /^x{1,256}$/, "the item's length of the string reached the PLC");
    }
    await stillServing();
});

test("a client that vanishes mid-subscription leaves no session, monitored item or DA group behind", async () => {
    const before = await counts();
    // The client is a process of its own, killed without a word once its items are fed: its
    // session times out on the server's side (it asked for a short timeout).
    const script = `
        import { opcua, openSession } from ${JSON.stringify(new URL("./harness.mjs", import.meta.url).href)};
        const one = await openSession(${JSON.stringify(daemon.url)}, { requestedSessionTimeout: 2000 });
        const subscription = await one.session.createSubscription2({ requestedPublishingInterval: 100,
            requestedLifetimeCount: 30, requestedMaxKeepAliveCount: 5, publishingEnabled: true });
        const items = ["PumpStation.Heartbeat", "PumpStation.Inputs.InletPressure", "FilterPlant.Filters.Turbidity"];
        for (const [k, item] of items.entries()) {
            const monitored = await subscription.monitor({ nodeId: one.node(item), attributeId: opcua.AttributeIds.Value },
                { samplingInterval: k === 0 ? 100 : 250, queueSize: 1, discardOldest: true }, opcua.TimestampsToReturn.Both);
            await new Promise((resolve) => monitored.once("changed", resolve));
        }
        process.stdout.write("fed\\n");
        setInterval(() => {}, 1000);
    `;
    const child = spawn(process.execPath, ["--input-type=module", "-e", script], { stdio: ["ignore", "pipe", "inherit"], env: process.env });
    try {
        await new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error("the vanishing client was not fed")), CHANGE_LIMIT_MS);
            child.stdout.on("data", (chunk) => { if (String(chunk).includes("fed")) { clearTimeout(timer); resolve(); } });
            child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`the vanishing client ended with ${code}`)); });
        });
        const busy = await counts();
        assert.equal(busy.sessions, before.sessions + 1);
        assert.equal(busy.sharedGroups, before.sharedGroups + 2, "one shared group per sampling interval");
    } finally {
        child.kill("SIGKILL");
    }
    let now;
    await until(async () => {
        now = await counts();
        return now.sessions === before.sessions && now.sharedGroups === before.sharedGroups && now.daGroups === before.daGroups;
    }, () => `everything given back (still ${JSON.stringify(now)}, before ${JSON.stringify(before)})`);
    await stillServing();
});
