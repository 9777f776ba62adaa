// The endpoint's translations, without a server: DA qualities and HRESULTs to StatusCodes,
// VARTYPEs to UA types, DA values to UA Variants and back, and the alarm side's limits,
// severities and acknowledgement results.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

const source = (file) => pathToFileURL(path.join(process.env.QUORVEL35_UA_DIR, "src", file)).href;
const { hresultToStatusCode, qualityToStatusCode, valueStatusCode } = await import(source("status.js"));
const { fromUaVariant, toUaVariant, uaTypeOf, VT } = await import(source("types.js"));
const { Alarms, ackResultToStatusCode, limitsOf, limitsOfAnswer, uaSeverity } = await import(source("alarms.js"));
const { eventFieldsOf, ServerEvents } = await import(source("events.js"));
const { DataType, Variant, VariantArrayType } = await import(source("../node_modules/node-opcua-client/dist/index.js"));
const { BinaryStream } = await import(source("../node_modules/node-opcua-binary-stream/dist/index.js"));

test("DA qualities become the StatusCodes OPC UA names for them, limit bits carried over", () => {
    const cases = [
        [0xc0, "Good"], [0xd8, "GoodLocalOverride"],
        [0x40, "Uncertain"], [0x44, "UncertainLastUsableValue"], [0x50, "UncertainSensorNotAccurate"],
        [0x54, "UncertainEngineeringUnitsExceeded"], [0x58, "UncertainSubNormal"],
        [0x00, "Bad"], [0x04, "BadConfigurationError"], [0x08, "BadNotConnected"], [0x0c, "BadDeviceFailure"],
        [0x10, "BadSensorFailure"], [0x14, "BadOutOfService"], [0x18, "BadCommunicationError"],
        [0x1c, "BadOutOfService"],
        // A sub-status no table names keeps its class.
        [0x20, "Bad"], [0x4c, "Uncertain"], [0xc4, "Good"],
    ];
    for (const [quality, name] of cases) {
        assert.equal(qualityToStatusCode(quality).name, name, `quality 0x${quality.toString(16)}`);
    }
    // Limit field (bits 0-1: 1 low, 2 high, 3 constant) into the StatusCode's bits 8-9.
    const limits = [[0xc1, 0x00000100], [0x56, 0x40940200], [0x1b, 0x80050300], [0x55, 0x40940100]];
    for (const [quality, code] of limits) {
        assert.equal(qualityToStatusCode(quality).value >>> 0, code, `quality 0x${quality.toString(16)}`);
    }
});

test("DA results become StatusCodes a UA client understands", () => {
    const cases = [
        [0, "Good"], [0xc0040007, "BadNodeIdUnknown"], [0xc0040006, "BadNotWritable"],
        [0xc0040004, "BadTypeMismatch"], [0x80020005, "BadTypeMismatch"], [0xc004000b, "BadOutOfRange"],
        [0x8002000a, "BadOutOfRange"], [0x8007000e, "BadOutOfMemory"], [0x80004005, "BadDeviceFailure"],
        [0x0004000e, "GoodClamped"], [0x80001234, "BadUnexpectedError"],
    ];
    for (const [hresult, name] of cases) assert.equal(hresultToStatusCode(hresult).name, name, hresult.toString(16));
});

test("a value's status: a failed device read is told by the bad quality that says why, else by the result", () => {
    const cases = [
        [0x18, 0x80004005, "BadCommunicationError"], // a PLC that does not answer
        [0x0c, 0x80004005, "BadDeviceFailure"],
        [0x04, 0xc0040007, "BadConfigurationError"],
        [0x00, 0x80004005, "BadDeviceFailure"], // a bad quality without a reason
        [0xc0, 0x8007000e, "BadOutOfMemory"], // a good quality cannot stand beside a failure
        [0x40, 0xc0040004, "BadTypeMismatch"],
        [0xc0, 0, "Good"], [0x18, 0, "BadCommunicationError"], [0xd8, 0x0004000e, "GoodLocalOverride"],
    ];
    for (const [quality, hresult, name] of cases) {
        assert.equal(valueStatusCode(quality, hresult).name, name, `quality 0x${quality.toString(16)}, ${hresult.toString(16)}`);
    }
});

test("canonical types and values cross to UA and back", () => {
    assert.deepEqual(uaTypeOf(VT.UI2), { dataType: DataType.UInt16, valueRank: -1 });
    assert.deepEqual(uaTypeOf(VT.ARRAY | VT.I2), { dataType: DataType.Int16, valueRank: 1 });
    assert.deepEqual(uaTypeOf(VT.EMPTY), { dataType: DataType.Variant, valueRank: -2 });

    // A DATE is days since 1899-12-30: day 25569.5 is noon on 1970-01-01.
    const date = toUaVariant(uaTypeOf(VT.DATE), 25569.5);
    assert.equal(date.value.toISOString(), "1970-01-01T12:00:00.000Z");
    assert.equal(fromUaVariant(date), 25569.5);

    const big = toUaVariant(uaTypeOf(VT.I8), -2n);
    assert.equal(fromUaVariant(big), -2n);

    const array = toUaVariant(uaTypeOf(VT.ARRAY | VT.I2), [1, -2, 3]);
    assert.equal(array.arrayType, VariantArrayType.Array);
    assert.deepEqual(fromUaVariant(array), [1, -2, 3]);
    // An array where a scalar belongs is no value, never a wrong one.
    assert.equal(toUaVariant(uaTypeOf(VT.I2), [1]).dataType, DataType.Null);
    assert.equal(fromUaVariant(new Variant({ dataType: DataType.Int16, arrayType: VariantArrayType.Matrix,
        value: [1, 2], dimensions: [1, 2] })), undefined);
});

test("a value of the canonical VARTYPE becomes the Variant the checking constructor makes, and encodes alike", () => {
    const cases = [
        [VT.I1, -128], [VT.UI1, 255], [VT.I2, -32768], [VT.UI2, 65535], [VT.I4, -2147483648], [VT.UI4, 4294967295],
        [VT.INT, 7], [VT.UINT, 7], [VT.R4, 1.5], [VT.R8, -1e300], [VT.R8, Number.NaN], [VT.BOOL, true], [VT.BOOL, false],
        [VT.BSTR, "Ölpumpe 3"], [VT.BSTR, ""],
    ];
    for (const [vt, value] of cases) {
        const type = uaTypeOf(vt);
        const checked = toUaVariant(type, value);
        const taken = toUaVariant(type, value, vt);
        const label = `VT ${vt} ${String(value)}`;
        assert.ok(taken instanceof Variant, label);
        assert.deepEqual({ ...taken }, { ...checked }, label);
        assert.ok(taken.isValid(), label);
        const encode = (variant) => {
            const stream = new BinaryStream(variant.binaryStoreSize());
            variant.encode(stream);
            return stream.buffer.toString("hex");
        };
        assert.equal(encode(taken), encode(checked), label);
    }
    // A value that is not what its VARTYPE says goes the checked way, with the same outcome.
    for (const [vt, value] of [[VT.I2, "12"], [VT.R8, "2.5"], [VT.R4, true]]) {
        assert.deepEqual({ ...toUaVariant(uaTypeOf(vt), value, vt) }, { ...toUaVariant(uaTypeOf(vt), value) }, `VT ${vt} ${value}`);
    }
    assert.throws(() => toUaVariant(uaTypeOf(VT.BOOL), 1, VT.BOOL));
    assert.equal(toUaVariant(uaTypeOf(VT.I2), [1], VT.I2).dataType, DataType.Null);
    // Another VARTYPE's value or none given: the checked way too.
    assert.throws(() => toUaVariant(uaTypeOf(VT.I2), 70000, VT.I4));
    assert.throws(() => toUaVariant(uaTypeOf(VT.I2), 70000));
});

test("a limit condition's limits: from the attributes of a state, and from the server's answer", () => {
    const attributes = { "LIMIT VALUE EXCEEDED": 9.5, "NEXT LIM": null, "PREV LIM": 8.0 };
    const states = [
        ["HI_HI", attributes, { highHighLimit: 9.5, highLimit: 8.0 }],
        ["HI", { "LIMIT VALUE EXCEEDED": 8.0, "NEXT LIM": 9.5, "PREV LIM": null }, { highLimit: 8.0, highHighLimit: 9.5 }],
        ["LO", { "LIMIT VALUE EXCEEDED": 1.5, "NEXT LIM": 0.5 }, { lowLimit: 1.5, lowLowLimit: 0.5 }],
        ["LO_LO", { "LIMIT VALUE EXCEEDED": 0.5, "PREV LIM": 1.5 }, { lowLowLimit: 0.5, lowLimit: 1.5 }],
        // The normal state carries no limit; nor does an attribute that is empty.
        ["", { "LIMIT VALUE EXCEEDED": null }, {}],
        ["HI", {}, {}],
    ];
    for (const [state, given, expected] of states) assert.deepEqual(limitsOf(state, given), expected, state);

    // The server's limits of a source, LO_LO to HI_HI: a disabled limit is none; an answer that
    // failed or is not whole gives nothing, so that the limits are learnt from the alarms.
    const answer = (limits, enabled = [true, true, true, true], error = 0) => ({
        source: "Inlet", error, deadband: 0,
        limits: limits.map((limit, k) => ({ enabled: enabled[k], limit, message: "", severity: 500 })),
    });
    const answers = [
        [answer([0.5, 1.5, 8.0, 9.5]), { lowLowLimit: 0.5, lowLimit: 1.5, highLimit: 8.0, highHighLimit: 9.5 }],
        [answer([0, 0, 1, 4], [false, false, true, true]), { lowLowLimit: NaN, lowLimit: NaN, highLimit: 1, highHighLimit: 4 }],
        [answer([0.5, 1.5, 8.0, 9.5], undefined, 0x80070057), null],
        [{ ...answer([0.5, 1.5, 8.0]) }, null],
        [undefined, null],
    ];
    for (const [given, expected] of answers) assert.deepEqual(limitsOfAnswer(given), expected, JSON.stringify(given));
});

test("AE severities and AckCondition's answers in UA terms", () => {
    for (const [given, expected] of [[1, 1], [500, 500], [1000, 1000], [0, 1], [1200, 1000], [undefined, 1]]) {
        assert.equal(uaSeverity(given), expected, `severity ${given}`);
    }
    const results = [
        [0x00000000, "Good"], [0x00040200, "BadConditionBranchAlreadyAcked"], [0xc0040204, "BadEventIdUnknown"],
        [0x80070057, "BadInvalidArgument"], [0x8000ffff, "BadServerHalted"], [0x80004005, "BadUnexpectedError"],
    ];
    for (const [hresult, name] of results) {
        assert.equal(ackResultToStatusCode(hresult).name, name, `0x${hresult.toString(16)}`);
    }
});

test("simple and tracking events as UA event fields; other events and events before the address space are left", () => {
    const now = new Date("2026-03-01T10:00:00Z");
    const at = Date.parse("2026-03-01T09:59:59.250Z");
    const write = { source: "Plant.Tank1.Level", time: at, message: "Write operation succeeded.", category: 0xec00000a,
        actor: "" };
    // Severity 100 / 200 / 500: success, warning, failure; only a failure is Status false.
    for (const [severity, status] of [[100, true], [200, true], [500, false], [1200, false]]) {
        const fields = eventFieldsOf({ ...write, eventType: 2, severity }, now);
        assert.equal(fields.status.value, status, `severity ${severity}`);
        assert.equal(fields.severity.value, Math.min(severity, 1000));
        assert.equal(fields.sourceName.value, "Plant.Tank1.Level");
        assert.equal(fields.message.value.text, "Write operation succeeded.");
        assert.equal(fields.time.value.getTime(), at);
        assert.equal(fields.actionTimeStamp.value.getTime(), at);
        assert.equal(fields.receiveTime.value, now);
        assert.equal(fields.eventCategory.value, 0xec00000a);
        assert.equal(fields.serverId.value, "urn:tervane:quorvel35d");
        assert.equal(fields.clientAuditEntryId.value, "");
        assert.equal(fields.clientUserId.value, "");
    }
    const simple = eventFieldsOf({ ...write, eventType: 1, severity: 100, category: 0xec000007 }, now);
    assert.equal(simple.eventCategory.value, 0xec000007);
    assert.equal(simple.status, undefined, "audit fields on a simple event");
    // A time the server could not give is the time it came.
    assert.equal(eventFieldsOf({ ...write, eventType: 1, time: NaN }, now).time.value, now);
    assert.equal(eventFieldsOf({ ...write, eventType: 4 }, now), null);
    assert.equal(eventFieldsOf(null, now), null);
    // Before the types exist (an event while the endpoint starts) the event is dropped, not thrown.
    const events = new ServerEvents();
    assert.equal(events.raise(undefined, { ...write, eventType: 2, severity: 100 }, now), true);
    assert.equal(events.raise(undefined, { ...write, eventType: 4 }, now), false);
});

test("an event the stack refuses is logged; the others of its batch still go out", () => {
    const logged = [];
    const alarms = new Alarms({}, () => null, (line) => logged.push(line));
    const raised = [];
    alarms.notifier = {
        nodeId: "ns=1;i=7",
        raiseEvent(type, fields) {
            if (fields.sourceName.value === "Bad.Item") throw new Error("refused");
            raised.push(fields.sourceName.value);
        },
    };
    alarms.events.types = { 1: "simple", 2: "tracking" };
    const event = (source, eventType) => ({ source, eventType, time: Date.now(), message: "m", severity: 100, category: 1 });
    alarms.onEvents({ events: [event("First", 2), event("Bad.Item", 2), event("Cond", 4), event("Last", 1)] });
    assert.deepEqual(raised, ["First", "Last"]);
    assert.equal(logged.length, 1);
    assert.match(logged[0], /Bad\.Item.*refused/);
});
