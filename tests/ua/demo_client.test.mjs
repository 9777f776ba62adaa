// The demo's UA client (ua/demo/ua_client.mjs) against quorvel35d on the sample plant: what it
// prints for each step, and its exit status when a step fails.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { addUser, Daemon, opcua, openSession, Plant, READY_LIMIT_MS, until } from "./harness.mjs";

const CLIENT = path.join(process.env.QUORVEL35_UA_DIR, "demo", "ua_client.mjs");
const USER = "demo";
const PASSWORD = "a demo password";
// Raw 3000 of 0..4000 is 7.5 bar.
const MEMORY = { PumpStation: ["set 0x00 10 3000"] };

let plant;
let daemon;

before(async () => {
    plant = await Plant.start(MEMORY);
    addUser(plant.stateDirectory, USER, PASSWORD);
    daemon = await Daemon.start(plant);
});

after(async () => {
    await daemon?.stop("SIGKILL").catch(() => {});
    await plant?.stop();
});

/**
 * Starts the client: `ended` gives { code, out, err } at its end, `line(pattern)` waits for a line
 * of its standard output.
 */
function startClient(args, password = undefined) {
    const env = { ...process.env };
    delete env.QUORVEL35_UA_PASSWORD;
    if (password !== undefined) env.QUORVEL35_UA_PASSWORD = password;
    const child = spawn(process.execPath, [CLIENT, "--url", daemon.url, ...args], { env });
    let out = "";
    let err = "";
    const watchers = new Set();
    child.stdout.on("data", (chunk) => {
        out += chunk;
        for (const watcher of watchers) watcher();
    });
    child.stderr.on("data", (chunk) => { err += chunk; });
    const ended = new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
            child.kill("SIGKILL");
            reject(new Error(`the client did not end within ${READY_LIMIT_MS} ms:\n${out}\n${err}`));
        }, READY_LIMIT_MS);
        child.on("exit", (code) => {
            clearTimeout(timer);
            for (const watcher of watchers) watcher();
            resolve({ code, out, err });
        });
    });
    const line = (pattern) => new Promise((resolve, reject) => {
        const check = () => {
            if (pattern.test(out)) {
                watchers.delete(check);
                resolve();
            } else if (child.exitCode !== null) {
                watchers.delete(check);
                reject(new Error(`the client ended without ${pattern}:\n${out}\n${err}`));
            }
        };
        watchers.add(check);
        check();
    });
    return { ended, line };
}

/** Waits until the condition reads inactive (its ActiveState's Id false). */
async function untilInactive(condition) {
    const session = await openSession(daemon.url);
    try {
        const path = await session.session.translateBrowsePath(opcua.makeBrowsePath(session.node(condition), "/ActiveState/Id"));
        await until(async () => {
            const [state] = await session.session.read([{ nodeId: path.targets[0].targetId, attributeId: opcua.AttributeIds.Value }]);
            return state.value.value === false;
        }, `${condition} inactive`);
    } finally {
        await session.close();
    }
}

/** Runs the client to its end: { code, out, err }. */
function runClient(args, password = undefined) {
    return startClient(args, password).ended;
}

describe("the demo's UA client", () => {
    test("browses, shows the status, reads, writes as a user, reads back and prints data changes", async () => {
        const { code, out, err } = await runClient(
            ["--user", USER, "--write", "PumpStation.Outputs.ValvePosition=60", "--for", "1"], PASSWORD);
        assert.equal(code, 0, out + err);
        const lines = out.split("\n");
        const has = (pattern) => assert.ok(lines.some((line) => pattern.test(line)), `${pattern} in:\n${out}`);
        has(/^Connected to opc\.tcp:.* as demo; the server's items are in ns=\d+\.$/);
        has(/^ {2}PumpStation\t\(folder, ns=\d+;s=PumpStation\)$/);
        has(/^ {2}EndpointStatus\t\(folder, ns=\d+;i=2\)$/);
        has(/^Browse Objects\/Quorvel35\/PumpStation\/Inputs:$/);
        has(/^ {2}InletPressure\t\(variable, Double, ns=\d+;s=PumpStation\.Inputs\.InletPressure\)$/);
        has(/^ {2}DoorOpen\t\(variable, Boolean, ns=\d+;s=PumpStation\.Inputs\.DoorOpen\)$/);
        has(/^Server status \(EndpointStatus\): running \(1\), started \d{4}-\d\d-\d\dT.*, version \d+\.\d+\.\d+, Tervane /);
        has(/^ {2}PumpStation\.Inputs\.InletPressure\t7\.5\tDouble\tGood\t\d{4}-/);
        // The square-root scaling sends 60 m³/h as the raw word 2500, which reads back as 60.
        has(/^Write PumpStation\.Outputs\.ValvePosition = 60 \(Double\) as demo: Good$/);
        has(/^Read back: PumpStation\.Outputs\.ValvePosition\t60\tDouble\tGood\t/);
        const changes = lines.findIndex((line) => line.startsWith("Data changes for 1 s"));
        // The client stack writes a warning of its own on standard output the first time it
        // checks a certificate, which may fall among the changes.
        const firstChange = lines.slice(changes + 1).find((line) => line.startsWith("  "));
        assert.match(firstChange ?? "", /^ {2}PumpStation\.Inputs\.InletPressure\t7\.5\tDouble\tGood\t/, out);
        const summary = lines.find((line) => / data changes in 1 s$/.test(line));
        assert.ok(Number(summary?.split(" ")[0]) >= 1, out);
        const memory = await plant.simulators.PumpStation.control("get 0x01 5");
        assert.match(memory, /2500|0x09c4/i);
    });

    test("an anonymous write is refused and the client says so in its exit status", async () => {
        const { code, out } = await runClient(["--write", "PumpStation.Outputs.ValvePosition=30", "--for", "0"]);
        assert.equal(code, 1, out);
        assert.match(out, /^Write PumpStation\.Outputs\.ValvePosition = 30 \(Double\) as anonymous: BadUserAccessDenied$/m);
        assert.match(out, /^Read back: PumpStation\.Outputs\.ValvePosition\t60\t/m);
    });

    test("--alarm: the alarm going active is acknowledged by the user; an anonymous acknowledgement is refused", async () => {
        const plc = plant.simulators.PumpStation;
        const EMERGENCY_STOP = ["--alarm", "PumpStation.Inputs.EmergencyStop", "--for", "60"];
        const cases = [
            { user: ["--user", USER], password: PASSWORD, code: 0, answer: "as demo: Good" },
            { user: [], password: undefined, code: 1, answer: "as anonymous: BadUserAccessDenied" },
        ];
        for (const one of cases) {
            const client = startClient([...one.user, ...EMERGENCY_STOP], one.password);
            await client.line(/^Waiting up to 60 s for the alarm of PumpStation\.Inputs\.EmergencyStop /m);
            await plc.control("setbit 0x00 4 1"); // the emergency stop is pressed
            const { code, out, err } = await client.ended;
            await plc.control("setbit 0x00 4 0");
            // Released, the alarm goes back to normal before the next case presses it again.
            await untilInactive("PumpStation.Inputs.EmergencyStop|DIGITAL_EXCEPTION");
            assert.equal(code, one.code, out + err);
            assert.match(out, /^ {2}\S+\tPumpStation\.Inputs\.EmergencyStop\tDIGITAL_EXCEPTION\tActive\tUnacknowledged\t900\t"Emergency stop Emergency stop pressed"$/m);
            assert.match(out, new RegExp(`^Acknowledge \\(comment "checked on site"\\) ${one.answer}$`, "m"));
            if (one.code === 0) assert.match(out, /\tActive\tAcknowledged\t900\t/);
        }
    });

    test("a wrong password ends with status 1 and a message, usage errors with 2", async () => {
        const refused = await runClient(["--user", USER, "--for", "0"], "not the password");
        assert.equal(refused.code, 1, refused.out + refused.err);
        assert.match(refused.err, /^ua_client: /m);
        for (const args of [["--write", "no-equals-sign"], ["--for", "soon"], ["--bogus"]]) {
            const usage = await runClient(args);
            assert.equal(usage.code, 2, args.join(" "));
            assert.match(usage.err, /^usage: ua_client\.mjs/m, args.join(" "));
        }
    });
});
