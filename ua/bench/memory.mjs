// Memory per item of quorvel35d, whole process (the server, the addon, node and node-opcua), beside
// node-opcua alone (plain_server.mjs) serving as many variables, in one run: for each plant size
// (a generated configuration without alarms, examples/generate_config.py, on PLC simulators) it
// starts the process, lets it settle, reads its RSS from /proc, forces a full collection
// (forced_gc.cjs, preloaded) and reads RSS and the JavaScript heap again; then one client browses
// every leaf (what an HMI's tag browser does) and the figures are read once more. The per-item cost
// is the slope between the two sizes, so that what a process costs with no items cancels.
//
//   QUORVEL35D=build/default/ua/quorvel35d QUORVEL35_PLCSIM=build/default/tools/plcsim/quorvel35-plcsim \
//   QUORVEL35_PLANT=examples/plant.txt QUORVEL35_UA_DIR=ua node ua/bench/memory.mjs [devices small large]
//
// small and large are items in all (default 10 000 and 100 000 on 10 PLCs). Exits 1 when a process
// serves fewer variables than its plant has items (a browse that finds fewer is a loss, not a saving).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Daemon, freePort, opcua, openSession, Simulator, writeRegistry } from "../../tests/ua/harness.mjs";
import { leaves } from "./browse.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [devices = 10, small = 10000, large = 100000] = process.argv.slice(2).map(Number);
const SETTLE_MS = 3000;
const PRELOAD = ["--expose-gc", "--require", path.join(here, "forced_gc.cjs")];
const KiB = 1024;
const MiB = 1024 * 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssBytes(pid) {
    const line = fs.readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return Number(line.split(/\s+/)[1]) * KiB;
}

/** Forces a collection in the process and gives its RSS and node's own figures afterwards. */
async function collected(child, stderrLines) {
    const before = stderrLines.length;
    process.kill(child.pid, "SIGUSR2");
    for (let waited = 0; waited < 30000; waited += 50) {
        const line = stderrLines.slice(before).find((l) => l.startsWith("forced-gc "));
        if (line) {
            const usage = JSON.parse(line.slice("forced-gc ".length));
            if (!usage.collected) throw new Error("the measured process has no gc(): --expose-gc did not reach it");
            // The collector returns pages to the system as it sweeps: give it a moment.
            await sleep(500);
            return { rss: rssBytes(child.pid), heapUsed: usage.heapUsed, external: usage.external };
        }
        await sleep(50);
    }
    throw new Error("the measured process did not answer SIGUSR2");
}

/** The three readings of one process serving `items` variables below `root`, found by `browse`. */
async function measure(child, stderrLines, browse) {
    await sleep(SETTLE_MS);
    const started = rssBytes(child.pid);
    const afterGc = await collected(child, stderrLines);
    const served = await browse();
    const afterBrowse = await collected(child, stderrLines);
    return { started, afterGc, afterBrowse, served };
}

function collectLines(stream) {
    const lines = [];
    let text = "";
    stream.on("data", (chunk) => {
        text += chunk;
        let i;
        while ((i = text.indexOf("\n")) !== -1) {
            lines.push(text.slice(0, i));
            text = text.slice(i + 1);
        }
    });
    return lines;
}

async function browseCount(url, wanted) {
    const session = await openSession(url);
    try {
        return (await leaves(session, wanted + 1)).length;
    } finally {
        await session.close();
    }
}

async function daemonRun(directory, items) {
    const itemsPerDevice = items / devices;
    const base = 20000 + Math.floor(Math.random() * 30000);
    const configuration = path.join(directory, `plant-${items}.txt`);
    const generated = spawnSync("python3", [path.join(here, "..", "..", "examples", "generate_config.py"),
        "--devices", String(devices), "--items", String(itemsPerDevice), "--base-port", String(base),
        "--no-alarms", "--output", configuration]);
    if (generated.status !== 0) throw new Error(`generate_config.py: ${generated.stderr}`);
    const simulators = [];
    let daemon;
    const options = process.env.NODE_OPTIONS;
    try {
        for (let k = 0; k < devices; ++k) simulators.push(await Simulator.start(0, [], base + k));
        const registry = path.join(directory, `registry-${items}.reg`);
        writeRegistry(registry, configuration);
        process.env.NODE_OPTIONS = [options ?? "", ...PRELOAD].join(" ").trim();
        const plant = {
            registry, stateDirectory: path.join(directory, `state-${items}`), traceDirectory: path.join(directory, `trace-${items}`),
        };
        daemon = await Daemon.start(plant);
        if (options === undefined) delete process.env.NODE_OPTIONS;
        else process.env.NODE_OPTIONS = options;
        return await measure(daemon.process, daemon.errors.all, () => browseCount(daemon.url, items));
    } finally {
        if (options === undefined) delete process.env.NODE_OPTIONS;
        else process.env.NODE_OPTIONS = options;
        await daemon?.stop();
        for (const simulator of simulators) await simulator.stop();
    }
}

async function plainRun(directory, items) {
    const port = await freePort();
    // An hour between changes: the variables are made and hold no value, as the endpoint's do
    // before anything monitors them.
    const server = spawn(process.execPath, [...PRELOAD, path.join(here, "plain_server.mjs"), String(port),
        String(items), "3600000", path.join(directory, `plain-${items}`)], { stdio: ["ignore", "pipe", "pipe"] });
    const ended = new Promise((resolve) => server.on("exit", resolve));
    const errors = collectLines(server.stderr);
    try {
        await new Promise((resolve, reject) => {
            let text = "";
            server.stdout.on("data", (chunk) => {
                text += chunk;
                if (text.includes("plain server listening")) resolve();
            });
            server.on("exit", () => reject(new Error(`plain_server.mjs ended: ${errors.join("\n")}`)));
        });
        return await measure(server, errors, () => browseCount(`opc.tcp://127.0.0.1:${port}`, items));
    } finally {
        if (server.exitCode === null && server.signalCode === null) process.kill(server.pid, "SIGTERM");
        await ended;
    }
}

const mib = (bytes) => (bytes / MiB).toFixed(0).padStart(5);
const perItem = (a, b) => ((b - a) / (large - small) / KiB).toFixed(2).padStart(6);

function line(name, items, m) {
    return `${name.padEnd(12)} ${String(items).padStart(7)} items: RSS started ${mib(m.started)} MiB, ` +
        `after gc ${mib(m.afterGc.rss)} MiB (heap ${mib(m.afterGc.heapUsed)}, external ${mib(m.afterGc.external)}), ` +
        `after browsing all ${mib(m.afterBrowse.rss)} MiB (heap ${mib(m.afterBrowse.heapUsed)}); ${m.served} leaves served`;
}

const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-memory-"));
let failed = false;
try {
    const runs = {};
    for (const items of [small, large]) {
        runs[`quorvel35d ${items}`] = await daemonRun(directory, items);
        console.log(line("quorvel35d", items, runs[`quorvel35d ${items}`]));
        runs[`plain ${items}`] = await plainRun(directory, items);
        console.log(line("node-opcua", items, runs[`plain ${items}`]));
    }
    const summary = {};
    for (const name of ["quorvel35d", "plain"]) {
        const a = runs[`${name} ${small}`];
        const b = runs[`${name} ${large}`];
        for (const [key, m] of Object.entries({ [small]: a, [large]: b })) {
            if (m.served !== Number(key)) {
                console.log(`FAIL: ${name} served ${m.served} leaves for ${key} items`);
                failed = true;
            }
        }
        summary[name] = {
            startedKiBPerItem: Number(perItem(a.started, b.started)),
            afterGcKiBPerItem: Number(perItem(a.afterGc.rss, b.afterGc.rss)),
            heapKiBPerItem: Number(perItem(a.afterGc.heapUsed, b.afterGc.heapUsed)),
            afterBrowseKiBPerItem: Number(perItem(a.afterBrowse.rss, b.afterBrowse.rss)),
            rssMiB: { [small]: Math.round(a.afterGc.rss / MiB), [large]: Math.round(b.afterGc.rss / MiB) },
        };
        console.log(`${(name === "plain" ? "node-opcua" : name).padEnd(12)} per item (slope ${small}..${large}): ` +
            `RSS started ${perItem(a.started, b.started)} KiB, after gc ${perItem(a.afterGc.rss, b.afterGc.rss)} KiB ` +
            `(heap ${perItem(a.afterGc.heapUsed, b.afterGc.heapUsed)} KiB), ` +
            `after browsing all ${perItem(a.afterBrowse.rss, b.afterBrowse.rss)} KiB; ` +
            `whole process at ${large}: ${(b.afterGc.rss / large / KiB).toFixed(2)} KiB per item`);
    }
    console.log(JSON.stringify(summary));
} catch (err) {
    console.error(err);
    failed = true;
} finally {
    fs.rmSync(directory, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
