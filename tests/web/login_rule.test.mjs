// One rule for failed logins, whatever the front end: failures from an address over OPC UA slow
// that address's logins on the web page, and the other way round; the right password still gets
// in after the wait, and a user removed from the users file may not write from its next request
// on, whatever session it holds.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { addUser, Client, PASSWORD, Plant, USER, WebDaemon } from "./web_harness.mjs";
import { opcua, openSession } from "../ua/harness.mjs";

const RAW = "PumpStation.Pumps.Pump1.Raw";

async function refusedOverUa(url, password) {
    const started = Date.now();
    await assert.rejects(openSession(url, { connectionStrategy: { maxRetry: 0 } },
        { type: opcua.UserTokenType.UserName, userName: USER, password }));
    return Date.now() - started;
}

async function timedWebLogin(url, password) {
    const started = Date.now();
    const client = new Client(url);
    const answer = await client.login(USER, password);
    return { client, status: answer.status, ms: Date.now() - started };
}

describe("the users store behind both front ends", () => {
    let plant;
    let daemon;

    before(async () => {
        plant = await Plant.start();
        addUser(plant.stateDirectory, USER, PASSWORD);
        daemon = await WebDaemon.start(plant);
    });

    after(async () => {
        await daemon?.stop();
        await plant?.stop();
    });

    test("failures over OPC UA slow the same address's web login, and web failures its OPC UA login", async () => {
        // Three failures are free; the fourth waited 250 ms, the fifth 500 ms: the next attempt
        // from 127.0.0.1 waits a second before it is checked, whichever front end it reaches.
        for (let k = 0; k < 5; ++k) await refusedOverUa(daemon.uaUrl, `wrong ${k}`);
        const slowed = await timedWebLogin(daemon.url, PASSWORD);
        assert.equal(slowed.status, 200, "the right password still gets in");
        assert.ok(slowed.ms >= 950, `the web login answered after ${slowed.ms} ms`);
        // The success forgot the failures: the web's own failures now count from the start.
        for (let k = 0; k < 5; ++k) assert.equal((await timedWebLogin(daemon.url, `wrong ${k}`)).status, 401);
        const uaSession = Date.now();
        const session = await openSession(daemon.uaUrl, {}, { type: opcua.UserTokenType.UserName, userName: USER, password: PASSWORD });
        assert.ok(Date.now() - uaSession >= 950, `the OPC UA login answered after ${Date.now() - uaSession} ms`);
        await session.close();
    });

    test("a user removed from the file may not write on the web from its next request on", async () => {
        const { client, status } = await timedWebLogin(daemon.url, PASSWORD);
        assert.equal(status, 200);
        assert.equal((await client.post("/api/write", { writes: [{ item: RAW, value: 3 }] })).status, 200);
        const removed = spawnSync(process.env.QUORVEL35D, ["--state-dir", plant.stateDirectory, "user", "remove", USER], { encoding: "utf8" });
        assert.equal(removed.status, 0, removed.stderr);
        const refused = await client.post("/api/write", { writes: [{ item: RAW, value: 4 }] });
        assert.equal(refused.status, 403);
        assert.equal(refused.body.error.name, "E_ACCESSDENIED");
    });
});
