// The service as the web front end sees it: the service core through the addon's Bridge (status,
// the PLCs' link states, browse, describe, reads by age, writes and acknowledgements with the
// caller, the core's feeds, its configuration check and reload outcome), beside the OPC UA
// endpoint that shares the process (its users, its alarm conditions, its serialised reload).
// The rest of web/ knows only this interface:
//   status(), plcs(), serverCounters(), browse(branch), describe(items), read(items, source),
//   write(identity, pairs), subscribe(items, rate, deadband, sink), conditions(), recentEvents(),
//   onEvent(listener), ack(identity, comment, pairs), configCheck(), reload(identity), counters(),
//   authenticate(user, password, address), mayWrite(identity), addFrontEnd(name, describe).
// Every method answers promptly: nothing waits on a PLC but read (from the device) and write.
import { CoreFeeds } from "./core_feeds.js";
import { configurationFile } from "./plant_files.js";
import { PlcLinks } from "./plc_links.js";
import { E_ACCESSDENIED, E_INVALIDARG, E_UNEXPECTED, failed, OPC_E_INVALIDCONFIGFILE, OPC_E_UNKNOWNITEMID, resultObject } from "./results.js";
import { itemValue, qualityText, valueJson, varTypeName } from "./values.js";

const STATE_NAMES = { 0: "not running", 1: "running", 2: "failed", 3: "no configuration", 4: "suspended", 5: "test" };
const CONDITION_EVENT = 4;
const EVENT_TYPES = { 1: "simple", 2: "tracking", 4: "condition" };
const STATE_ACTIVE = 2;
const STATE_ACKED = 4;
const COUNTERS_BRANCH = "__Counters";
const RECENT_EVENTS = 500;
// A read from the cache: whatever any feed of the service keeps (the core's read by age, the
// longest age there is short of the server's bare cache, whose values of items its read group
// does not scan say "out of service"); an item nobody watches is read from the PLC.
const CACHE_MAX_AGE_MS = 0xfffffffe;
// The server's own counters of device traffic, for the whole server (it counts none per PLC).
const SERVER_COUNTERS = [["tagDeviceReads", 177], ["tagDeviceWrites", 178], ["tagCacheUpdates", 179]];

/** An error of the service: the HRESULT and, where it helps, what it concerns. */
export class ServiceError extends Error {
    constructor(hr, detail = "") {
        const result = resultObject(hr);
        super(detail ? `${detail}: ${result.text}` : result.text);
        this.hr = hr >>> 0;
        this.detail = detail;
    }
}

// Who calls, for the core's log line of a write or an acknowledgement.
function attributesJson(attributes) {
    if (!attributes) return null;
    const entries = Object.entries(attributes);
    if (entries.length === 0) return null;
    return Object.fromEntries(entries.map(([name, value]) => [name, valueJson(value, 0)]));
}

function eventJson(event) {
    const condition = event.eventType === CONDITION_EVENT;
    return {
        source: event.source,
        time: event.time ? new Date(event.time).toISOString() : null,
        message: event.message,
        type: EVENT_TYPES[event.eventType] ?? String(event.eventType),
        category: event.category >>> 0,
        severity: event.severity,
        condition: condition ? event.condition : null,
        subCondition: condition ? event.subCondition : null,
        changeMask: condition ? event.changeMask : null,
        newState: condition ? event.newState : null,
        active: condition ? (event.newState & STATE_ACTIVE) !== 0 : null,
        acknowledged: condition ? (event.newState & STATE_ACKED) !== 0 : null,
        quality: condition ? event.quality : null,
        ackRequired: condition ? event.ackRequired : null,
        actor: event.actor || null,
        attributes: attributesJson(event.attributes),
    };
}

export class EndpointService {
    /**
     * `endpoint` is the running Endpoint of ua/src; `reload` the process's serialised reload
     * (the one SIGHUP takes), endpoint.reload() when not given.
     */
    constructor(endpoint, { reload, startTime = new Date(), log = () => {} } = {}) {
        this.endpoint = endpoint;
        this.bridge = endpoint.bridge;
        this.doReload = reload ?? (() => endpoint.reload());
        this.startTime = startTime;
        this.log = log;
        // The front ends of the process, each { name, describe() -> { state, detail } }.
        this.frontEnds = [{ name: "OPC UA", describe: () => ({ state: endpoint.server ? "running" : "stopped", detail: endpoint.server?.getEndpointUrl?.() ?? null }) }];
        this.feeds = new CoreFeeds(this.bridge, { log });
        this.links = new PlcLinks(this.bridge, this.feeds);
        this.eventListeners = new Set();
        this.events = [];
        this.tree = null;
        this.lastReload = null;
        this.reloadOutcome = null;
        this.hook();
        this.links.start(this.treeIndex().leavesBelow);
    }

    // The service adds its own work after the endpoint's: the alarm events, and after a reload
    // the tree and the PLCs read anew. The core's reload outcome is kept as the endpoint's
    // reload receives it (the addon's methods are read-only on its prototype: the instance
    // gets its own).
    hook() {
        const endpoint = this.endpoint;
        const alarms = endpoint.alarms;
        const onEvents = alarms.onEvents.bind(alarms);
        alarms.onEvents = (batch) => {
            try {
                onEvents(batch);
            } finally {
                this.onEvents(batch);
            }
        };
        const reload = endpoint.reload.bind(endpoint);
        // Also after a reload that failed half-way: whatever server runs now is read afresh. A
        // reload refused swapped nothing.
        endpoint.reload = async (...args) => {
            let outcome;
            try {
                outcome = await reload(...args);
                return outcome;
            } finally {
                if (!outcome?.refused) this.afterReload();
            }
        };
        const bridgeReload = this.bridge.reload.bind(this.bridge);
        Object.defineProperty(this.bridge, "reload", {
            configurable: true,
            value: async (...args) => {
                const outcome = await bridgeReload(...args);
                this.reloadOutcome = outcome;
                return outcome;
            },
        });
    }

    addFrontEnd(name, describe) {
        this.frontEnds.push({ name, describe });
    }

    /** Lets go of the service's feeds; for the front end's stop. */
    close() {
        this.links.stop();
        this.feeds.close();
    }

    // ---------------------------------------------------------------------------------------
    // Status and PLCs

    coreStatus() {
        try {
            return this.bridge.status();
        } catch {
            return { error: E_UNEXPECTED };
        }
    }

    status() {
        const running = this.endpoint.running;
        const status = this.coreStatus();
        const good = running && !failed(status.error);
        const time = (ms) => (ms ? new Date(ms).toISOString() : null);
        return {
            state: good ? status.state : 0,
            stateName: STATE_NAMES[good ? status.state : 0] ?? String(status.state),
            serviceState: status.serviceState ?? null,
            configurationFile: configurationFile(),
            configurationProblem: this.endpoint.problem ?? status.configurationProblem ?? null,
            serviceStartTime: this.startTime.toISOString(),
            serverStartTime: good ? time(status.startTime) : null,
            currentTime: good ? time(status.currentTime) : new Date().toISOString(),
            lastUpdateTime: good ? time(status.lastUpdateTime) : null,
            groupCount: good ? status.groupCount : 0,
            sharedGroups: good && Array.isArray(status.groups) ? status.groups.length : 0,
            version: this.endpoint.options.version ?? (good ? status.version : null),
            vendorInfo: good ? status.vendorInfo : null,
            items: this.endpoint.model.leaves.size,
            lastReload: this.lastReload,
            liveFeeds: this.feeds.statistics(),
            frontEnds: this.frontEnds.map(({ name, describe }) => {
                let described = null;
                try {
                    described = describe();
                } catch { /* told as unknown */ }
                const { state = "unknown", detail = null } = described ?? {};
                return { name, state, detail };
            }),
        };
    }

    plcs() {
        return this.links.list();
    }

    /** The server's counters of device traffic, for the whole server; null where one cannot be read. */
    serverCounters() {
        const out = {};
        for (const [name, id] of SERVER_COUNTERS) {
            let answer = null;
            try {
                answer = this.endpoint.running ? this.bridge.counter(id) : null;
            } catch { /* told as null */ }
            out[name] = answer && !failed(answer.error) ? answer.value >>> 0 : null;
        }
        return out;
    }

    // ---------------------------------------------------------------------------------------
    // The tree

    treeIndex() {
        if (this.tree) return this.tree;
        const browsed = this.endpoint.running ? this.bridge.browse() : { error: E_UNEXPECTED, entries: [] };
        const children = new Map([["", { branches: [], leaves: [] }]]);
        const leaves = new Set();
        for (const entry of browsed.entries) {
            if (entry.branch && !children.has(entry.itemId)) children.set(entry.itemId, { branches: [], leaves: [] });
        }
        for (const entry of browsed.entries) {
            const parent = children.get(entry.parentId);
            if (!parent) continue;
            if (entry.branch) parent.branches.push({ item: entry.itemId, name: entry.name });
            else {
                parent.leaves.push({ item: entry.itemId, name: entry.name });
                leaves.add(entry.itemId);
            }
        }
        const leavesBelow = (branch, limit) => {
            const found = [];
            const walk = (id) => {
                const node = children.get(id);
                if (!node) return;
                for (const leaf of node.leaves) if (found.length < limit && !leaf.item.startsWith(COUNTERS_BRANCH)) found.push(leaf.item);
                for (const sub of node.branches) if (found.length < limit) walk(sub.item);
            };
            walk(branch);
            return found;
        };
        this.tree = { error: browsed.error >>> 0, children, leaves, leavesBelow, described: new Map() };
        return this.tree;
    }

    browse(branch = "") {
        const tree = this.treeIndex();
        const node = tree.children.get(branch);
        if (!node) throw new ServiceError(E_INVALIDARG, branch);
        return { branch, branches: node.branches, leaves: node.leaves };
    }

    describe(items) {
        const tree = this.treeIndex();
        const unknown = items.filter((item) => !tree.described.has(item));
        if (unknown.length > 0) {
            const result = this.bridge.describe(unknown);
            for (const leaf of result.leaves) tree.described.set(leaf.itemId, leaf);
        }
        return items.map((item) => {
            const leaf = tree.described.get(item);
            const error = leaf ? leaf.error >>> 0 : OPC_E_UNKNOWNITEMID;
            const out = { item, error };
            if (!failed(error)) {
                Object.assign(out, {
                    type: varTypeName(leaf.canonicalType),
                    readable: (leaf.accessRights & 1) !== 0,
                    writable: (leaf.accessRights & 2) !== 0,
                    euType: ["none", "analog", "enumerated"][leaf.euType] ?? String(leaf.euType),
                    euInfo: leaf.euInfo === undefined ? null : valueJson(leaf.euInfo, 0),
                });
            } else {
                out.errorName = resultObject(error).name;
                out.errorText = resultObject(error).text;
            }
            return out;
        });
    }

    // ---------------------------------------------------------------------------------------
    // Reads and writes: the core's, a read by age (0: from the device).

    /** `maxAge` in ms, when given, instead of the source's: what is at most that old answers at once. */
    async read(items, source = "device", maxAge = undefined) {
        if (!this.endpoint.running) throw new ServiceError(E_UNEXPECTED);
        const age = maxAge ?? (source === "cache" ? CACHE_MAX_AGE_MS : 0);
        const results = await this.bridge.read(items, age);
        return items.map((item, k) => itemValue(item, results[k]));
    }

    // A user removed from the users file may not write from the next request on, whatever
    // session it still holds. A caller of the local socket ("local:<uid>", a name that no users
    // file can hold) is vouched for by the kernel and the socket's mode instead.
    mayWrite(identity) {
        const user = identity?.user;
        if (typeof user === "string" && user.startsWith("local:")) return true;
        return this.endpoint.users.has(user) || this.endpoint.options.allowAnonymousWrites === true;
    }

    // Who calls, for the core's log line: the user, the address, this front end.
    callerOf(identity) {
        return { user: identity?.user ?? "anonymous", address: identity?.address ?? "", frontEnd: "web" };
    }

    /** `pairs` [{ item, value }]; the identity's right first, then one write each. */
    async write(identity, pairs) {
        if (!this.mayWrite(identity)) throw new ServiceError(E_ACCESSDENIED);
        if (!this.endpoint.running) throw new ServiceError(E_UNEXPECTED);
        const caller = this.callerOf(identity);
        const results = await Promise.all(pairs.map(({ item, value }) => this.bridge.write(item, value, caller)));
        return pairs.map(({ item }, k) => {
            const error = results[k] >>> 0;
            return error === 0 ? { item, error } : { item, error, errorName: resultObject(error).name, errorText: resultObject(error).text };
        });
    }

    // ---------------------------------------------------------------------------------------
    // Live values: the core's feeds (core_feeds.js); `sink.push(slot)` receives each change of
    // the subscription's items, right as it comes.

    subscribe(items, rate, deadband, sink) {
        return this.feeds.subscribe(items, rate, deadband, sink);
    }

    // After a reload the tree and the PLC list are read anew; the feeds carry on (the core
    // attached their items to the new server).
    afterReload() {
        this.tree = null;
        this.links.start(this.treeIndex().leavesBelow);
    }

    // ---------------------------------------------------------------------------------------
    // Alarms and events

    onEvents(batch) {
        for (const event of batch.events ?? []) {
            let json;
            try {
                json = eventJson(event);
            } catch {
                continue;
            }
            this.events.push(json);
            if (this.events.length > RECENT_EVENTS) this.events.splice(0, this.events.length - RECENT_EVENTS);
            for (const listener of this.eventListeners) {
                try {
                    listener(json);
                } catch (err) {
                    this.log(`web: an event stream failed: ${err.message}`);
                }
            }
        }
    }

    recentEvents() {
        return this.events.slice();
    }

    onEvent(listener) {
        this.eventListeners.add(listener);
        return () => this.eventListeners.delete(listener);
    }

    conditions() {
        const known = this.endpoint.alarms.conditions;
        if (!this.endpoint.running || !this.endpoint.alarms.started) return [];
        const sources = [...new Set([...known.values()].map((entry) => entry.source))];
        if (sources.length === 0) return [];
        const { conditions } = this.bridge.conditions(sources);
        return conditions.filter((info) => known.has(`${info.source}\n${info.condition}`)).map((info) => {
            const active = (info.state & STATE_ACTIVE) !== 0;
            const time = active ? info.lastActive : info.lastInactive;
            return {
                source: info.source,
                condition: info.condition,
                active,
                acknowledged: (info.state & STATE_ACKED) !== 0,
                subCondition: info.subCondition || null,
                severity: info.severity,
                message: info.message,
                time: time ? new Date(time).toISOString() : null,
                quality: info.quality,
                qualityText: qualityText(info.quality),
            };
        }).sort((a, b) => (a.source < b.source ? -1 : a.source > b.source ? 1 : a.condition < b.condition ? -1 : 1));
    }

    /** `pairs` [{ source, condition }]: one AckCondition each, as the identity, with `comment`. */
    ack(identity, comment, pairs) {
        if (!this.mayWrite(identity)) throw new ServiceError(E_ACCESSDENIED);
        if (!this.endpoint.running || !this.endpoint.alarms.started) throw new ServiceError(E_UNEXPECTED);
        return pairs.map(({ source, condition }) => {
            const entry = this.endpoint.alarms.conditions.get(`${source}\n${condition}`);
            const hr = entry
                ? this.bridge.acknowledge(source, condition, comment, entry.activeTime, entry.cookie, this.callerOf(identity)) >>> 0
                : E_INVALIDARG;
            const out = { source, condition, error: hr, errorName: resultObject(hr).name };
            if (failed(hr)) out.errorText = resultObject(hr).text;
            return out;
        });
    }

    // ---------------------------------------------------------------------------------------
    // Configuration and counters

    /**
     * The core's check of the file the registry names: loaded as the server loads it, without a
     * server. `problems` are what the load said of a file that does not load whole.
     */
    async configCheck() {
        const registryProblem = this.endpoint.registryProblem?.();
        if (registryProblem) return { file: null, ok: false, result: OPC_E_INVALIDCONFIGFILE, problem: registryProblem, problems: [registryProblem] };
        let check;
        try {
            check = await this.endpoint.checkConfiguration();
        } catch (err) {
            check = { whole: false, result: E_UNEXPECTED, problem: err.message, reports: [] };
        }
        const ok = check.whole === true;
        const reports = Array.isArray(check.reports) ? check.reports : [];
        const problems = ok ? [] : reports.length > 0 ? reports : [check.problem ?? resultObject(check.result).text];
        return { file: check.file || configurationFile(), ok, result: check.result >>> 0, problem: check.problem ?? null, problems };
    }

    /** Checks first; a file that fails the check is refused and the running one kept. */
    async reload(identity) {
        const check = await this.configCheck();
        if (!check.ok) throw Object.assign(new ServiceError(OPC_E_INVALIDCONFIGFILE, check.file ?? ""), { check });
        // The core checks the file once more (it may have changed since) and tells a refusal in
        // its outcome; the running configuration stays then.
        this.reloadOutcome = null;
        const outcome = await this.doReload(identity);
        if (outcome?.refused) {
            throw Object.assign(new ServiceError(OPC_E_INVALIDCONFIGFILE, outcome.refused),
                { check: { ...check, ok: false, problem: outcome.refused, problems: [outcome.refused] } });
        }
        const items = typeof outcome === "number" ? outcome : outcome?.count;
        const core = this.reloadOutcome;
        const problem = this.endpoint.problem ?? null;
        const reattached = core ? core.reattached : null;
        const vanished = core ? core.vanished : null;
        this.lastReload = { time: new Date().toISOString(), items, problem, reattached, vanished };
        return { check, items, problem, reattached, vanished };
    }

    async counters() {
        const tree = this.treeIndex();
        const names = [...tree.leaves].filter((item) => item.startsWith(`${COUNTERS_BRANCH}.`));
        if (names.length === 0) return { enabled: false, counters: [] };
        const values = await this.read(names, "device");
        return { enabled: true, counters: values.map((one) => ({ name: one.item.slice(COUNTERS_BRANCH.length + 1), value: one.value, error: one.error })) };
    }

    // ---------------------------------------------------------------------------------------
    // Users: the service's one store, the same as for OPC UA, under its rule for failed logins
    // (an address slowed over OPC UA is slowed here too). { ok, busy }: busy when too many
    // attempts from the address are waiting.

    async authenticate(user, password, address) {
        const outcome = await this.endpoint.users.verify(String(user ?? ""), password, address);
        return { ok: outcome.valid, busy: outcome.busy };
    }
}
