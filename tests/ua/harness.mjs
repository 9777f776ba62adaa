// What the endpoint's end-to-end tests share: the PLC simulators on free ports, the sample
// plant pointed at them, a registry file, quorvel35d as a process of its own on a free port,
// and the OPC UA client packages from ua/node_modules. Processes are waited for through their
// ready lines and stopped by their process ids.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

export const DAEMON = process.env.QUORVEL35D;
export const SIMULATOR = process.env.QUORVEL35_PLCSIM;
export const PLANT = process.env.QUORVEL35_PLANT;
const UA_DIR = process.env.QUORVEL35_UA_DIR;

// Generous limits: they bound a hang, they never pace a test.
export const READY_LIMIT_MS = 90000;
export const CHANGE_LIMIT_MS = 30000;

const uaRequire = createRequire(path.join(UA_DIR, "package.json"));
const client = await import(pathToFileURL(uaRequire.resolve("node-opcua-client")).href);
const certificates = await import(pathToFileURL(uaRequire.resolve("node-opcua-certificate-manager")).href);
export const opcua = { ...client, OPCUACertificateManager: certificates.OPCUACertificateManager };

// The sample plant's devices in table order, and the device columns the copy rewrites.
export const DEVICES = [["PumpStation", 0], ["FilterPlant", 0], ["Dosing", 1]];
const PORT_COLUMN = 6;
const RECEIVE_TIMEOUT_COLUMN = 10;
const SEND_TIMEOUT_COLUMN = 11;
const FAILURE_LIMIT_COLUMN = 12;
const HOLD_OFF_COLUMN = 14;

/** Lines of a stream, waited for one at a time with a limit. */
class Lines {
    constructor(stream) {
        this.queue = [];
        this.waiters = [];
        this.ended = false;
        this.all = [];
        readline.createInterface({ input: stream }).on("line", (line) => {
            this.all.push(line);
            const waiter = this.waiters.shift();
            if (waiter) waiter(line);
            else this.queue.push(line);
        }).on("close", () => {
            this.ended = true;
            for (const waiter of this.waiters.splice(0)) waiter(null);
        });
    }

    next(limitMs) {
        if (this.queue.length) return Promise.resolve(this.queue.shift());
        if (this.ended) return Promise.resolve(null);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no line within ${limitMs} ms`)), limitMs);
            this.waiters.push((line) => {
                clearTimeout(timer);
                resolve(line);
            });
        });
    }
}

function waitForExit(child, limitMs) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`process ${child.pid} did not end within ${limitMs} ms`)), limitMs);
        child.once("exit", (code) => {
            clearTimeout(timer);
            resolve(code);
        });
    });
}

export class Simulator {
    static async start(cpu, commands = [], port = 0) {
        const simulator = new Simulator();
        const args = ["--port", String(port), "--control-port", "0", "--cpu", String(cpu), "--no-stdin", "--quiet",
            "--tick", "20"];
        for (const command of commands) {
            const space = command.indexOf(" ");
            args.push("--" + command.slice(0, space), command.slice(space + 1));
        }
        simulator.process = spawn(SIMULATOR, args, { stdio: ["ignore", "pipe", "pipe"] });
        simulator.lines = new Lines(simulator.process.stdout);
        try {
            simulator.port = await simulator.readyPort("quorvel35-plcsim listening on ");
            simulator.controlPort = await simulator.readyPort("control port ");
        } catch (err) {
            await simulator.stop("SIGKILL");
            throw err;
        }
        return simulator;
    }

    async readyPort(prefix) {
        const line = await this.lines.next(READY_LIMIT_MS);
        if (line === null || !line.startsWith(prefix)) throw new Error(`simulator did not start: ${line}`);
        const address = line.slice(prefix.length).split(",")[0];
        return Number(address.slice(address.lastIndexOf(":") + 1));
    }

    control(command) {
        return new Promise((resolve, reject) => {
            const socket = net.createConnection({ host: "127.0.0.1", port: this.controlPort });
            let reply = "";
            socket.setTimeout(READY_LIMIT_MS, () => socket.destroy(new Error("control: no answer")));
            socket.on("connect", () => socket.write(command + "\n"));
            socket.on("data", (chunk) => {
                reply += chunk;
                if (reply.endsWith("\n")) socket.end();
            });
            socket.on("error", reject);
            socket.on("close", () => {
                const text = reply.trim();
                if (text.startsWith("ok")) resolve(text);
                else reject(new Error(`simulator command "${command}": ${text}`));
            });
        });
    }

    async stop(signal = "SIGTERM") {
        if (this.process.exitCode === null && this.process.signalCode === null) {
            process.kill(this.process.pid, signal);
            await waitForExit(this.process, READY_LIMIT_MS);
        }
    }
}

export function writePlantCopy(destination, ports) {
    const lines = fs.readFileSync(PLANT, "latin1").split("\r\n");
    let row = lines.indexOf("#Devices") + 2; // the line after a header holds the column names
    for (const port of ports) {
        const fields = lines[row].split(",");
        fields[PORT_COLUMN] = String(port);
        fields[RECEIVE_TIMEOUT_COLUMN] = "300";
        fields[SEND_TIMEOUT_COLUMN] = "300";
        // Three failures in a row hold a PLC off for 300 ms: short enough to see it come back.
        fields[FAILURE_LIMIT_COLUMN] = "3";
        fields[HOLD_OFF_COLUMN] = "300";
        lines[row] = fields.join(",");
        row += 1;
    }
    fs.writeFileSync(destination, lines.join("\r\n"), "latin1");
}

/** The generator's plant of `ports.length` PLCs with `items` items each, every PLC pointed at its simulator. */
export function writeGeneratedPlant(destination, ports, items = 20) {
    const generator = path.join(path.dirname(PLANT), "generate_config.py");
    const generated = spawnSync("python3", [generator, "--devices", String(ports.length), "--items", String(items)],
        { encoding: "latin1" });
    if (generated.status !== 0) throw new Error(`generator: ${generated.stderr}`);
    const lines = generated.stdout.split("\r\n");
    let row = lines.indexOf("#Devices") + 2; // the line after a header holds the column names
    for (const port of ports) {
        const fields = lines[row].split(",");
        fields[PORT_COLUMN] = String(port);
        lines[row] = fields.join(",");
        row += 1;
    }
    fs.writeFileSync(destination, lines.join("\r\n"), "latin1");
}

/** The registry file: the configuration's name and `settings`, numbers the server reads as DWORDs. */
export function writeRegistry(file, configuration, settings = {}) {
    const escaped = configuration.replaceAll("\\", "\\\\").replaceAll('"', '\\"');
    const key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE";
    const values = Object.entries(settings)
        .map(([name, value]) => `"${name}"=dword:${(value >>> 0).toString(16).padStart(8, "0")}\r\n`).join("");
    fs.writeFileSync(file, "Windows Registry Editor Version 5.00\r\n\r\n" +
        (values ? `${key}]\r\n${values}\r\n` : "") +
        `${key}\\Configuration]\r\n"FileName"="${escaped}"\r\n`);
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
        server.on("error", reject);
    });
}

export function addUser(stateDirectory, name, password) {
    const result = spawnSync(DAEMON, ["--state-dir", stateDirectory, "user", "add", name], { input: password + "\n" });
    if (result.status !== 0) throw new Error(`user add: ${result.stderr}`);
}

/** A line of the service log that tells of a client's doing (sessions, logins, writes, acknowledgements). */
export function isActivityLine(line) {
    return /^quorvel35d: (session (opened|closed)|failed login|write|acknowledge|anonymous session refused):/.test(line);
}

/** quorvel35d on a free port, with the plant's registry, its own state and trace folders. */
export class Daemon {
    // `prefix`: a command that runs the program (e.g. as another user); `env`: variables to set,
    // undefined ones removed; `hosts`: the --host addresses.
    static async start(plant, extraArguments = [], options = {}) {
        // freePort's port may be taken by another test between its check and the daemon's
        // listen; the daemon then says EADDRINUSE and ends, and another port is tried.
        for (let attempt = 1; ; attempt += 1) {
            try {
                return await Daemon.startOnce(plant, extraArguments, options);
            } catch (err) {
                if (attempt >= 3 || !err.portTaken) throw err;
            }
        }
    }

    static async startOnce(plant, extraArguments = [], { prefix = [], env = {}, hosts = ["127.0.0.1"] } = {}) {
        const daemon = new Daemon();
        daemon.port = await freePort();
        const environment = { ...process.env, KESTRACE_DIR: plant.traceDirectory, ...env };
        for (const [name, value] of Object.entries(environment)) if (value === undefined) delete environment[name];
        const command = [...prefix, DAEMON, "--port", String(daemon.port), ...hosts.flatMap((host) => ["--host", host]),
            "--registry", plant.registry, "--state-dir", plant.stateDirectory, ...extraArguments];
        daemon.process = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"], env: environment });
        daemon.lines = new Lines(daemon.process.stdout);
        daemon.errors = new Lines(daemon.process.stderr);
        try {
            // The stack writes warnings of its own on standard output before the ready line.
            for (;;) {
                const line = await daemon.lines.next(READY_LIMIT_MS);
                if (line === null) {
                    const said = [...daemon.lines.all, ...daemon.errors.all];
                    throw Object.assign(new Error(`quorvel35d did not start:\n${said.join("\n")}`),
                        { portTaken: said.some((text) => text.includes("EADDRINUSE")) });
                }
                if (line.startsWith("quorvel35d listening on ")) {
                    daemon.readyLine = line;
                    break;
                }
            }
        } catch (err) {
            // A process left running would keep the test run from ending.
            await daemon.stop("SIGKILL");
            throw err;
        }
        daemon.url = `opc.tcp://127.0.0.1:${daemon.port}`;
        return daemon;
    }

    /**
     * Waits for a line of the service log that `accept` takes: the log is standard output (the
     * journal); standard error holds only what ends the program.
     */
    async errorLine(accept) {
        return this.logLine(accept);
    }

    /** The lines of the service log so far, with whatever standard error held. */
    log() {
        return [...this.lines.all, ...this.errors.all];
    }

    async logLine(accept) {
        const limit = Date.now() + READY_LIMIT_MS;
        for (;;) {
            const seen = this.lines.all.find(accept) ?? this.errors.all.find(accept);
            if (seen) return seen;
            if (this.lines.ended && this.errors.ended) {
                throw new Error(`quorvel35d ended: ${[...this.lines.all, ...this.errors.all].join("\n")}`);
            }
            if (Date.now() >= limit) throw new Error(`no such log line within ${READY_LIMIT_MS} ms`);
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
    }

    async stop(signal = "SIGTERM") {
        if (this.process.exitCode === null && this.process.signalCode === null) process.kill(this.process.pid, signal);
        return waitForExit(this.process, READY_LIMIT_MS);
    }
}

/**
 * A plant: simulators for the three devices, its configuration copy, registry (with the server
 * `settings` given), state and trace.
 */
export class Plant {
    static async start(memory = {}, settings = {}) {
        const plant = new Plant();
        plant.directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-ua-"));
        plant.simulators = {};
        try {
            for (const [name, cpu] of DEVICES) plant.simulators[name] = await Simulator.start(cpu, memory[name] ?? []);
        } catch (err) {
            await plant.stop();
            throw err;
        }
        plant.configuration = path.join(plant.directory, "plant.txt");
        writePlantCopy(plant.configuration, DEVICES.map(([name]) => plant.simulators[name].port));
        plant.registry = path.join(plant.directory, "registry.reg");
        writeRegistry(plant.registry, plant.configuration, settings);
        plant.stateDirectory = path.join(plant.directory, "state");
        plant.traceDirectory = path.join(plant.directory, "trace");
        return plant;
    }

    trace() {
        try {
            return fs.readdirSync(this.traceDirectory)
                .map((file) => fs.readFileSync(path.join(this.traceDirectory, file), "latin1")).join("");
        } catch {
            return "";
        }
    }

    async stop() {
        for (const simulator of Object.values(this.simulators)) await simulator.stop();
        fs.rmSync(this.directory, { recursive: true, force: true });
    }
}

/** A client session; `options` as OPCUAClient.create takes them, `identity` as createSession. */
export async function openSession(url, options = {}, identity = undefined) {
    const client = opcua.OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 },
        ...options,
    });
    let session;
    try {
        await client.connect(url);
        session = await client.createSession(identity);
    } catch (err) {
        // A refused session leaves the connection open, which would keep the test run alive.
        await client.disconnect().catch(() => {});
        throw err;
    }
    const namespaceIndex = (await session.readNamespaceArray()).indexOf("urn:tervane:quorvel35");
    return {
        client,
        session,
        ns: namespaceIndex,
        node: (itemId) => `ns=${namespaceIndex};s=${itemId}`,
        async close() {
            await session.close();
            await client.disconnect();
        },
    };
}

/**
 * Entries that arrive over time, kept from the start, with a wait for one that may already have
 * come; `describe(entry)` tells the last ones seen when none came.
 */
class Arrivals {
    constructor(describe) {
        this.entries = [];
        this.waiters = new Set();
        this.describe = describe;
    }

    push(entry) {
        this.entries.push(entry);
        for (const waiter of this.waiters) waiter();
    }

    /** The first entry from index `from` on that `accept` takes; fails after the change limit. */
    waitFor(accept, what, from = 0) {
        return new Promise((resolve, reject) => {
            const check = () => {
                const found = this.entries.slice(from).find(accept);
                if (found === undefined) return false;
                clearTimeout(timer);
                this.waiters.delete(check);
                resolve(found);
                return true;
            };
            const timer = setTimeout(() => {
                this.waiters.delete(check);
                const seen = this.entries.slice(-5).map(this.describe);
                reject(new Error(`no ${what} within ${CHANGE_LIMIT_MS} ms; last seen: ${seen.join(", ")}`));
            }, CHANGE_LIMIT_MS);
            if (!check()) this.waiters.add(check);
        });
    }
}

/**
 * Every notification of a monitored item, kept from its creation on, so a test can wait for one
 * that may already have come.
 */
export class Recorder {
    constructor(monitoredItem) {
        this.arrivals = new Arrivals((v) => `${v.value.value} ${v.statusCode.name}`);
        this.values = this.arrivals.entries;
        monitoredItem.on("changed", (dataValue) => this.arrivals.push(dataValue));
    }

    /** The first value from index `from` on that `accept` takes; fails after the change limit. */
    waitFor(accept, what, from = 0) {
        return this.arrivals.waitFor(accept, `change ${what}`, from);
    }
}

/**
 * Polls `condition` until it holds; fails after the change limit, saying what was awaited
 * (`what`, a text or a function that gives one at that moment).
 */
export async function until(condition, what) {
    const limit = Date.now() + CHANGE_LIMIT_MS;
    while (!(await condition())) {
        if (Date.now() >= limit) throw new Error(`${typeof what === "function" ? what() : what} not within ${CHANGE_LIMIT_MS} ms`);
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}

/** A subscription that publishes fast, and a monitor on one item with a recorder. */
export async function subscribe(session) {
    return session.createSubscription2({
        requestedPublishingInterval: 50,
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
    });
}

export async function monitor(subscription, nodeId, samplingInterval, filter = undefined) {
    const monitoredItem = await subscription.monitor({ nodeId, attributeId: opcua.AttributeIds.Value },
        { samplingInterval, queueSize: 100, discardOldest: true, filter }, opcua.TimestampsToReturn.Both);
    return { monitoredItem, recorder: new Recorder(monitoredItem) };
}

/**
 * Every event of a notifier (the Server object unless given) on a subscription of `session`, from
 * now on, as objects by field name ("ns:Name" fields by their name alone), with a wait for one
 * that `accept` takes; `describe(event)` tells the last ones seen when none came.
 */
export async function watchEvents(session, fields, { notifier = "i=2253", describe = (e) => `${e.SourceName}` } = {}) {
    const names = fields.map((field) => field.replace(/^\d+:/, ""));
    const subscription = await subscribe(session.session);
    const item = await subscription.monitor({ nodeId: notifier, attributeId: opcua.AttributeIds.EventNotifier },
        { queueSize: 1000, filter: opcua.constructEventFilter(fields) }, opcua.TimestampsToReturn.Both);
    const arrivals = new Arrivals(describe);
    item.on("changed", (values) => arrivals.push(Object.fromEntries(names.map((name, k) => [name, values[k].value]))));
    return {
        subscription,
        events: arrivals.entries,
        waitFor: (accept, what, from = 0) => arrivals.waitFor(accept, `event ${what}`, from),
    };
}

/**
 * Gives every alarm definition of a plant copy a short update period (seconds, column 4 of both
 * definition tables), so that the alarm side's first values come within a fraction of a second.
 */
export function shortenAlarmPeriods(configuration, seconds = "0.2") {
    const lines = fs.readFileSync(configuration, "latin1").split("\r\n");
    for (const table of ["#DigitalAlarmDefinitions", "#LimitAlarmDefinitions"]) {
        // The line after a header holds the column names; the columns before 4 hold no commas.
        for (let row = lines.indexOf(table) + 2; row < lines.length && lines[row] && !lines[row].startsWith("#"); ++row) {
            const fields = lines[row].split(",");
            fields[4] = seconds;
            lines[row] = fields.join(",");
        }
    }
    fs.writeFileSync(configuration, lines.join("\r\n"), "latin1");
}
