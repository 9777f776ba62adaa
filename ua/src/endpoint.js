// The endpoint: the service core behind the addon's Bridge, the UA server in front, and what
// joins them: reads (cache or device as MaxAge asks), writes (the user's right, then the core's
// write), and the monitored items, which ride on the core's feeds shared by all sessions, one per
// sampling interval and percent deadband (shared_feeds.js).
import fs from "node:fs";
import path from "node:path";
import { OPCUAServer } from "node-opcua-server";
import {
    AttributeIds, DataType, DataValue, MessageSecurityMode, NodeId, SecurityPolicy, StatusCodes, UserTokenType,
    VariantArrayType,
} from "node-opcua-client";
import { addStatusNodes, APPLICATION_URI, buildNodes, NAMESPACE_URI, ROOT_FOLDER_ID } from "./address_space.js";
import { addServerStatusNodes } from "./server_status.js";
import { guardItemVariable, makeReadOnly } from "./item_rights.js";
import { TrustList } from "./trust_list.js";
import { Alarms } from "./alarms.js";
import { hex, hresultToStatusCode, valueStatusCode } from "./status.js";
import { fromUaVariant, toUaVariant } from "./types.js";
import { ServiceUsers } from "./service_users.js";
import { SessionGuard } from "./session_guard.js";
import { PlcHealth } from "./plc_health.js";
import { monitoring, record } from "./monitored_items.js";
import { SharedFeeds } from "./shared_feeds.js";
import { beforeRefreshValues, setMaxNotificationsPerPublish } from "./stack_patches.js";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";
import { setDefaultCertificateSubject } from "node-opcua-common";

// The stack's default of 1000 notifications per publish answer throttles a large subscription:
// a client with 10 000 items would get a tenth of their changes per publish.
const MAX_NOTIFICATIONS_PER_PUBLISH = 100000;
// What a variable whose item is gone reads; in practice unreachable (a deleted node is not found).
const VANISHED_VALUE = new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown });

const INCOMPLETE = "the server runs without a complete configuration.";

export class Endpoint {
    constructor(addon, options, log, serviceLog) {
        this.addon = addon;
        // The core writes the lines of reloads, writes and acknowledgements (with their caller)
        // and configuration problems: through the service log, bounded per kind and subject.
        this.bridge = new addon.Bridge({
            log: (text, kind, subject) => {
                // Without a registry file the server blames a configuration file it never
                // chose: the endpoint's own line names the missing registry instead.
                if (!kind && text.startsWith(INCOMPLETE) && this.registryProblem()) return;
                if (serviceLog) serviceLog.core(text, kind, subject);
                else log(text);
            },
        });
        // Every change of every feed, whoever monitors (the UA items, the web front end).
        this.sharedFeeds = new SharedFeeds(this.bridge, (...columns) => this.onChanges(...columns));
        this.alarmFeed = 0;
        this.options = options;
        this.log = log;
        this.serviceLog = serviceLog;
        this.health = new PlcHealth(serviceLog);
        this.model = { leaves: new Map(), branches: new Map(), ghosts: new Map() };
        // feed number -> { entry: the leaf, items: the UA monitored items it feeds }; a feed goes
        // with its last monitored item, as the DA item behind it does.
        this.feeds = new Map();
        this.monitors = new Map(); // UA monitored item -> { feed, entry, rate, deadband }
        this.monitoredPerSession = new Map(); // session -> count of its monitored items, to cap them
        this.problem = null;
        this.refused = null; // why the last reload was refused; null once one succeeds
        this.swapping = false;
        this.ending = false;
        this.users = new ServiceUsers(addon, options.usersFile, log);
        this.server = null;
        this.running = false;
        this.alarms = new Alarms(this.bridge, (context) => this.acknowledgerOf(context), log,
            (context, user) => this.callerOf(context, user));
    }

    // ---------------------------------------------------------------------------------------
    // The DA side

    // Starts the server (or, with `reload`, has the core check the configuration the registry
    // names and swap the server) off this thread: this thread keeps answering meanwhile. The
    // feeds are the core's and stay open across a reload; the alarm feed is opened once.
    // Returns the core's reload outcome (or null for a start).
    async startBridge(reload = false) {
        if (!this.alarmFeed) {
            const opened = this.bridge.openAlarmFeed((batch) => this.alarms.onEvents(batch));
            if (opened.error >>> 0 >= 0x80000000) this.log(`the alarm feed did not open: ${hex(opened.error)}`);
            this.alarmFeed = opened.feed;
            this.alarms.feed = opened.feed;
        }
        let outcome = null;
        let error;
        let alarms;
        if (reload) {
            outcome = await this.bridge.reload();
            // Refused (S_FALSE): nothing changed, the server in use still runs.
            if (outcome.result === 1) return outcome;
            ({ result: error, alarms } = outcome);
        } else {
            ({ error, alarms } = await this.bridge.start());
        }
        if (error >>> 0 >= 0x80000000) {
            this.problem = `the server did not start: ${hex(error)}`;
            // The core's log has the line already.
            throw Object.assign(new Error(this.problem), { logged: true });
        }
        // A registry file that is not there makes the server blame a configuration file it
        // never chose: the missing registry is what the operator must hear of. The core logs
        // the server's own problem.
        const registryProblem = this.registryProblem();
        this.problem = registryProblem ?? this.bridge.status().configurationProblem;
        if (registryProblem) this.log(`${INCOMPLETE} ${registryProblem}`);
        this.alarms.serverStarted(alarms);
        return outcome;
    }

    registryProblem() {
        const registry = this.options.registryFile;
        if (!registry || fs.existsSync(registry)) return null;
        return `The registry file "${registry}" does not exist, so no configuration file is chosen ` +
            `(quorvel35 --registry ${registry} config set FILE chooses one)`;
    }

    readTree() {
        const tree = this.bridge.browse();
        if (tree.error >>> 0 >= 0x80000000) this.log(`browsing the server failed: ${hex(tree.error)}`);
        const leafIds = tree.entries.filter((entry) => !entry.branch).map((entry) => entry.itemId);
        const described = this.bridge.describe(leafIds);
        if (described.error >>> 0 >= 0x80000000) this.log(`describing the items failed: ${hex(described.error)}`);
        return { entries: tree.entries, leaves: described.leaves };
    }

    // `dates` (optional, { ms, date }) keeps the last source timestamp made: the values of one
    // batch mostly share the time of their scan, and one Date serves them all (Dates are never
    // changed in place; the batch's server timestamp is shared the same way).
    dataValueOf(entry, result, serverTimestamp = new Date(), dates = null) {
        const statusCode = valueStatusCode(result.quality, result.error);
        if (result.error >>> 0 >= 0x80000000) return new DataValue({ statusCode, serverTimestamp });
        // The constructor's empty form, its fields set here: given them as options it would copy
        // the Variant made for it and check what is known already.
        const dataValue = new DataValue(null);
        try {
            dataValue.value = toUaVariant(entry.type, result.value, result.vt, dataValue.value);
        } catch {
            return new DataValue({ statusCode: StatusCodes.BadDataEncodingInvalid, serverTimestamp });
        }
        let sourceTimestamp = null;
        if (result.timestamp && dates) {
            if (dates.ms !== result.timestamp) {
                dates.ms = result.timestamp;
                dates.date = new Date(result.timestamp);
            }
            sourceTimestamp = dates.date;
        } else if (result.timestamp) {
            sourceTimestamp = new Date(result.timestamp);
        }
        dataValue.statusCode = statusCode;
        dataValue.sourceTimestamp = sourceTimestamp;
        dataValue.serverTimestamp = serverTimestamp;
        return dataValue;
    }

    // ---------------------------------------------------------------------------------------
    // Reads and writes

    // One value binding for every item's variable: the stack calls both with the variable as
    // `this`, and the variable's NodeId names its entry, so that no item holds closures of its own
    // (two functions and their scope per item were a tenth of a large plant's heap).
    bindingOf() {
        if (this.itemBinding) return this.itemBinding;
        const endpoint = this;
        this.itemBinding = {
            timestamped_get() {
                return endpoint.entryOf(this)?.dataValue ?? VANISHED_VALUE;
            },
            timestamped_set_ctx(dataValue, { context }) {
                const entry = endpoint.entryOf(this);
                return entry ? endpoint.write(entry, dataValue, context) : StatusCodes.BadNodeIdUnknown;
            },
        };
        return this.itemBinding;
    }

    // The entry of an item's variable: the item of its identifier, or the vanished one that the
    // node still stands for. While the variable is being made it is not the entry's yet.
    entryOf(variable) {
        const itemId = variable.nodeId.value;
        const entry = this.model.leaves.get(itemId);
        if (entry && (entry.variable === variable || entry.variable === null)) return entry;
        const ghost = this.model.ghosts.get(itemId);
        return ghost?.variable === variable ? ghost : undefined;
    }

    mayWrite(context) {
        return this.acknowledgerOf(context) !== null;
    }

    // Who writes or acknowledges: the signed-in user, or "anonymous" where anonymous writes are
    // allowed; null for whoever may do neither. The event server records the name with the
    // acknowledgement.
    acknowledgerOf(context) {
        const token = context?.session?.userIdentityToken;
        if (this.users.has(token?.userName)) return token.userName;
        return this.options.allowAnonymousWrites ? "anonymous" : null;
    }

    // Who calls, for the core's log: the user, the client's address, this front end.
    callerOf(context, user = this.acknowledgerOf(context)) {
        const session = context?.session;
        const address = session?.channel?.remoteAddress ?? session?.channelSecurity?.remoteAddress ?? "";
        return { user: user ?? "", address, frontEnd: "OPC UA" };
    }

    async write(entry, dataValue, context) {
        if (entry.vanished) return StatusCodes.BadNodeIdUnknown;
        if (!this.mayWrite(context)) return StatusCodes.BadUserAccessDenied;
        const value = fromUaVariant(dataValue.value);
        if (value === undefined) return StatusCodes.BadTypeMismatch;
        const who = this.acknowledgerOf(context);
        // The core logs the write with its caller.
        const hr = await this.bridge.write(entry.itemId, value, this.callerOf(context, who));
        return hresultToStatusCode(hr);
    }

    // A Read asks for values no older than its MaxAge: 0 means from the device. Values the
    // groups keep fresh answer at once; the rest are read from the device in one DA call.
    async refresh(nodesToRead, maxAge) {
        const now = Date.now();
        const stale = [];
        for (const node of nodesToRead) {
            if (node.attributeId !== undefined && node.attributeId !== AttributeIds.Value) continue;
            if (node.nodeId?.namespace !== this.namespace.index) continue;
            const entry = this.model.leaves.get(node.nodeId.value);
            if (!entry || stale.includes(entry)) continue;
            if (maxAge > 0 && this.isCurrent(entry, maxAge, now)) continue;
            stale.push(entry);
        }
        if (stale.length === 0) return;
        const results = await this.bridge.read(stale.map((entry) => entry.itemId), 0);
        const receivedAt = Date.now();
        stale.forEach((entry, index) => {
            if (entry.vanished) return;
            entry.dataValue = this.dataValueOf(entry, results[index]);
            entry.receivedAt = receivedAt;
        });
    }

    // Whether the kept value of `entry` is no older than `maxAge` ms. A group that scans the item
    // keeps it so as long as it keeps reporting: it reports changes only, so an unchanged value is
    // as young as the group's last scan, at most its rate ago. Without such a group the value is as
    // old as its arrival, whatever its timestamps say (the stack moves the ServerTimestamp of a
    // kept value forward when it answers a Read with it, so that cannot tell).
    isCurrent(entry, maxAge, now = Date.now()) {
        if (!entry.dataValue.statusCode.isGoodish()) return false;
        for (const fed of entry.feeds ?? []) {
            if (fed.primed && fed.rate <= maxAge) return true;
        }
        return (entry.receivedAt ?? 0) >= now - maxAge;
    }

    hookReads(engine) {
        beforeRefreshValues(engine, (nodesToRefresh, maxAge) => this.refresh(nodesToRefresh, maxAge), this.log);
    }

    statusValues() {
        const status = this.running ? this.bridge.status() : { state: 0, groupCount: 0, groups: [] };
        return {
            state: status.state,
            groupCount: status.groupCount,
            sharedGroups: status.groups.length,
            problem: this.shownProblem(),
        };
    }

    // What ConfigurationProblem reads: a refused reload first (the file the operator just chose
    // is what needs mending), beside the problem of the configuration still in use, if any.
    shownProblem() {
        if (!this.refused) return this.problem;
        return `reload refused: ${this.refused}${this.problem ? `; in use: ${this.problem}` : ""}`;
    }

    // ---------------------------------------------------------------------------------------
    // Life cycle

    // The endpoints: one per --host address, all on one port.
    endpointOptions() {
        const hosts = this.options.hosts ?? [this.options.host ?? "0.0.0.0"];
        const every = hosts.length === 1 && hosts[0] === "0.0.0.0";
        const modes = this.options.secureOnly
            ? [MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt]
            : [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt];
        const policies = this.options.secureOnly
            ? [SecurityPolicy.Basic256Sha256] : [SecurityPolicy.None, SecurityPolicy.Basic256Sha256];
        const common = {
            port: this.options.port,
            securityModes: modes,
            securityPolicies: policies,
            allowAnonymous: this.options.allowAnonymous !== false,
            // What the endpoint can check: no user certificates (nothing maps one to a user).
            userTokenTypes: this.options.allowAnonymous !== false
                ? [UserTokenType.Anonymous, UserTokenType.UserName] : [UserTokenType.UserName],
            // Without a None endpoint, clients still learn the endpoints and the certificate over
            // an unsecured channel that serves discovery alone (the stack's restricted endpoint):
            // no session can be made on it.
            disableDiscovery: !this.options.secureOnly,
        };
        if (every) return { hosts, endpoint: common, alternateEndpoints: [] };
        // Each address is the endpoint's host name too: clients are told the address they
        // reached it by, and the certificate names it.
        const [first, ...rest] = hosts.map((host) => ({ ...common, host, hostname: host }));
        return { hosts, endpoint: { ...first, alternateHostname: hosts }, alternateEndpoints: rest };
    }

    async start() {
        const pkiFolder = path.join(this.options.stateDirectory, "pki");
        fs.mkdirSync(pkiFolder, { recursive: true, mode: 0o700 });
        this.users.start();
        await this.startBridge();
        this.running = true;
        const serverCertificateManager = new TrustList({
            rootFolder: pkiFolder,
            automaticallyAcceptUnknownCertificate: false,
            log: this.log,
            // Its own certificate is checked at start too: only clients' refusals are news.
            refused: (text) => this.listening && this.serviceLog?.event("certificate refused", "clients", `client certificate refused: ${text}`),
        });
        await serverCertificateManager.initialize();
        this.certificates = serverCertificateManager;
        // User certificates (X509 identity tokens) are judged against a store of their own; the
        // stack would keep it under $HOME, which a service does not have. Everything the
        // service writes lies in its state directory.
        this.userCertificates = new OPCUACertificateManager({
            rootFolder: path.join(pkiFolder, "users"),
            automaticallyAcceptUnknownCertificate: false,
        });
        // The instance certificate made on the first start names us, not the stack's maker.
        if (this.options.vendorName) {
            setDefaultCertificateSubject(`/O=${this.options.vendorName}/OU=${this.options.productName ?? "Quorvel35"}`);
        }
        setMaxNotificationsPerPublish(MAX_NOTIFICATIONS_PER_PUBLISH);
        const { endpoint, alternateEndpoints } = this.endpointOptions();
        const guard = new SessionGuard({
            ...(this.options.maxAnonymousSessions !== null && this.options.maxAnonymousSessions !== undefined ? {
                maxAnonymousSessions: this.options.maxAnonymousSessions,
                maxAnonymousSessionsPerAddress: Math.max(1, Math.ceil(this.options.maxAnonymousSessions / 4)),
            } : {}),
        }, this.serviceLog);
        const endpointSelf = this;
        this.server = new OPCUAServer({
            ...endpoint,
            alternateEndpoints,
            resourcePath: "",
            serverCertificateManager,
            userCertificateManager: this.userCertificates,
            userManager: {
                isValidUserAsync(userName, password, callback) {
                    // `this` is the session: its channel tells the client's address.
                    guard.login(this, userName, (address) => endpointSelf.users.verify(userName, password, address))
                        .then((valid) => callback(null, valid), () => callback(null, false));
                },
            },
            serverInfo: { applicationName: { text: "Quorvel35 OPC UA endpoint" }, applicationUri: APPLICATION_URI },
            buildInfo: { productName: "quorvel35d", softwareVersion: this.options.version, manufacturerName: "Tervane" },
            serverCapabilities: { maxSessions: guard.limits.maxSessions },
            // A plant's HMIs, historians and engineering tools each open a connection of their
            // own; the stack's default of 10 per endpoint would refuse the eleventh while the
            // server still has room for a hundred sessions.
            maxConnectionsPerEndpoint: 100,
        });
        await this.server.initialize();
        guard.attach(this.server);
        const addressSpace = this.server.engine.addressSpace;
        // Binds ConditionRefresh, Acknowledge and the other condition methods of the types.
        addressSpace.installAlarmsAndConditionsService();
        this.namespace = addressSpace.registerNamespace(NAMESPACE_URI);
        this.root = this.namespace.addFolder(addressSpace.rootFolder.objects, {
            browseName: { name: "Quorvel35", namespaceIndex: this.namespace.index },
            nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, ROOT_FOLDER_ID, this.namespace.index),
        });
        const status = addStatusNodes(this.namespace, this.root, () => this.statusValues());
        addServerStatusNodes(this.namespace, status, () => (this.running ? this.bridge.status() : null));
        this.rebuild();
        this.hookReads(this.server.engine);
        this.server.on("create_session", (session) => {
            session.on("new_subscription", (subscription) => this.attachSubscription(session, subscription));
        });
        await this.server.start();
        this.listening = true;
        // In the order the addresses were given (the stack keeps the first one last).
        const urls = this.server.endpoints.map((one) => one.endpointDescriptions()[0]?.endpointUrl).filter(Boolean);
        const hosts = this.options.hosts ?? [];
        const rank = (url) => hosts.findIndex((host) => url.startsWith(`opc.tcp://${host}:`));
        return urls.sort((a, b) => rank(a) - rank(b));
    }

    // Builds the nodes from the server's tree. After a reload, a tree that changed is announced
    // with a GeneralModelChangeEvent on the Server object, so that clients that cache the address
    // space browse again.
    rebuild(announce = false) {
        const { entries, leaves } = this.readTree();
        const changes = [];
        buildNodes(this.namespace, this.root, this.model, entries, leaves, () => this.bindingOf(), changes);
        // One function for every variable, so that the rules are shared by all (item_rights.js).
        this.mayWriteOfContext ??= (context) => this.mayWrite(context);
        for (const entry of this.model.leaves.values()) guardItemVariable(entry, this.mayWriteOfContext);
        this.alarms.build(this.namespace, this.model);
        // Only items are written: every other variable (EURange, the status, the conditions' own
        // variables) shows what the server says and answers a write BadNotWritable.
        makeReadOnly(this.namespace, (node) => this.isItemVariable(node));
        if (announce && changes.length > 0) this.announceModelChange(changes);
        return this.model.leaves.size;
    }

    announceModelChange(changes) {
        const addressSpace = this.server.engine.addressSpace;
        const eventType = addressSpace.findEventType("GeneralModelChangeEventType");
        const structure = addressSpace.findDataType("ModelChangeStructureDataType");
        if (!eventType || !structure) return;
        // One entry per node, its verbs joined: a node can be deleted and its parent changed.
        const byNode = new Map();
        for (const change of changes) {
            const key = change.affected.toString();
            const seen = byNode.get(key);
            if (seen) seen.verb |= change.verb;
            else byNode.set(key, { ...change });
        }
        const value = [...byNode.values()].map((change) => addressSpace.constructExtensionObject(structure, change));
        addressSpace.rootFolder.objects.server.raiseEvent(eventType, {
            changes: { dataType: DataType.ExtensionObject, arrayType: VariantArrayType.Array, value },
        });
    }

    // Has the core check the configuration the registry names now, as the server would load it;
    // when it loads whole, the core lets go of the server and starts it anew on its control
    // thread (this thread answers reads, publishes and keep-alives meanwhile), then rebuilds the
    // address space here:
    // monitored items on items that still exist are fed again, the others read BadNodeIdUnknown
    // from their deleted node. A file that does not load whole changes nothing: the
    // configuration in use stays, and the refusal is told until a reload succeeds.
    // Returns { refused } or { count }; `logged` when the core's log has the outcome already.
    async reload() {
        const registryProblem = this.registryProblem();
        if (registryProblem) {
            this.refused = registryProblem;
            return { refused: registryProblem };
        }
        if (this.ending) return { refused: "the endpoint is stopping" };
        // While the server is swapped nothing here asks it: the status reads no server, new
        // monitored items are attached by the core to the new server, reads and writes answer
        // BadServerHalted.
        this.swapping = true;
        let failure = null;
        let outcome = null;
        try {
            outcome = await this.startBridge(true);
        } catch (err) {
            failure = err;
        }
        this.swapping = false;
        if (this.ending) return { refused: "the endpoint is stopping" };
        if (outcome?.result === 1) {
            // The core checked the file first: it does not load whole, so nothing changed (the
            // core's log says so).
            this.refused = outcome.problem;
            return { refused: outcome.problem, logged: true };
        }
        this.refused = null;
        this.users.reread();
        // The trust list as the folders hold it now, read at once whatever the last re-read:
        // certificates an administrator removed from it stop counting as well.
        await this.certificates?.reread({ force: true }).catch((err) => this.log(`trust list: ${err.message}`));
        this.running = failure === null;
        this.health.clear();
        const count = this.rebuild(true);
        // The core's feeds carry on with the new server: only the monitored items whose item is
        // gone (or came back as another node) let go of theirs.
        for (const [monitoredItem, monitor] of this.monitors) {
            if (monitor.entry.vanished) {
                this.unfeed(monitor, monitoredItem);
                const kept = this.model.leaves.get(monitor.entry.itemId);
                if (!kept) {
                    record(monitoredItem, monitor.entry.dataValue);
                    continue;
                }
                // The item came back with another type: its node is new, the old item ends.
                this.monitors.delete(monitoredItem);
                continue;
            }
            if (!monitor.feed) this.feed(monitor, monitoredItem);
        }
        if (failure) throw failure;
        return { count, logged: true };
    }

    checkConfiguration(file = undefined) {
        return this.addon.checkConfiguration(file);
    }

    // The UA server first, then the server behind it, stopped on the core's control thread: its
    // PLC connections close without holding up this thread.
    async stop() {
        this.ending = true;
        if (this.server) {
            const server = this.server;
            this.server = null;
            await server.shutdown(0);
        }
        this.forget();
        await this.bridge.stop();
    }

    forget() {
        this.users.stop();
        this.monitors.clear();
        this.feeds.clear();
        // No change or event reaches this side after these.
        this.sharedFeeds.close();
        if (this.alarmFeed) this.bridge.closeAlarmFeed(this.alarmFeed);
        this.alarmFeed = 0;
        this.running = false;
    }

    // Synchronous, for the process's exit: Node runs no clean-up hooks on process.exit().
    close() {
        this.ending = true;
        this.forget();
        this.bridge.stopNow();
    }
}

// The monitored items' methods (monitored_items.js), as methods of the class.
for (const [name, method] of Object.entries(monitoring)) {
    Object.defineProperty(Endpoint.prototype, name, { value: method, writable: true, configurable: true });
}
