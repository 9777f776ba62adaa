// Who gets a session: anonymous clients cannot take the room the operators need, an abandoned
// anonymous session gives its room back, the time-out granted is capped, failed logins are
// logged and slowed, and the settings that tighten security do what they say.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";
import { addUser, Daemon, opcua, openSession, Plant, READY_LIMIT_MS } from "./harness.mjs";

const { MessageSecurityMode, SecurityPolicy, StatusCodes, UserTokenType } = opcua;
const USER = { type: UserTokenType.UserName, userName: "operator", password: "correct horse battery" };
// One client address may hold a quarter of the anonymous sessions: 10 of the default 40.
const ANONYMOUS_PER_ADDRESS = 10;

let plant;

before(async () => {
    plant = await Plant.start();
    addUser(plant.stateDirectory, USER.userName, USER.password);
});

after(async () => {
    await plant?.stop();
});

// A process of its own that opens `count` anonymous sessions and keeps them until it is killed.
async function anonymousFiller(url, count) {
    const code = `
        import { createRequire } from "node:module";
        import path from "node:path";
        const require = createRequire(path.join(process.env.QUORVEL35_UA_DIR, "package.json"));
        const { OPCUAClient } = require("node-opcua-client");
        for (let k = 0; k < ${count}; ++k) {
            const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 1 } });
            await client.connect(${JSON.stringify(url)});
            await client.createSession();
        }
        console.log("filled");
        setInterval(() => {}, 1000);
    `;
    const child = spawn(process.execPath, ["--input-type=module", "-e", code], { stdio: ["ignore", "pipe", "inherit"] });
    const line = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("the filler did not fill")), READY_LIMIT_MS);
        readline.createInterface({ input: child.stdout }).once("line", (text) => {
            clearTimeout(timer);
            resolve(text);
        });
    });
    assert.equal(line, "filled");
    return child;
}

async function refusal(promise) {
    try {
        const session = await promise;
        await session.close();
    } catch (err) {
        return err.message;
    }
    return null;
}

describe("anonymous clients cannot lock the operators out", () => {
    let daemon;
    before(async () => {
        daemon = await Daemon.start(plant);
    });
    after(async () => {
        await daemon?.stop();
    });

    test("a full set of anonymous sessions leaves room for users, and gives it back once its client is gone", async () => {
        const filler = await anonymousFiller(daemon.url, ANONYMOUS_PER_ADDRESS);
        try {
            assert.match(await refusal(openSession(daemon.url)), /BadTooManySessions/);
            await daemon.logLine((line) => line.startsWith("quorvel35d: anonymous session refused: 127.0.0.1"));
            const user = await openSession(daemon.url, {}, USER);
            await user.close();
        } finally {
            filler.kill("SIGKILL");
        }
        // The killed client's sessions stay until their time-out, but room is made from them at
        // once: for a user and for an anonymous client alike.
        const user = await openSession(daemon.url, {}, USER);
        const anonymous = await openSession(daemon.url);
        await anonymous.close();
        await user.close();
    });

    test("the session time-out granted is capped at five minutes", async () => {
        const session = await openSession(daemon.url, { requestedSessionTimeout: 50 * 60 * 1000 });
        assert.equal(session.session.timeout, 5 * 60 * 1000);
        await session.close();
    });

    test("failed logins are logged with the address and, repeated, answered later", async () => {
        const wrong = (userName) => openSession(daemon.url, {}, { ...USER, userName, password: "wrong" });
        for (const userName of ["operator", "nobody-of-that-name", "operator"]) {
            assert.match(await refusal(wrong(userName)), /BadUserAccessDenied|BadIdentityTokenRejected/);
        }
        await daemon.logLine((line) => line === 'quorvel35d: failed login: user "nobody-of-that-name" from 127.0.0.1');
        const started = Date.now();
        assert.ok(await refusal(wrong("operator")));
        assert.ok(Date.now() - started >= 250, "the fourth failure in a row waits");
        await daemon.logLine((line) => /failed login: user "operator" from 127\.0\.0\.1 \(failure 4 in a row/.test(line));
        // The right password still gets in, and clears the record.
        const user = await openSession(daemon.url, {}, USER);
        await user.close();
        await daemon.logLine((line) => line.startsWith('quorvel35d: session opened: user "operator" from 127.0.0.1'));
        await daemon.logLine((line) => line.startsWith('quorvel35d: session closed: user "operator" from 127.0.0.1'));
    });
});

function listening(host, port) {
    return new Promise((resolve) => {
        const socket = net.createConnection({ host, port });
        socket.once("connect", () => {
            socket.destroy();
            resolve(true);
        });
        socket.once("error", () => resolve(false));
    });
}

test("--no-anonymous, --secure-only and --host given twice", async () => {
    const clientPki = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-client-"));
    const manager = new opcua.OPCUACertificateManager({
        rootFolder: clientPki, automaticallyAcceptUnknownCertificate: true, disableFileWatchers: true,
    });
    const encrypted = {
        securityMode: MessageSecurityMode.SignAndEncrypt,
        securityPolicy: SecurityPolicy.Basic256Sha256,
        clientCertificateManager: manager,
        connectionStrategy: { maxRetry: 0 },
    };
    const daemon = await Daemon.start(plant, ["--no-anonymous", "--secure-only"], { hosts: ["127.0.0.1", "127.0.0.2"] });
    try {
        assert.equal(daemon.readyLine,
            `quorvel35d listening on opc.tcp://127.0.0.1:${daemon.port}, opc.tcp://127.0.0.2:${daemon.port}, 55 items`);
        assert.equal(await listening("127.0.0.2", daemon.port), true);
        assert.equal(await listening("127.0.0.3", daemon.port), false);
        assert.match(await refusal(openSession(daemon.url, { connectionStrategy: { maxRetry: 0 } })),
            /BadSecurityModeRejected|BadSecurityPolicyRejected|End point must exist/, "no session on security None");
        // Trust the client, as an administrator does.
        await refusal(openSession(daemon.url, encrypted));
        const rejected = path.join(plant.stateDirectory, "pki", "rejected");
        for (const file of fs.readdirSync(rejected)) {
            fs.renameSync(path.join(rejected, file), path.join(plant.stateDirectory, "pki", "trusted", "certs", file));
        }
        assert.ok(await refusal(openSession(daemon.url, encrypted)), "an anonymous session is refused");
        const user = await openSession(daemon.url, encrypted, USER);
        try {
            const endpoints = await user.client.getEndpoints();
            assert.ok(endpoints.length > 0);
            for (const endpoint of endpoints) {
                assert.notEqual(endpoint.securityMode, MessageSecurityMode.None);
                assert.equal(endpoint.securityPolicyUri, SecurityPolicy.Basic256Sha256);
                assert.deepEqual(endpoint.userIdentityTokens.filter((token) => token.tokenType === UserTokenType.Anonymous), []);
            }
        } finally {
            await user.close();
        }
    } finally {
        await daemon.stop();
        await manager.dispose();
        fs.rmSync(clientPki, { recursive: true, force: true });
    }
});
