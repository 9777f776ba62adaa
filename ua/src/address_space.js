// The server's tree as UA nodes: one folder per branch, one variable per leaf, under one folder
// object. NodeIds are the item identifiers as strings in our namespace; numeric NodeIds are ours
// for the folder and the endpoint's own status nodes, so they never meet an item identifier.
import { AccessLevelFlag, DataType, DataValue, NodeId, StatusCodes, Variant } from "node-opcua-client";
import { NODE_IDS } from "./node_ids.js";
import { shareDataValue } from "./stack_patches.js";
import { uaTypeOf } from "./types.js";

export const NAMESPACE_URI = "urn:tervane:quorvel35";
// The endpoint's application URI: also the ServerId of the audit events it raises.
export const APPLICATION_URI = "urn:tervane:quorvel35d";
export const ROOT_FOLDER_ID = NODE_IDS.rootFolder;

// The fastest a UA client may sample: requests below it are revised up. Every sample reads the
// value the DA groups keep, so this bounds the endpoint's own work, not the PLC's.
export const MINIMUM_SAMPLING_INTERVAL_MS = 50;

// The verbs of a model change structure.
export const MODEL_CHANGE = { NodeAdded: 0x01, NodeDeleted: 0x02, ReferenceAdded: 0x04, ReferenceDeleted: 0x08 };

const READABLE = 1;
const WRITEABLE = 2;
const EU_ANALOG = 1;

// Items hold what many share as one object each: their type (a few dozen kinds) and the text of
// their EU information (a few conversions), so that 100 000 items do not hold 100 000 copies.
const sharedTypes = new Map();
const sharedTexts = new Map();

function sharedTypeOf(vt) {
    let type = sharedTypes.get(vt);
    if (!type) sharedTypes.set(vt, (type = Object.freeze(uaTypeOf(vt))));
    return type;
}

function sharedText(text) {
    const known = sharedTexts.get(text);
    if (known !== undefined) return known;
    // Bounded by what configurations hold; a reload with new texts adds them, and the rest stay.
    if (sharedTexts.size < 10000) sharedTexts.set(text, text);
    return text;
}

export function itemNodeId(namespaceIndex, itemId) {
    return new NodeId(NodeId.NodeIdType.STRING, itemId, namespaceIndex);
}

function accessLevelOf(rights) {
    let level = 0;
    if (rights & READABLE) level |= AccessLevelFlag.CurrentRead;
    if (rights & WRITEABLE) level |= AccessLevelFlag.CurrentWrite;
    return level;
}

function analogRange(leaf, type) {
    if (leaf.euType !== EU_ANALOG || type.valueRank !== -1) return null;
    if (!Array.isArray(leaf.euInfo) || leaf.euInfo.length !== 2) return null;
    const [low, high] = leaf.euInfo.map(Number);
    if (!Number.isFinite(low) || !Number.isFinite(high)) return null;
    const numeric = [DataType.Double, DataType.Float, DataType.Int16, DataType.UInt16, DataType.Int32,
        DataType.UInt32, DataType.SByte, DataType.Byte];
    return numeric.includes(type.dataType) ? { low, high } : null;
}

/**
 * Builds or updates the nodes for `tree` (entries of the addon's browse) and `leaves` (its
 * describe). `model` holds what exists from a previous build: nodes whose item still exists
 * with the same type are kept (their monitored items live on), the others are deleted and made
 * anew. `bind(entry)` gives the variable's value binding. What changed is appended to `changes`
 * as { affected, affectedType, verb } (the fields of a model change structure), one per node.
 */
export function buildNodes(namespace, root, model, tree, leaves, bind, changes = []) {
    const note = (node, verb) => changes.push({ affected: node.nodeId, affectedType: node.typeDefinition ?? null, verb });
    const leafInfo = new Map(leaves.filter((leaf) => leaf.error === 0).map((leaf) => [leaf.itemId, leaf]));
    const wantedBranches = new Set(tree.filter((entry) => entry.branch).map((entry) => entry.itemId));
    const wantedLeaves = new Set(tree.filter((entry) => !entry.branch && leafInfo.has(entry.itemId)).map((e) => e.itemId));

    // Leaves first, then branches deepest first: a folder goes only after what it holds.
    for (const [itemId, entry] of model.leaves) {
        const leaf = leafInfo.get(itemId);
        const same = wantedLeaves.has(itemId) && leaf.canonicalType === entry.vt &&
            leaf.accessRights === entry.accessRights && JSON.stringify(leaf.euInfo) === entry.euInfoText;
        if (same) continue;
        // The node leaves the tree but stays findable, so that monitored items and reads on it
        // answer BadNodeIdUnknown rather than a node that was never valid; it goes for good
        // when an item of that identifier comes back.
        entry.vanished = true;
        entry.dataValue = new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown });
        entry.parent.removeReference({ referenceType: "Organizes", isForward: true, nodeId: entry.variable.nodeId });
        note(entry.variable, MODEL_CHANGE.ReferenceDeleted);
        note(entry.parent, MODEL_CHANGE.ReferenceDeleted);
        model.ghosts.set(itemId, entry);
        model.leaves.delete(itemId);
    }
    const oldBranches = [...model.branches.keys()].sort((a, b) => b.length - a.length);
    for (const itemId of oldBranches) {
        if (wantedBranches.has(itemId)) continue;
        const folder = model.branches.get(itemId);
        note(folder, MODEL_CHANGE.NodeDeleted);
        namespace.deleteNode(folder);
        model.branches.delete(itemId);
    }

    const ns = namespace.index;
    for (const entry of tree) {
        const parent = entry.parentId === "" ? root : model.branches.get(entry.parentId);
        if (!parent) continue;
        const nodeId = itemNodeId(ns, entry.itemId);
        const browseName = { name: entry.name, namespaceIndex: ns };
        if (entry.branch) {
            if (model.branches.has(entry.itemId)) continue;
            const folder = namespace.addFolder(parent, { browseName, nodeId });
            model.branches.set(entry.itemId, folder);
            note(folder, MODEL_CHANGE.NodeAdded | MODEL_CHANGE.ReferenceAdded);
            note(parent, MODEL_CHANGE.ReferenceAdded);
            continue;
        }
        if (!wantedLeaves.has(entry.itemId) || model.leaves.has(entry.itemId)) continue;
        const ghost = model.ghosts.get(entry.itemId);
        if (ghost) {
            note(ghost.variable, MODEL_CHANGE.NodeDeleted);
            namespace.deleteNode(ghost.variable);
            model.ghosts.delete(entry.itemId);
        }
        const leaf = leafInfo.get(entry.itemId);
        const type = sharedTypeOf(leaf.canonicalType);
        const item = {
            itemId: entry.itemId,
            vt: leaf.canonicalType,
            type,
            accessRights: leaf.accessRights,
            euInfoText: sharedText(JSON.stringify(leaf.euInfo)),
            dataValue: new DataValue({ statusCode: StatusCodes.BadWaitingForInitialData }),
            variable: null,
            parent,
            vanished: false,
            // Set later (monitored_items.js, endpoint.js): here so that every entry has one shape,
            // and the code every change runs through sees one kind of object.
            feeds: null,
            receivedAt: 0,
        };
        // Known before the variable is made: the stack reads the value binding once while it binds.
        model.leaves.set(entry.itemId, item);
        const accessLevel = accessLevelOf(leaf.accessRights);
        const common = {
            organizedBy: parent,
            browseName,
            nodeId,
            dataType: type.dataType,
            valueRank: type.valueRank,
            arrayDimensions: type.valueRank === 1 ? [0] : undefined,
            accessLevel,
            userAccessLevel: accessLevel,
            minimumSamplingInterval: MINIMUM_SAMPLING_INTERVAL_MS,
        };
        const range = analogRange(leaf, type);
        if (range) {
            item.variable = namespace.addAnalogDataItem({ ...common, engineeringUnitsRange: range, value: bind(item) });
        } else {
            item.variable = namespace.addVariable(common);
            item.variable.bindVariable(bind(item), true);
        }
        // The entry's DataValue is the variable's own from the start (see stack_patches.js).
        shareDataValue(item.variable, item.dataValue);
        note(item.variable, MODEL_CHANGE.NodeAdded | MODEL_CHANGE.ReferenceAdded);
        note(parent, MODEL_CHANGE.ReferenceAdded);
    }
}

/** The endpoint's own nodes: the DA server's state and group count, the configuration problem. */
export function addStatusNodes(namespace, root, read) {
    const ns = namespace.index;
    const status = namespace.addObject({
        organizedBy: root,
        browseName: { name: "EndpointStatus", namespaceIndex: ns },
        nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, NODE_IDS.statusObject, ns),
    });
    const add = (id, name, dataType, get) =>
        namespace.addVariable({
            componentOf: status,
            browseName: { name, namespaceIndex: ns },
            nodeId: new NodeId(NodeId.NodeIdType.NUMERIC, id, ns),
            dataType,
            minimumSamplingInterval: 1000,
            value: { get: () => new Variant({ dataType, value: get() }) },
        });
    add(NODE_IDS.serverState, "ServerState", DataType.UInt32, () => read().state);
    add(NODE_IDS.daGroupCount, "DaGroupCount", DataType.UInt32, () => read().groupCount);
    add(NODE_IDS.sharedGroupCount, "SharedGroupCount", DataType.UInt32, () => read().sharedGroups);
    add(NODE_IDS.configurationProblem, "ConfigurationProblem", DataType.String, () => read().problem ?? "");
    return status;
}
