// What a UA client may change through quorvel35d, and how: only items are written, only by whoever
// may write, as plain values (a DA write carries nothing else), and the access levels tell each
// session so. Scaled writes keep their sign. One endpoint on the sample plant serves the file; a
// second one with anonymous writes allowed joins for the check that needs it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addUser, Daemon, opcua, openSession, Plant } from "./harness.mjs";

const { AttributeIds, DataType, StatusCodes, VariantArrayType } = opcua;

const MEMORY = {
    PumpStation: [
        "set 0x02 100 42", // Heartbeat
        "set 0xFF 0 1 2 3 4 5 6 7 8 9 10", // Pumps.Pump1.SpeedProfile: int16[10]
        "set 0x00 10 3000", // Inputs.InletPressure: 7.5 bar of 0..10 on raw 0..4000
    ],
};
const USER = { type: opcua.UserTokenType.UserName, userName: "operator", password: "correct horse battery" };
const READ = opcua.AccessLevelFlag.CurrentRead;
const READ_WRITE = opcua.AccessLevelFlag.CurrentRead | opcua.AccessLevelFlag.CurrentWrite;

let plant;
let daemon;
let anonymous;
let operator;

before(async () => {
    plant = await Plant.start(MEMORY);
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

async function childOf(session, nodeId, path) {
    const result = await session.session.translateBrowsePath(opcua.makeBrowsePath(nodeId, path));
    assert.equal(result.statusCode.name, "Good", path);
    return result.targets[0].targetId.toString();
}

async function readAttributes(session, nodeId, attributeIds) {
    const values = await session.session.read(attributeIds.map((attributeId) => ({ nodeId, attributeId })));
    return values.map((value) => value.value.value);
}

function write(session, nodeId, value, extra = {}) {
    return session.session.write({ nodeId, attributeId: AttributeIds.Value, value: { value, ...extra.dataValue },
        indexRange: extra.indexRange });
}

test("every variable but a writable item is read-only: a write, even a user's, is BadNotWritable", async () => {
    const ns = anonymous.ns;
    const pressure = anonymous.node("PumpStation.Inputs.InletPressure");
    const nodes = [
        ["EURange", await childOf(anonymous, pressure, "/EURange"), null],
        ["ServerState", `ns=${ns};i=3`, { dataType: DataType.UInt32, value: 5 }],
        ["DaGroupCount", `ns=${ns};i=4`, { dataType: DataType.UInt32, value: 5 }],
        ["ConfigurationProblem", `ns=${ns};i=6`, { dataType: DataType.String, value: "none" }],
        ["CurrentTime", `ns=${ns};i=101`, { dataType: DataType.DateTime, value: new Date(0) }],
        ["HighLimit", await childOf(anonymous, anonymous.node("PumpStation.Inputs.InletPressure|LIMIT_EXCEEDED"), "/HighLimit"),
            { dataType: DataType.Double, value: 1 }],
    ];
    const [range] = await readAttributes(anonymous, nodes[0][1], [AttributeIds.Value]);
    nodes[0][2] = { dataType: DataType.ExtensionObject, value: new range.constructor({ low: 0, high: 100 }) };
    for (const [name, nodeId, value] of nodes) {
        for (const session of [anonymous, operator]) {
            assert.deepEqual(await readAttributes(session, nodeId, [AttributeIds.AccessLevel, AttributeIds.UserAccessLevel]),
                [READ, READ], name);
        }
        assert.equal((await write(operator, nodeId, value)).name, "BadNotWritable", name);
        assert.equal((await write(anonymous, nodeId, value)).name, "BadNotWritable", name);
    }
    // A new session still reads the item's own range.
    const later = await openSession(daemon.url);
    try {
        const [kept] = await readAttributes(later, nodes[0][1], [AttributeIds.Value]);
        assert.deepEqual([kept.low, kept.high], [range.low, range.high]);
        assert.deepEqual([kept.low, kept.high], [0, 10]);
    } finally {
        await later.close();
    }
});

test("UserAccessLevel follows the session's rights; anonymous writes allowed make items writable for all", async () => {
    const item = "PumpStation.Heartbeat";
    const readOnlyItem = "PumpStation.Outputs.AlarmBits";
    const levels = async (session, id) => readAttributes(session, session.node(id), [AttributeIds.AccessLevel, AttributeIds.UserAccessLevel]);
    const open = await Daemon.start(plant, ["--allow-anonymous-writes"]);
    const openAnonymous = await openSession(open.url);
    try {
        const cases = [
            ["anonymous", anonymous, item, [READ_WRITE, READ]],
            ["a user", operator, item, [READ_WRITE, READ_WRITE]],
            ["a user, read-only item", operator, readOnlyItem, [READ, READ]],
            ["anonymous, writes allowed", openAnonymous, item, [READ_WRITE, READ_WRITE]],
            ["anonymous, writes allowed, read-only item", openAnonymous, readOnlyItem, [READ, READ]],
        ];
        for (const [name, session, id, expected] of cases) assert.deepEqual(await levels(session, id), expected, name);
        // And what it says holds.
        const heartbeat = (session) => write(session, session.node(item), { dataType: DataType.UInt16, value: 7 });
        assert.equal((await heartbeat(anonymous)).name, "BadUserAccessDenied");
        assert.equal((await heartbeat(openAnonymous)).name, "Good");
    } finally {
        await openAnonymous.close();
        await open.stop();
    }
});

test("only the user token types the endpoint can check are offered, on every endpoint", async () => {
    const endpoints = await anonymous.client.getEndpoints();
    assert.ok(endpoints.length >= 3);
    for (const endpoint of endpoints) {
        const types = endpoint.userIdentityTokens.map((token) => opcua.UserTokenType[token.tokenType]).sort();
        assert.deepEqual(types, ["Anonymous", "UserName"], `${endpoint.securityPolicyUri} ${endpoint.securityMode}`);
    }
});

test("a write carries a value only: a status, timestamps or an index range are not written", async () => {
    const heartbeat = operator.node("PumpStation.Heartbeat");
    const profile = operator.node("PumpStation.Pumps.Pump1.SpeedProfile");
    const word = { dataType: DataType.UInt16, value: 1000 };
    const words = { dataType: DataType.Int16, arrayType: VariantArrayType.Array, value: new Int16Array([-1, -2]) };
    const cases = [
        ["a status", heartbeat, word, { dataValue: { statusCode: StatusCodes.UncertainLastUsableValue } }, "BadWriteNotSupported"],
        ["a bad status", heartbeat, word, { dataValue: { statusCode: StatusCodes.BadSensorFailure } }, "BadWriteNotSupported"],
        ["a source timestamp", heartbeat, word, { dataValue: { sourceTimestamp: new Date() } }, "BadWriteNotSupported"],
        ["a server timestamp", heartbeat, word, { dataValue: { serverTimestamp: new Date() } }, "BadWriteNotSupported"],
        ["an index range", profile, words, { indexRange: "1:2" }, "BadWriteNotSupported"],
        ["an index range on a scalar", heartbeat, word, { indexRange: "1" }, "BadWriteNotSupported"],
    ];
    const before = await plant.simulators.PumpStation.control("get 0x02 100");
    for (const [name, nodeId, value, extra, expected] of cases) {
        assert.equal((await write(operator, nodeId, value, extra)).name, expected, name);
    }
    // Nothing reached the PLC.
    assert.equal(await plant.simulators.PumpStation.control("get 0x02 100"), before);
    assert.match(await plant.simulators.PumpStation.control("get 0xFF 0 3"), /0x0001 0x0002 0x0003/i);
    // A plain value is written as before.
    assert.equal((await write(operator, heartbeat, word)).name, "Good");
    assert.match(await plant.simulators.PumpStation.control("get 0x02 100"), /0x03E8/i);

    const read = async (nodeId, indexRange) => (await operator.session.read({ nodeId, attributeId: AttributeIds.Value, indexRange }, 0));
    const reads = [
        ["a part of an array", profile, "1:2", "Good", [2, 3]],
        ["a range the wrong way round", profile, "2:1", "BadIndexRangeInvalid"],
        ["no range at all", profile, "one", "BadIndexRangeInvalid"],
        ["a range of a scalar", heartbeat, "1", "BadIndexRangeInvalid"],
        ["a range of a scalar, the wrong way round", heartbeat, "2:1", "BadIndexRangeInvalid"],
    ];
    for (const [name, nodeId, indexRange, expected, values] of reads) {
        const value = await read(nodeId, indexRange);
        assert.equal(value.statusCode.name, expected, name);
        if (values) assert.deepEqual(Array.from(value.value.value), values, name);
    }
});

test("a square-root item refuses a value below its low end; a linear one writes beyond its range unclamped", async () => {
    const valve = operator.node("PumpStation.Outputs.ValvePosition"); // 0..120 m³/h, square root of raw 0..10000
    const pressure = operator.node("PumpStation.Inputs.InletPressure"); // 0..10 bar, linear on raw 0..4000
    const cases = [
        [valve, 30, "Good", "get 0x01 5", /0x0271/i], // (30/120)² × 10000 = 625
        [valve, -5, "BadOutOfRange", "get 0x01 5", /0x0271/i], // not the raw value of +5 (17)
        [valve, -0.001, "BadOutOfRange", "get 0x01 5", /0x0271/i],
        [valve, 0, "Good", "get 0x01 5", /0x0000/i],
        [valve, 130, "Good", "get 0x01 5", /0x2DD8/i], // above the high end: (130/120)² × 10000 = 11736
        [pressure, -1, "Good", "get 0x00 10", /0xFE70/i], // -400
        [pressure, 11, "Good", "get 0x00 10", /0x1130/i], // 4400
    ];
    for (const [nodeId, value, expected, memory, raw] of cases) {
        const status = await write(operator, nodeId, { dataType: DataType.Double, value });
        assert.equal(status.name, expected, `${nodeId} ${value}`);
        assert.match(await plant.simulators.PumpStation.control(memory), raw, `${nodeId} ${value}`);
    }
});
