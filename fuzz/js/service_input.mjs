// Random-input loop over what the service quorvel35d reads from outside: its command line (with
// `user add` and the password on standard input). Inputs start from the seed corpus
// (fuzz/corpus/service_input: command lines *.argv as JSON arrays) and are mutated at random.
// The users file itself is read by the service's C++ store: fuzz_users_file fuzzes it. Checked:
//  - a user added with `quorvel35d user add` logs in with the first line of what was given, when
//    the addon is at hand (QUORVEL35_UA_ADDON, else the default build's);
//  - any command line ends with status 0 or with status 2 and a message of the program's own,
//    never with a stack trace. A "--version" is appended so that a command line that parses
//    ends there instead of starting the endpoint; one that parses to a start anyway (the
//    "--version" taken as an option's value) finds no addon and ends before it listens.
// A finding prints the input that caused it and the seed that reproduces the run, and exits 1.
//
//   node fuzz/js/service_input.mjs [--seconds 30] [--seed N] [--corpus DIR]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
// The store that `user add` writes through; without an addon the added users are not checked.
const REAL_ADDON = process.env.QUORVEL35_UA_ADDON || path.join(root, "build", "default", "ua", "quorvel35_ua.node");
const UsersStore = fs.existsSync(REAL_ADDON) ? createRequire(import.meta.url)(REAL_ADDON).UsersStore : null;

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const seconds = Number(option("--seconds", "30"));
let seed = Number(option("--seed", String(Date.now() % 2147483647)));
const corpus = option("--corpus", path.join(root, "fuzz", "corpus", "service_input"));
const SENTINEL_ADDON = "/nonexistent/quorvel35-fuzz-sentinel.node";

// A small generator of our own, so that a seed reproduces a run.
let state = seed >>> 0 || 1;
const random = () => {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 4294967296;
};
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const TOKENS = [":", "\n", "\r\n", "#", " ", "scrypt", "0", "-1", "1e9", "16384", "16385", "0x4000", "4294967297",
    "NaN", "Infinity", "", "==", "AAAA", "\u0000", "é", "\u{1F600}", "--port", "--host", "--registry", "--state-dir",
    "--allow-anonymous-writes", "--help", "user", "add", "65535", "65536", "00080", "+1", "1.5", "=", "--port=80"];

function mutateText(text) {
    let out = text;
    for (let n = 1 + below(4); n > 0; --n) {
        const at = below(out.length + 1);
        switch (below(5)) {
            case 0: out = out.slice(0, at) + pick(TOKENS) + out.slice(at); break;
            case 1: out = out.slice(0, at) + out.slice(at + 1 + below(8)); break;
            case 2: out = out.slice(0, at) + String.fromCharCode(below(0x110)) + out.slice(at + 1); break;
            case 3: out = out.slice(0, at) + out.slice(below(out.length + 1)).slice(0, 16) + out.slice(at); break;
            default: {
                // A field of a colon-separated line replaced by a number of any size.
                const fields = out.split(":");
                fields[below(fields.length)] = String(pick([0, 1, 2, 3, 7, 31, 1024, 2 ** 20, 2 ** 31, 2 ** 53, 1e300]));
                out = fields.join(":");
            }
        }
    }
    return out.length > 20000 ? out.slice(0, 20000) : out;
}

function mutateArgv(argv) {
    const out = [...argv];
    for (let n = 1 + below(3); n > 0; --n) {
        const at = below(out.length + 1);
        switch (below(4)) {
            case 0: out.splice(at, 0, pick(TOKENS)); break;
            case 1: out.splice(at, 1); break;
            case 2: if (out.length) out[Math.min(at, out.length - 1)] = mutateText(out[Math.min(at, out.length - 1)]); break;
            default: out.splice(at, 0, pick(TOKENS), mutateText(pick(TOKENS)));
        }
    }
    // Arguments cannot hold a zero character.
    return out.map((word) => word.replaceAll("\u0000", "")).slice(0, 20);
}

function finding(what, input) {
    process.stderr.write(`service_input: ${what}\ninput: ${JSON.stringify(input)}\nreproduce: node fuzz/js/service_input.mjs --seed ${seed} --seconds ${seconds}\n`);
    process.exit(1);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-fuzz-service-"));
process.on("exit", () => fs.rmSync(work, { recursive: true, force: true }));
const seeds = { argv: [] };
for (const name of fs.readdirSync(corpus).sort()) {
    const text = fs.readFileSync(path.join(corpus, name), "utf8");
    if (name.endsWith(".argv")) seeds.argv.push(JSON.parse(text));
}
if (!seeds.argv.length) finding("the corpus needs *.argv files", corpus);

function runService(argv, input, env = {}) {
    return spawnSync(process.execPath, [path.join(root, "ua", "src", "main.js"), ...argv], {
        input, encoding: "utf8", timeout: 60000,
        env: { ...process.env, STATE_DIRECTORY: path.join(work, "state"), HOME: work,
            QUORVEL35_VERSION_FILE: path.join(root, "resources", "version.json"),
            // A command line that parses to a start (a "--version" taken as an option's value)
            // must not start an endpoint: the addon is a path that does not exist.
            QUORVEL35_UA_ADDON: SENTINEL_ADDON, ...env },
    });
}

function checkOwnEnd(result, input) {
    if (result.error) finding(`the command line did not end: ${result.error.message}`, input);
    if (result.status === 1 && result.stderr.includes(SENTINEL_ADDON)) return;  // parsed, went on to start
    const trace = /^\s+at .*\(.*\)$|^\s+at file:/m.test(result.stderr) || /Error:/.test(result.stderr) && result.status !== 2;
    if (trace || (result.status !== 0 && result.status !== 2))
        finding(`the command line ended with status ${result.status} ${result.signal ?? ""}: ${result.stderr}`, input);
    if (result.status === 2 && !result.stderr.startsWith("quorvel35d: "))
        finding(`a usage error without the program's message: ${result.stderr}`, input);
}

function commandLineCase(argv) {
    const words = [...argv, "--version"];
    checkOwnEnd(runService(words), words);
}

async function userAddCase(mutatedName, stdin) {
    const name = mutatedName.replaceAll("\u0000", "");  // arguments cannot hold a zero character
    fs.rmSync(path.join(work, "state"), { recursive: true, force: true });
    const words = ["--state-dir", path.join(work, "state"), "user", "add", name];
    const result = runService(words, stdin, UsersStore ? { QUORVEL35_UA_ADDON: REAL_ADDON } : {});
    checkOwnEnd(result, { words, stdin });
    if (result.status !== 0 || !UsersStore) return;
    const store = new UsersStore(path.join(work, "state", "users"));
    try {
        const password = stdin.split(/\r?\n/)[0];
        if (!(await store.verify(name, password, "fuzz")).valid) finding("an added user does not log in", { name, stdin });
    } finally {
        store.close();
    }
}

const end = Date.now() + seconds * 1000;
let runs = 0;
while (Date.now() < end) {
    ++runs;
    const choice = below(10);
    if (choice < 8) commandLineCase(random() < 0.1 ? pick(seeds.argv) : mutateArgv(pick(seeds.argv)));
    else await userAddCase(random() < 0.5 ? "operator" : mutateText("operator"), mutateText("a password\n"));
}
process.stdout.write(`service_input: ${runs} runs in ${seconds} s, nothing found (seed ${seed})\n`);
