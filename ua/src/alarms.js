// The server's alarm conditions as UA conditions: a limit condition as an exclusive limit alarm,
// a digital one as an off-normal alarm, each a component of its item's variable. The event
// server decides every state; the nodes only show what its events say, so the stack's own
// evaluation of the input variable is switched off. Acknowledge goes to AckCondition, and the
// acknowledged state comes back with the event the server raises for it. The server's simple and
// tracking events leave through the same notifier.
import { DataType, LocalizedText, NodeId, StatusCodes } from "node-opcua-client";
import { ServerEvents, uaSeverity } from "./events.js";
import { NODE_IDS } from "./node_ids.js";
import { leaveAlarmStateToServer } from "./stack_patches.js";
import { qualityToStatusCode } from "./status.js";

export { uaSeverity };

const CONDITION_EVENT = 4;
const STATE_ACTIVE = 2;
const STATE_ACKED = 4;
const OPC_S_ALREADYACKED = 0x00040200;

const LIMIT_CONDITION = "LIMIT_EXCEEDED";
// The longest acknowledgement comment taken, in UTF-16 units: the event server keeps the last
// comment with the condition and sends it as an attribute with every later event of it, to every
// subscriber, so it is kept to a few lines of text.
export const MAX_COMMENT_LENGTH = 1024;
// The EventIds a condition remembers to tell an acknowledgement of an already acknowledged state
// from one of an event it never raised.
const REMEMBERED_EVENT_IDS = 32;
const DIGITAL_CONDITION = "DIGITAL_EXCEPTION";
// Sources per question to the server (which takes a bounded number at once).
const SOURCES_PER_CALL = 50000;

// The limit sub-conditions and the LimitState each stands for.
const LIMIT_STATES = new Map([["LO_LO", "LowLow"], ["LO", "Low"], ["HI", "High"], ["HI_HI", "HighHigh"]]);

// AckCondition's answers in UA terms.
const ACK_RESULTS = new Map([
    [0x00000000, StatusCodes.Good],
    [OPC_S_ALREADYACKED, StatusCodes.BadConditionBranchAlreadyAcked],
    // The time or cookie names an earlier activation: the event the client saw is no longer the
    // condition's latest.
    [0xc0040204, StatusCodes.BadEventIdUnknown], // OPC_E_INVALIDTIME
    [0x80070057, StatusCodes.BadInvalidArgument], // E_INVALIDARG: the server has no such condition
    [0x8000ffff, StatusCodes.BadServerHalted], // E_UNEXPECTED: no server behind the endpoint
    [0x80070005, StatusCodes.BadUserAccessDenied], // E_ACCESSDENIED
]);

export function ackResultToStatusCode(hresult) {
    const code = ACK_RESULTS.get(hresult >>> 0);
    if (code !== undefined) return code;
    return (hresult >>> 0) & 0x80000000 ? StatusCodes.BadUnexpectedError : StatusCodes.Good;
}

/**
 * The four limits that a limit condition's attributes reveal in one state: the limit exceeded
 * and its neighbour further out (in LO and HI) or nearer in (in LO_LO and HI_HI). Returns an
 * object with the limits it learnt, by UA name.
 */
export function limitsOf(subCondition, attributes) {
    const exceeded = Number.isFinite(attributes?.["LIMIT VALUE EXCEEDED"]) ? attributes["LIMIT VALUE EXCEEDED"] : null;
    const next = Number.isFinite(attributes?.["NEXT LIM"]) ? attributes["NEXT LIM"] : null;
    const previous = Number.isFinite(attributes?.["PREV LIM"]) ? attributes["PREV LIM"] : null;
    const learnt = {};
    const put = (name, value) => { if (value !== null) learnt[name] = value; };
    switch (subCondition) {
        case "LO": put("lowLimit", exceeded); put("lowLowLimit", next); break;
        case "LO_LO": put("lowLowLimit", exceeded); put("lowLimit", previous); break;
        case "HI": put("highLimit", exceeded); put("highHighLimit", next); break;
        case "HI_HI": put("highHighLimit", exceeded); put("highLimit", previous); break;
        default: break;
    }
    return learnt;
}

const LIMIT_NAMES = ["lowLowLimit", "lowLimit", "highLimit", "highHighLimit"];

/**
 * The limits of the server's answer for one source ({error, limits: [LO_LO, LO, HI, HI_HI]}),
 * by UA name; a disabled limit is NaN. Null when the server has none for it.
 */
export function limitsOfAnswer(answer) {
    if (!answer || (answer.error >>> 0) >= 0x80000000 || !Array.isArray(answer.limits) || answer.limits.length !== 4) return null;
    return Object.fromEntries(LIMIT_NAMES.map((name, k) => {
        const limit = answer.limits[k];
        return [name, limit?.enabled && Number.isFinite(limit.limit) ? limit.limit : NaN];
    }));
}

const LIMIT_PROPERTIES = { lowLowLimit: "LowLowLimit", lowLimit: "LowLimit", highLimit: "HighLimit", highHighLimit: "HighHighLimit" };

export class Alarms {
    /**
     * `bridge` is the addon's; `who(context)` gives the acknowledger of a method call, or null
     * when the caller may not acknowledge; `callerOf(context, user)` the caller the core logs.
     * `feed` is the alarm feed the endpoint opened for this side (refreshes go to it).
     */
    constructor(bridge, who, log, callerOf = (_context, user) => ({ user })) {
        this.bridge = bridge;
        this.who = who;
        this.log = log;
        this.callerOf = callerOf;
        this.feed = 0;
        this.conditions = new Map(); // "source\ncondition" -> entry
        this.sources = new Set(); // variables given a HasEventSource from the folder
        this.started = false;
        this.limitsBySource = new Map();
        this.events = new ServerEvents();
        this.leaves = new Map();
    }

    // The event side starts with the server: `hr` says whether it did (start and reload tell;
    // the core's log says why not).
    serverStarted(hr) {
        this.started = (hr >>> 0) < 0x80000000;
    }

    stopped() {
        this.started = false;
    }

    /**
     * Makes the condition nodes anew for the items in `model.leaves` (after a start or a
     * reload), each from the server's present state, then asks the server for a refresh so that
     * active and unacknowledged conditions learn their activation's time and cookie.
     */
    build(namespace, model) {
        this.clear(namespace);
        // The notifier and the event types exist whatever the configuration holds: the simple
        // and tracking events need them as much as the conditions do.
        const notifier = this.notifierOf(namespace);
        this.events.install(namespace);
        this.leaves = model.leaves;
        if (!this.started) return 0;
        const conditions = [];
        const leaves = [...model.leaves.keys()];
        for (let first = 0; first < leaves.length; first += SOURCES_PER_CALL) {
            const listed = this.bridge.conditions(leaves.slice(first, first + SOURCES_PER_CALL));
            if ((listed.error >>> 0) >= 0x80000000) this.log(`listing the conditions failed: 0x${(listed.error >>> 0).toString(16)}`);
            for (const info of listed.conditions) conditions.push(info);
        }
        this.limitsBySource = this.limitsOfSources(conditions.filter((info) => info.condition === LIMIT_CONDITION).map((info) => info.source));
        for (const info of conditions) {
            const item = model.leaves.get(info.source);
            if (!item || (info.condition !== LIMIT_CONDITION && info.condition !== DIGITAL_CONDITION)) continue;
            try {
                this.add(namespace, notifier, item, info);
            } catch (err) {
                this.log(`the condition ${info.condition} of ${info.source} cannot be shown: ${err.message}`);
            }
        }
        this.refresh();
        return this.conditions.size;
    }

    refresh() {
        const hr = this.bridge.refreshAlarms(this.feed);
        if ((hr >>> 0) >= 0x80000000) this.log(`refreshing the conditions failed: 0x${(hr >>> 0).toString(16)}`);
    }

    // The limits the server holds for each of `sources`, by UA name; a source the server has
    // none for is left out (its limits are then learnt from its alarms' attributes).
    limitsOfSources(sources) {
        const known = new Map();
        for (let first = 0; first < sources.length; first += SOURCES_PER_CALL) {
            const { error, limits } = this.bridge.limits(sources.slice(first, first + SOURCES_PER_CALL));
            if ((error >>> 0) >= 0x80000000) {
                this.log(`reading the alarm limits failed: 0x${(error >>> 0).toString(16)}; limits are learnt from the alarms`);
                continue;
            }
            for (const answer of limits) {
                const found = limitsOfAnswer(answer);
                if (found) known.set(answer.source, found);
            }
        }
        return known;
    }

    // The event notifier of every condition source and of the simple and tracking events: the
    // Server object's notifier, apart from the folders so that browsing the tree shows only the
    // tree.
    notifierOf(namespace) {
        if (this.notifier) return this.notifier;
        const server = namespace.addressSpace.rootFolder.objects.server;
        this.notifier = namespace.addObject({
            browseName: { name: "Alarms", namespaceIndex: namespace.index },
            nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, NODE_IDS.alarmsNotifier, namespace.index),
            eventNotifier: 1,
            notifierOf: server,
        });
        return this.notifier;
    }

    clear(namespace) {
        for (const entry of this.conditions.values()) {
            try {
                namespace.deleteNode(entry.alarm);
            } catch (err) {
                this.log(`removing the condition ${entry.condition} of ${entry.source}: ${err.message}`);
            }
        }
        this.conditions.clear();
        for (const variable of this.sources) {
            this.notifier.removeReference({ referenceType: "HasEventSource", isForward: true, nodeId: variable.nodeId });
        }
        this.sources.clear();
    }

    add(namespace, notifier, item, info) {
        const variable = item.variable;
        // The condition's events bubble up through the notifier to the Server object; the stack
        // wants the source to be an event source of exactly one notifier.
        if (variable.getEventSourceOfs().length === 0) {
            notifier.addReference({ referenceType: "HasEventSource", isForward: true, nodeId: variable.nodeId });
            this.sources.add(variable);
        }
        const ns = namespace.index;
        const common = {
            browseName: { name: info.condition, namespaceIndex: ns },
            nodeId: new NodeId(NodeId.NodeIdType.STRING, `${info.source}|${info.condition}`, ns),
            componentOf: variable,
            conditionSource: variable,
            conditionName: info.condition,
            inputNode: variable,
        };
        const entry = {
            source: info.source,
            condition: info.condition,
            limit: info.condition === LIMIT_CONDITION,
            activeTime: 0n,
            cookie: 0,
            alarm: null,
            acked: true,
            // The EventIds of the events of the present unacknowledged state (any of them may be
            // acknowledged), and the latest few of every state.
            unackedEventIds: new Set(),
            recentEventIds: [],
        };
        if (entry.limit) {
            // The server's limits; where it tells none, a limit is NaN until an alarm names it
            // (its attributes carry limits only in the states next to them).
            const configured = this.limitsBySource.get(info.source) ?? {};
            const learnt = { ...configured, ...limitsOf(info.subCondition, info.attributes) };
            entry.alarm = namespace.instantiateExclusiveLimitAlarm("ExclusiveLimitAlarmType", {
                ...common,
                lowLowLimit: learnt.lowLowLimit ?? NaN,
                lowLimit: learnt.lowLimit ?? NaN,
                highLimit: learnt.highLimit ?? NaN,
                highHighLimit: learnt.highHighLimit ?? NaN,
            });
        } else {
            entry.alarm = namespace.instantiateOffNormalAlarm({ ...common, normalState: null });
        }
        const alarm = entry.alarm;
        // SourceName is the event server's name of the source: the item identifier.
        alarm.sourceName.setValueFromSource({ dataType: DataType.String, value: info.source });
        // The event server evaluates; the stack must not judge the item's value itself.
        leaveAlarmStateToServer(alarm);
        alarm.acknowledge.bindMethod((inputArguments, context, callback) =>
            callback(null, { statusCode: this.acknowledge(entry, inputArguments, context) }));
        // The event server keeps no comment apart from an acknowledgement's: a comment shown here
        // alone would be lost at the next reload and give the condition an event the server never
        // raised.
        alarm.addComment?.bindMethod((inputArguments, context, callback) =>
            callback(null, { statusCode: this.who(context) === null ? StatusCodes.BadUserAccessDenied : StatusCodes.BadNotSupported }));
        // Enabling is the event server's (by area or source, through its own clients): a
        // condition disabled here alone would drop the server's events.
        for (const method of [alarm.enable, alarm.disable]) {
            method?.bindMethod((inputArguments, context, callback) => callback(null, { statusCode: StatusCodes.BadNotSupported }));
        }
        this.conditions.set(`${info.source}\n${info.condition}`, entry);
        this.apply(entry, {
            active: (info.state & STATE_ACTIVE) !== 0,
            acked: (info.state & STATE_ACKED) !== 0,
            subCondition: info.subCondition,
            severity: info.severity,
            message: info.message,
            quality: info.quality,
            time: (info.state & STATE_ACTIVE) !== 0 ? info.lastActive : info.lastInactive,
            attributes: info.attributes,
        }, false);
    }

    acknowledge(entry, inputArguments, context) {
        const eventId = inputArguments[0]?.value;
        const comment = inputArguments[1]?.value;
        const acknowledger = this.who(context);
        if (acknowledger === null) return StatusCodes.BadUserAccessDenied;
        if (!entry.alarm.getEnabledState()) return StatusCodes.BadConditionDisabled;
        if (!Buffer.isBuffer(eventId)) return StatusCodes.BadEventIdUnknown;
        const key = eventId.toString("hex");
        if (!entry.unackedEventIds.has(key)) {
            const known = entry.recentEventIds.includes(key) || entry.alarm.findBranchForEventId(eventId);
            if (known && entry.acked) return StatusCodes.BadConditionBranchAlreadyAcked;
            return StatusCodes.BadEventIdUnknown;
        }
        const text = comment instanceof LocalizedText ? (comment.text ?? "") : typeof comment === "string" ? comment : "";
        if (text.length > MAX_COMMENT_LENGTH) return StatusCodes.BadInvalidArgument;
        // The server decides, also whether it was acknowledged already; its event of the
        // acknowledgement updates the node.
        const hr = this.bridge.acknowledge(entry.source, entry.condition, text, entry.activeTime, entry.cookie,
            this.callerOf(context, acknowledger));
        return ackResultToStatusCode(hr);
    }

    onEvents(batch) {
        const now = new Date();
        // Events the feed had to drop while this side lagged: the server sends the conditions'
        // present states again.
        if (batch.lostBefore > 0 && this.started) this.refresh();
        for (const event of batch.events) {
            if (event.eventType !== CONDITION_EVENT) {
                this.forward(event, now);
                continue;
            }
            const entry = this.conditions.get(`${event.source}\n${event.condition}`);
            if (!entry) continue;
            try {
                entry.activeTime = event.activeTime;
                entry.cookie = event.cookie;
                this.apply(entry, {
                    active: (event.newState & STATE_ACTIVE) !== 0,
                    acked: (event.newState & STATE_ACKED) !== 0,
                    subCondition: event.subCondition,
                    severity: event.severity,
                    message: event.message,
                    quality: event.quality,
                    time: event.time,
                    attributes: event.attributes,
                    actor: event.actor,
                }, true);
            } catch (err) {
                this.log(`an event of the condition ${event.condition} of ${event.source} could not be shown: ${err.message}`);
            }
        }
    }

    // A simple or tracking event: its source is the item's variable when the item is there.
    forward(event, now) {
        try {
            const item = this.leaves.get(event.source);
            this.events.raise(this.notifier, event, now, item && !item.vanished ? item.variable?.nodeId : undefined);
        } catch (err) {
            this.log(`an event of ${event.source} could not be shown: ${err.message}`);
        }
    }

    apply(entry, state, raise) {
        const alarm = entry.alarm;
        const branch = alarm.currentBranch();
        if (entry.limit) {
            for (const [name, value] of Object.entries(limitsOf(state.subCondition, state.attributes))) {
                alarm.getPropertyByName(LIMIT_PROPERTIES[name])?.setValueFromSource({ dataType: DataType.Double, value });
            }
            alarm.limitState.setState(state.active ? (LIMIT_STATES.get(state.subCondition) ?? null) : null);
        }
        branch.setActiveState(state.active);
        if (branch.getAckedState() !== state.acked) branch.setAckedState(state.acked);
        if (state.actor && state.acked) {
            branch.setClientUserId(state.actor);
            const comment = state.attributes?.["ACK COMMENT"];
            if (typeof comment === "string") branch.setComment(comment);
        }
        const info = {
            severity: uaSeverity(state.severity),
            message: state.message || " ",
            quality: qualityToStatusCode(state.quality),
            time: state.time ? new Date(state.time) : new Date(),
            // Kept while the operator still has something to see or do.
            retain: state.active || !state.acked,
        };
        if (raise) {
            alarm.raiseNewCondition(info);
        } else {
            branch.setSeverity(info.severity);
            branch.setMessage(info.message);
            branch.setQuality(info.quality);
            branch.setTime(info.time);
            branch.setRetain(info.retain);
        }
        this.remember(entry, state.acked, alarm.currentBranch().getEventId());
    }

    // Every event of one unacknowledged state may be acknowledged with its EventId (a severity or
    // quality change does not make the operator's earlier one useless); a new activation, or the
    // acknowledgement, starts the list afresh.
    remember(entry, acked, eventId) {
        const activation = `${entry.activeTime}/${entry.cookie}`;
        if (acked || entry.acked || entry.activation !== activation) entry.unackedEventIds.clear();
        entry.acked = acked;
        entry.activation = activation;
        if (!Buffer.isBuffer(eventId)) return;
        const key = eventId.toString("hex");
        if (!acked) entry.unackedEventIds.add(key);
        entry.recentEventIds.push(key);
        if (entry.recentEventIds.length > REMEMBERED_EVENT_IDS) entry.recentEventIds.shift();
        // Bounded as the list of the latest ones: a condition that changes severity for ever
        // without being acknowledged keeps only its latest events acknowledgeable.
        if (entry.unackedEventIds.size > REMEMBERED_EVENT_IDS) {
            entry.unackedEventIds.delete(entry.unackedEventIds.values().next().value);
        }
    }
}
