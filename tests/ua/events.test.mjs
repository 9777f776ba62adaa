// quorvel35d passes the server's simple and tracking events on: with every write tracked
// (TrackingWrites 3), a user's write through UA reaches a subscriber of the Server object as one
// event of each of our two event types, with the item as its source and the write's outcome in
// its message, severity and (for the audit event) Status.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addUser, Daemon, isActivityLine, opcua, openSession, Plant, watchEvents } from "./harness.mjs";

const { AttributeIds, DataType, StatusCodes } = opcua;

const USER = { type: opcua.UserTokenType.UserName, userName: "operator", password: "correct horse battery" };
const AUDIT_EVENT_TYPE = "i=2052";
const HAS_SUBTYPE = "i=45";
const TRACKING_CATEGORY = 0xec00000a; // "Advanced Control"
const SIMPLE_CATEGORY = 0xec000007; // "System Message"
const SUCCEEDED = "Write operation succeeded.";

let plant;
let daemon;
let operator;
let events;

before(async () => {
    plant = await Plant.start({}, { TrackingWrites: 3 });
    addUser(plant.stateDirectory, USER.userName, USER.password);
    daemon = await Daemon.start(plant);
    operator = await openSession(daemon.url, {}, USER);
    events = await watchServerEvents(operator);
});

after(async () => {
    await operator?.close().catch(() => {});
    await daemon?.stop("SIGKILL").catch(() => {});
    await plant?.stop();
});

/** Every event on the Server object, as objects by field name, with a wait for one that is to come. */
function watchServerEvents(session) {
    const fields = ["EventType", "SourceName", "SourceNode", "Message", "Severity", "Time", "ReceiveTime",
        `${session.ns}:EventCategory`, "Status", "ClientUserId", "ServerId", "ActionTimeStamp"];
    return watchEvents(session, fields, { describe: (e) => `${e.SourceName} ${e.Message?.text} ${e.EventCategory}` });
}

async function write(session, itemId, dataType, value) {
    const [status] = await session.session.write([{ nodeId: session.node(itemId), attributeId: AttributeIds.Value,
        value: { value: { dataType, value } } }]);
    return status;
}

async function browseName(session, nodeId) {
    const [name] = await session.session.read([{ nodeId, attributeId: AttributeIds.BrowseName }]);
    return name.value.value.name;
}

test("the two event types are concrete, ours, and the tracking one is an audit event", async () => {
    const audits = await operator.session.browse({ nodeId: AUDIT_EVENT_TYPE, referenceTypeId: HAS_SUBTYPE,
        resultMask: 0x3f });
    const tracking = audits.references.find((r) => r.browseName.name === "TrackingEventType");
    assert.ok(tracking, audits.references.map((r) => r.browseName.toString()).join(", "));
    assert.equal(tracking.nodeId.namespace, operator.ns);
    for (const nodeId of [`ns=${operator.ns};i=8`, `ns=${operator.ns};i=9`]) {
        const [abstract] = await operator.session.read([{ nodeId, attributeId: AttributeIds.IsAbstract }]);
        assert.equal(abstract.value.value, false, nodeId);
    }
});

// A write the server takes and one it refuses (a billion bar does not fit the PLC's word): each
// raises its tracking event, and with TrackingWrites 3 its simple event too.
const WRITES = [
    { item: "PumpStation.Pumps.Pump1.Raw", dataType: DataType.Double, value: -1234, answer: "Good",
        message: SUCCEEDED, severity: 100, status: true },
    { item: "PumpStation.Inputs.InletPressure", dataType: DataType.Double, value: 1e9, answer: "BadOutOfRange",
        message: "Unable to convert the value into the device data type.", severity: 500, status: false },
];

for (const written of WRITES) {
    test(`a write of ${written.item} answered ${written.answer} raises its tracking and simple events`, async () => {
        const before = new Date();
        const answer = await write(operator, written.item, written.dataType, written.value);
        assert.equal(answer.name, written.answer);
        const kinds = {};
        for (const [kind, category] of [["tracking", TRACKING_CATEGORY], ["simple", SIMPLE_CATEGORY]]) {
            kinds[kind] = await events.waitFor((e) => e.SourceName === written.item && e.EventCategory === category &&
                e.Time.getTime() >= before.getTime() - 1000, `of the ${kind} kind for ${written.item}`);
        }
        const { tracking, simple } = kinds;
        for (const event of [tracking, simple]) {
            assert.equal(event.Message.text, written.message);
            assert.equal(event.Severity, written.severity);
            assert.equal(event.SourceNode.toString(), operator.node(written.item));
            assert.ok(event.ReceiveTime.getTime() >= event.Time.getTime() - 1000);
        }
        assert.equal(await browseName(operator, tracking.EventType), "TrackingEventType");
        assert.equal(await browseName(operator, simple.EventType), "SimpleEventType");
        assert.equal(tracking.Status, written.status);
        assert.equal(tracking.ClientUserId, "");
        assert.equal(tracking.ServerId, "urn:tervane:quorvel35d");
        assert.equal(tracking.ActionTimeStamp.getTime(), tracking.Time.getTime());
        // Audit fields belong to the audit type only.
        assert.equal(simple.Status, null);
    });
}

test("the events keep coming after SIGHUP made the address space anew", async () => {
    process.kill(daemon.process.pid, "SIGHUP");
    await daemon.errorLine((line) => line.startsWith("quorvel35d: reloaded"));
    const before = new Date();
    assert.equal((await write(operator, "PumpStation.Pumps.Pump1.Raw", DataType.Double, 77)), StatusCodes.Good);
    await events.waitFor((e) => e.SourceName === "PumpStation.Pumps.Pump1.Raw" && e.Message?.text === SUCCEEDED &&
        e.Time.getTime() >= before.getTime() - 1000, "after the reload");
    assert.deepEqual(daemon.log().filter((line) => !isActivityLine(line) && /event/i.test(line)), []);
});
