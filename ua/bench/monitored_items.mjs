// End-to-end figures of quorvel35d under a large subscription: N monitored items at a sampling
// interval from a generated configuration (examples/generate_config.py) on PLC simulators, with
// the server's AlwaysForceUpdate on so that every scan is a change. Prints the notifications
// delivered per second to one client, the endpoint's CPU time per second and its RSS.
//
//   QUORVEL35D=build/default/ua/quorvel35d QUORVEL35_PLCSIM=build/default/tools/plcsim/quorvel35-plcsim \
//   QUORVEL35_PLANT=examples/plant.txt QUORVEL35_UA_DIR=ua node ua/bench/monitored_items.mjs [devices items rateMs seconds]
//
// Everything runs on 127.0.0.1 and stops by itself after the measured seconds.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Daemon, opcua, openSession, Simulator, writeRegistry } from "../../tests/ua/harness.mjs";
import { leaves } from "./browse.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [devices = 2, items = 5000, rateMs = 100, seconds = 10] = process.argv.slice(2).map(Number);
const { AttributeIds, DataChangeFilter, DataChangeTrigger, DeadbandType, TimestampsToReturn } = opcua;

function cpuSeconds(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime in clock ticks
}

function rssMiB(pid) {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return Number(line.split(/\s+/)[1]) / 1024;
}

const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-bench-"));
const simulators = [];
let daemon;
try {
    // The generator numbers the devices' ports from a base: one picked at random in a quiet
    // range (a port in use makes the simulator fail to start, and the run with it).
    const base = 20000 + Math.floor(Math.random() * 30000);
    const configuration = path.join(directory, "large.txt");
    const generated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
        "--devices", String(devices), "--items", String(items), "--base-port", String(base), "--output", configuration]);
    if (generated.status !== 0) throw new Error(`generate_config.py: ${generated.stderr}`);
    for (let k = 0; k < devices; ++k) simulators.push(await Simulator.start(0, [], base + k));

    const registry = path.join(directory, "registry.reg");
    writeRegistry(registry, configuration);
    fs.appendFileSync(registry, "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE]\r\n" +
        "\"AlwaysForceUpdate\"=dword:00000001\r\n");
    const plant = { registry, stateDirectory: path.join(directory, "state"), traceDirectory: path.join(directory, "trace") };
    daemon = await Daemon.start(plant);
    const session = await openSession(daemon.url);
    const wanted = devices * items;
    const nodeIds = await leaves(session, wanted);
    const subscription = await session.session.createSubscription2({
        requestedPublishingInterval: rateMs, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0, publishingEnabled: true,
    });
    let notifications = 0;
    const filter = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValueTimestamp, deadbandType: DeadbandType.None });
    const started = Date.now();
    // A queue of a few: sampling and publishing share one period, so two changes of an item can
    // fall into one publishing cycle, and a queue of one would drop the older; the in-process DA
    // client beside it gets every change.
    const group = await subscription.monitorItems(
        nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: rateMs, queueSize: 4, discardOldest: true, filter }, TimestampsToReturn.Both);
    group.on("changed", () => ++notifications);
    console.log(`${nodeIds.length} monitored items created in ${Date.now() - started} ms`);
    // Warm-up: the groups' first values and the PLC connections.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const pid = daemon.process.pid;
    const cpu0 = cpuSeconds(pid);
    const count0 = notifications;
    const t0 = Date.now();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const elapsed = (Date.now() - t0) / 1000;
    console.log(`notifications/s ${((notifications - count0) / elapsed).toFixed(0)} ` +
        `(ideal ${(nodeIds.length * 1000 / rateMs).toFixed(0)}), ` +
        `endpoint CPU ${((cpuSeconds(pid) - cpu0) / elapsed * 100).toFixed(0)} % of a core, RSS ${rssMiB(pid).toFixed(0)} MiB`);
    await subscription.terminate();
    await session.close();
} finally {
    await daemon?.stop();
    for (const simulator of simulators) await simulator.stop();
    fs.rmSync(directory, { recursive: true, force: true });
}
