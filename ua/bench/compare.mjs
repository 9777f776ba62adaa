// quorvel35d side by side with what it is built from, in one run on one generated plant
// (examples/generate_config.py, AlwaysForceUpdate on so that every scan is a change):
//
//   1. ITEMS monitored items at RATE ms in one UA session: notifications delivered per second,
//      beside the data changes a bare in-process DA client (bench_da_count, the same items
//      at the same rate) gets from the same PLC simulators; the endpoint's CPU and RSS beside
//      node-opcua alone (plain_server.mjs) serving as many variables changed from JavaScript,
//      measured by the same client code.
//   2. SESSIONS sessions each subscribing the same SESSION_ITEMS items at 1 s: the simulators'
//      requests per second with one session and with all of them, and the endpoint's RSS per
//      session, read after a forced collection at one session and at all (forced_gc.cjs); fails
//      when the sessions got under 90 % of their notifications.
//
//   QUORVEL35D=... QUORVEL35_PLCSIM=... QUORVEL35_CLIENT=build/default/tools/client/quorvel35 \
//   QUORVEL35_PLANT=examples/plant.txt QUORVEL35_UA_DIR=ua \
//   [QUORVEL35_DA_COUNT=build/default/bench/bench_da_count] \
//   node ua/bench/compare.mjs [devices itemsPerDevice rateMs seconds sessions sessionItems]
//
// Everything listens on 127.0.0.1; every process started here is stopped by its id at the end.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Daemon, freePort, opcua, openSession, Simulator, writeRegistry } from "../../tests/ua/harness.mjs";
import { leaves } from "./browse.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [devices = 10, itemsPerDevice = 1000, rateMs = 100, seconds = 10, sessions = 20, sessionItems = 1000] =
    process.argv.slice(2).map(Number);
const WARM_UP_MS = 3000;
const CLIENT = process.env.QUORVEL35_CLIENT;
// The DA yardstick: beside the client by default (build/<preset>/tools/client -> build/<preset>/bench).
const DA_COUNT = process.env.QUORVEL35_DA_COUNT ??
    (CLIENT ? path.join(path.dirname(CLIENT), "..", "..", "bench", "bench_da_count") : "bench_da_count");
const { AttributeIds, DataChangeFilter, DataChangeTrigger, DeadbandType, TimestampsToReturn } = opcua;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The share of the sessions' due notifications below which the many-session window failed: a
// window's edges cut a second's changes of each item at most.
const LOSS_LIMIT = 0.9;

/**
 * The daemon's RSS and JavaScript heap in use, in MiB, after a full collection (forced_gc.cjs
 * answers SIGUSR2 on stderr). The heap is the steadier figure: the collector keeps pages it freed.
 */
async function collectedMemory(daemon) {
    const seen = daemon.errors.all.length;
    process.kill(daemon.process.pid, "SIGUSR2");
    for (let waited = 0; waited < 30000; waited += 50) {
        const line = daemon.errors.all.slice(seen).find((l) => l.startsWith("forced-gc "));
        if (line) {
            const usage = JSON.parse(line.slice("forced-gc ".length));
            await sleep(500);
            return { rss: rssMiB(daemon.process.pid), heap: usage.heapUsed / (1024 * 1024) };
        }
        await sleep(50);
    }
    throw new Error("quorvel35d did not answer SIGUSR2 with a collection");
}

// CPU seconds of a process, or of one of its threads (the main thread's id is the process's).
function cpuSeconds(pid, thread = null) {
    const file = thread === null ? `/proc/${pid}/stat` : `/proc/${pid}/task/${thread}/stat`;
    const fields = fs.readFileSync(file, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime in clock ticks
}

// CPU seconds of every thread of a process by thread name (threads of one name summed): where a
// process's CPU goes. Threads that ended meanwhile are not in it.
function threadSeconds(pid) {
    const byName = new Map();
    for (const thread of fs.readdirSync(`/proc/${pid}/task`)) {
        try {
            const name = fs.readFileSync(`/proc/${pid}/task/${thread}/comm`, "utf8").trim();
            const label = Number(thread) === pid ? "main" : name;
            byName.set(label, (byName.get(label) ?? 0) + cpuSeconds(pid, thread));
        } catch {
            // ended between the listing and the read
        }
    }
    return byName;
}

function rssMiB(pid) {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return Number(line.split(/\s+/)[1]) / 1024;
}

/** Requests answered by all simulators so far, from their stats lines. */
async function requests(simulators) {
    let total = 0;
    for (const simulator of simulators) {
        const match = / requests=(\d+)/.exec(await simulator.control("stats"));
        if (!match) throw new Error("simulator stats without a request count");
        total += Number(match[1]);
    }
    return total;
}

/** A window of `seconds` over a process: its CPU share of one core, its RSS at the end, and `count` per second. */
async function window(pid, count, simulators = []) {
    const cpu0 = cpuSeconds(pid);
    // The main thread runs JavaScript: the stack, the endpoint and the values' conversion; the
    // server's scanning, groups and PLC exchanges run on threads of their own.
    const main0 = cpuSeconds(pid, pid);
    const threads0 = threadSeconds(pid);
    const own0 = process.cpuUsage();
    const count0 = count();
    const requests0 = await requests(simulators);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const elapsed = (Date.now() - t0) / 1000;
    const own = process.cpuUsage(own0);
    const threads = [...threadSeconds(pid)].map(([name, used]) => [name, (used - (threads0.get(name) ?? 0)) / elapsed * 100])
        .filter(([, share]) => share >= 0.5).sort((a, b) => b[1] - a[1]);
    return {
        threads,
        perSecond: (count() - count0) / elapsed,
        cpu: (cpuSeconds(pid) - cpu0) / elapsed * 100,
        mainCpu: (cpuSeconds(pid, pid) - main0) / elapsed * 100,
        rss: rssMiB(pid),
        clientCpu: (own.user + own.system) / 1e6 / elapsed * 100,
        requestsPerSecond: (await requests(simulators) - requests0) / elapsed,
    };
}

/** One subscription on `nodeIds` at `interval`, counting every data change it delivers. */
async function subscribeAll(session, nodeIds, interval) {
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: interval, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0, publishingEnabled: true,
    });
    const filter = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValueTimestamp, deadbandType: DeadbandType.None });
    // A queue of a few: sampling and publishing share one period, so two changes of an item can
    // fall into one publishing cycle, and a queue of one would drop the older; the in-process DA
    // client beside it gets every change.
    const group = await subscription.monitorItems(
        nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: interval, queueSize: 4, discardOldest: true, filter }, TimestampsToReturn.Both);
    const counter = { subscription, notifications: 0 };
    group.on("changed", () => ++counter.notifications);
    return counter;
}

/**
 * The DA yardstick in its own process: bench_da_count, a bare in-process DA client that only
 * counts the item changes OnDataChange brings (no line per change: its CPU is the server's). It
 * reports its running count every 20 ms on standard output.
 */
async function watchInProcess(registry, traceDirectory, itemIds, simulators) {
    const counter = spawn(DA_COUNT, ["--registry", registry, "--rate", String(rateMs), "--report", "20",
        "--for", String(Math.ceil(WARM_UP_MS / 1000) + seconds + 60), ...itemIds],
    { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, KESTRACE_DIR: traceDirectory } });
    let changes = 0;
    let ready = false;
    let first;
    const firstChange = new Promise((resolve) => { first = resolve; });
    let pending = "";
    counter.stdout.on("data", (chunk) => {
        pending += chunk.toString("utf8");
        const lines = pending.split("\n");
        pending = lines.pop();
        for (const line of lines) {
            if (line === "ready") {
                ready = true;
                first();
            } else if (/^\d+$/.test(line)) {
                changes = Number(line);
            }
        }
    });
    let errors = "";
    counter.stderr.on("data", (chunk) => { errors += chunk.toString("utf8"); });
    const ended = new Promise((resolve) => counter.on("exit", resolve));
    try {
        await Promise.race([firstChange, ended, sleep(90000)]);
        if (!ready) throw new Error(`bench_da_count delivered nothing${errors ? `: ${errors.trim()}` : ""}`);
        await sleep(WARM_UP_MS);
        return await window(counter.pid, () => changes, simulators);
    } finally {
        if (counter.exitCode === null && counter.signalCode === null) process.kill(counter.pid, "SIGTERM");
        await Promise.race([ended, sleep(30000)]);
        if (counter.exitCode === null && counter.signalCode === null) process.kill(counter.pid, "SIGKILL");
    }
}

/** node-opcua alone with as many variables, measured by the same client code. */
async function plainServer(directory, count) {
    const port = await freePort();
    const server = spawn(process.execPath, [path.join(here, "plain_server.mjs"), String(port), String(count),
        String(rateMs), path.join(directory, "plain")], { stdio: ["ignore", "pipe", "inherit"] });
    const ended = new Promise((resolve) => server.on("exit", resolve));
    try {
        await new Promise((resolve, reject) => {
            let text = "";
            server.stdout.on("data", (chunk) => {
                text += chunk;
                if (text.includes("plain server listening")) resolve();
            });
            server.on("exit", () => reject(new Error("plain server ended before it was ready")));
        });
        const session = await openSession(`opc.tcp://127.0.0.1:${port}`);
        try {
            const nodeIds = Array.from({ length: count }, (_, k) => session.node(`Plain.V${k}`));
            const counter = await subscribeAll(session.session, nodeIds, rateMs);
            await sleep(WARM_UP_MS);
            const result = await window(server.pid, () => counter.notifications);
            await counter.subscription.terminate();
            return result;
        } finally {
            await session.close();
        }
    } finally {
        if (server.exitCode === null && server.signalCode === null) process.kill(server.pid, "SIGTERM");
        await Promise.race([ended, sleep(30000)]);
        if (server.exitCode === null && server.signalCode === null) process.kill(server.pid, "SIGKILL");
    }
}

const row = (name, r, extra = "") => console.log(`${name.padEnd(34)} ${r.perSecond.toFixed(0).padStart(8)}/s ` +
    `CPU ${r.cpu.toFixed(0).padStart(3)} % (main thread ${r.mainCpu.toFixed(0).padStart(3)} %) ` +
    `RSS ${r.rss.toFixed(0).padStart(4)} MiB  (this client's CPU ` +
    `${r.clientCpu.toFixed(0)} %${r.requestsPerSecond ? `, PLC requests ${r.requestsPerSecond.toFixed(1)}/s` : ""})${extra}`);

// The client stack can throw from a socket callback, past every finally below: whatever is still
// running then is stopped by its id on the way out.
process.on("exit", () => {
    for (const child of [...daemons, ...simulators].map((p) => p.process)) {
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
});

const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-compare-"));
const simulators = [];
const daemons = [];
try {
    // A random base port in a quiet range: a port in use would stop a simulator from starting.
    const base = 20000 + Math.floor(Math.random() * 30000);
    const configuration = path.join(directory, "large.txt");
    const generated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
        "--devices", String(devices), "--items", String(itemsPerDevice), "--base-port", String(base), "--output", configuration]);
    if (generated.status !== 0) throw new Error(`generate_config.py: ${generated.stderr}`);
    for (let k = 0; k < devices; ++k) simulators.push(await Simulator.start(0, [], base + k));
    const registry = path.join(directory, "registry.reg");
    writeRegistry(registry, configuration, { AlwaysForceUpdate: 1 });
    const plant = (name) => ({ registry, stateDirectory: path.join(directory, name, "state"),
        traceDirectory: path.join(directory, name, "trace") });
    const wanted = devices * itemsPerDevice;

    // 1. One session, every item, every scan a change.
    let daemon = await Daemon.start(plant("one"));
    daemons.push(daemon);
    let session = await openSession(daemon.url);
    const nodeIds = await leaves(session, wanted);
    console.log(`${nodeIds.length} items on ${devices} simulated PLCs at ${rateMs} ms, ${seconds} s windows ` +
        `(ideal ${(nodeIds.length * 1000 / rateMs).toFixed(0)} changes/s)`);
    const counter = await subscribeAll(session.session, nodeIds, rateMs);
    await sleep(WARM_UP_MS);
    const ua = await window(daemon.process.pid, () => counter.notifications, simulators);
    await counter.subscription.terminate();
    await session.close();
    await daemon.stop();
    daemons.pop();
    row("quorvel35d, one UA session", ua);
    console.log(`  threads: ${ua.threads.map(([name, share]) => `${name} ${share.toFixed(1)} %`).join(", ")}`);

    // The DA client alone on the same PLCs: quorvel35d is stopped so that the two do not share
    // the two cores of a small machine, nor the simulators' answers.
    const da = await watchInProcess(registry, path.join(directory, "watch"), nodeIds.map((n) => n.value), simulators);
    row("bench_da_count (bare in-process DA)", da);
    const plain = await plainServer(directory, nodeIds.length);
    row("node-opcua alone, JS-fed variables", plain);
    console.log(`UA/DA notifications ${(ua.perSecond / da.perSecond).toFixed(2)}, ` +
        `CPU quorvel35d/node-opcua alone ${(ua.cpu / plain.cpu).toFixed(2)} ` +
        `(main threads ${(ua.mainCpu / plain.mainCpu).toFixed(2)}), ` +
        `RSS quorvel35d/node-opcua alone ${(ua.rss / plain.rss).toFixed(2)}`);
    // What quorvel35d is made of, each doing its part alone: the stack serving the variables and
    // the server scanning the PLCs for a bare client.
    console.log(`CPU quorvel35d/(node-opcua alone + bench_da_count) ${(ua.cpu / (plain.cpu + da.cpu)).toFixed(2)} ` +
        `(${ua.cpu.toFixed(1)} % against ${plain.cpu.toFixed(1)} + ${da.cpu.toFixed(1)} %)`);
    // A CPU figure of a session that got markedly fewer changes than the DA client counts less work.
    if (ua.perSecond < LOSS_LIMIT * da.perSecond) {
        console.log(`FAIL: the UA session got ${ua.perSecond.toFixed(0)} notifications/s against the DA client's ${da.perSecond.toFixed(0)}`);
        process.exitCode = 1;
    }

    // sessions 0: the one session alone.
    if (sessions > 0) {
        // 2. Many sessions on the same items at 1 s: the PLCs should see the same requests. A plant
        // of those items alone on the same simulators, so that the requests counted are theirs: the
        // large plant's alarm items are polled for their conditions whoever watches.
        const small = path.join(directory, "small.txt");
        const smallGenerated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
            "--devices", String(devices), "--items", String(Math.ceil(sessionItems / devices)), "--base-port", String(base),
            "--output", small]);
        if (smallGenerated.status !== 0) throw new Error(`generate_config.py: ${smallGenerated.stderr}`);
        writeRegistry(registry, small, { AlwaysForceUpdate: 1 });
        // With a collector to force (forced_gc.cjs): RSS per session read after a full collection at
        // one session and at all of them, so that the figure is what sessions hold and not how much
        // garbage the collector had left when the window ended.
        const options = process.env.NODE_OPTIONS;
        process.env.NODE_OPTIONS = [options ?? "", "--expose-gc", "--require", path.join(here, "forced_gc.cjs")].join(" ").trim();
        try {
            daemon = await Daemon.start(plant("many"));
        } finally {
            if (options === undefined) delete process.env.NODE_OPTIONS;
            else process.env.NODE_OPTIONS = options;
        }
        daemons.push(daemon);
        const opened = [];
        try {
            const first = await openSession(daemon.url);
            opened.push(first);
            const shared = (await leaves(first, sessionItems));
            await sleep(WARM_UP_MS);
            const idle = { rss: rssMiB(daemon.process.pid) };
            const counters = [await subscribeAll(first.session, shared, 1000)];
            await sleep(WARM_UP_MS);
            const one = await window(daemon.process.pid, () => counters[0].notifications, simulators);
            row(`quorvel35d, 1 session x ${shared.length} at 1 s`, one);
            const oneCollected = await collectedMemory(daemon);
            for (let k = 1; k < sessions; ++k) {
                // Sessions share the first one's connection: the endpoint takes node-opcua's default of
                // 10 connections, and the 11th connection timed out.
                const next = await first.client.createSession();
                opened.push({ close: () => next.close() });
                counters.push(await subscribeAll(next, shared, 1000));
            }
            await sleep(WARM_UP_MS);
            const many = await window(daemon.process.pid,
                () => counters.reduce((sum, c) => sum + c.notifications, 0), simulators);
            row(`quorvel35d, ${sessions} sessions x ${shared.length} at 1 s`, many);
            const manyCollected = await collectedMemory(daemon);
            console.log(`PLC requests ${sessions} sessions/1 session ${(many.requestsPerSecond / one.requestsPerSecond).toFixed(2)}, ` +
                `per session after a forced collection: heap ${((manyCollected.heap - oneCollected.heap) / (sessions - 1)).toFixed(2)} MiB, ` +
                `RSS ${((manyCollected.rss - oneCollected.rss) / (sessions - 1)).toFixed(2)} MiB ` +
                `(1 session ${oneCollected.rss.toFixed(0)} MiB, heap ${oneCollected.heap.toFixed(0)}; ` +
                `${sessions} sessions ${manyCollected.rss.toFixed(0)} MiB, heap ${manyCollected.heap.toFixed(0)}; ` +
                `uncollected: idle ${idle.rss.toFixed(0)} MiB, 1 session ${one.rss.toFixed(0)} MiB, ${sessions} sessions ${many.rss.toFixed(0)} MiB)`);
            // Every session gets every item's change every second (every scan is a change): a run that
            // delivered markedly fewer lost them, and its figures count less work than they claim.
            const ideal = sessions * shared.length;
            if (many.perSecond < LOSS_LIMIT * ideal) {
                console.log(`FAIL: ${sessions} sessions got ${many.perSecond.toFixed(0)} notifications/s of ${ideal}`);
                process.exitCode = 1;
            }
        } finally {
            for (const s of opened.reverse()) await s.close().catch(() => {});
        }
    }
} finally {
    for (const daemon of daemons) await daemon.stop();
    for (const simulator of simulators) await simulator.stop();
    fs.rmSync(directory, { recursive: true, force: true });
}
