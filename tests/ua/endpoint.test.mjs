// quorvel35d end to end: a node-opcua client against the endpoint as a process of its own, with
// the sample plant on PLC simulators. One endpoint serves the whole file; the checks run in
// order and the last one ends it with SIGTERM.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { addUser, Daemon, monitor, opcua, openSession, Plant, Simulator, subscribe, watchEvents, writeRegistry } from "./harness.mjs";

const { AttributeIds, DataType, StatusCodes, NodeClass, DataChangeFilter, DeadbandType, DataChangeTrigger } = opcua;

// Known words in each PLC's memory (areas: 0x00 inputs/outputs bits and words, 0x02 and 0x04
// words, 0x08 double words, 0xFF data; strings low byte first).
const MEMORY = {
    PumpStation: [
        "set 0x00 0 0x0008", // Inputs.DoorOpen: bit 3
        "set 0x00 10 3000", // Inputs.InletPressure: raw 3000 of 4000 = 7.5 bar
        "set 0x00 20 0x5E00 0xB2D0", // Inputs.FlowTotal: uint32 3000000000, low word first
        "set 0x02 100 42", // Heartbeat: uint16
        "set 0x04 1 -5", // Pumps.Pump1.FaultCode: int16
        "set 0x08 0 0x86A0 0x0001", // Pumps.Pump1.RunHours: int32 100000
        "set 0xFF 100 0x6554 0x7473", // StationName: "Test"
        "set 0xFF 0 1 -2 3 -4 5 -6 7 -8 9 -10", // Pumps.Pump1.SpeedProfile: int16[10]
    ],
    FilterPlant: ["set 0xFF 10 0x3FC0 0x0000"], // Filters.Turbidity: float 1.5, high word first
};

const USER = { type: opcua.UserTokenType.UserName, userName: "operator", password: "correct horse battery" };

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

async function readValues(session, itemIds, maxAge = 0) {
    const nodes = itemIds.map((id) => ({ nodeId: session.node(id), attributeId: AttributeIds.Value }));
    return session.session.read(nodes, maxAge);
}

async function writeValue(session, itemId, dataType, value, arrayType = opcua.VariantArrayType.Scalar) {
    return session.session.write({
        nodeId: session.node(itemId),
        attributeId: AttributeIds.Value,
        value: { value: { dataType, arrayType, value } },
    });
}

const GENERAL_MODEL_CHANGE_EVENT = "ns=0;i=2133";
const NODE_ADDED = 0x01;
const NODE_DELETED = 0x02;

async function sharedGroupCount(session) {
    const [value] = await session.session.read([{ nodeId: `ns=${session.ns};i=5`, attributeId: AttributeIds.Value }]);
    return value.value.value;
}

describe("quorvel35d", () => {
    test("the tree is served under one folder, branches as folders and leaves as variables", async () => {
        const root = await anonymous.session.browse(`ns=${anonymous.ns};i=1`);
        const names = root.references.map((reference) => reference.browseName.name).sort();
        assert.deepEqual(names, ["Dosing", "EndpointStatus", "FilterPlant", "PumpStation"]);
        const station = await anonymous.session.browse(anonymous.node("PumpStation"));
        const children = new Map(station.references.map((r) => [r.browseName.name, r]));
        for (const branch of ["Inputs", "Outputs", "Pumps", "Tank1", "Tank2"]) {
            assert.equal(children.get(branch)?.nodeClass, NodeClass.Object, branch);
        }
        for (const leaf of ["Heartbeat", "SiteCode", "StationName"]) {
            assert.equal(children.get(leaf)?.nodeClass, NodeClass.Variable, leaf);
            assert.equal(children.get(leaf).nodeId.toString(), anonymous.node(`PumpStation.${leaf}`));
        }
    });

    test("values of every type read from the device with their UA types", async () => {
        const expected = [
            ["PumpStation.Inputs.DoorOpen", DataType.Boolean, true],
            ["PumpStation.Pumps.Pump1.FaultCode", DataType.Int16, -5],
            ["PumpStation.Pumps.Pump1.RunHours", DataType.Int32, 100000],
            ["PumpStation.Heartbeat", DataType.UInt16, 42],
            ["PumpStation.Inputs.FlowTotal", DataType.UInt32, 3000000000],
            ["FilterPlant.Filters.Turbidity", DataType.Float, 1.5],
            ["PumpStation.StationName", DataType.String, "Test"],
            ["PumpStation.Inputs.InletPressure", DataType.Double, 7.5],
            ["PumpStation.SiteCode", DataType.String, "WTP-07"],
        ];
        const values = await readValues(anonymous, expected.map(([id]) => id));
        expected.forEach(([id, dataType, value], k) => {
            assert.equal(values[k].statusCode, StatusCodes.Good, `${id}: ${values[k].statusCode.name}`);
            assert.equal(values[k].value.dataType, dataType, id);
            assert.equal(values[k].value.value, value, id);
            assert.ok(values[k].sourceTimestamp instanceof Date, id);
        });
        const [profile] = await readValues(anonymous, ["PumpStation.Pumps.Pump1.SpeedProfile"]);
        assert.equal(profile.value.arrayType, opcua.VariantArrayType.Array);
        assert.deepEqual(Array.from(profile.value.value), [1, -2, 3, -4, 5, -6, 7, -8, 9, -10]);
        const [rank] = await anonymous.session.read([{ nodeId: anonymous.node("PumpStation.Pumps.Pump1.SpeedProfile"),
            attributeId: AttributeIds.ValueRank }]);
        assert.equal(rank.value.value, 1);
    });

    test("a scaled analog item is an AnalogItemType with its EURange", async () => {
        const path = await anonymous.session.translateBrowsePath(opcua.makeBrowsePath(
            anonymous.node("PumpStation.Inputs.InletPressure"), "/EURange"));
        assert.equal(path.statusCode, StatusCodes.Good);
        const [range] = await anonymous.session.read([{ nodeId: path.targets[0].targetId, attributeId: AttributeIds.Value }]);
        assert.equal(range.value.value.low, 0);
        assert.equal(range.value.value.high, 10);
    });

    test("a user's write reaches the PLC and reads back; an anonymous write is refused", async () => {
        const status = await writeValue(operator, "PumpStation.Pumps.Pump1.Raw", DataType.Double, -1234);
        assert.equal(status, StatusCodes.Good, status.name);
        const memory = await plant.simulators.PumpStation.control("get 0x00 30");
        assert.match(memory.toLowerCase(), /fb2e/);
        const [back] = await readValues(anonymous, ["PumpStation.Pumps.Pump1.Raw"]);
        assert.equal(back.value.value, -1234);
        const arrayStatus = await writeValue(operator, "PumpStation.Pumps.Pump1.SpeedProfile", DataType.Int16,
            new Int16Array([10, 20, 30, 40, 50, 60, 70, 80, 90, 100]), opcua.VariantArrayType.Array);
        assert.equal(arrayStatus, StatusCodes.Good, arrayStatus.name);
        const [profile] = await readValues(anonymous, ["PumpStation.Pumps.Pump1.SpeedProfile"]);
        assert.deepEqual(Array.from(profile.value.value), [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]);

        const refused = await writeValue(anonymous, "PumpStation.Pumps.Pump1.Raw", DataType.Double, 1);
        assert.equal(refused, StatusCodes.BadUserAccessDenied, refused.name);
        const [unchanged] = await readValues(anonymous, ["PumpStation.Pumps.Pump1.Raw"]);
        assert.equal(unchanged.value.value, -1234);
    });

    test("unknown items, wrong types and out-of-range values answer with clear StatusCodes", async () => {
        const [unknown] = await readValues(anonymous, ["PumpStation.NoSuchItem"]);
        assert.equal(unknown.statusCode, StatusCodes.BadNodeIdUnknown);
        const cases = [
            ["PumpStation.NoSuchItem", DataType.Int16, 1, StatusCodes.BadNodeIdUnknown],
            ["PumpStation.Pumps.Pump1.Raw", DataType.String, "twelve", StatusCodes.BadTypeMismatch],
            ["PumpStation.StationName", DataType.Double, 1.5, StatusCodes.BadTypeMismatch],
            // 0 to 10 bar on raw 0 to 4000: a billion bar does not fit the PLC's word.
            ["PumpStation.Inputs.InletPressure", DataType.Double, 1e9, StatusCodes.BadOutOfRange],
            ["PumpStation.Outputs.AlarmBits", DataType.UInt16, 3, StatusCodes.BadNotWritable],
        ];
        for (const [id, dataType, value, expected] of cases) {
            const status = await writeValue(operator, id, dataType, value);
            assert.equal(status.name, expected.name, id);
        }
    });

    test("a subscription receives changes; two sessions on the same item share one DA group", async () => {
        const before = await sharedGroupCount(anonymous);
        const first = await subscribe(anonymous.session);
        const second = await subscribe(operator.session);
        const a = await monitor(first, anonymous.node("PumpStation.Heartbeat"), 200);
        const b = await monitor(second, operator.node("PumpStation.Heartbeat"), 200);
        await a.recorder.waitFor((v) => v.value.value === 42, "to the first value 42");
        await b.recorder.waitFor((v) => v.value.value === 42, "to the first value 42");
        assert.equal(await sharedGroupCount(anonymous), before + 1);
        await plant.simulators.PumpStation.control("set 0x02 100 43");
        await a.recorder.waitFor((v) => v.value.value === 43, "to 43");
        await b.recorder.waitFor((v) => v.value.value === 43, "to 43");
        await first.terminate();
        await second.terminate();
        assert.equal(await sharedGroupCount(anonymous), before);
    });

    test("a PLC falling silent gives a bad StatusCode, and its return a good one", async () => {
        const subscription = await subscribe(anonymous.session);
        const { recorder } = await monitor(subscription, anonymous.node("PumpStation.Heartbeat"), 100);
        await recorder.waitFor((v) => v.statusCode === StatusCodes.Good, "to a good value");
        const old = plant.simulators.PumpStation;
        await old.stop("SIGKILL");
        const bad = await recorder.waitFor((v) => v.statusCode.isBad(), "to a bad StatusCode");
        // The quality of a PLC that does not answer, whatever limit bits ride along.
        assert.equal(bad.statusCode.name.split("#")[0], "BadCommunicationError");
        const from = recorder.values.length;
        plant.simulators.PumpStation = await Simulator.start(0, ["set 0x02 100 77"], old.port);
        await recorder.waitFor((v) => v.statusCode === StatusCodes.Good && v.value.value === 77, "back to good", from);
        await subscription.terminate();
    });

    test("SIGHUP reloads: items that stay keep their monitored items, vanished ones read BadNodeIdUnknown", async () => {
        const subscription = await subscribe(anonymous.session);
        const { recorder } = await monitor(subscription, anonymous.node("PumpStation.Heartbeat"), 100);
        await recorder.waitFor((v) => v.statusCode === StatusCodes.Good, "to a good value");
        process.kill(daemon.process.pid, "SIGHUP");
        await daemon.errorLine((line) => line.startsWith("quorvel35d: reloaded"));
        await plant.simulators.PumpStation.control("set 0x02 100 4242");
        await recorder.waitFor((v) => v.value.value === 4242, "after the reload");

        // A tree that changes is announced: clients that cache the address space browse again.
        const changes = await watchEvents(anonymous, ["EventType", "Changes"], { describe: (e) => `${e.EventType}` });
        const pumpStation = anonymous.node("PumpStation");
        const changed = (verb) => (e) => e.EventType?.toString() === GENERAL_MODEL_CHANGE_EVENT &&
            (e.Changes ?? []).some((c) => c.affected.toString() === pumpStation && (c.verb & verb));

        // A configuration that does not load is refused: the plant in use stays, and says why.
        writeRegistry(plant.registry, plant.configuration + ".missing");
        process.kill(daemon.process.pid, "SIGHUP");
        await daemon.errorLine((line) => line.startsWith("quorvel35d: reload refused"));
        const [problem] = await anonymous.session.read([{ nodeId: `ns=${anonymous.ns};i=6`, attributeId: AttributeIds.Value }]);
        assert.match(problem.value.value, /^reload refused: .*does not exist/);
        assert.equal((await readValues(anonymous, ["PumpStation.Heartbeat"]))[0].statusCode, StatusCodes.Good);

        // A configuration without the pump station: its items vanish.
        const without = `${plant.configuration}.without.txt`;
        fs.writeFileSync(without, fs.readFileSync(plant.configuration, "latin1").replace('"PumpStation"', '"OtherStation"'), "latin1");
        writeRegistry(plant.registry, without);
        const before = daemon.log().filter((line) => line.startsWith("quorvel35d: reloaded")).length;
        process.kill(daemon.process.pid, "SIGHUP");
        await daemon.errorLine(() => daemon.log().filter((one) => one.startsWith("quorvel35d: reloaded")).length > before);
        await recorder.waitFor((v) => v.statusCode === StatusCodes.BadNodeIdUnknown, "to BadNodeIdUnknown");
        await changes.waitFor(changed(NODE_DELETED), "deleting PumpStation");

        writeRegistry(plant.registry, plant.configuration);
        const reloads = daemon.log().filter((line) => line.startsWith("quorvel35d: reloaded")).length;
        process.kill(daemon.process.pid, "SIGHUP");
        await daemon.errorLine((line) => line.startsWith("quorvel35d: reloaded") &&
            daemon.log().filter((one) => one.startsWith("quorvel35d: reloaded")).length > reloads);
        const [back] = await readValues(anonymous, ["PumpStation.Heartbeat"]);
        assert.equal(back.value.value, 4242);
        await changes.waitFor(changed(NODE_ADDED), "adding PumpStation again");
        await changes.subscription.terminate();
        await subscription.terminate();
    });

    test("SIGTERM ends the endpoint cleanly and the PLC connections close", async () => {
        for (const one of [anonymous, operator]) await one.close();
        anonymous = operator = null;
        const code = await daemon.stop("SIGTERM");
        assert.equal(code, 0, daemon.errors.all.join("\n"));
        assert.match(plant.trace(), /Net Close/);
    });
});
