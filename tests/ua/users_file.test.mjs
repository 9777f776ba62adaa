// The users file as the service's store reads it, without a server: lines that would make a
// login cost seconds of the login thread (scrypt parameters far above our own) are skipped with
// their line number, as malformed lines are; a user added or removed by another process counts
// at the next question, without a reload; and a flood from one address is refused, not queued.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";

const { UsersStore } = createRequire(import.meta.url)(process.env.QUORVEL35_UA_ADDON);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-users-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test("parameters beyond the bound of work are skipped, ours are kept", async () => {
    const file = path.join(scratch, "bounds", "users");
    fs.mkdirSync(path.dirname(file));
    const store = new UsersStore(file);
    try {
        assert.equal((await store.add("operator", "a password")).error, 0);
        const [, , , , , salt, hash] = fs.readFileSync(file, "utf8").trim().split(":");
        const lines = [
            ["operator", "scrypt", 16384, 8, 1, salt, hash],
            ["manyPasses", "scrypt", 16384, 8, 1024, salt, hash],
            ["hugeCost", "scrypt", 2 ** 40, 8, 1, salt, hash],
            ["notPowerOfTwo", "scrypt", 16385, 8, 1, salt, hash],
            ["fraction", "scrypt", 16384, 8, 1.5, salt, hash],
            ["zero", "scrypt", 16384, 0, 1, salt, hash],
        ];
        fs.writeFileSync(file, lines.map((fields) => fields.join(":")).join("\n") + "\n");
        const { problems } = store.load();
        assert.deepEqual(store.names(), ["operator"]);
        assert.deepEqual(problems.map(({ line }) => line), [2, 3, 4, 5, 6]);
        assert.equal(problems[0].text, "scrypt parameters 16384:8:1024 out of bounds, skipped");
        assert.equal((await store.verify("operator", "a password", "192.0.2.1")).valid, true);
        assert.equal((await store.verify("operator", "another", "192.0.2.1")).valid, false);
    } finally {
        store.close();
    }
});

test("a user removed or added by another process counts at the next question", async () => {
    const file = path.join(scratch, "changes", "users");
    fs.mkdirSync(path.dirname(file));
    const service = new UsersStore(file);
    const command = new UsersStore(file);
    try {
        service.load();
        assert.equal(service.has("eve"), false);
        const before = service.generation();
        assert.equal((await command.add("eve", "eves secret")).error, 0);
        assert.equal(service.has("eve"), true);
        assert.ok(service.generation() > before, "the change is told");
        assert.equal((await command.remove("eve")).error, 0);
        assert.equal(service.has("eve"), false, "refused at once");
        assert.equal((await service.verify("eve", "eves secret", "192.0.2.2")).valid, false);
        assert.equal((await command.remove("eve")).error, 1, "S_FALSE: there was none");
        assert.equal((await command.changePassword("eve", "new")).error, 1, "no user to change");
        assert.equal(fs.existsSync(file) && fs.readFileSync(file, "utf8").includes("eve"), false);
        const refused = await command.add("x:y", "pw");
        assert.equal(refused.error >>> 0, 0x80070057);
        assert.match(refused.problem, /a user name is 1 to 64/);
        await assert.rejects(async () => command.add("name"), TypeError);
    } finally {
        service.close();
        command.close();
    }
});

test("a flood from one address is refused as busy beyond its bound, not queued", async () => {
    const file = path.join(scratch, "flood", "users");
    fs.mkdirSync(path.dirname(file));
    const store = new UsersStore(file);
    try {
        const attempts = Array.from({ length: 20 }, () => store.verify("nobody", "guess", "203.0.113.9"));
        const other = await store.verify("nobody", "guess", "203.0.113.10");
        assert.equal(other.busy, false, "another address is heard");
        // The first of them is under way; ending the store answers the ones that wait.
        store.close();
        const outcomes = await Promise.all(attempts);
        assert.deepEqual(outcomes.slice(16).map((one) => one.busy), [true, true, true, true]);
        assert.ok(outcomes.slice(0, 16).every((one) => !one.busy && !one.valid));
    } finally {
        store.close();
    }
});
