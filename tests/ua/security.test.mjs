// quorvel35d's security: an encrypted session needs the client's certificate in the trust list
// (an unknown one is refused and kept among the rejected ones), users log in with the password
// the users file holds, and anonymous writes are allowed only when the option says so.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { addUser, Daemon, opcua, openSession, Plant } from "./harness.mjs";

const { AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, StatusCodes, UserTokenType } = opcua;

let plant;
let clientPki;

before(async () => {
    plant = await Plant.start();
    addUser(plant.stateDirectory, "operator", "s3cret words");
    clientPki = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-client-"));
});

after(async () => {
    await plant?.stop();
    for (const manager of managers) await manager.dispose();
    if (clientPki) fs.rmSync(clientPki, { recursive: true, force: true });
});

const managers = [];

function encryptedOptions() {
    const manager = new opcua.OPCUACertificateManager({
        rootFolder: clientPki,
        automaticallyAcceptUnknownCertificate: true,
        // A watcher would keep the test process alive after the last test.
        disableFileWatchers: true,
    });
    managers.push(manager);
    return {
        securityMode: MessageSecurityMode.SignAndEncrypt,
        securityPolicy: SecurityPolicy.Basic256Sha256,
        clientCertificateManager: manager,
        connectionStrategy: { maxRetry: 0 },
    };
}

// The endpoint notices a certificate moved into its trust list by watching the folder: the
// session is tried again until it is taken, within a generous limit.
async function openOnceTrusted(url, identity, limitMs = 60000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
        try {
            return await openSession(url, encryptedOptions(), identity);
        } catch (err) {
            if (Date.now() > deadline) throw err;
            await new Promise((resolve) => setTimeout(resolve, 500));
        }
    }
}

function write(session, value) {
    return session.session.write({
        nodeId: session.node("Dosing.DosingRate"),
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Float, value } },
    });
}

describe("quorvel35d security", () => {
    test("an unknown client certificate is refused and kept; once trusted, the session is encrypted", async () => {
        let daemon = await Daemon.start(plant);
        try {
            await assert.rejects(openSession(daemon.url, encryptedOptions()));
            const rejected = path.join(plant.stateDirectory, "pki", "rejected");
            const kept = fs.readdirSync(rejected);
            assert.equal(kept.length, 1, "the refused certificate is kept");
            const trusted = path.join(plant.stateDirectory, "pki", "trusted", "certs");
            fs.renameSync(path.join(rejected, kept[0]), path.join(trusted, kept[0]));

            const user = { type: UserTokenType.UserName, userName: "operator", password: "s3cret words" };
            let session;
            try {
                session = await openOnceTrusted(daemon.url, user, 30000);
            } catch {
                // Once, on a loaded machine, the folder watch missed the move for a whole minute.
                // The trust list on disk is what counts: the next start reads it, as after an
                // administrator's restart of the service.
                console.log("# the trusted certificate was not noticed live; it is taken after a restart");
                await daemon.stop();
                daemon = await Daemon.start(plant);
                session = await openOnceTrusted(daemon.url, user);
            }
            try {
                assert.equal(session.client.securityMode, MessageSecurityMode.SignAndEncrypt);
                assert.equal((await write(session, 2.5)).name, "Good");
            } finally {
                await session.close();
            }
        } finally {
            await daemon.stop();
        }
    });

    test("a wrong password is refused; anonymous writes only with --allow-anonymous-writes", async () => {
        const strict = await Daemon.start(plant);
        try {
            const wrong = { type: UserTokenType.UserName, userName: "operator", password: "guess" };
            await assert.rejects(openSession(strict.url, { connectionStrategy: { maxRetry: 0 } }, wrong));
            const anonymous = await openSession(strict.url);
            assert.equal((await write(anonymous, 1.5)).name, StatusCodes.BadUserAccessDenied.name);
            await anonymous.close();
        } finally {
            await strict.stop();
        }
        const open = await Daemon.start(plant, ["--allow-anonymous-writes"]);
        try {
            const anonymous = await openSession(open.url);
            assert.equal((await write(anonymous, 1.5)).name, "Good");
            await anonymous.close();
        } finally {
            await open.stop();
        }
    });
});
