// The Sparkplug B edge node inside quorvel35d: started on the service's own core once the OPC UA
// endpoint is up (so the PLCs are polled once for both), told of every reload, stopped (NDEATH
// first) before the core. Its state shows in EndpointStatus/Sparkplug, in the HTTPS API's front
// ends and in the service log, whose rule bounds the lines that outside events cause.
import { AccessLevelFlag, DataType, NodeId, Variant, VariantArrayType } from "node-opcua-client";
import { NODE_IDS } from "./node_ids.js";

// The edge node's own status object; its variables follow it.
export const SPARKPLUG_STATUS_ID = NODE_IDS.sparkplugStatus;
// How long a stop may take before the service goes on stopping without it: the node waits two
// seconds at most for the server to take NDEATH, plus a write under way (a PLC's time-out).
export const STOP_WAIT_MS = 10000;

const READ_ONLY = AccessLevelFlag.CurrentRead;

/** What the binding's status() says when there is no edge node at all. */
export const OFF_STATUS = Object.freeze({
    state: "off", settingsFile: "", problem: "", groupId: "", edgeNodeId: "", primaryHostId: "",
    server: "", connected: false, born: false, hostOnline: false, stored: 0, dropped: 0,
    refusedWrites: 0, malformedCommands: 0, bdSeq: -1, lastError: "", restarts: 0,
});

// UInt64 as node-opcua takes it: [high, low] 32-bit words.
const uint64 = (number) => {
    const value = Number.isFinite(number) && number > 0 ? Math.floor(number) : 0;
    return [Math.floor(value / 2 ** 32), value % 2 ** 32];
};

/**
 * The variables of EndpointStatus/Sparkplug: [name, id offset, data type, value of a status].
 * Exported for the tests of the mapping.
 */
export const STATUS_VARIABLES = [
    ["State", 1, DataType.String, (s) => s.state],
    ["EdgeNode", 2, DataType.String, (s) => (s.groupId ? `${s.groupId}/${s.edgeNodeId}` : "")],
    ["Server", 3, DataType.String, (s) => s.server],
    ["Connected", 4, DataType.Boolean, (s) => s.connected],
    ["Born", 5, DataType.Boolean, (s) => s.born],
    ["PrimaryHost", 6, DataType.String, (s) => s.primaryHostId],
    ["PrimaryHostOnline", 7, DataType.Boolean, (s) => s.hostOnline],
    ["StoredChanges", 8, DataType.UInt64, (s) => uint64(s.stored)],
    ["DroppedChanges", 9, DataType.UInt64, (s) => uint64(s.dropped)],
    ["RefusedWrites", 10, DataType.UInt64, (s) => uint64(s.refusedWrites)],
    ["MalformedCommands", 11, DataType.UInt64, (s) => uint64(s.malformedCommands)],
    ["BdSeq", 12, DataType.Int32, (s) => s.bdSeq],
    ["LastError", 13, DataType.String, (s) => s.lastError],
    ["Problem", 14, DataType.String, (s) => s.problem],
];

const ENDPOINT_STATUS_ID = NODE_IDS.statusObject;

/** Adds Sparkplug to the namespace's EndpointStatus, when there is one. */
export function addSparkplugStatus(namespace, read) {
    const status = namespace?.findNode(new NodeId(NodeId.NodeIdType.NUMERIC, ENDPOINT_STATUS_ID, namespace.index));
    return status ? addSparkplugStatusNodes(namespace, status, read) : null;
}

/** Adds EndpointStatus/Sparkplug; `read()` gives the front end's status (OFF_STATUS when none). */
export function addSparkplugStatusNodes(namespace, status, read) {
    const ns = namespace.index;
    const object = namespace.addObject({
        componentOf: status,
        browseName: { name: "Sparkplug", namespaceIndex: ns },
        nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, SPARKPLUG_STATUS_ID, ns),
    });
    // One status per turn of the event loop, however many variables a read asks for.
    let snapshot = null;
    const current = () => {
        if (!snapshot) {
            snapshot = OFF_STATUS;
            setImmediate(() => { snapshot = null; });
            try {
                snapshot = { ...OFF_STATUS, ...read() };
            } catch {
                // A status that cannot be had reads as off rather than failing the whole read.
            }
        }
        return snapshot;
    };
    for (const [name, offset, dataType, pick] of STATUS_VARIABLES) {
        namespace.addVariable({
            componentOf: object,
            browseName: { name, namespaceIndex: ns },
            nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, SPARKPLUG_STATUS_ID + offset, ns),
            dataType,
            accessLevel: READ_ONLY,
            userAccessLevel: READ_ONLY,
            minimumSamplingInterval: 1000,
            // Scalar said outright: a UInt64's [high, low] would otherwise be taken for an array.
            value: { get: () => new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: pick(current()) }) },
        });
    }
    return object;
}

/**
 * The edge node's log lines into the service log: a line of its own life (kind "") is always
 * written; one of an outside event goes through the service's rule per kind and subject.
 */
export function sparkplugLogSink(serviceLog) {
    return (kind, subject, text) => {
        const line = `sparkplug: ${text}`;
        if (!kind) serviceLog.info(line);
        else serviceLog.event(kind, subject || kind, line);
    };
}

/**
 * The HTTPS API's front-end entry: `state` and a one-line `detail` as every front end gives
 * them, and the fields behind the detail for a page or a script that wants them one by one.
 */
export function frontEndEntry(status) {
    const s = { ...OFF_STATUS, ...status };
    const state = s.state !== "running" ? s.state : s.born ? "online" : s.connected ? "waiting for the primary host" : "connecting";
    const parts = [];
    if (s.state === "running" || s.state === "stopped") {
        if (s.server) parts.push(s.server);
        if (s.groupId) parts.push(`edge node ${s.groupId}/${s.edgeNodeId}`);
        if (s.primaryHostId) parts.push(`primary host ${s.primaryHostId} ${s.hostOnline ? "online" : "offline"}`);
        parts.push(`${s.stored} stored changes${s.dropped ? `, ${s.dropped} dropped` : ""}`);
        if (s.lastError) parts.push(`last error: ${s.lastError}`);
    }
    if (s.problem) parts.push(s.problem);
    return {
        state,
        detail: parts.length ? parts.join(", ") : null,
        address: s.server || null,
        edgeNode: s.groupId ? `${s.groupId}/${s.edgeNodeId}` : null,
        primaryHost: s.primaryHostId || null,
        primaryHostOnline: s.hostOnline,
        storedChanges: s.stored,
        droppedChanges: s.dropped,
        lastError: s.lastError || null,
        problem: s.problem || null,
    };
}

/**
 * The front end as the service runs it. `binding` is the addon's startSparkplug (the edge node on
 * the bridge's core); `options` { registryFile, stateDir }.
 */
export class SparkplugFrontEnd {
    #node = null;
    #stopping = null;

    constructor(binding, serviceLog, { stopWaitMs = STOP_WAIT_MS } = {}) {
        this.binding = binding;
        this.serviceLog = serviceLog;
        this.stopWaitMs = stopWaitMs;
    }

    /** Starts the node; resolves with the start's result: running, off (no settings) or failed. */
    async start(bridge, options) {
        if (typeof this.binding !== "function") return { state: "off", reason: "the addon has no Sparkplug B front end" };
        let node;
        let started;
        try {
            node = this.binding(bridge, options, sparkplugLogSink(this.serviceLog));
            // Known before the start has ended: a stop meanwhile (SIGTERM while the first values
            // come) is carried out after it, so the node never outlives the core unannounced.
            this.#node = node;
            started = await node.start();
        } catch (err) {
            // The OPC UA endpoint serves on without it: one front end's fault is its own.
            this.serviceLog.info(`sparkplug: cannot start: ${err.message}`);
            return { state: "failed", reason: err.message };
        }
        const state = node.status().state;
        // Off is the usual case and says nothing at start (EndpointStatus/Sparkplug/Problem
        // names the file looked for); a file that is there but unusable is told.
        if (state === "failed") this.serviceLog.info(`sparkplug: cannot start: ${started.error}`);
        return { state, reason: started.error };
    }

    status() {
        return this.#node ? this.#node.status() : OFF_STATUS;
    }

    /** After a reload of the service: the settings read again, the new plant taken at once. */
    async reloaded() {
        if (this.#node && !this.#stopping) await this.#node.reloaded();
    }

    /** NDEATH and the disconnect; the service's stop goes on after STOP_WAIT_MS whatever happens. */
    stop() {
        if (!this.#node) return Promise.resolve();
        if (this.#stopping) return this.#stopping;
        let timer;
        const bound = new Promise((resolve) => {
            timer = setTimeout(() => {
                this.serviceLog.info(`sparkplug: the edge node did not stop within ${this.stopWaitMs} ms; stopping the service anyway`);
                resolve();
            }, this.stopWaitMs);
        });
        this.#stopping = Promise.race([this.#node.stop().catch(() => {}), bound]).finally(() => clearTimeout(timer));
        return this.#stopping;
    }
}
