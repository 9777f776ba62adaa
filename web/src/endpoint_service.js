// The service as the web front end sees it, made of today's OPC UA endpoint: its addon bridge
// (reads, writes, browse, feeds, the alarm side), its users and its reload. This file is the one
// to rewrite when the service core takes over; the rest of web/ knows only this interface:
//   status(), plcs(), browse(branch), describe(items), read(items, source), write(identity, pairs),
//   subscribe(items, rate, deadband, sink), conditions(), recentEvents(), onEvent(listener),
//   ack(identity, comment, pairs), configCheck(), reload(identity), counters(),
//   authenticate(user, password, address), mayWrite(identity), addFrontEnd(name, state).
// Every method answers promptly: nothing waits on a PLC but read (from the device) and write.
import { checkConfiguration, configurationFile, devicesOf } from "./plant_files.js";
import { E_ACCESSDENIED, E_INVALIDARG, E_UNEXPECTED, failed, OPC_E_INVALIDCONFIGFILE, OPC_E_UNKNOWNITEMID, resultObject } from "./results.js";
import { itemValue, qualityText, valueJson, varTypeName } from "./values.js";

const STATE_NAMES = { 0: "not running", 1: "running", 2: "failed", 3: "no configuration", 4: "suspended", 5: "test" };
const CONDITION_EVENT = 4;
const EVENT_TYPES = { 1: "simple", 2: "tracking", 4: "condition" };
const STATE_ACTIVE = 2;
const STATE_ACKED = 4;
const COUNTERS_BRANCH = "__Counters";
// Each PLC's health is told by a few of its items in a group of this rate: a PLC that stops
// answering turns their quality to a communication failure within a rate or two.
const HEALTH_RATE_MS = 1000;
const HEALTH_ITEMS = 3;
const RECENT_EVENTS = 500;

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
function callerOf(identity) {
    return { user: identity?.user ?? "anonymous", address: identity?.address ?? "", frontEnd: "web" };
}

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
        this.frontEnds = new Map([["OPC UA", () => ({ state: endpoint.server ? "running" : "stopped", address: endpoint.server?.getEndpointUrl?.() ?? null })]]);
        this.feeds = new Map(); // feed number -> { item, key, last, users: Set of subscriptions }
        this.feedOfKey = new Map(); // "rate\ndeadband\nitem" -> feed number
        this.subscriptions = new Set();
        this.eventListeners = new Set();
        this.events = [];
        this.tree = null;
        this.health = new Map(); // device name -> { device, items: Map item -> result, state, since, lastError }
        this.lastReload = null;
        // Each item's latest value from any of the service's groups (UA, alarms, health, streams):
        // the cache a cache read answers from, since the read group itself is never scanned.
        // At most one entry per item of the tree; emptied with every reload.
        this.scanned = new Map();
        this.hook();
        this.startHealth();
    }

    // The endpoint's addon callbacks are methods of the endpoint called by name; the service adds
    // its own work after the endpoint's, and re-feeds its subscriptions after every reload.
    hook() {
        const endpoint = this.endpoint;
        const onChanges = endpoint.onChanges.bind(endpoint);
        endpoint.onChanges = (...columns) => {
            try {
                onChanges(...columns);
            } finally {
                this.onChanges(...columns);
            }
        };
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
        // Also after a reload that failed half-way: whatever server runs now is fed afresh. A
        // reload refused by the check swapped nothing: the feeds in use stay as they are.
        endpoint.reload = async (...args) => {
            let outcome;
            try {
                outcome = await reload(...args);
                return outcome;
            } finally {
                if (!outcome?.refused) this.afterReload();
            }
        };
    }

    addFrontEnd(name, state) {
        this.frontEnds.set(name, state);
    }

    // ---------------------------------------------------------------------------------------
    // Status and PLCs

    status() {
        const running = this.endpoint.running;
        const status = running ? this.bridge.status() : null;
        const good = status && !failed(status.error);
        const time = (ms) => (ms ? new Date(ms).toISOString() : null);
        return {
            state: good ? status.state : 0,
            stateName: STATE_NAMES[good ? status.state : 0] ?? String(status.state),
            configurationFile: configurationFile(),
            configurationProblem: this.endpoint.problem ?? null,
            serviceStartTime: this.startTime.toISOString(),
            serverStartTime: good ? time(status.startTime) : null,
            currentTime: good ? time(status.currentTime) : new Date().toISOString(),
            lastUpdateTime: good ? time(status.lastUpdateTime) : null,
            groupCount: good ? status.groupCount : 0,
            version: this.endpoint.options.version ?? (good ? status.version : null),
            vendorInfo: good ? status.vendorInfo : null,
            items: this.endpoint.model.leaves.size,
            lastReload: this.lastReload,
            frontEnds: [...this.frontEnds].map(([name, state]) => ({ name, ...state() })),
        };
    }

    startHealth() {
        this.stopHealth();
        const tree = this.treeIndex();
        for (const device of devicesOf(configurationFile())) {
            const record = { device, feeds: [], items: new Map(), state: "unknown", since: new Date().toISOString(), lastError: null, lastErrorTime: null };
            const leaves = tree.leavesBelow(device.name, HEALTH_ITEMS);
            if (leaves.length === 0) record.state = "no items";
            for (const item of leaves) {
                const result = this.endpoint.sharedFeeds.monitor(item, HEALTH_RATE_MS, 0);
                if (result.feed) record.feeds.push(result.feed);
                this.healthFeeds.set(result.feed, { record, item });
            }
            this.health.set(device.name, record);
        }
    }

    stopHealth() {
        for (const feed of this.healthFeeds?.keys() ?? []) if (feed) this.endpoint.sharedFeeds.unmonitor(feed);
        this.healthFeeds = new Map();
        this.health = new Map();
    }

    noteHealth(feed, result) {
        const held = this.healthFeeds.get(feed);
        if (!held) return;
        const { record } = held;
        record.items.set(held.item, { quality: result.quality, error: result.error >>> 0 });
        // The worst of the PLC's items: one item that cannot be read says the link is down,
        // whatever a fixed or simulated item beside it shows.
        let worst = null;
        for (const [item, one] of record.items) {
            const bad = failed(one.error) || (one.quality & 0xc0) === 0;
            if (bad && !worst) worst = { item, ...one };
        }
        const state = worst ? "not answering" : "answering";
        if (worst) {
            const reason = failed(worst.error) && (worst.quality & 0xfc) === 0
                ? resultObject(worst.error).text : qualityText(worst.quality);
            record.lastError = `${worst.item}: ${reason}`;
            record.lastErrorTime = new Date().toISOString();
        }
        if (state !== record.state) {
            record.state = state;
            record.since = new Date().toISOString();
        }
    }

    plcs() {
        return [...this.health.values()].map((record) => ({
            name: record.device.name,
            address: record.device.address,
            port: record.device.port,
            link: record.state,
            since: record.since,
            lastError: record.lastError,
            lastErrorTime: record.lastErrorTime,
            // Today's endpoint does not count exchanges per PLC: the service core will.
            exchanges: null,
            failures: null,
        }));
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
    // Reads and writes

    async read(items, source = "device") {
        if (!this.endpoint.running) throw new ServiceError(E_UNEXPECTED);
        if (source === "cache") {
            const rest = items.filter((item) => !this.scanned.has(item));
            const fromServer = rest.length > 0 ? await this.bridge.read(rest, false) : [];
            const answered = new Map(rest.map((item, k) => [item, itemValue(item, fromServer[k])]));
            return items.map((item) => this.scanned.get(item) ?? answered.get(item));
        }
        const results = await this.bridge.read(items, true);
        return items.map((item, k) => itemValue(item, results[k]));
    }

    // The latest value of the feed's item, whoever asked for the feed.
    noteScanned(feed, value, quality, timestamp, error, vt) {
        const item = this.feeds.get(feed)?.item ?? this.healthFeeds.get(feed)?.item ?? this.endpoint.feeds.get(feed)?.entry?.itemId;
        if (typeof item !== "string") return;
        this.scanned.set(item, itemValue(item, { error, quality, timestamp, value, vt: value === null || value === undefined ? 0 : vt }));
    }

    // A user removed from the users file may not write from the next request on, whatever
    // session it still holds. A caller of the local socket ("local:<uid>", a name that no users
    // file can hold) is vouched for by the kernel and the socket's mode instead.
    mayWrite(identity) {
        const user = identity?.user;
        if (typeof user === "string" && user.startsWith("local:")) return true;
        return this.endpoint.users.has(user) || this.endpoint.options.allowAnonymousWrites === true;
    }

    /** `pairs` [{ item, value }]; the identity's right first, then one DA write each. */
    async write(identity, pairs) {
        if (!this.mayWrite(identity)) throw new ServiceError(E_ACCESSDENIED);
        if (!this.endpoint.running) throw new ServiceError(E_UNEXPECTED);
        const caller = callerOf(identity);
        const results = await Promise.all(pairs.map(({ item, value }) => this.bridge.write(item, value, caller)));
        return pairs.map(({ item }, k) => {
            const error = results[k] >>> 0;
            return error === 0 ? { item, error } : { item, error, errorName: resultObject(error).name, errorText: resultObject(error).text };
        });
    }

    // ---------------------------------------------------------------------------------------
    // Live values: one DA feed per item, rate and deadband, shared by every subscription that
    // asks for the same; `sink(changes)` receives each batch's changes of the subscription's items.

    subscribe(items, rate, deadband, sink) {
        const subscription = { feeds: new Set(), sink, closed: false };
        const results = [];
        const initial = [];
        const shared = [];
        for (const item of items) {
            const key = `${rate}\n${deadband}\n${item}`;
            let feed = this.feedOfKey.get(key);
            if (feed === undefined) {
                const result = this.endpoint.running ? this.endpoint.sharedFeeds.monitor(item, rate, deadband) : { feed: 0, error: E_UNEXPECTED };
                if (!result.feed) {
                    const error = result.error >>> 0;
                    results.push({ item, error, errorName: resultObject(error).name, errorText: resultObject(error).text });
                    continue;
                }
                feed = result.feed;
                this.feedOfKey.set(key, feed);
                this.feeds.set(feed, { item, key, rate, deadband, last: null, users: new Set() });
                // The bridge shares one DA item per group: a feed the endpoint or the health
                // watch already has sends no new first value, so one is read from the device.
                if (this.endpoint.feeds.has(feed) || this.healthFeeds.has(feed)) shared.push(item);
            } else {
                // Each user of a feed holds one reference on the bridge's item.
                this.endpoint.sharedFeeds.monitor(item, rate, deadband);
            }
            const fed = this.feeds.get(feed);
            if (subscription.feeds.has(feed)) {
                this.endpoint.sharedFeeds.unmonitor(feed);
            } else {
                fed.users.add(subscription);
                subscription.feeds.add(feed);
            }
            results.push({ item, error: 0 });
            if (fed.last) initial.push(fed.last);
        }
        this.subscriptions.add(subscription);
        subscription.close = () => this.unsubscribe(subscription);
        if (initial.length > 0) queueMicrotask(() => !subscription.closed && sink(initial));
        if (shared.length > 0) {
            this.bridge.read(shared, true).then((values) => {
                if (subscription.closed) return;
                const first = shared.map((item, k) => itemValue(item, values[k]));
                sink(first.filter((one) => !this.feeds.get(this.feedOfKey.get(`${rate}\n${deadband}\n${one.item}`))?.last));
            }, () => {});
        }
        return { results, close: subscription.close };
    }

    unsubscribe(subscription) {
        if (subscription.closed) return;
        subscription.closed = true;
        this.subscriptions.delete(subscription);
        for (const feed of subscription.feeds) {
            const fed = this.feeds.get(feed);
            if (!fed) continue;
            fed.users.delete(subscription);
            if (this.endpoint.running && !fed.stale) this.endpoint.sharedFeeds.unmonitor(feed);
            if (fed.users.size === 0) {
                this.feeds.delete(feed);
                this.feedOfKey.delete(fed.key);
            }
        }
        subscription.feeds.clear();
    }

    onChanges(feeds, values, qualities, timestamps, errors, vts) {
        let touched = null;
        for (let k = 0; k < feeds.length; ++k) {
            const feed = feeds[k];
            if (this.healthFeeds.has(feed)) this.noteHealth(feed, { quality: qualities[k], error: errors[k] });
            this.noteScanned(feed, values[k], qualities[k], timestamps[k], errors[k], vts[k]);
            const fed = this.feeds.get(feed);
            if (!fed) continue;
            const vt = vts[k];
            const value = values[k];
            fed.last = itemValue(fed.item, {
                error: errors[k], quality: qualities[k], timestamp: timestamps[k], value,
                vt: value === null || value === undefined ? 0 : vt,
            });
            for (const subscription of fed.users) {
                touched ??= new Map();
                let list = touched.get(subscription);
                if (!list) touched.set(subscription, (list = []));
                list.push(fed.last);
            }
        }
        if (!touched) return;
        for (const [subscription, changes] of touched) {
            try {
                subscription.sink(changes);
            } catch (err) {
                this.log(`web: a live-value stream failed: ${err.message}`);
            }
        }
    }

    // After a reload the tree and the PLC list are read anew, and each item is fed again (one
    // reference per subscription); the core's feeds carried on, so the references taken before
    // are let go of once the new ones are held.
    afterReload() {
        this.tree = null;
        this.scanned = new Map();
        const held = [...this.feeds].flatMap(([feed, fed]) => [...fed.users].map(() => feed));
        const old = [...this.feeds.values()];
        this.feeds = new Map();
        this.feedOfKey = new Map();
        for (const subscription of this.subscriptions) subscription.feeds = new Set();
        for (const fed of old) {
            for (const subscription of fed.users) {
                const result = this.endpoint.sharedFeeds.monitor(fed.item, fed.rate, fed.deadband);
                if (!result.feed) {
                    const error = result.error >>> 0;
                    try {
                        subscription.sink([itemValue(fed.item, { error, quality: 0, timestamp: 0 })]);
                    } catch { /* a closed stream */ }
                    continue;
                }
                let now = this.feeds.get(result.feed);
                if (!now) {
                    now = { item: fed.item, key: fed.key, rate: fed.rate, deadband: fed.deadband, last: null, users: new Set() };
                    this.feeds.set(result.feed, now);
                    this.feedOfKey.set(fed.key, result.feed);
                }
                now.users.add(subscription);
                subscription.feeds.add(result.feed);
            }
        }
        for (const feed of held) this.endpoint.sharedFeeds.unmonitor(feed);
        this.startHealth();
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
                ? this.bridge.acknowledge(source, condition, comment, entry.activeTime, entry.cookie, callerOf(identity)) >>> 0
                : E_INVALIDARG;
            const out = { source, condition, error: hr, errorName: resultObject(hr).name };
            if (failed(hr)) out.errorText = resultObject(hr).text;
            return out;
        });
    }

    // ---------------------------------------------------------------------------------------
    // Configuration and counters

    configCheck() {
        return checkConfiguration();
    }

    /** Checks first; a file that fails the check is refused and the running one kept. */
    async reload(identity) {
        const check = this.configCheck();
        if (!check.ok) throw Object.assign(new ServiceError(OPC_E_INVALIDCONFIGFILE, check.file ?? ""), { check });
        // The process's reload checks the file once more (it may have changed since) and tells
        // a refusal in its outcome; the running configuration stays then.
        const outcome = await this.doReload(identity);
        if (outcome?.refused) throw Object.assign(new ServiceError(OPC_E_INVALIDCONFIGFILE, outcome.refused), { check });
        const items = typeof outcome === "number" ? outcome : outcome?.count;
        this.lastReload = { time: new Date().toISOString(), items, problem: this.endpoint.problem ?? null };
        return { check, items, problem: this.endpoint.problem ?? null };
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
