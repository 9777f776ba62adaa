// The endpoint's certificate store on its own, without a server and without folder watches (as
// if the watch had missed every move): a certificate the administrator moved into the trust
// list is taken at the next attempt, and a client knocking with an untrusted certificate makes
// the store read its folders at most once per interval. Time is the test's own clock.
import assert from "node:assert/strict";
import { X509Certificate } from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";

const UA_DIR = process.env.QUORVEL35_UA_DIR;
const { TrustList, REREAD_INTERVAL_MS, MAX_REJECTED } = await import(pathToFileURL(path.join(UA_DIR, "src", "trust_list.js")).href);
const uaRequire = createRequire(path.join(UA_DIR, "package.json"));
const { OPCUACertificateManager } = await import(pathToFileURL(uaRequire.resolve("node-opcua-certificate-manager")).href);

let scratch;
const stores = [];

// A client's certificate, in DER as it arrives in a handshake.
async function clientCertificate(name) {
    const client = new OPCUACertificateManager({ rootFolder: path.join(scratch, `${name}-pki`), disableFileWatchers: true });
    stores.push(client);
    await client.initialize();
    const outputFile = path.join(scratch, `${name}.pem`);
    await client.createSelfSignedCertificate({
        applicationUri: `urn:test:${name}`, dns: ["localhost"], outputFile, subject: `/CN=${name}`,
        startDate: new Date(), validity: 30,
    });
    return Buffer.from(new X509Certificate(fs.readFileSync(outputFile)).raw);
}

// The endpoint's store on a folder of its own, with a clock that moves only when the store
// waits, and a record of when each re-read of the folders began.
async function endpointStore(name) {
    const clock = { now: 0 };
    const store = new TrustList({
        rootFolder: path.join(scratch, name),
        automaticallyAcceptUnknownCertificate: false,
        disableFileWatchers: true,
        now: () => clock.now,
        sleep: async (ms) => {
            clock.now += ms;
        },
    });
    stores.push(store);
    await store.initialize();
    const rereads = [];
    const reload = store.reloadCertificates.bind(store);
    store.reloadCertificates = () => {
        rereads.push(clock.now);
        return reload();
    };
    return { store, clock, rereads };
}

const verdict = async (store, certificate) => (await store.checkCertificate(certificate)).name;

before(() => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-trust-"));
});

after(async () => {
    for (const store of stores) await store.dispose();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

describe("the endpoint's trust list", () => {
    test("a certificate moved from the rejected ones into the trust list is taken at the next attempt", async () => {
        const { store } = await endpointStore("moved");
        const certificate = await clientCertificate("moved-client");
        assert.equal(await verdict(store, certificate), "BadCertificateUntrusted");
        const kept = fs.readdirSync(store.rejectedFolder);
        assert.equal(kept.length, 1, "the refused certificate is kept");
        // At once after the refusal, within the interval of the re-read it caused.
        fs.renameSync(path.join(store.rejectedFolder, kept[0]), path.join(store.trustedFolder, kept[0]));
        assert.equal(await verdict(store, certificate), "Good");
        assert.deepEqual(fs.readdirSync(store.rejectedFolder), [], "the trusted certificate is not rejected again");
    });

    test("a client knocking with an untrusted certificate gets the folders read at most once per interval", async () => {
        const { store, rereads } = await endpointStore("knocked");
        const certificate = await clientCertificate("knocking-client");
        for (let attempt = 0; attempt < 5; attempt++) {
            assert.equal(await verdict(store, certificate), "BadCertificateUntrusted", `attempt ${attempt}`);
        }
        const together = await Promise.all(Array.from({ length: 20 }, () => verdict(store, certificate)));
        assert.ok(together.every((status) => status === "BadCertificateUntrusted"), together.join());
        // Each refusal was judged again on a fresh read, and the reads kept their distance.
        assert.ok(rereads.length >= 5, `re-reads at ${rereads}`);
        for (let index = 1; index < rereads.length; index++) {
            assert.ok(rereads[index] - rereads[index - 1] >= REREAD_INTERVAL_MS, `re-reads at ${rereads}`);
        }
    });

    test("refused certificates are kept up to a bound, the oldest going first", async () => {
        const { store } = await endpointStore("bounded");
        const refused = [];
        const certificate = await clientCertificate("bounded-client");
        assert.equal(await verdict(store, certificate), "BadCertificateUntrusted");
        // Stand-ins for the certificates of a client that makes a new one for every attempt:
        // older files, as if refused before.
        const [kept] = fs.readdirSync(store.rejectedFolder);
        for (let k = 0; k < MAX_REJECTED + 20; ++k) {
            const file = path.join(store.rejectedFolder, `older-${String(k).padStart(4, "0")}.pem`);
            fs.copyFileSync(path.join(store.rejectedFolder, kept), file);
            fs.utimesSync(file, new Date(1000 + k), new Date(1000 + k));
            refused.push(path.basename(file));
        }
        const another = await clientCertificate("bounded-client-2");
        assert.equal(await verdict(store, another), "BadCertificateUntrusted");
        const left = fs.readdirSync(store.rejectedFolder);
        assert.equal(left.length, MAX_REJECTED);
        // The newest refusals stay; the oldest went.
        assert.ok(left.includes(kept));
        assert.ok(!left.includes(refused[0]));
        assert.ok(left.includes(refused.at(-1)));
    });
});
