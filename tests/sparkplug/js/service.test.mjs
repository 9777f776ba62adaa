// quorvel35d runs the Sparkplug B edge node on its own core, end to end with the real programs:
// the sample plant's PLC simulators, quorvel35d with sparkplug.conf beside its registry file, a
// mosquitto of the test's own on a free port, and a host application (mosquitto_sub, decoded by
// Eclipse Tahu's payload package) that says its STATE as a primary host does. A UA client reads
// the node's state from EndpointStatus/Sparkplug through an outage of the broker.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Daemon, freePort, opcua, openSession, Plant, until } from "../../ua/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const DECODER = path.join(here, "..", "host", "decode.cjs");
const MOSQUITTO = fs.existsSync("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto";
const HOST_ID = "scada";
const PLCS = ["PumpStation", "FilterPlant", "Dosing"];
const cleanups = [];
after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
});

function exited(child) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => child.once("exit", resolve));
}

/** A mosquitto on 127.0.0.1:port, nothing kept on disk: a kill loses everything, as a crash does. */
async function startBroker(directory, port) {
    const config = path.join(directory, `mosquitto-${port}.conf`);
    fs.writeFileSync(config, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n`);
    const child = spawn(MOSQUITTO, ["-c", config], { stdio: ["ignore", "ignore", "pipe"] });
    child.stderr.resume();
    const broker = { child, kill: async () => { if (child.exitCode === null) process.kill(child.pid, "SIGKILL"); await exited(child); } };
    cleanups.push(broker.kill);
    await until(() => new Promise((resolve) => {
        const socket = net.createConnection({ host: "127.0.0.1", port }, () => { socket.end(); resolve(true); });
        socket.on("error", () => resolve(false));
    }), `mosquitto on port ${port}`);
    return broker;
}

/**
 * The host application: every message under spBv1.0/ as topic, QoS, retain and hex (what the
 * decoder reads), subscribed before it says it is online (retained, so a node that connects
 * later hears it at once).
 */
async function startHost(directory, port, name) {
    const child = spawn("mosquitto_sub", ["-h", "127.0.0.1", "-p", String(port), "-i", name, "-q", "1",
        "-t", "spBv1.0/#", "-t", "quorvel35-test/probe", "-F", "%t\t%q\t%r\t%x"], { stdio: ["ignore", "pipe", "ignore"] });
    const host = { child, messages: [], subscribed: false };
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
        if (line.startsWith("spBv1.0/")) host.messages.push(line);
        else if (line.startsWith("quorvel35-test/probe")) host.subscribed = true;
    });
    host.stop = async () => { if (child.exitCode === null) process.kill(child.pid, "SIGTERM"); await exited(child); };
    cleanups.push(host.stop);
    // Subscribed once a probe of its own comes back (its messages are written as they come).
    await until(() => {
        if (!host.subscribed) spawnSync("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(port), "-t", "quorvel35-test/probe", "-m", "1"]);
        return host.subscribed;
    }, `${name} subscribed`);
    const said = spawnSync("mosquitto_pub", ["-h", "127.0.0.1", "-p", String(port), "-q", "1", "-r",
        "-t", `spBv1.0/STATE/${HOST_ID}`, "-m", JSON.stringify({ online: true, timestamp: Date.now() })]);
    assert.equal(said.status, 0, String(said.stderr));
    host.decoded = () => decode(directory, host.messages);
    return host;
}

/** What Tahu's package makes of the messages: [{ topic, metrics: [{ name, alias, value, historical }] }]. */
function decode(directory, lines) {
    const file = path.join(directory, "captured.txt");
    fs.writeFileSync(file, lines.join("\n") + "\n");
    const result = spawnSync(process.execPath, [DECODER, file], { encoding: "utf8", maxBuffer: 256 * 1024 * 1024 });
    assert.equal(result.status, 0, result.stderr);
    const messages = [];
    for (const line of result.stdout.split("\n")) {
        const fields = line.split("\t");
        if (fields[0] === "MSG") messages.push({ topic: JSON.parse(fields[1]), metrics: [] });
        else if (fields[0] === "MET") {
            messages.at(-1).metrics.push({ name: fields[1] === "-" ? null : JSON.parse(fields[1]), value: JSON.parse(fields[4]),
                historical: fields[5] === "1" });
        } else if (fields[0] === "BAD") assert.fail(`the host cannot decode: ${line}`);
    }
    return messages;
}

/** The HTTPS API's front end entry of the edge node, as an anonymous reader gets it. */
async function apiEntry(base) {
    const agent = new https.Agent({ rejectUnauthorized: false, keepAlive: false });
    const get = (url, cookie) => new Promise((resolve, reject) => {
        https.get(new URL(url, base), { agent, headers: cookie ? { Cookie: cookie } : {} }, (response) => {
            let text = "";
            response.on("data", (chunk) => { text += chunk; });
            response.on("end", () => resolve({ cookie: response.headers["set-cookie"]?.[0]?.split(";")[0], body: JSON.parse(text) }));
        }).on("error", reject);
    });
    const session = await get("/api/session");
    const status = await get("/api/status", session.cookie);
    return status.body.frontEnds?.find((entry) => entry.name === "Sparkplug B") ?? null;
}

const topic = (type, device) => `spBv1.0/Plant/${type}/Edge1${device ? `/${device}` : ""}`;
const on = (messages, name) => messages.filter((m) => m.topic === name);

test("quorvel35d's edge node: births for every PLC, its state through a broker outage, NDEATH before it stops", async () => {
    const plant = await Plant.start();
    cleanups.push(() => plant.stop());
    const port = await freePort();
    let broker = await startBroker(plant.directory, port);
    fs.writeFileSync(path.join(path.dirname(plant.registry), "sparkplug.conf"), [
        "group_id = Plant", "edge_node_id = Edge1", `server = mqtt://127.0.0.1:${port}`, `primary_host_id = ${HOST_ID}`,
        "rate_ms = 200", "reconnect_delay_ms = 200", "keepalive_seconds = 5", ""].join("\n"));
    let host = await startHost(plant.directory, port, "test-host-1");
    const daemon = await Daemon.start(plant, ["--https-port", String(await freePort()), "--https-host", "127.0.0.1"]);
    const web = /^quorvel35d web front end on (\S+)/.exec(daemon.lines.all.find((line) => line.startsWith("quorvel35d web front end on ")))[1];
    cleanups.push(() => daemon.stop("SIGKILL"));

    await until(() => {
        const messages = host.decoded();
        return on(messages, topic("NBIRTH")).length === 1 && PLCS.every((plc) => on(messages, topic("DBIRTH", plc)).length === 1);
    }, "NBIRTH and a DBIRTH for every PLC");
    const birth = on(host.decoded(), topic("DBIRTH", "PumpStation"))[0];
    assert.ok(birth.metrics.some((m) => m.name?.startsWith("PumpStation/")), "the PLC's items are the device's metrics");

    const ua = await openSession(daemon.url);
    const { session, ns } = ua;
    let closed = null;
    const closeSession = () => (closed ??= ua.close());
    cleanups.push(closeSession);
    // EndpointStatus/Sparkplug is i=200, these its variables.
    const ids = { State: 201, EdgeNode: 202, Server: 203, Connected: 204, Born: 205, PrimaryHost: 206, PrimaryHostOnline: 207,
        StoredChanges: 208, BdSeq: 212, LastError: 213 };
    const names = Object.keys(ids);
    const read = async () => {
        const values = await session.read(names.map((name) => ({ nodeId: `ns=${ns};i=${ids[name]}`, attributeId: opcua.AttributeIds.Value })));
        const out = {};
        names.forEach((name, k) => {
            assert.equal(values[k].statusCode.name, "Good", name);
            let value = values[k].value.value;
            if (name === "StoredChanges") value = value[0] * 2 ** 32 + value[1];
            out[name] = value;
        });
        return out;
    };
    // The variables are where a client browses for them.
    const browsed = await session.browse(`ns=${ns};i=200`);
    assert.deepEqual(browsed.references.map((r) => r.browseName.name).filter((n) => names.includes(n)).sort(), [...names].sort());

    let status = await read();
    assert.equal(status.State, "running");
    assert.equal(status.EdgeNode, "Plant/Edge1");
    assert.equal(status.Server, `mqtt://127.0.0.1:${port}`);
    assert.equal(status.PrimaryHost, HOST_ID);
    await until(async () => (status = await read()).Connected && status.Born && status.PrimaryHostOnline, "connected and born");
    const firstBdSeq = status.BdSeq;
    const entry = await apiEntry(web);
    assert.equal(entry?.state, "online", JSON.stringify(entry));
    assert.match(entry.detail, new RegExp(`^mqtt://127\\.0\\.0\\.1:${port}, edge node Plant/Edge1, primary host ${HOST_ID} online`));

    // The broker goes away: disconnected, the host unknown, the store filling.
    await host.stop();
    await broker.kill();
    await until(async () => !(status = await read()).Connected, "disconnected");
    await until(async () => (status = await read()).StoredChanges > 0, "changes stored");
    assert.equal(status.Born, false);
    assert.notEqual(status.LastError, "");
    assert.equal((await apiEntry(web))?.state, "connecting");
    await daemon.logLine((line) => line.startsWith("quorvel35d: sparkplug: lost the connection to"));
    await daemon.logLine((line) => line === "quorvel35d: sparkplug: storing changes (no MQTT server)");

    // Back: a new session once the host is there again, the store drained to it as history.
    broker = await startBroker(plant.directory, port);
    host = await startHost(plant.directory, port, "test-host-2");
    await until(async () => (status = await read()).Connected && status.Born && status.StoredChanges === 0, "connected, store drained");
    assert.ok(status.BdSeq !== firstBdSeq, "a new session has a new bdSeq");
    await daemon.logLine((line) => /^quorvel35d: sparkplug: store drained: \d+ historical changes sent$/.test(line));
    await until(() => host.decoded().some((m) => m.topic.startsWith(topic("DDATA")) && m.metrics.some((x) => x.historical)),
        "historical changes at the host");
    await until(() => PLCS.every((plc) => on(host.decoded(), topic("DBIRTH", plc)).length === 1), "births again");

    // SIGTERM: NDEATH with the session's bdSeq, said by the node before the core stops.
    await closeSession();
    assert.equal(await daemon.stop("SIGTERM"), 0);
    await until(() => on(host.decoded(), topic("NDEATH")).length === 1, "NDEATH at the host");
    const death = on(host.decoded(), topic("NDEATH"))[0];
    assert.equal(death.metrics.find((m) => m.name === "bdSeq")?.value, String(status.BdSeq));
    const log = daemon.log();
    const ended = log.findIndex((line) => line.includes("sparkplug: session with ") && line.endsWith("ended: stopping"));
    assert.ok(ended >= 0, "the node ended its session itself");
    assert.ok(ended < log.indexOf("quorvel35d: stopped"), "before the service had stopped");
});
