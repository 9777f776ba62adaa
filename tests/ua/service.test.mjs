// quorvel35d as systemd runs it: as a user with no home that may write its state directory only,
// telling the service manager when it listens, naming the address it listens on, and keeping
// the stack's own chatter out of the log.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { Daemon, opcua, openSession, Plant, READY_LIMIT_MS } from "./harness.mjs";

const { AttributeIds } = opcua;

// A user id that names nobody in the password database: as systemd's dynamic user looks to a
// program that asks for its home.
const NOBODY_UID = 61234;

let plant;

before(async () => {
    plant = await Plant.start();
});

after(async () => {
    await plant?.stop();
});

function canSwitchUser() {
    return process.getuid?.() === 0 && spawnSync("setpriv", ["--help"]).status === 0 &&
        spawnSync("getent", ["passwd", String(NOBODY_UID)]).status !== 0;
}

// Files the user made outside its state directory, in the places anybody may write.
function strayFiles(uid, stateDirectories) {
    const found = [];
    const walk = (directory) => {
        let entries = [];
        try {
            entries = fs.readdirSync(directory, { withFileTypes: true });
        } catch {
            return;
        }
        for (const entry of entries) {
            const file = path.join(directory, entry.name);
            if (stateDirectories.includes(file)) continue;
            const stat = fs.lstatSync(file, { throwIfNoEntry: false });
            if (stat?.uid === uid) found.push(file);
            if (entry.isDirectory()) walk(file);
        }
    };
    for (const directory of ["/tmp", "/var/tmp", "/dev/shm"]) walk(directory);
    return found;
}

describe("quorvel35d as the unit runs it", () => {
    const cases = [
        ["a home of / that it cannot write", { HOME: "/" }],
        ["no home at all", { HOME: undefined }],
    ];
    const states = [];
    for (const [index, [name, env]] of cases.entries()) {
        test(`starts as a user of its own with ${name}, writing only its state directory`, async (t) => {
            if (!canSwitchUser()) return t.skip("needs root and setpriv to run as an unprivileged user");
            const state = path.join(plant.directory, `service-state-${index}`);
            states.push(state);
            fs.mkdirSync(state, { mode: 0o750 });
            fs.chownSync(state, NOBODY_UID, NOBODY_UID);
            // The plant's copy and registry must be readable by that user, as /etc/quorvel35 is.
            fs.chmodSync(plant.directory, 0o755);
            const daemon = await Daemon.start({ ...plant, stateDirectory: state }, [], {
                prefix: ["setpriv", `--reuid=${NOBODY_UID}`, `--regid=${NOBODY_UID}`, "--clear-groups", "--"],
                env: { ...env, KESTRACE_DIR: path.join(state, "trace"), STATE_DIRECTORY: undefined, XDG_CONFIG_HOME: undefined },
            });
            try {
                const session = await openSession(daemon.url);
                const [value] = await session.session.read([{ nodeId: session.node("PumpStation.Heartbeat"), attributeId: AttributeIds.Value }]);
                assert.ok(value.statusCode.isGood(), value.statusCode.name);
                await session.close();
                assert.ok(fs.existsSync(path.join(state, "pki", "own", "certs", "certificate.pem")));
            } finally {
                assert.equal(await daemon.stop(), 0, daemon.log().join("\n"));
            }
            assert.deepEqual(strayFiles(NOBODY_UID, states), []);
        });
    }
});

// A datagram socket that stands for systemd's notify socket, read by a small helper (node has no
// datagram sockets of that family).
async function notifySocket(directory) {
    const socketPath = path.join(directory, "notify.socket");
    const helper = spawn("python3", ["-c", `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("bound", flush=True)
while True:
    print(s.recv(4096).decode().replace("\\n", "|"), flush=True)
`, socketPath], { stdio: ["ignore", "pipe", "inherit"] });
    const messages = [];
    const waiters = [];
    readline.createInterface({ input: helper.stdout }).on("line", (line) => {
        messages.push(line);
        for (const waiter of waiters.splice(0)) waiter();
    });
    const waitFor = async (accept) => {
        const limit = Date.now() + READY_LIMIT_MS;
        while (!messages.some(accept)) {
            if (Date.now() > limit) throw new Error(`no notify message; got ${messages.join(", ")}`);
            await new Promise((resolve) => {
                waiters.push(resolve);
                setTimeout(resolve, 200);
            });
        }
    };
    await waitFor((line) => line === "bound");
    return { socketPath, messages, waitFor, stop: () => helper.kill("SIGKILL") };
}

test("ready: tells the service manager, names the address it listens on, and its certificate names us", async () => {
    const notify = await notifySocket(plant.directory);
    const daemon = await Daemon.start(plant, [], { env: { NOTIFY_SOCKET: notify.socketPath } });
    try {
        assert.equal(daemon.readyLine, `quorvel35d listening on opc.tcp://127.0.0.1:${daemon.port}, 55 items`);
        await notify.waitFor((line) => line.startsWith("READY=1"));

        const client = opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 } });
        await client.connect(daemon.url);
        const endpoints = await client.getEndpoints();
        await client.disconnect();
        assert.ok(endpoints.length > 0);
        for (const endpoint of endpoints) assert.equal(endpoint.endpointUrl, `opc.tcp://127.0.0.1:${daemon.port}`);

        const certificate = new crypto.X509Certificate(fs.readFileSync(
            path.join(plant.stateDirectory, "pki", "own", "certs", "certificate.pem")));
        assert.match(certificate.subject, /^O=Tervane$/m);
        assert.match(certificate.subject, /^OU=Quorvel35 DA and Quorvel35 AE$/m);
        assert.doesNotMatch(certificate.subject, /Sterfive|Orleans/);
        assert.match(certificate.subjectAltName, /IP Address:127\.0\.0\.1\b/);

        process.kill(daemon.process.pid, "SIGHUP");
        await daemon.logLine((line) => line.startsWith("quorvel35d: reloaded"));
        await notify.waitFor((line) => line === "RELOADING=1");
    } finally {
        assert.equal(await daemon.stop(), 0);
        await notify.waitFor((line) => line === "STOPPING=1");
        notify.stop();
    }
    // The stack's advice to its developers is no event of the plant.
    assert.deepEqual(daemon.log().filter((line) => /NODE-OPCUA-W|security-revert|Sterfive/.test(line)), []);
});

test("a registry file that does not exist is named as such, and the endpoint still starts", async () => {
    const missing = path.join(plant.directory, "registy.reg");
    const daemon = await Daemon.start({ ...plant, registry: missing });
    try {
        assert.match(daemon.readyLine, /, 0 items$/);
        const line = await daemon.logLine((one) => one.includes("does not exist"));
        assert.ok(line.includes(`The registry file "${missing}" does not exist`), line);
        assert.doesNotMatch(line, /Quorvel35\.txt|0x80070006/);
        const session = await openSession(daemon.url);
        const [problem] = await session.session.read([{ nodeId: `ns=${session.ns};i=6`, attributeId: AttributeIds.Value }]);
        assert.match(problem.value.value, /registry file .* does not exist/);
        await session.close();
    } finally {
        await daemon.stop();
    }
    assert.equal(fs.existsSync(missing), false);
});
