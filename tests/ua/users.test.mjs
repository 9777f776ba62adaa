// The service's users store through the addon, without a server: a right password passes, a
// wrong one and a name that is no user fail alike (the answer's time does not tell which names
// exist), the check runs off JavaScript's thread, and whatever a caller hands over is an answer,
// never a throw.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";

const { UsersStore } = createRequire(import.meta.url)(process.env.QUORVEL35_UA_ADDON);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-users-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

async function storeWith(name, password) {
    const store = new UsersStore(path.join(fs.mkdtempSync(path.join(scratch, "store-")), "users"));
    assert.deepEqual(await store.add(name, password), { error: 0, problem: null });
    return store;
}

async function millisecondsOf(check) {
    const started = process.hrtime.bigint();
    assert.equal((await check()).valid, false);
    return Number(process.hrtime.bigint() - started) / 1e6;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test("an unknown name and a wrong password take about the same time; only the right one passes", async () => {
    const store = await storeWith("operator", "right words");
    try {
        assert.equal((await store.verify("operator", "right words", "192.0.2.1")).valid, true);
        const known = [];
        const unknown = [];
        // Side by side, so that both meet the same load of the machine; each from an address of its
        // own, so that no attempt waits for the ones before.
        for (let k = 0; k < 4; ++k) {
            const [one, other] = await Promise.all([
                millisecondsOf(() => store.verify("operator", "wrong words", `192.0.2.${10 + k}`)),
                millisecondsOf(() => store.verify("nobody", "wrong words", `192.0.2.${20 + k}`)),
            ]);
            known.push(one);
            unknown.push(other);
        }
        // A generous bound: a name looked up without the key derivation answered in a tenth of
        // the time or less.
        assert.ok(median(unknown) >= 0.4 * median(known), `unknown ${unknown} ms, known ${known} ms`);
        const cases = [["nobody", ""], ["operator", ""], ["operator", "x".repeat(2000)], ["", "right words"],
            [undefined, "right words"], ["operator", undefined], ["operator", { toString: () => "right words" }]];
        const outcomes = await Promise.all(cases.map(([name, password], index) => store.verify(name, password, `198.51.100.${index}`)));
        outcomes.forEach((outcome, index) => assert.equal(outcome.valid, false, `case ${index}`));
        assert.equal((await store.verify("operator", "right words", 42)).valid, true, "an address that is no string");
    } finally {
        store.close();
    }
});

test("a check runs off this thread: timers keep firing while it is under way", async () => {
    const store = await storeWith("operator", "right words");
    let ticks = 0;
    const timer = setInterval(() => ++ticks, 5);
    try {
        // A failure is answered no sooner than a quarter of a second after its check began.
        assert.equal((await store.verify("operator", "wrong", "192.0.2.99")).valid, false);
        assert.ok(ticks >= 5, `${ticks} timer runs while the check was under way`);
    } finally {
        clearInterval(timer);
        store.close();
    }
});

test("a closed store answers every login as failed and lets nobody write", async () => {
    const store = await storeWith("operator", "right words");
    const waiting = store.verify("operator", "right words", "192.0.2.50");
    store.close();
    assert.equal(typeof (await waiting).valid, "boolean");
    assert.deepEqual(await store.verify("operator", "right words", "192.0.2.51"), { valid: false, busy: false, waitedMs: 0, failures: 0 });
    assert.equal(store.has("operator"), false);
    assert.throws(() => store.names(), /closed/);
    for (const bad of [[], [""], ["a\0b"], [42], ["x".repeat(5000)]]) assert.throws(() => new UsersStore(...bad), TypeError);
});
