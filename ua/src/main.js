// quorvel35d: the OPC UA endpoint. Starts the DA server in this process, serves its tree over
// OPC UA until SIGTERM or SIGINT, and takes a new configuration on SIGHUP. See --help and the
// README's section on the endpoint.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { addUser } from "./users.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
// The one statement of the version is the project's version data: beside the sources in the tree,
// in the data directory once installed (the launcher says where).
const VERSION = (() => {
    const file = process.env.QUORVEL35_VERSION_FILE || path.join(here, "..", "..", "resources", "version.json");
    const data = JSON.parse(fs.readFileSync(file, "utf8"));
    return `${data.major}.${data.minor}.${data.build}`;
})();

const HELP = `Usage: quorvel35d [options]
       quorvel35d user add NAME     (the password is read from standard input)

Starts the Quorvel35 server in this process and serves its address space over OPC UA.

Options:
  --port N                   TCP port of the endpoint (default 4840)
  --host ADDRESS             address to listen on (default 0.0.0.0: every interface)
  --registry FILE            the registry file the server reads (as quorvel35 --registry)
  --state-dir DIR            certificates (DIR/pki) and users (DIR/users); default
                             $STATE_DIRECTORY, else ~/.local/state/quorvel35
  --allow-anonymous-writes   let sessions without a user write (commissioning only)
  --https-port N             also serve the HTTPS API and the operator page on port N (off
                             unless given); --https-host ADDRESS (default 0.0.0.0),
                             --https-certificate FILE and --https-key FILE (PEM; default the
                             endpoint's instance certificate), --https-anonymous read|off
  --help                     this text
  --version                  the version

Signals: SIGTERM and SIGINT end it cleanly; SIGHUP reloads the configuration.
The server's trace goes where KESTRACE_DIR says, as for the server itself.
`;

function fail(text) {
    process.stderr.write(`quorvel35d: ${text}\n(quorvel35d --help shows the options)\n`);
    process.exit(2);
}

function parse(argv) {
    const options = {
        port: 4840,
        host: "0.0.0.0",
        registry: null,
        stateDirectory: process.env.STATE_DIRECTORY?.split(":")[0] ||
            path.join(os.homedir(), ".local", "state", "quorvel35"),
        allowAnonymousWrites: false,
        httpsPort: null,
        httpsHost: "0.0.0.0",
        httpsCertificate: null,
        httpsKey: null,
        httpsAnonymous: "read",
        command: null,
        version: VERSION,
    };
    const value = (k, name) => {
        if (k + 1 >= argv.length) fail(`${name} needs a value`);
        return argv[k + 1];
    };
    for (let k = 0; k < argv.length; ++k) {
        const word = argv[k];
        switch (word) {
            case "--help": options.command = "help"; return options;
            case "--version": options.command = "version"; return options;
            case "--port": {
                const text = value(k++, word);
                const port = Number(text);
                if (!/^\d+$/.test(text) || port < 1 || port > 65535) fail(`--port: "${text}" is not a port (1 to 65535)`);
                options.port = port;
                break;
            }
            case "--host": options.host = value(k++, word); break;
            case "--registry": options.registry = value(k++, word); break;
            case "--state-dir": options.stateDirectory = value(k++, word); break;
            case "--allow-anonymous-writes": options.allowAnonymousWrites = true; break;
            case "--https-port": {
                const text = value(k++, word);
                if (!/^\d+$/.test(text) || Number(text) > 65535) fail(`--https-port: "${text}" is not a port (0 to 65535)`);
                options.httpsPort = Number(text);
                break;
            }
            case "--https-host": options.httpsHost = value(k++, word); break;
            case "--https-certificate": options.httpsCertificate = value(k++, word); break;
            case "--https-key": options.httpsKey = value(k++, word); break;
            case "--https-anonymous": {
                const text = value(k++, word);
                if (text !== "read" && text !== "off") fail(`--https-anonymous: "${text}" is not read or off`);
                options.httpsAnonymous = text;
                break;
            }
            case "user":
                if (argv[k + 1] !== "add" || argv.length !== k + 3) fail("usage: quorvel35d user add NAME");
                options.command = "user-add";
                options.userName = argv[k + 2];
                return options;
            default: fail(`unknown option "${word}"`);
        }
    }
    return options;
}

async function readStdinLine() {
    let text = "";
    for await (const chunk of process.stdin) {
        text += chunk;
        if (text.includes("\n") || text.length > 4096) break;
    }
    return text.split(/\r?\n/)[0];
}

function log(text) {
    process.stderr.write(`quorvel35d: ${text}\n`);
}

async function main() {
    const options = parse(process.argv.slice(2));
    options.usersFile = path.join(options.stateDirectory, "users");
    if (options.command === "help") return void process.stdout.write(HELP);
    if (options.command === "version") return void process.stdout.write(`quorvel35d ${VERSION}\n`);
    if (options.command === "user-add") {
        try {
            await addUser(options.usersFile, options.userName, await readStdinLine());
        } catch (err) {
            fail(err.message);
        }
        process.stdout.write(`user "${options.userName}" written to ${options.usersFile}\n`);
        return;
    }
    // The registry stand-in reads its file name from the environment: the server runs in this
    // process, so this is what --registry means.
    if (options.registry) process.env.QUORVEL35_REGISTRY = path.resolve(options.registry);

    const addon = require(process.env.QUORVEL35_UA_ADDON || path.join(here, "..", "build", "quorvel35_ua.node"));
    const { Endpoint } = await import("./endpoint.js");
    const endpoint = new Endpoint(addon, options, log);
    // Node runs no clean-up hooks on process.exit(): the server is stopped here too, so its
    // PLC connections close with their trace lines whatever ends the process.
    process.on("exit", () => endpoint.close());

    let ending = false;
    let web = null;
    const end = async (signal) => {
        if (ending) return;
        ending = true;
        log(`${signal}: stopping`);
        await web?.stop().catch((err) => log(`stopping the web front end: ${err.message}`));
        try {
            await endpoint.stop();
        } catch (err) {
            log(`stopping: ${err.message}`);
        }
        log("stopped");
        process.exit(0);
    };
    process.on("SIGTERM", () => end("SIGTERM"));
    process.on("SIGINT", () => end("SIGINT"));
    let reloading = Promise.resolve();
    // One reload at a time, whoever asks (SIGHUP or the web front end).
    const reload = (why) => {
        const done = reloading.then(async () => {
            if (ending) return endpoint.model.leaves.size;
            log(`${why}: reloading the configuration`);
            const count = await endpoint.reload();
            log(`reloaded: ${count} items`);
            return count;
        });
        reloading = done.catch((err) => log(`reload failed: ${err.message}`));
        return done;
    };
    process.on("SIGHUP", () => reload("SIGHUP").catch(() => {}));

    let url;
    try {
        url = await endpoint.start();
    } catch (err) {
        log(`cannot start: ${err.message}`);
        endpoint.close();
        process.exit(1);
    }
    if (options.httpsPort !== null) {
        try {
            const { startWeb } = await import("../../web/src/web_server.js");
            web = await startWeb(endpoint, options, log, { reload: () => reload("web") });
            process.stdout.write(`quorvel35d web front end on ${web.url()}\n`);
        } catch (err) {
            log(`cannot start the web front end: ${err.message}`);
            endpoint.close();
            process.exit(1);
        }
    }
    const anonymous = options.allowAnonymousWrites ? " (anonymous writes allowed)" : "";
    process.stdout.write(`quorvel35d listening on ${url}, ${endpoint.model.leaves.size} items${anonymous}\n`);
}

main();
