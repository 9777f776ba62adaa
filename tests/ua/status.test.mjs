// quorvel35d's own status and the server's diagnostic counters as UA nodes: the DA server's
// status under EndpointStatus, and with CreateCounters on the "__Counters" branch like any other
// part of the tree, including its reset item. One endpoint serves the whole file.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { addUser, Daemon, monitor, opcua, openSession, Plant, subscribe } from "./harness.mjs";

const { AttributeIds, DataType, NodeClass, StatusCodes, AccessLevelFlag } = opcua;

const USER = { type: opcua.UserTokenType.UserName, userName: "operator", password: "status and counters" };
const VERSION = JSON.parse(fs.readFileSync(path.join(process.env.QUORVEL35_PLANT, "..", "..", "resources",
    "version.json"), "utf8"));
// The DA status's fields as the EndpointStatus variables hold them.
const STATUS = {
    ServerState: 3, DaGroupCount: 4, StartTime: 100, CurrentTime: 101, LastUpdateTime: 102, BandWidth: 103,
    Version: 104, VendorInfo: 105,
};
const ADD_GROUP = "__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup";
const CLEARED_TIME = "__Counters._CountersClearedDateTime";
const CLEAR = "__Counters._ClearCounters";
// The UA null DateTime: what a time the server has not set yet reads as.
const NO_TIME = Date.UTC(1601, 0, 1);
// OLE Automation dates count days from 1899-12-30.
const OLE_EPOCH_MS = Date.UTC(1899, 11, 30);
const DAY_MS = 86400000;

let plant;
let daemon;
let anonymous;
let operator;
let started;

before(async () => {
    started = Date.now();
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

async function readStatus(session) {
    const names = Object.keys(STATUS);
    const values = await session.session.read(names.map((name) => ({
        nodeId: `ns=${session.ns};i=${STATUS[name]}`, attributeId: AttributeIds.Value })));
    return Object.fromEntries(names.map((name, k) => {
        assert.equal(values[k].statusCode, StatusCodes.Good, `${name}: ${values[k].statusCode.name}`);
        return [name, values[k].value];
    }));
}

async function readItems(session, itemIds) {
    return session.session.read(itemIds.map((id) => ({ nodeId: session.node(id), attributeId: AttributeIds.Value })), 0);
}

describe("quorvel35d status", () => {
    test("EndpointStatus holds the DA server's status: state, times, groups, bandwidth, version, vendor", async () => {
        const status = await readStatus(anonymous);
        assert.equal(status.ServerState.value, 1); // running
        assert.equal(status.Version.dataType, DataType.String);
        assert.equal(status.Version.value, `${VERSION.major}.${VERSION.minor}.${VERSION.build}`);
        assert.equal(status.VendorInfo.value, `${VERSION.vendorName} ${VERSION.applicationName}`);
        assert.equal(status.BandWidth.dataType, DataType.UInt32);
        assert.equal(status.BandWidth.value, 0xffffffff); // the host does not know its bandwidth
        assert.ok(status.DaGroupCount.value >= 1, "the endpoint's group for reads and writes");
        for (const name of ["StartTime", "CurrentTime", "LastUpdateTime"]) {
            assert.equal(status[name].dataType, DataType.DateTime, name);
        }
        const now = Date.now();
        // The start lies within this file's run; the clocks are the same machine's.
        assert.ok(status.StartTime.value.getTime() >= started - 1000, status.StartTime.value.toISOString());
        assert.ok(status.StartTime.value.getTime() <= status.CurrentTime.value.getTime());
        assert.ok(Math.abs(status.CurrentTime.value.getTime() - now) < 60000, status.CurrentTime.value.toISOString());
        // No group of the endpoint has delivered data yet.
        assert.ok(status.LastUpdateTime.value === null || status.LastUpdateTime.value.getTime() <= NO_TIME,
            String(status.LastUpdateTime.value));

        // The current time moves with every read; the start time stays.
        const later = await readStatus(anonymous);
        assert.equal(later.StartTime.value.getTime(), status.StartTime.value.getTime());
        assert.ok(later.CurrentTime.value.getTime() >= status.CurrentTime.value.getTime());
    });

    test("the last update time is the time of the latest data a subscription group delivered", async () => {
        const subscription = await subscribe(anonymous.session);
        const { recorder } = await monitor(subscription, anonymous.node("PumpStation.Heartbeat"), 100);
        await recorder.waitFor((v) => v.statusCode === StatusCodes.Good, "to a good value");
        const status = await readStatus(anonymous);
        const last = status.LastUpdateTime.value.getTime();
        assert.ok(last >= status.StartTime.value.getTime(), status.LastUpdateTime.value.toISOString());
        assert.ok(last <= status.CurrentTime.value.getTime(), status.LastUpdateTime.value.toISOString());
        await subscription.terminate();
    });
});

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
