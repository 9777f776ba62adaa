// Live values over the HTTPS API against the bare in-process DA client, in one run on one
// generated plant (examples/generate_config.py, AlwaysForceUpdate on so that every scan is a
// change): ITEMS items at RATE ms in one server-sent event stream of quorvel35d's web front end,
// then bench_da_count (a DA client in its own process that only counts what OnDataChange brings)
// on the same items at the same rate against the same simulators (quorvel35d stopped meanwhile).
// Prints the updates each delivered per second, their ratio, and the CPU of each process per
// delivered update.
//
//   QUORVEL35D=... QUORVEL35_PLCSIM=... QUORVEL35_CLIENT=build/default/tools/client/quorvel35 \
//   QUORVEL35_PLANT=examples/plant.txt QUORVEL35_UA_DIR=ua \
//   [QUORVEL35_DA_COUNT=build/default/bench/bench_da_count] \
//   node web/bench/live_values.mjs [devices itemsPerDevice rateMs seconds]
//
// Exits 1 when the stream says it dropped updates (its `lost` count) or the core's feed dropped
// some in the window (its statistics in /api/status), when it delivered under
// MIN_SHARE of the DA client's updates, or when the run failed. The stream's CPU target is
// printed beside the figures.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Simulator, writeRegistry } from "../../tests/ua/harness.mjs";
import { Client, WebDaemon } from "../../tests/web/web_harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [devices = 10, itemsPerDevice = 1000, rateMs = 100, seconds = 10] = process.argv.slice(2).map(Number);
const WARM_UP_MS = 3000;
const CLIENT = process.env.QUORVEL35_CLIENT;
// The DA yardstick: beside the client by default (build/<preset>/tools/client -> build/<preset>/bench).
const DA_COUNT = process.env.QUORVEL35_DA_COUNT ??
    (CLIENT ? path.join(path.dirname(CLIENT), "..", "..", "bench", "bench_da_count") : "bench_da_count");
// The stream must bring this share of what the DA client gets; a window's edges cut at most a
// scan's worth of either.
const MIN_SHARE = 0.95;
// What the stream may cost quorvel35d per delivered update, in µs of CPU (the whole process).
const TARGET_MICROSECONDS = 2;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU seconds of a process, or of one of its threads (the main thread's id is the process's).
function cpuSeconds(pid, thread = null) {
    const file = thread === null ? `/proc/${pid}/stat` : `/proc/${pid}/task/${thread}/stat`;
    const fields = fs.readFileSync(file, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;
}

/**
 * Over `seconds`: `count` per second and the process's CPU (share of a core, and µs per counted
 * update), and the same for its main thread: in quorvel35d the JavaScript (the web front end, the
 * values' conversion), while the server's scanning and PLC exchanges run on threads of their own.
 */
async function window(pid, count) {
    const cpu0 = cpuSeconds(pid);
    const main0 = cpuSeconds(pid, pid);
    const count0 = count();
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const elapsed = (Date.now() - t0) / 1000;
    const counted = count() - count0;
    const cpu = cpuSeconds(pid) - cpu0;
    const main = cpuSeconds(pid, pid) - main0;
    return {
        perSecond: counted / elapsed, cpu: (cpu / elapsed) * 100, microsecondsPerUpdate: counted ? (cpu * 1e6) / counted : NaN,
        mainMicrosecondsPerUpdate: counted ? (main * 1e6) / counted : NaN,
    };
}

async function allLeaves(client, wanted) {
    const found = [];
    let branches = [""];
    while (branches.length && found.length < wanted) {
        const next = [];
        for (const branch of branches) {
            const answer = await client.get(`/api/browse?branch=${encodeURIComponent(branch)}`);
            if (answer.status !== 200) throw new Error(`browse ${branch}: ${answer.text}`);
            found.push(...answer.body.leaves.map((leaf) => leaf.item).filter((item) => !item.startsWith("__")));
            next.push(...answer.body.branches.map((one) => one.item));
        }
        branches = next;
    }
    return found.slice(0, wanted);
}

/**
 * bench_da_count on `items`: its running count of delivered item changes, which it reports every
 * 20 ms on standard output (no line per change, so its CPU is the server's and a bare client's).
 */
async function countInProcess(registry, traceDirectory, items) {
    const counter = spawn(DA_COUNT, ["--registry", registry, "--rate", String(rateMs), "--report", "20",
        "--for", String(Math.ceil(WARM_UP_MS / 1000) + seconds + 60), ...items],
    { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, KESTRACE_DIR: traceDirectory } });
    let changes = 0;
    let ready = false;
    let pending = "";
    counter.stdout.on("data", (chunk) => {
        pending += chunk.toString("utf8");
        const lines = pending.split("\n");
        pending = lines.pop();
        for (const line of lines) {
            if (line === "ready") ready = true;
            else if (/^\d+$/.test(line)) changes = Number(line);
        }
    });
    let errors = "";
    counter.stderr.on("data", (chunk) => { errors += chunk.toString("utf8"); });
    const ended = new Promise((resolve) => counter.on("exit", resolve));
    try {
        const limit = Date.now() + 90000;
        while (!ready && Date.now() < limit && counter.exitCode === null) await sleep(100);
        if (!ready) throw new Error(`bench_da_count delivered nothing${errors ? `: ${errors.trim()}` : ""}`);
        await sleep(WARM_UP_MS);
        return await window(counter.pid, () => changes);
    } finally {
        if (counter.exitCode === null && counter.signalCode === null) process.kill(counter.pid, "SIGTERM");
        await Promise.race([ended, sleep(30000)]);
        if (counter.exitCode === null && counter.signalCode === null) process.kill(counter.pid, "SIGKILL");
    }
}

const row = (name, r) => console.log(`${name.padEnd(36)} ${r.perSecond.toFixed(0).padStart(8)}/s  CPU ${r.cpu.toFixed(0).padStart(3)} %  ` +
    `${r.microsecondsPerUpdate.toFixed(2)} µs per update (main thread ${r.mainMicrosecondsPerUpdate.toFixed(2)} µs)`);

const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-web-bench-"));
const simulators = [];
let daemon = null;
let status = 0;
try {
    // The generated plant's PLCs sit on consecutive ports from a random base in a quiet range;
    // a port another program holds makes a simulator fail, and another base is tried.
    let base = 0;
    for (let attempt = 1; simulators.length < devices; ++attempt) {
        base = 20000 + Math.floor(Math.random() * 30000);
        try {
            for (let k = 0; k < devices; ++k) simulators.push(await Simulator.start(0, [], base + k));
        } catch (err) {
            for (const simulator of simulators.splice(0)) await simulator.stop();
            if (attempt >= 5) throw err;
        }
    }
    const configuration = path.join(directory, "large.txt");
    const generated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
        "--devices", String(devices), "--items", String(itemsPerDevice), "--base-port", String(base), "--output", configuration]);
    if (generated.status !== 0) throw new Error(`generate_config.py: ${generated.stderr}`);
    const registry = path.join(directory, "registry.reg");
    writeRegistry(registry, configuration, { AlwaysForceUpdate: 1 });
    const plant = { registry, stateDirectory: path.join(directory, "state"), traceDirectory: path.join(directory, "trace") };

    daemon = await WebDaemon.start(plant);
    const client = new Client(daemon.url);
    await client.anonymous();
    const items = await allLeaves(client, devices * itemsPerDevice);
    console.log(`${items.length} items on ${devices} simulated PLCs at ${rateMs} ms, ${seconds} s windows ` +
        `(ideal ${(items.length * 1000 / rateMs).toFixed(0)} changes/s)`);
    const stream = await client.stream();
    let updates = 0;
    let lost = 0;
    let counted = 0;
    const count = () => {
        for (; counted < stream.events.length; ++counted) {
            const event = stream.events[counted];
            if (event.name !== "values") continue;
            updates += event.data.values.length;
            lost += event.data.lost;
        }
        // Parsed batches are counted once and let go.
        stream.events.length = 0;
        counted = 0;
        return updates;
    };
    const set = await client.post("/api/stream/items", { stream: stream.id, items, rate: rateMs });
    if (set.status !== 200 || set.body.results.some((one) => one.error !== 0)) throw new Error(`stream items: ${set.text.slice(0, 300)}`);
    await sleep(WARM_UP_MS);
    count();
    // The core's own queue keeps one value per item for a consumer that falls behind: what it
    // replaced is lost as well, though the stream never saw it.
    const coreDropped = async () => {
        const feeds = (await client.get("/api/status")).body.liveFeeds ?? [];
        return feeds.filter((feed) => feed.rate === rateMs).reduce((sum, feed) => sum + (feed.dropped ?? NaN), 0);
    };
    const dropped0 = await coreDropped();
    const web = await window(daemon.process.pid, count);
    const dropped = (await coreDropped()) - dropped0;
    stream.close();
    await daemon.stop();
    daemon = null;
    row("quorvel35d, one event stream", web);

    const da = await countInProcess(registry, path.join(directory, "watch"), items);
    row("bench_da_count (bare in-process DA)", da);
    const share = web.perSecond / da.perSecond;
    const met = share >= MIN_SHARE && web.microsecondsPerUpdate <= TARGET_MICROSECONDS;
    console.log(`stream/DA updates ${share.toFixed(2)}, lost ${lost} by the stream, ${dropped} by the core's feed; quorvel35d ${web.microsecondsPerUpdate.toFixed(2)} µs ` +
        `per update against a target of ${TARGET_MICROSECONDS} µs at ${MIN_SHARE} of the DA updates: ${met ? "met" : "not met"}`);
    if (lost > 0 || dropped !== 0 || !(share >= MIN_SHARE)) status = 1;
} catch (err) {
    console.error(`live_values: ${err.stack ?? err.message}`);
    status = 1;
} finally {
    await daemon?.stop();
    for (const simulator of simulators) await simulator.stop();
    fs.rmSync(directory, { recursive: true, force: true });
}
process.exit(status);
