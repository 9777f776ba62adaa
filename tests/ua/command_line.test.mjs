// quorvel35d's command line before any server starts: an option's value that is another option is
// refused as missing, and a missing addon is one plain line, not the loader's stack.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

const MAIN = path.join(process.env.QUORVEL35_UA_DIR, "src", "main.js");

function daemon(args, environment = {}) {
    const env = { ...process.env, ...environment };
    const result = spawnSync(process.execPath, [MAIN, ...args], { env, encoding: "utf8", timeout: 60000 });
    return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const OPTIONS_WITH_A_VALUE = [
    "--port", "--host", "--registry", "--state-dir", "--max-anonymous-sessions", "--https-port",
    "--https-host", "--https-certificate", "--https-key", "--https-anonymous", "--local-socket",
];

for (const option of OPTIONS_WITH_A_VALUE) {
    test(`${option} followed by another option is a usage error, not a value`, () => {
        const run = daemon([option, "--version"]);
        assert.equal(run.status, 2, run.stderr);
        assert.match(run.stderr, new RegExp(`^quorvel35d: ${option} needs a value, not the option "--version"\n`));
        assert.equal(run.stdout, "", "the option taken as a value ran");
    });
}

test("an option's value may begin with a single dash", () => {
    // "-" and "-x" are not options of ours; only the missing value is refused.
    const run = daemon(["--https-anonymous", "-read"]);
    assert.equal(run.status, 2);
    assert.match(run.stderr, /--https-anonymous: "-read" is not read or off/);
});

test("a missing addon is said in one line, exit status 1", (t) => {
    const state = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35d-cli-"));
    t.after(() => fs.rmSync(state, { recursive: true, force: true }));
    const addon = path.join(state, "no-such-addon.node");
    for (const args of [["--state-dir", state, "--port", "1"], ["config", "check", path.join(state, "plant.txt")]]) {
        const run = daemon(args, { QUORVEL35_UA_ADDON: addon });
        assert.equal(run.status, 1, `${args.join(" ")}: ${run.stderr}`);
        assert.equal(run.stderr, `quorvel35d: the server's addon "${addon}" is missing\n`, args.join(" "));
    }
});
