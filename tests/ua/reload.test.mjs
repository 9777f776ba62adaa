// A reload never takes the plant off the network: SIGHUP checks the newly chosen file first and
// keeps the configuration in use when it does not load whole (saying where and why); the swap
// itself runs off the JavaScript thread, so the endpoint answers while the PLC connections close.
// `quorvel35d config check` is the same check from the command line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { DAEMON, Daemon, opcua, openSession, Plant, Simulator, until, writeGeneratedPlant, writeRegistry } from "./harness.mjs";

const { AttributeIds, StatusCodes } = opcua;
const CONFIGURATION_PROBLEM = 6;
const SERVER_STATE = 3;
// Line 40 of the sample plant is the first row of Template1DataItemsRoot: the drives' Speed.
const BAD_LINE = 40;
const STATUS_READ_LIMIT_MS = 500;

// The plant's file with line `number` (1-based) made over by `change`.
function rewriteLine(file, number, change) {
    const lines = fs.readFileSync(file, "latin1").split("\r\n");
    lines[number - 1] = change(lines[number - 1]);
    fs.writeFileSync(file, lines.join("\r\n"), "latin1");
}

const firstFields = (count) => (line) => line.split(",").slice(0, count).join(",");

async function read(session, nodeIds) {
    return session.session.read(nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })), 0);
}

const reloadLines = (daemon, prefix) => daemon.log().filter((line) => line.startsWith(`quorvel35d: ${prefix}`)).length;

async function sighup(daemon, prefix) {
    const before = reloadLines(daemon, prefix);
    process.kill(daemon.process.pid, "SIGHUP");
    await daemon.logLine(() => reloadLines(daemon, prefix) > before);
    return daemon.log().filter((line) => line.startsWith(`quorvel35d: ${prefix}`)).at(-1);
}

test("a file with a bad line is refused: the old plant stays served and the problem names table and line", async () => {
    const plant = await Plant.start();
    const daemon = await Daemon.start(plant);
    const session = await openSession(daemon.url);
    try {
        const speed = session.node("FilterPlant.Drive.Speed");
        const velocity = session.node("FilterPlant.Drive.Velocity");
        const problem = `ns=${session.ns};i=${CONFIGURATION_PROBLEM}`;
        const original = fs.readFileSync(plant.configuration);
        rewriteLine(plant.configuration, BAD_LINE, firstFields(7));

        const refused = await sighup(daemon, "reload refused");
        const where = `"${plant.configuration}", table Template1DataItemsRoot, line ${BAD_LINE}`;
        assert.ok(refused.includes(where) && refused.includes("7 fields"), refused);
        const [value, told] = await read(session, [speed, problem]);
        assert.equal(value.statusCode, StatusCodes.Good, value.statusCode.name);
        assert.match(told.value.value, new RegExp(`^reload refused: Configuration file .*table Template1DataItemsRoot, line ${BAD_LINE}: `));
        // Still refused at the next SIGHUP while the file stays as it is.
        await sighup(daemon, "reload refused");
        assert.equal((await read(session, [speed]))[0].statusCode, StatusCodes.Good);

        // Mended (and the item renamed, so that the new plant shows): the next SIGHUP serves it.
        fs.writeFileSync(plant.configuration, original);
        rewriteLine(plant.configuration, BAD_LINE, (line) => line.replace('"Speed"', '"Velocity"'));
        const reloaded = await sighup(daemon, "reloaded");
        assert.match(reloaded, /^quorvel35d: reloaded: 55 items$/);
        const [renamed, gone, cleared] = await read(session, [velocity, speed, problem]);
        assert.equal(renamed.statusCode, StatusCodes.Good, renamed.statusCode.name);
        assert.equal(gone.statusCode, StatusCodes.BadNodeIdUnknown);
        assert.equal(cleared.value.value, "");
    } finally {
        await session.close();
        await daemon.stop();
        await plant.stop();
    }
});


test("during a reload with ten PLCs the endpoint answers status reads at once", async () => {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-reload-"));
    const simulators = [];
    let daemon;
    let session;
    try {
        for (let k = 0; k < 10; ++k) simulators.push(await Simulator.start(0));
        const configuration = path.join(directory, "plant.txt");
        writeGeneratedPlant(configuration, simulators.map((simulator) => simulator.port));
        const plant = { registry: path.join(directory, "registry.reg"), stateDirectory: path.join(directory, "state"),
            traceDirectory: path.join(directory, "trace") };
        writeRegistry(plant.registry, configuration);
        daemon = await Daemon.start(plant);
        session = await openSession(daemon.url);
        // The alarm side polls every PLC: once each holds a connection, the stop has them to close.
        await until(async () => {
            for (const simulator of simulators) if (!/ open=[1-9]/.test(await simulator.control("stats"))) return false;
            return true;
        }, "a connection at every PLC");

        const before = reloadLines(daemon, "reloaded");
        process.kill(daemon.process.pid, "SIGHUP");
        const took = [];
        while (reloadLines(daemon, "reloaded") === before) {
            const started = performance.now();
            await session.session.read({ nodeId: `ns=${session.ns};i=${SERVER_STATE}`, attributeId: AttributeIds.Value });
            took.push(performance.now() - started);
            if (took.length > 100000) throw new Error("no reload");
        }
        const longest = Math.max(...took);
        console.log(`${took.length} status reads during the reload, the longest ${longest.toFixed(0)} ms`);
        assert.ok(took.length > 1, "reads answered while the PLC connections closed");
        assert.ok(longest < STATUS_READ_LIMIT_MS, `a status read took ${longest} ms`);
        // And the plant is served again afterwards.
        const [state] = await read(session, [`ns=${session.ns};i=${SERVER_STATE}`]);
        assert.equal(state.value.value, 1);
    } finally {
        await session?.close();
        if (daemon) await daemon.stop();
        for (const simulator of simulators) await simulator.stop();
        fs.rmSync(directory, { recursive: true, force: true });
    }
});

test("quorvel35d config check: every problem with table and line, exit 0 or 1, no server started", () => {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-check-"));
    try {
        const good = path.join(directory, "good.txt");
        fs.copyFileSync(process.env.QUORVEL35_PLANT, good);
        const bad = path.join(directory, "bad.txt");
        fs.copyFileSync(process.env.QUORVEL35_PLANT, bad);
        rewriteLine(bad, BAD_LINE, firstFields(7));
        const registry = path.join(directory, "registry.reg");
        writeRegistry(registry, bad);
        const trace = path.join(directory, "trace");
        const cases = [
            { args: ["config", "check", good], status: 0, lines: [`Configuration file "${good}": loads whole`] },
            { args: ["config", "check", bad], status: 1, lines: [
                `Configuration file "${bad}", table Template1DataItemsRoot, line ${BAD_LINE}: The row has 7 fields`,
                `Configuration file "${bad}": does not load whole`] },
            // Without a file: the one the registry names; options before or after.
            { args: ["config", "check", "--registry", registry], status: 1, lines: [`Configuration file "${bad}": does not load whole`] },
            { args: ["--registry", path.join(directory, "none.reg"), "config", "check"], status: 1,
                lines: ["The registry file", "does not exist"] },
        ];
        for (const { args, status, lines } of cases) {
            const result = spawnSync(DAEMON, args, { encoding: "utf8", env: { ...process.env, KESTRACE_DIR: trace } });
            assert.equal(result.status, status, `${args.join(" ")}: ${result.stdout}${result.stderr}`);
            for (const line of lines) assert.ok(result.stdout.includes(line), `${args.join(" ")}: ${result.stdout}`);
            assert.doesNotMatch(result.stdout, /listening/);
        }
        // No server ran: it would have written its trace.
        assert.equal(fs.existsSync(trace) && fs.readdirSync(trace).length > 0, false);
    } finally {
        fs.rmSync(directory, { recursive: true, force: true });
    }
});
