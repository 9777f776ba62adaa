// The server's diagnostic counters as UA nodes: with CreateCounters on, the "__Counters" branch
// like any other part of the tree, including its reset item. One endpoint serves the whole file.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { addUser, Daemon, opcua, openSession, Plant } from "./harness.mjs";

const { AttributeIds, DataType, NodeClass, StatusCodes, AccessLevelFlag } = opcua;

const USER = { type: opcua.UserTokenType.UserName, userName: "operator", password: "status and counters" };
const ADD_GROUP = "__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup";
const CLEARED_TIME = "__Counters._CountersClearedDateTime";
const CLEAR = "__Counters._ClearCounters";
// OLE Automation dates count days from 1899-12-30.
const OLE_EPOCH_MS = Date.UTC(1899, 11, 30);
const DAY_MS = 86400000;

let plant;
let daemon;
let anonymous;
let operator;

before(async () => {
    plant = await Plant.start({}, { CreateCounters: 1 });
    addUser(plant.stateDirectory, USER.userName, USER.password);
    daemon = await Daemon.start(plant);
    anonymous = await openSession(daemon.url);
    operator = await openSession(daemon.url, {}, USER);
});

after(async () => {
    for (const one of [anonymous, operator]) await one?.close().catch(() => {});
    await daemon?.stop("SIGKILL").catch(() => {});
    await plant?.stop();
});

async function readItems(session, itemIds) {
    return session.session.read(itemIds.map((id) => ({ nodeId: session.node(id), attributeId: AttributeIds.Value })), 0);
}

describe("quorvel35d diagnostic counters (CreateCounters on)", () => {
    test("__Counters is a folder of the tree with its branches and items", async () => {
        const root = await anonymous.session.browse(`ns=${anonymous.ns};i=1`);
        const counters = root.references.find((reference) => reference.browseName.name === "__Counters");
        assert.equal(counters?.nodeClass, NodeClass.Object);
        assert.equal(counters.nodeId.toString(), anonymous.node("__Counters"));
        const children = await anonymous.session.browse(anonymous.node("__Counters"));
        assert.deepEqual(children.references.map((reference) => reference.browseName.name).sort(), [
            "CPP_object_counters", "Internal_counters", "OPC_AE_calls", "OPC_DA_calls", "Performance_counters",
            "_ClearCounters", "_CountersClearedDateTime"]);
        const calls = await anonymous.session.browse(anonymous.node("__Counters.OPC_DA_calls"));
        assert.ok(calls.references.some((reference) => reference.nodeId.toString() === anonymous.node(ADD_GROUP)));
    });

    test("counters read as Int32, the reset item is write-only, the cleared time an OLE date", async () => {
        const [addGroup, cleared] = await readItems(anonymous, [ADD_GROUP, CLEARED_TIME]);
        assert.equal(addGroup.statusCode, StatusCodes.Good, addGroup.statusCode.name);
        assert.equal(addGroup.value.dataType, DataType.Int32);
        assert.ok(addGroup.value.value >= 1, "the endpoint added its groups");
        assert.equal(cleared.value.dataType, DataType.Double);
        const clearedMs = OLE_EPOCH_MS + cleared.value.value * DAY_MS;
        // A local time, so only the day is certain across time zones.
        assert.ok(Math.abs(clearedMs - Date.now()) < 2 * DAY_MS, String(cleared.value.value));

        const [level] = await anonymous.session.read([{ nodeId: anonymous.node(CLEAR), attributeId: AttributeIds.AccessLevel }]);
        assert.equal(level.value.value & (AccessLevelFlag.CurrentRead | AccessLevelFlag.CurrentWrite),
            AccessLevelFlag.CurrentWrite);
        const refused = await anonymous.session.write({ nodeId: anonymous.node(ADD_GROUP), attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Int32, value: 0 } } });
        assert.ok(refused.isBad(), refused.name);
    });

    test("a user's write of any value to _ClearCounters clears them; anonymous may not", async () => {
        const clear = (session, variant) => session.session.write({
            nodeId: session.node(CLEAR), attributeId: AttributeIds.Value, value: { value: variant } });
        const anonymousClear = await clear(anonymous, { dataType: DataType.Int32, value: 1 });
        assert.equal(anonymousClear, StatusCodes.BadUserAccessDenied, anonymousClear.name);
        const [, before] = await readItems(operator, [ADD_GROUP, CLEARED_TIME]);
        for (const variant of [{ dataType: DataType.Int32, value: 1 }, { dataType: DataType.String, value: "now" }]) {
            const status = await clear(operator, variant);
            assert.equal(status, StatusCodes.Good, `${DataType[variant.dataType]}: ${status.name}`);
        }
        // Nothing adds a group between the clear and this read.
        const [addGroup, after] = await readItems(operator, [ADD_GROUP, CLEARED_TIME]);
        assert.equal(addGroup.value.value, 0);
        assert.ok(after.value.value >= before.value.value, `${after.value.value} after ${before.value.value}`);
    });
});
