// What the PLCs see of the endpoint: nothing until a client monitors an item, polling while it
// does, nothing again once it has gone; and a monitored item that changes its sampling interval
// moves to the DA group of the new one. A generated plant without alarms on one simulator, so
// that every request the simulator counts is the endpoint's.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { CHANGE_LIMIT_MS, Daemon, freePort, monitor, opcua, openSession, Simulator, subscribe, until, writeRegistry } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { AttributeIds, MonitoringParameters, TimestampsToReturn } = opcua;

let directory;
let simulator;
let daemon;
let client;

before(async () => {
    directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-polling-"));
    const port = await freePort();
    const configuration = path.join(directory, "plant.txt");
    const generated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
        "--devices", "1", "--items", "20", "--no-alarms", "--base-port", String(port), "--output", configuration]);
    assert.equal(generated.status, 0, String(generated.stderr));
    simulator = await Simulator.start(0, [], port);
    const registry = path.join(directory, "registry.reg");
    writeRegistry(registry, configuration);
    // Writes without a user: the moved item is checked through a write of its own.
    daemon = await Daemon.start({ registry, stateDirectory: path.join(directory, "state"),
        traceDirectory: path.join(directory, "trace") }, ["--allow-anonymous-writes"]);
    client = await openSession(daemon.url);
});

after(async () => {
    await client?.close().catch(() => {});
    await daemon?.stop("SIGKILL").catch(() => {});
    await simulator?.stop();
    if (directory) fs.rmSync(directory, { recursive: true, force: true });
});

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function requests() {
    const match = / requests=(\d+)/.exec(await simulator.control("stats"));
    assert.ok(match, "the simulator's stats carry a request count");
    return Number(match[1]);
}

// Waits until the count has stood still for a second; fails when it keeps moving.
async function quiet() {
    const limit = Date.now() + CHANGE_LIMIT_MS;
    let last = await requests();
    for (;;) {
        await pause(1000);
        const now = await requests();
        if (now === last) return now;
        assert.ok(Date.now() < limit, `the PLC is still polled: ${now - last} requests in the last second`);
        last = now;
    }
}

async function sharedGroups() {
    const [value] = await client.session.read([{ nodeId: `ns=${client.ns};i=5`, attributeId: AttributeIds.Value }]);
    return value.value.value;
}

test("the PLC is polled only while a client monitors one of its items", async () => {
    // Browsing, describing and a device read are no polling.
    const [read] = await client.session.read([{ nodeId: client.node("PLC001.Status0002"), attributeId: AttributeIds.Value }], 0);
    assert.ok(read.statusCode.isGood(), read.statusCode.name);
    const idle = await quiet();
    await pause(1000);
    assert.equal(await requests(), idle, "nothing polls an item nobody monitors");

    const subscription = await subscribe(client.session);
    const { recorder } = await monitor(subscription, client.node("PLC001.Status0002"), 100);
    await recorder.waitFor((value) => value.statusCode.isGood(), "with a good value");
    await until(async () => (await requests()) > idle + 5, "the monitored item is polled");

    await subscription.terminate();
    const after = await quiet();
    await pause(1000);
    assert.equal(await requests(), after, "nothing polls once the client has gone");
});

test("a changed sampling interval moves the item to the DA group of that interval", async () => {
    const subscription = await subscribe(client.session);
    const fast = await monitor(subscription, client.node("PLC001.Status0002"), 100);
    const slow = await monitor(subscription, client.node("PLC001.Unit01.Latch0012"), 500);
    await until(async () => (await sharedGroups()) === 2, "one group per sampling interval");

    const [result] = await subscription.session.modifyMonitoredItems({
        subscriptionId: subscription.subscriptionId,
        timestampsToReturn: TimestampsToReturn.Both,
        itemsToModify: [{ monitoredItemId: slow.monitoredItem.monitoredItemId,
            requestedParameters: new MonitoringParameters({ clientHandle: slow.monitoredItem.monitoringParameters.clientHandle,
                samplingInterval: 100, queueSize: 100, discardOldest: true }) }],
    }).then((response) => response.results);
    assert.ok(result.statusCode.isGood(), result.statusCode.name);
    assert.equal(result.revisedSamplingInterval, 100);
    await until(async () => (await sharedGroups()) === 1, "the 500 ms group goes with its last item");

    // The moved item is still fed: a new value written to it reaches the client.
    const from = slow.recorder.values.length;
    const old = (await slow.recorder.waitFor((value) => value.statusCode.isGood(), "with a good value")).value.value;
    const written = await client.session.write({ nodeId: client.node("PLC001.Unit01.Latch0012"), attributeId: AttributeIds.Value,
        value: { value: { dataType: opcua.DataType.Boolean, value: !old } } });
    assert.ok(written.isGood(), written.name);
    await slow.recorder.waitFor((value) => value.value.value === !old, "after the move", from);
    assert.ok(fast.recorder.values.length > 0);
    await subscription.terminate();
});
