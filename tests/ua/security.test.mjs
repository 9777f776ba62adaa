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

function write(session, value) {
    return session.session.write({
        nodeId: session.node("Dosing.DosingRate"),
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Float, value } },
    });
}

describe("quorvel35d security", () => {
    test("an unknown client certificate is refused and kept; once trusted, the session is encrypted", async () => {
        const daemon = await Daemon.start(plant);
        try {
            await assert.rejects(openSession(daemon.url, encryptedOptions()));
            const rejected = path.join(plant.stateDirectory, "pki", "rejected");
            const kept = fs.readdirSync(rejected);
            assert.equal(kept.length, 1, "the refused certificate is kept");
            const trusted = path.join(plant.stateDirectory, "pki", "trusted", "certs");
            fs.renameSync(path.join(rejected, kept[0]), path.join(trusted, kept[0]));

            const user = { type: UserTokenType.UserName, userName: "operator", password: "s3cret words" };
            // The next connection is taken, without a restart and whether or not the endpoint's
            // folder watch saw the move: the trust list is read again before a refusal.
            const session = await openSession(daemon.url, encryptedOptions(), user);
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
