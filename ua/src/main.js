// quorvel35d: the OPC UA endpoint. Starts the DA server in this process, serves its tree over
// OPC UA until SIGTERM or SIGINT, and takes a new configuration on SIGHUP. See --help and the
// README's section on the endpoint.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";
import util from "node:util";
import { ServiceLog } from "./service_log.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
// The one statement of the version is the project's version data: beside the sources in the tree,
// in the data directory once installed (the launcher says where).
const VERSION_DATA = JSON.parse(fs.readFileSync(
    process.env.QUORVEL35_VERSION_FILE || path.join(here, "..", "..", "resources", "version.json"), "utf8"));
const VERSION = `${VERSION_DATA.major}.${VERSION_DATA.minor}.${VERSION_DATA.build}`;

const HELP = `Usage: quorvel35d [options]
       quorvel35d [--state-dir DIR] user add|passwd NAME   (password from a prompt, or standard input)
       quorvel35d [--state-dir DIR] user remove NAME
       quorvel35d [--state-dir DIR] user list
       quorvel35d [--registry FILE] config check [CONFIGURATION]

Starts the Quorvel35 server in this process and serves its address space over OPC UA.
Options may come in any order, before or after a user command.

config check loads CONFIGURATION (without it, the file the registry names) as the server would,
without starting a server or touching a PLC, and prints every problem with its table and line;
exit status 0 when the file loads whole, 1 when it does not. SIGHUP runs the same check first
and keeps the configuration in use when the new one does not load whole.

Options:
  --port N                   TCP port of the endpoint (default 4840)
  --host ADDRESS             address to listen on (default 0.0.0.0: every interface); given
                             more than once, the endpoint listens on each of them only
  --registry FILE            the registry file the server reads (as quorvel35 --registry)
  --state-dir DIR            certificates (DIR/pki) and users (DIR/users); default
                             $STATE_DIRECTORY, else ~/.local/state/quorvel35
  --allow-anonymous-writes   let sessions without a user write (commissioning only)
  --no-anonymous             refuse sessions without a user
  --secure-only              offer no endpoint with security None (Basic256Sha256 only)
  --max-anonymous-sessions N anonymous sessions at most (default 40 of 100 sessions; at most
                             a quarter of them from one client address)
  --https-port N             also serve the HTTPS API and the operator page on port N (off
                             unless given); --https-host ADDRESS (default 0.0.0.0),
                             --https-certificate FILE and --https-key FILE (PEM; default the
                             endpoint's instance certificate), --https-anonymous read|off
  --local-socket PATH|off    the web front end's local socket for the machine's operators
                             (default quorvel35d.sock in $RUNTIME_DIRECTORY, else the state
                             directory, whenever the web front end runs); a PATH alone starts it
  --help                     this text
  --version                  the version

Signals: SIGTERM and SIGINT end it cleanly; SIGHUP reloads the configuration.
The server's trace goes where KESTRACE_DIR says, as for the server itself.
`;

function fail(text) {
    process.stderr.write(`quorvel35d: ${text}\n(quorvel35d --help shows the options)\n`);
    process.exit(2);
}

// The home directory only as the last choice for the state: a service has none (systemd's
// dynamic user has "/", or no home at all), and must not need one.
function defaultStateDirectory() {
    const fromManager = process.env.STATE_DIRECTORY?.split(":")[0];
    if (fromManager) return fromManager;
    try {
        const home = os.homedir();
        if (home && home !== "/") return path.join(home, ".local", "state", "quorvel35");
    } catch {
        // no home at all
    }
    return null;
}

const USER_COMMANDS = { add: 1, passwd: 1, remove: 1, list: 0 };

function parse(argv) {
    const options = {
        port: 4840,
        hosts: [],
        registry: null,
        stateDirectory: null,
        allowAnonymousWrites: false,
        allowAnonymous: true,
        secureOnly: false,
        maxAnonymousSessions: null,
        httpsPort: null,
        httpsHost: "0.0.0.0",
        httpsCertificate: null,
        httpsKey: null,
        httpsAnonymous: "read",
        localSocket: null,
        command: null,
        version: VERSION,
        vendorName: VERSION_DATA.vendorName,
        productName: VERSION_DATA.applicationName,
    };
    // A value that looks like an option is one: "--host --version" lacks its host, and taking
    // "--version" as the address would only fail later, and less plainly.
    const value = (k, name) => {
        if (k + 1 >= argv.length) fail(`${name} needs a value`);
        if (argv[k + 1].startsWith("--")) fail(`${name} needs a value, not the option "${argv[k + 1]}"`);
        return argv[k + 1];
    };
    const count = (text, name, low, high) => {
        if (!/^\d+$/.test(text) || Number(text) < low || Number(text) > high) fail(`${name}: "${text}" is not a number from ${low} to ${high}`);
        return Number(text);
    };
    for (let k = 0; k < argv.length; ++k) {
        const word = argv[k];
        switch (word) {
            case "--help": options.command = "help"; return options;
            case "--version": options.command = "version"; return options;
            case "--port": options.port = count(value(k++, word), word, 1, 65535); break;
            case "--host": options.hosts.push(value(k++, word)); break;
            case "--registry": options.registry = value(k++, word); break;
            case "--state-dir": options.stateDirectory = value(k++, word); break;
            case "--allow-anonymous-writes": options.allowAnonymousWrites = true; break;
            case "--no-anonymous": options.allowAnonymous = false; break;
            case "--secure-only": options.secureOnly = true; break;
            case "--max-anonymous-sessions": options.maxAnonymousSessions = count(value(k++, word), word, 0, 100); break;
            case "--https-port": {
                const text = value(k++, word);
                if (!/^\d+$/.test(text) || Number(text) > 65535) fail(`--https-port: "${text}" is not a port (0 to 65535)`);
                options.httpsPort = Number(text);
                break;
            }
            case "--https-host": options.httpsHost = value(k++, word); break;
            case "--https-certificate": options.httpsCertificate = value(k++, word); break;
            case "--https-key": options.httpsKey = value(k++, word); break;
            case "--local-socket": options.localSocket = value(k++, word); break;
            case "--https-anonymous": {
                const text = value(k++, word);
                if (text !== "read" && text !== "off") fail(`--https-anonymous: "${text}" is not read or off`);
                options.httpsAnonymous = text;
                break;
            }
            case "config": {
                if (options.command) fail("one command at a time");
                if (argv[k + 1] !== "check") fail("usage: quorvel35d config check [CONFIGURATION]");
                options.command = "config-check";
                k += 1;
                if (k + 1 < argv.length && !argv[k + 1].startsWith("--")) options.configurationFile = argv[++k];
                break;
            }
            case "user": {
                if (options.command) fail("one user command at a time");
                const verb = argv[k + 1];
                if (!(verb in USER_COMMANDS)) fail("usage: quorvel35d user add|passwd|remove NAME, or user list");
                options.command = `user-${verb}`;
                k += 1;
                if (USER_COMMANDS[verb]) {
                    if (k + 1 >= argv.length || argv[k + 1].startsWith("--")) fail(`usage: quorvel35d user ${verb} NAME`);
                    options.userName = argv[++k];
                }
                break;
            }
            default: fail(`unknown option "${word}"`);
        }
    }
    if (options.hosts.length === 0) options.hosts.push("0.0.0.0");
    if (new Set(options.hosts).size !== options.hosts.length) fail("--host: an address given twice");
    if (options.hosts.length > 1 && options.hosts.includes("0.0.0.0")) fail("--host 0.0.0.0 is every address: give it alone");
    options.host = options.hosts[0];
    if (!options.allowAnonymous && options.allowAnonymousWrites) fail("--no-anonymous and --allow-anonymous-writes contradict each other");
    options.stateDirectory ??= defaultStateDirectory();
    // A check writes nothing: it needs no state directory.
    if (!options.stateDirectory && options.command !== "config-check") fail("no state directory: give --state-dir (there is no home directory and no $STATE_DIRECTORY)");
    return options;
}

// One line of standard input, or from a terminal without echo (twice when `confirm`).
async function readPassword(prompt, confirm) {
    if (!process.stdin.isTTY) {
        let text = "";
        for await (const chunk of process.stdin) {
            text += chunk;
            if (text.includes("\n") || text.length > 4096) break;
        }
        return text.split(/\r?\n/)[0];
    }
    const ask = (question) => new Promise((resolve, reject) => {
        // Echo goes off before the prompt shows: whoever answers the prompt at once (a person
        // typing ahead, a script on a pseudo-terminal) must not see the password echoed.
        process.stdin.setRawMode(true);
        process.stdin.resume();
        process.stderr.write(question);
        let typed = "";
        const onData = (chunk) => {
            for (const character of chunk.toString("utf8")) {
                if (character === "\r" || character === "\n") {
                    finish();
                    return resolve(typed);
                }
                if (character === "\u0003" || character === "\u0004") {
                    finish();
                    return reject(new Error("cancelled"));
                }
                if (character === "\u007f" || character === "\b") typed = [...typed].slice(0, -1).join("");
                else if (typed.length < 4096) typed += character;
            }
        };
        const finish = () => {
            process.stdin.off("data", onData);
            process.stdin.setRawMode(false);
            process.stdin.pause();
            process.stderr.write("\n");
        };
        process.stdin.on("data", onData);
    });
    const first = await ask(prompt);
    if (confirm && (await ask("Again: ")) !== first) throw new Error("the two passwords differ; nothing changed");
    return first;
}

// A user name as the store takes it (checked before a password is asked for).
const USER_NAME = /^[A-Za-z0-9_.@-]{1,64}$/;
const S_FALSE = 1;

// The users file is the service's store's, written by the store itself (the addon's), so that
// what this command writes is what every front end of the running service reads.
async function userCommand(options) {
    const file = options.usersFile;
    const name = options.userName;
    const store = new (loadAddon().UsersStore)(file);
    const problems = (loaded) => {
        for (const { line, text } of loaded.problems) process.stderr.write(`quorvel35d: ${line ? `${file}, line ${line}: ` : ""}${text}\n`);
    };
    const written = ({ error, problem }) => {
        if (error >>> 0 >= 0x80000000) fail(problem ?? `the users file ${file} was not written (0x${(error >>> 0).toString(16)})`);
        return error !== S_FALSE;
    };
    try {
        switch (options.command) {
            case "user-list": {
                problems(store.load());
                for (const user of store.names()) process.stdout.write(`${user}\n`);
                return;
            }
            case "user-remove":
                if (!written(await store.remove(name))) fail(`there is no user "${name}" in ${file}`);
                process.stdout.write(`user "${name}" removed from ${file}\n`);
                return;
            case "user-passwd":
            case "user-add": {
                const change = options.command === "user-passwd";
                if (change && !store.has(name)) fail(`there is no user "${name}" in ${file} (user add makes one)`);
                if (!USER_NAME.test(name)) fail(`a user name is 1 to 64 of A-Z a-z 0-9 _ . @ -, not "${name}"`);
                const password = await readPassword(`Password for ${name}: `, true);
                fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
                const outcome = change ? await store.changePassword(name, password) : await store.add(name, password);
                // Removed meanwhile by another command: nothing was written.
                if (!written(outcome)) fail(`there is no user "${name}" in ${file} (user add makes one)`);
                process.stdout.write(`user "${name}" written to ${file}\n`);
                return;
            }
        }
    } catch (err) {
        fail(err.message);
    } finally {
        store.close();
    }
}

// The stack's own warnings (a start-up note about RSA PKCS#1 v1.5 on some Node versions, a host
// name missing from the certificate) are advice for its developers, not events of the plant:
// they stay out of the log. Its errors go to the log, bounded as everything there is.
async function quietenTheStack(serviceLog) {
    const debug = await import(pathToFileURL(require.resolve("node-opcua-debug")).href);
    debug.setWarningLogger(() => {});
    debug.setErrorLogger((_context, ...args) => {
        const text = util.stripVTControlCharacters(util.format(...args)).replace(/\s+/g, " ").trim().slice(0, 300);
        serviceLog.event("stack error", "the OPC UA stack", `OPC UA stack: ${text}`);
    });
}

// The file the server's registry stand-in reads: --registry, else QUORVEL35_REGISTRY, else the
// user's default (which the stand-in makes when missing).
function namedRegistryFile(options) {
    if (options.registry) return path.resolve(options.registry);
    return process.env.QUORVEL35_REGISTRY || null;
}

// The server itself: without it there is nothing to serve or check, so a missing or unloadable
// addon ends the process with one line saying which file (not the loader's stack), status 1.
function loadAddon() {
    const file = process.env.QUORVEL35_UA_ADDON || path.join(here, "..", "build", "quorvel35_ua.node");
    try {
        return require(file);
    } catch (err) {
        const missing = err?.code === "MODULE_NOT_FOUND" && !fs.existsSync(file);
        const reason = missing ? "is missing" : `cannot be loaded: ${String(err?.message ?? err).split("\n")[0]}`;
        process.stderr.write(`quorvel35d: the server's addon "${file}" ${reason}\n`);
        process.exit(1);
    }
}

// config check: what `quorvel35 config check` prints, from the service's own command line.
async function configCheck(options) {
    const registry = namedRegistryFile(options);
    if (options.registry) process.env.QUORVEL35_REGISTRY = registry;
    if (!options.configurationFile && registry && !fs.existsSync(registry)) {
        process.stdout.write(`The registry file "${registry}" does not exist, so no configuration file is chosen\n`);
        process.exitCode = 1;
        return;
    }
    let check;
    try {
        check = await loadAddon().checkConfiguration(options.configurationFile);
    } catch (err) {
        fail(`config check: ${err.message}`);
    }
    const lines = [...check.reports];
    // The loader's own message is often the summary already: said once.
    if (check.problem && !lines.includes(check.problem)) lines.push(check.problem);
    lines.push(`Configuration file "${check.file}": ${check.whole ? "loads whole" : "does not load whole"}`);
    process.stdout.write(lines.map((line) => `${line}\n`).join(""));
    process.exitCode = check.whole ? 0 : 1;
}

async function main() {
    const options = parse(process.argv.slice(2));
    if (options.command === "help") return void process.stdout.write(HELP);
    if (options.command === "version") return void process.stdout.write(`quorvel35d ${VERSION}\n`);
    if (options.command === "config-check") return configCheck(options);
    options.usersFile = path.join(options.stateDirectory, "users");
    if (options.command?.startsWith("user-")) return userCommand(options);

    const serviceLog = new ServiceLog();
    const log = (text) => serviceLog.info(text);
    // The registry stand-in reads its file name from the environment: the server runs in this
    // process, so this is what --registry means.
    const registry = namedRegistryFile(options);
    if (options.registry) process.env.QUORVEL35_REGISTRY = registry;
    // Asked at every start and reload: a registry made meanwhile counts at the next SIGHUP.
    options.registryFile = registry;
    // Some of the stack's modules ask for the home directory as they load (for default folders
    // that the endpoint replaces with its own), and a process with none fails there. A service
    // has none that it may write (systemd's dynamic user: "/" or nothing), so its home becomes
    // the state directory, where everything it writes lies.
    let home = null;
    try {
        home = os.homedir();
    } catch {
        // none at all
    }
    if (!home || home === "/") process.env.HOME = options.stateDirectory;
    await quietenTheStack(serviceLog);

    const addon = loadAddon();
    const { Endpoint } = await import("./endpoint.js");
    const { addSparkplugStatus, frontEndEntry, SparkplugFrontEnd } = await import("./sparkplug.js");
    const endpoint = new Endpoint(addon, options, log, serviceLog);
    // Node runs no clean-up hooks on process.exit(): the server is stopped here too, so its
    // PLC connections close with their trace lines whatever ends the process.
    process.on("exit", () => endpoint.close());
    // The Sparkplug B edge node on the same core, when sparkplug.conf is beside the registry file.
    const sparkplug = new SparkplugFrontEnd(addon.startSparkplug, serviceLog);
    // Among the HTTPS API's front ends once configured (a reload may bring sparkplug.conf).
    let sparkplugShown = false;
    const showSparkplug = () => {
        if (sparkplugShown || !web?.service?.addFrontEnd || sparkplug.status().state === "off") return;
        web.service.addFrontEnd("Sparkplug B", () => frontEndEntry(sparkplug.status()));
        sparkplugShown = true;
    };

    let ending = false;
    let web = null;
    const end = async (signal) => {
        if (ending) return;
        ending = true;
        addon.notify("STOPPING=1");
        log(`${signal}: stopping`);
        // NDEATH while the core still serves: hosts learn of the stop before the values stop.
        await sparkplug.stop();
        await web?.stop().catch((err) => log(`stopping the web front end: ${err.message}`));
        try {
            await endpoint.stop();
        } catch (err) {
            log(`stopping: ${err.message}`);
        }
        log("stopped");
        serviceLog.flush(true);
        process.exit(0);
    };
    process.on("SIGTERM", () => end("SIGTERM"));
    process.on("SIGINT", () => end("SIGINT"));
    // A reload during the start waits for it: the address space it rebuilds is the start's.
    // One reload at a time, whoever asks (SIGHUP or the web front end).
    let started;
    let reloading = new Promise((resolve) => { started = resolve; });
    const reload = (why) => {
        const done = reloading.then(async () => {
            if (ending) return { count: endpoint.model.leaves.size };
            addon.notify("RELOADING=1");
            log(`${why}: reloading the configuration`);
            let status = "";
            try {
                // The edge node follows on its own (it may restart on the new plant): not waited for.
                const outcome = await endpoint.reload().finally(() => {
                    if (!ending) sparkplug.reloaded().then(showSparkplug, () => {});
                });
                if (ending) return outcome;
                // The core logs the outcome of what it did; a refusal before it reached the
                // core (no registry file) is told here.
                if (outcome.refused) {
                    status = `reload refused: ${outcome.refused}`;
                    if (!outcome.logged) log(`reload refused, the configuration in use stays: ${outcome.refused}`);
                } else {
                    status = `serving ${outcome.count} items`;
                    if (!outcome.logged) log(`reloaded: ${outcome.count} items`);
                }
                return outcome;
            } catch (err) {
                status = `reload failed: ${err.message}`;
                if (!err.logged) log(status);
                throw err;
            } finally {
                if (!ending) addon.notify(`READY=1\nSTATUS=${status.replace(/\n/g, " ")}`);
            }
        });
        reloading = done.catch(() => {});
        return done;
    };
    process.on("SIGHUP", () => reload("SIGHUP").catch(() => {}));

    let urls;
    try {
        urls = await endpoint.start();
    } catch (err) {
        if (!err.logged) log(`cannot start: ${err.message}`);
        // The core's line of it crosses to this thread as the start's answer did: one turn of
        // the loop lets it out before the exit.
        await new Promise((resolve) => setImmediate(resolve));
        endpoint.close();
        process.exit(1);
    }
    addSparkplugStatus(endpoint.namespace, () => sparkplug.status());
    await sparkplug.start(endpoint.bridge, { registryFile: registry ?? "", stateDir: options.stateDirectory });
    if (options.httpsPort !== null || (options.localSocket !== null && options.localSocket !== "off")) {
        try {
            const { startWeb } = await import("../../web/src/web_server.js");
            web = await startWeb(endpoint, options, log, { reload: (identity) => reload(identity ? `web (${identity.user ?? "anonymous"} from ${identity.address})` : "web") });
            showSparkplug();
            if (web.url()) process.stdout.write(`quorvel35d web front end on ${web.url()}\n`);
            if (web.localPath) process.stdout.write(`quorvel35d local socket unix:${web.localPath} (group ${web.localGroup})\n`);
        } catch (err) {
            log(`cannot start the web front end: ${err.message}`);
            endpoint.close();
            process.exit(1);
        }
    }
    const anonymous = options.allowAnonymousWrites ? " (anonymous writes allowed)" : "";
    process.stdout.write(`quorvel35d listening on ${urls.join(", ")}, ${endpoint.model.leaves.size} items${anonymous}\n`);
    // Units ordered after this one start once the endpoint listens (Type=notify).
    addon.notify(`READY=1\nSTATUS=listening on ${urls.join(", ")}, ${endpoint.model.leaves.size} items`);
    started();
}

main();
