// The users file as the endpoint reads it, without a server: lines that would make a login cost
// seconds of a worker thread (scrypt parameters far above our own) are skipped with a warning,
// as malformed lines are, and a user added by the endpoint's own command logs in.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";
import { pathToFileURL } from "node:url";

const UA_DIR = process.env.QUORVEL35_UA_DIR;
const { addUser, checkPassword, loadUsers } = await import(pathToFileURL(path.join(UA_DIR, "src", "users.js")).href);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-users-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test("parameters beyond the bound of work are skipped, ours are kept", async () => {
    const file = path.join(scratch, "users");
    await addUser(file, "operator", "a password");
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
    const warnings = [];
    const users = loadUsers(file, (text) => warnings.push(text));
    assert.deepEqual([...users.keys()], ["operator"]);
    assert.equal(warnings.length, 5);
    assert.match(warnings[0], /line 2: scrypt parameters 16384:8:1024 out of bounds, skipped/);
    assert.equal(await checkPassword(users, "operator", "a password"), true);
    assert.equal(await checkPassword(users, "operator", "another"), false);
});
