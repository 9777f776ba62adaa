// The users file's password check on its own: a name that is no user costs the same work as a
// wrong password of a user, so the answer's time does not tell which names exist.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

const UA_DIR = process.env.QUORVEL35_UA_DIR;
const { addUser, checkPassword, loadUsers } = await import(pathToFileURL(path.join(UA_DIR, "src", "users.js")).href);

async function millisecondsOf(check) {
    const started = process.hrtime.bigint();
    assert.equal(await check(), false);
    return Number(process.hrtime.bigint() - started) / 1e6;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test("an unknown name and a wrong password take about the same time; only the right one passes", async () => {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-users-"));
    try {
        const file = path.join(directory, "users");
        await addUser(file, "operator", "right words");
        const users = loadUsers(file);
        assert.equal(await checkPassword(users, "operator", "right words"), true);
        const known = [];
        const unknown = [];
        // Interleaved, so that both meet the same load of the machine.
        for (let k = 0; k < 5; ++k) {
            known.push(await millisecondsOf(() => checkPassword(users, "operator", "wrong words")));
            unknown.push(await millisecondsOf(() => checkPassword(users, "nobody", "wrong words")));
        }
        // A generous bound: a name looked up without the key derivation answered in a tenth of
        // the time or less.
        assert.ok(median(unknown) >= 0.4 * median(known), `unknown ${unknown} ms, known ${known} ms`);
        for (const [name, password] of [["nobody", ""], ["operator", ""], ["operator", "x".repeat(2000)], ["", "right words"]]) {
            assert.equal(await checkPassword(users, name, password), false, `${name}/${password.length}`);
        }
    } finally {
        fs.rmSync(directory, { recursive: true, force: true });
    }
});
