// quorvel35d stops in seconds whatever the number of PLCs: twenty simulated PLCs, a few of them
// silent (they take the request and never answer), all connected through the alarm side's
// polling; SIGTERM ends the process within 5 s, and the trace shows every PLC's "Net Close".
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Daemon, Simulator, until, writeGeneratedPlant, writeRegistry } from "./harness.mjs";

const PLCS = 20;
const SILENT = new Set([3, 9, 15]);
const STOP_LIMIT_MS = 5000;


test("SIGTERM ends quorvel35d within 5 s with twenty PLCs, some silent", async () => {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-stop-"));
    const simulators = [];
    let daemon;
    try {
        for (let i = 0; i < PLCS; ++i)
            simulators.push(await Simulator.start(0, SILENT.has(i) ? ["fault silence"] : []));
        const configuration = path.join(directory, "plant.txt");
        writeGeneratedPlant(configuration, simulators.map((simulator) => simulator.port));
        const plant = {
            registry: path.join(directory, "registry.reg"),
            stateDirectory: path.join(directory, "state"),
            traceDirectory: path.join(directory, "trace"),
        };
        writeRegistry(plant.registry, configuration);
        const trace = () => {
            try {
                return fs.readdirSync(plant.traceDirectory)
                    .map((file) => fs.readFileSync(path.join(plant.traceDirectory, file), "latin1")).join("");
            } catch {
                return "";
            }
        };
        daemon = await Daemon.start(plant);
        // The alarm side polls every PLC: once each one holds a connection and has been asked,
        // every PLC's transport is open (a silent one's with an exchange in flight, or just
        // failed).
        const asked = async () => {
            for (const simulator of simulators) {
                const stats = await simulator.control("stats");
                if (!/ open=[1-9]/.test(stats) || / requests=0\b/.test(stats)) return false;
            }
            return true;
        };
        await until(asked, "a connection and a request at every PLC");

        const started = Date.now();
        const code = await daemon.stop("SIGTERM");
        const took = Date.now() - started;
        console.log(`quorvel35d with ${PLCS} PLCs (${SILENT.size} silent) stopped in ${took} ms`);
        assert.equal(code, 0);
        assert.ok(took < STOP_LIMIT_MS, `the stop took ${took} ms`);
        assert.equal((trace().match(/Net Close/g) ?? []).length, PLCS, trace());
    } finally {
        if (daemon) await daemon.stop("SIGKILL");
        for (const simulator of simulators) await simulator.stop();
        fs.rmSync(directory, { recursive: true, force: true });
    }
});
