// The event server's simple and tracking events (write tracking raises them) as UA events of two
// event types of our own: BaseEventType and AuditEventType are abstract, so a client could not
// tell these events by type otherwise. Both carry the AE category, so a client can sort them as
// an AE client would. They are raised on the same notifier as the conditions, so subscribers of
// the Server object see them among the alarms.
import { DataType, NodeId } from "node-opcua-client";
import { APPLICATION_URI } from "./address_space.js";
import { NODE_IDS } from "./node_ids.js";

export const SIMPLE_EVENT = 1;
export const TRACKING_EVENT = 2;

// Below this the write did not fail: 100 success, 200 warning, 500 failure.
const FAILURE_SEVERITY = 500;

const SIMPLE_EVENT_TYPE_ID = NODE_IDS.simpleEventType;
const TRACKING_EVENT_TYPE_ID = NODE_IDS.trackingEventType;
const SIMPLE_CATEGORY_ID = NODE_IDS.simpleCategory;
const TRACKING_CATEGORY_ID = NODE_IDS.trackingCategory;

export const SIMPLE_EVENT_TYPE_NAME = "SimpleEventType";
export const TRACKING_EVENT_TYPE_NAME = "TrackingEventType";
export const CATEGORY_PROPERTY_NAME = "EventCategory";

// AE severities run 1..1000 as UA's do; anything outside is brought to the nearest end.
export function uaSeverity(severity) {
    return Math.min(1000, Math.max(1, Math.round(Number(severity) || 1)));
}

function timeOf(milliseconds, now) {
    const time = new Date(milliseconds);
    return milliseconds && Number.isFinite(time.getTime()) ? time : now;
}

/**
 * The fields of the UA event for one simple or tracking event of the server, by the stack's
 * field names; null for any other kind of event.
 */
export function eventFieldsOf(event, now = new Date()) {
    if (event?.eventType !== SIMPLE_EVENT && event?.eventType !== TRACKING_EVENT) return null;
    const time = timeOf(event.time, now);
    const fields = {
        sourceName: { dataType: DataType.String, value: String(event.source ?? "") },
        message: { dataType: DataType.LocalizedText, value: { text: String(event.message ?? "") } },
        severity: { dataType: DataType.UInt16, value: uaSeverity(event.severity) },
        time: { dataType: DataType.DateTime, value: time },
        receiveTime: { dataType: DataType.DateTime, value: now },
        eventCategory: { dataType: DataType.UInt32, value: Number(event.category) >>> 0 },
    };
    if (event.eventType === TRACKING_EVENT) {
        Object.assign(fields, {
            actionTimeStamp: { dataType: DataType.DateTime, value: time },
            status: { dataType: DataType.Boolean, value: Number(event.severity) < FAILURE_SEVERITY },
            serverId: { dataType: DataType.String, value: APPLICATION_URI },
            clientAuditEntryId: { dataType: DataType.String, value: "" },
            clientUserId: { dataType: DataType.String, value: String(event.actor ?? "") },
        });
    }
    return fields;
}

function addEventType(namespace, name, id, subtypeOf, categoryId) {
    const ns = namespace.index;
    const type = namespace.addEventType({
        browseName: name, // a type's name is a plain string: the stack puts it in our namespace
        nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, id, ns),
        subtypeOf,
        isAbstract: false,
    });
    // Mandatory: the stack fills only the fields that instances of the type must have.
    namespace.addVariable({
        propertyOf: type,
        browseName: { name: CATEGORY_PROPERTY_NAME, namespaceIndex: ns },
        nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, categoryId, ns),
        dataType: "UInt32",
        modellingRule: "Mandatory",
    });
    return type;
}

export class ServerEvents {
    constructor() {
        this.types = null;
    }

    /** Defines the two event types once; the namespace outlives every reload. */
    install(namespace) {
        if (this.types) return;
        this.types = {
            [SIMPLE_EVENT]: addEventType(namespace, SIMPLE_EVENT_TYPE_NAME, SIMPLE_EVENT_TYPE_ID, "BaseEventType",
                SIMPLE_CATEGORY_ID),
            [TRACKING_EVENT]: addEventType(namespace, TRACKING_EVENT_TYPE_NAME, TRACKING_EVENT_TYPE_ID, "AuditEventType",
                TRACKING_CATEGORY_ID),
        };
    }

    /**
     * Raises one simple or tracking event of the server on `notifier`, from the node
     * `sourceNodeId`; false for other events.
     * Before the address space is made (events that come between the server's start and the
     * first build) there is nobody to tell: the event is dropped.
     */
    raise(notifier, event, now = new Date(), sourceNodeId = undefined) {
        const fields = eventFieldsOf(event, now);
        if (!fields) return false;
        if (!this.types || !notifier) return true;
        // Without a node of its own (an item gone in a reload), the notifier stands for the source.
        fields.sourceNode = { dataType: DataType.NodeId, value: sourceNodeId ?? notifier.nodeId };
        notifier.raiseEvent(this.types[event.eventType], fields);
        return true;
    }
}
