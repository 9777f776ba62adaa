// The users file as an operator manages it with `quorvel35d user ...` while the service runs,
// and the service log that tells what clients and PLCs did.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { DAEMON, Daemon, opcua, openSession, Plant, Simulator, until } from "./harness.mjs";

const { AttributeIds, DataType, StatusCodes, UserTokenType } = opcua;
const OWNER_UID = 61235;

function user(...words) {
    const input = words.at(-1)?.input;
    const args = input === undefined ? words : words.slice(0, -1);
    return spawnSync(DAEMON, args, { input: input ?? "", encoding: "utf8" });
}

function login(name, password) {
    return { type: UserTokenType.UserName, userName: name, password };
}

function write(session, value) {
    return session.session.write({
        nodeId: session.node("Dosing.DosingRate"),
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Float, value } },
    });
}

let plant;

before(async () => {
    plant = await Plant.start();
});

after(async () => {
    await plant?.stop();
});

describe("quorvel35d user", () => {
    test("add, list, passwd and remove, with the options before or after the command", () => {
        const state = plant.stateDirectory;
        const cases = [
            [["user", "add", "alice", "--state-dir", state, { input: "first secret\n" }], 0, /user "alice" written/],
            [["--state-dir", state, "user", "add", "bob", { input: "bobs secret\n" }], 0, /user "bob" written/],
            [["user", "list", "--state-dir", state], 0, /^alice\nbob\n$/],
            [["user", "passwd", "carol", "--state-dir", state, { input: "x\n" }], 2, /no user "carol"/],
            [["user", "passwd", "alice", "--state-dir", state, { input: "second secret\n" }], 0, /user "alice" written/],
            [["user", "remove", "bob", "--state-dir", state], 0, /user "bob" removed/],
            [["user", "remove", "bob", "--state-dir", state], 2, /no user "bob"/],
            [["user", "list", "--state-dir", state], 0, /^alice\n$/],
            [["user", "add", "--state-dir", state], 2, /usage: quorvel35d user add NAME/],
            [["user", "add", "x:y", "--state-dir", state, { input: "pw\n" }], 2, /a user name is/],
            [["user", "add", "dora", "--state-dir", state, { input: "\n" }], 2, /empty password/],
        ];
        for (const [words, status, pattern] of cases) {
            const result = user(...words);
            assert.equal(result.status, status, `${words.filter((w) => typeof w === "string").join(" ")}: ${result.stderr}`);
            assert.match(result.status === 0 ? result.stdout : result.stderr, pattern);
        }
        assert.equal(fs.statSync(path.join(state, "users")).mode & 0o777, 0o600);
    });

    test("run by root, the users file keeps the owner of the state directory", (t) => {
        if (process.getuid?.() !== 0) return t.skip("needs root to hand the directory to another user");
        const state = path.join(plant.directory, "owned-state");
        fs.mkdirSync(state);
        fs.chownSync(state, OWNER_UID, OWNER_UID);
        assert.equal(user("--state-dir", state, "user", "add", "op", { input: "pw one\n" }).status, 0);
        const stat = fs.statSync(path.join(state, "users"));
        assert.deepEqual([stat.uid, stat.gid], [OWNER_UID, OWNER_UID]);
        assert.equal(user("--state-dir", state, "user", "remove", "op").status, 0);
        assert.equal(fs.statSync(path.join(state, "users")).uid, OWNER_UID);
    });
});

describe("the running service", () => {
    let daemon;
    before(async () => {
        // Its own state: the users of the test above stay out of it.
        daemon = await Daemon.start({ ...plant, stateDirectory: path.join(plant.directory, "running-state") });
    });
    after(async () => {
        await daemon?.stop();
    });

    test("takes users added and removed while it runs, without a restart", async () => {
        const state = path.join(plant.directory, "running-state");
        assert.equal(user("--state-dir", state, "user", "add", "eve", { input: "eves secret\n" }).status, 0);
        const eve = await openSession(daemon.url, {}, login("eve", "eves secret"));
        try {
            assert.equal((await write(eve, 1.25)).name, "Good");
            // One line, from the core, naming the caller.
            await daemon.logLine((line) => line === "quorvel35d: write: eve on Dosing.DosingRate: Good, from 127.0.0.1 over OPC UA");
            assert.deepEqual(daemon.log().filter((line) => line.startsWith("quorvel35d: write: eve on Dosing.DosingRate")),
                ["quorvel35d: write: eve on Dosing.DosingRate: Good, from 127.0.0.1 over OPC UA"]);
            assert.equal(user("--state-dir", state, "user", "remove", "eve").status, 0);
            // The session stays, but its next write is refused: at once, not after a SIGHUP.
            assert.equal((await write(eve, 1.5)).name, StatusCodes.BadUserAccessDenied.name);
        } finally {
            await eve.close();
        }
        await assert.rejects(openSession(daemon.url, { connectionStrategy: { maxRetry: 0 } }, login("eve", "eves secret")));
        await daemon.logLine((line) => line === 'quorvel35d: failed login: user "eve" from 127.0.0.1');
    });

    test("logs sessions, and a PLC going bad and coming back", async () => {
        const session = await openSession(daemon.url);
        const subscription = await session.session.createSubscription2({
            requestedPublishingInterval: 50, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20, publishingEnabled: true,
        });
        await subscription.monitor({ nodeId: session.node("PumpStation.Heartbeat"), attributeId: AttributeIds.Value },
            { samplingInterval: 50, queueSize: 10 }, opcua.TimestampsToReturn.Both);
        await daemon.logLine((line) => /^quorvel35d: session opened: anonymous from 127\.0\.0\.1/.test(line));
        const old = plant.simulators.PumpStation;
        await old.stop("SIGKILL");
        await daemon.logLine((line) => /^quorvel35d: PLC PumpStation went bad: BadCommunicationError/.test(line));
        plant.simulators.PumpStation = await Simulator.start(0, [], old.port);
        await daemon.logLine((line) => line === "quorvel35d: PLC PumpStation is back: good values");
        await subscription.terminate();
        await session.close();
        await until(() => daemon.log().some((line) => /^quorvel35d: session closed: anonymous from 127\.0\.0\.1/.test(line)),
            "the closed session's log line");
    });
});
