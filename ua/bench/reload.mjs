// What a reload costs the clients of quorvel35d: on a generated plant of N PLCs (each on a
// simulator of its own, the server's AlwaysForceUpdate on so that every scan is a change), one
// session monitors every item at RATE ms while a second session reads EndpointStatus/ServerState
// back to back. Each run sends SIGHUP (the file unchanged) and measures
//   - the data interruption: for each item the longest time between two Good notifications
//     reaching the client across the reload, the largest over the items;
//   - the longest answer to a status read sent while the reload was under way (from the SIGHUP
//     until every item had a Good value again).
// Prints one line per run and the summary as one JSON line.
//
//   QUORVEL35D=build/default/ua/quorvel35d QUORVEL35_PLCSIM=build/default/tools/plcsim/quorvel35-plcsim \
//   QUORVEL35_PLANT=$PWD/examples/plant.txt QUORVEL35_UA_DIR=$PWD/ua node ua/bench/reload.mjs [plcs runs items rateMs]
//
// A figure, not a test: exits 0 whatever the figures, 1 when a run lost its values (an item with no
// Good value within 30 s of the reload) or the run itself failed. Everything listens on 127.0.0.1;
// every process started here is stopped by its id at the end.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { Daemon, opcua, openSession, Simulator, writeRegistry } from "../../tests/ua/harness.mjs";
import { leaves } from "./browse.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [plcs = 1, runs = 3, items = 20, rateMs = 100] = process.argv.slice(2).map(Number);
if (![plcs, runs, items, rateMs].every((n) => Number.isInteger(n) && n > 0)) {
    console.error("usage: reload.mjs [plcs runs items rateMs], positive integers");
    process.exit(2);
}
const { AttributeIds, DataChangeFilter, DataChangeTrigger, DeadbandType, StatusCodes, TimestampsToReturn } = opcua;
const VALUES_BACK_LIMIT_MS = 30000;
// Before each SIGHUP the values flow undisturbed for this long, so the gaps measured are the reload's.
const STEADY_MS = 2000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-reload-"));
const simulators = [];
let daemon;
process.on("exit", () => {
    for (const child of [daemon, ...simulators].filter(Boolean).map((one) => one.process)) {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    fs.rmSync(directory, { recursive: true, force: true });
});

let failed = false;
const results = [];
try {
    const base = 20000 + Math.floor(Math.random() * 30000);
    const configuration = path.join(directory, "plant.txt");
    const generated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
        "--devices", String(plcs), "--items", String(items), "--base-port", String(base), "--output", configuration]);
    if (generated.status !== 0) throw new Error(`generate_config.py: ${generated.stderr}`);
    for (let k = 0; k < plcs; ++k) simulators.push(await Simulator.start(0, [], base + k));
    const registry = path.join(directory, "registry.reg");
    writeRegistry(registry, configuration, { AlwaysForceUpdate: 1 });
    const plant = { registry, stateDirectory: path.join(directory, "state"), traceDirectory: path.join(directory, "trace") };
    daemon = await Daemon.start(plant);

    const watcher = await openSession(daemon.url);
    const nodeIds = await leaves(watcher, plcs * items);
    const subscription = await watcher.session.createSubscription2({
        requestedPublishingInterval: 50, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0, publishingEnabled: true,
    });
    const filter = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValueTimestamp, deadbandType: DeadbandType.None });
    // Per item, the arrival times of its Good notifications.
    const arrivals = nodeIds.map(() => []);
    const group = await subscription.monitorItems(
        nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: rateMs, queueSize: 10, discardOldest: true, filter }, TimestampsToReturn.Both);
    group.on("changed", (item, dataValue, index) => {
        if (dataValue.statusCode === StatusCodes.Good) arrivals[index].push(performance.now());
    });

    const reader = await openSession(daemon.url);
    const statusNode = { nodeId: `ns=${reader.ns};i=3`, attributeId: AttributeIds.Value };
    const reads = []; // { started, took }
    let reading = true;
    const readLoop = (async () => {
        while (reading) {
            const started = performance.now();
            await reader.session.read(statusNode).catch(() => {});
            reads.push({ started, took: performance.now() - started });
        }
    })();

    for (let run = 1; run <= runs; ++run) {
        await sleep(STEADY_MS);
        const reloadsBefore = daemon.log().filter((line) => line.startsWith("quorvel35d: reloaded")).length;
        const sighup = performance.now();
        process.kill(daemon.process.pid, "SIGHUP");
        await daemon.logLine(() => daemon.log().filter((line) => line.startsWith("quorvel35d: reloaded")).length > reloadsBefore);
        const reloaded = performance.now();
        // Every item's first Good value after the reload's end.
        const limit = reloaded + VALUES_BACK_LIMIT_MS;
        while (arrivals.some((times) => !(times.at(-1) > reloaded)) && performance.now() < limit) await sleep(20);
        if (arrivals.some((times) => !(times.at(-1) > reloaded))) {
            console.log(`run ${run}: ${arrivals.filter((times) => !(times.at(-1) > reloaded)).length} items got no Good value within ${VALUES_BACK_LIMIT_MS} ms of the reload`);
            failed = true;
            break;
        }
        const back = performance.now();
        let interruption = 0;
        for (const times of arrivals) {
            const window = times.filter((t) => t >= sighup - STEADY_MS / 2 && t <= back);
            for (let k = 1; k < window.length; ++k) interruption = Math.max(interruption, window[k] - window[k - 1]);
        }
        const during = reads.filter((read) => read.started >= sighup && read.started <= back);
        const longestRead = Math.max(0, ...during.map((read) => read.took));
        const result = { run, reloadMs: reloaded - sighup, interruptionMs: interruption, longestStatusReadMs: longestRead, statusReads: during.length };
        results.push(result);
        console.log(`run ${run}: SIGHUP to "reloaded" ${result.reloadMs.toFixed(0)} ms, data interrupted ${interruption.toFixed(0)} ms, ` +
            `longest of ${during.length} status reads ${longestRead.toFixed(0)} ms`);
        for (const times of arrivals) times.length = 0;
    }
    reading = false;
    await readLoop;
    await subscription.terminate();
    await watcher.close();
    await reader.close();
} catch (err) {
    console.error(`reload.mjs: ${err.stack ?? err}`);
    failed = true;
} finally {
    if (daemon) await daemon.stop().catch(() => {});
    for (const simulator of simulators) await simulator.stop().catch(() => {});
}
console.log(JSON.stringify({ plcs, items, rateMs, runs: results }));
process.exit(failed ? 1 : 0);
