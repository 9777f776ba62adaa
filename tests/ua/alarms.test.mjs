// quorvel35d's alarm conditions end to end: the sample plant's conditions as UA alarms, their
// events on the Server object as the PLC simulator moves the inlet pressure and presses the
// emergency stop, Acknowledge by a user (and refused for anonymous) reaching the event server,
// and ConditionRefresh. The plant's alarm definitions get a short update period.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { addUser, Daemon, isActivityLine, opcua, openSession, Plant, shortenAlarmPeriods, watchEvents } from "./harness.mjs";

const { AttributeIds, DataType } = opcua;

const PRESSURE = "PumpStation.Inputs.InletPressure";
const STOP = "PumpStation.Inputs.EmergencyStop";
// Inlet pressure raw 3000 of 4000 = 7.5 bar: between LO 1.5 and HI 8.0. Emergency stop released.
const MEMORY = { PumpStation: ["set 0x00 10 3000", "set 0x00 0 0x0000"] };
const USER = { type: opcua.UserTokenType.UserName, userName: "operator", password: "correct horse battery" };

const FIELDS = ["EventId", "SourceName", "SourceNode", "Time", "Message", "Severity", "ConditionName", "Retain",
    "ActiveState", "AckedState", "LimitState.CurrentState", "HighLimit", "HighHighLimit", "Comment",
    "ClientUserId", "EventType", "ConditionId"];
const SERVER_OBJECT = "i=2253";
const CONDITION_TYPE = "i=2782";
const CONDITION_REFRESH = "i=3875";
const CONDITION_DISABLE = "i=9028";
const REFRESH_END_EVENT_TYPE = 2788; // RefreshEndEventType

let plant;
let daemon;
let anonymous;
let operator;

before(async () => {
    plant = await Plant.start(MEMORY);
    shortenAlarmPeriods(plant.configuration);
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

/** Every event of a notifier (the Server object unless given), as objects by field name. */
function watchAlarmEvents(session, notifier = SERVER_OBJECT) {
    return watchEvents(session, FIELDS, { notifier, describe: (e) => `${e.SourceName} ${e.ConditionName} ${e.ActiveState?.text}` });
}

async function acknowledge(session, event, comment) {
    return session.session.acknowledgeCondition(event.ConditionId, event.EventId, comment);
}

let watcher;

test("every alarm item has its condition: a limit as an exclusive limit alarm, a digital one as off-normal", async () => {
    const typeOf = async (nodeId) => {
        const definition = await anonymous.session.browse({ nodeId, referenceTypeId: "HasTypeDefinition",
            resultMask: 0x3f });
        return definition.references[0]?.browseName.name;
    };
    assert.equal(await typeOf(anonymous.node(`${PRESSURE}|LIMIT_EXCEEDED`)), "ExclusiveLimitAlarmType");
    assert.equal(await typeOf(anonymous.node(`${STOP}|DIGITAL_EXCEPTION`)), "OffNormalAlarmType");
    // The condition is a component of its source item.
    const components = await anonymous.session.browse({ nodeId: anonymous.node(PRESSURE), referenceTypeId: "HasComponent",
        resultMask: 0x3f });
    assert.ok(components.references.some((r) => r.browseName.name === "LIMIT_EXCEEDED"));
    // The limits of the inlet pressure's definition, before any of them was crossed.
    const limits = {};
    for (const name of ["LowLowLimit", "LowLimit", "HighLimit", "HighHighLimit"]) {
        const path = await anonymous.session.translateBrowsePath(opcua.makeBrowsePath(
            anonymous.node(`${PRESSURE}|LIMIT_EXCEEDED`), `/${name}`));
        const [value] = await anonymous.session.read([{ nodeId: path.targets[0].targetId, attributeId: AttributeIds.Value }]);
        limits[name] = value.value.value;
    }
    assert.deepEqual(limits, { LowLowLimit: 0.5, LowLimit: 1.5, HighLimit: 8.0, HighHighLimit: 9.5 });
    // Enabling is the event server's: a condition disabled in UA alone would drop its events.
    const [disable] = await operator.session.call([{ objectId: operator.node(`${STOP}|DIGITAL_EXCEPTION`),
        methodId: CONDITION_DISABLE }]);
    assert.equal(disable.statusCode.name, "BadNotSupported");
});

test("a limit crossed in the PLC arrives as an event with state, severity, message, source and limits", async () => {
    watcher = await watchAlarmEvents(operator);
    // The endpoint's own notifier of every condition source passes the events on as well.
    const alarms = await watchAlarmEvents(anonymous, `ns=${anonymous.ns};i=7`);
    // 3900 of 4000 = 9.75 bar: above HI_HI 9.5.
    await plant.simulators.PumpStation.control("set 0x00 10 3900");
    const high = await watcher.waitFor((e) => e.SourceName === PRESSURE && e.ConditionName === "LIMIT_EXCEEDED" &&
        e.ActiveState?.text === "Active", "of the inlet pressure's HI_HI");
    assert.equal(high["LimitState.CurrentState"]?.text, "HighHigh");
    assert.equal(high.Severity, 900);
    assert.match(high.Message.text, /Inlet pressure very high, relief valve/);
    assert.equal(high.SourceNode.toString(), anonymous.node(PRESSURE));
    assert.equal(high.HighHighLimit, 9.5);
    assert.equal(high.HighLimit, 8.0);
    assert.equal(high.Retain, true);
    const same = await alarms.waitFor((e) => e.EventId.equals(high.EventId), "of the HI_HI on the Alarms object");
    assert.equal(same.Severity, 900);
    await alarms.subscription.terminate();
    assert.ok(Math.abs(high.Time.getTime() - Date.now()) < 60000, `the event's time ${high.Time.toISOString()}`);
});

test("Acknowledge: refused for anonymous, by a user reaches the event server, a second one is already acked", async () => {
    const from = watcher.events.length;
    await plant.simulators.PumpStation.control("setbit 0x00 4 1");
    const pressed = await watcher.waitFor((e) => e.SourceName === STOP &&
        e.ConditionName === "DIGITAL_EXCEPTION" && e.ActiveState?.text === "Active", "of the pressed emergency stop", from);
    assert.equal(pressed.Severity, 900);
    assert.equal(pressed.AckedState.text, "Unacknowledged");
    assert.match(pressed.Message.text, /Emergency stop pressed/);

    assert.equal((await acknowledge(anonymous, pressed, "not mine")).name, "BadUserAccessDenied");
    const acked = watcher.events.length;
    assert.equal((await acknowledge(operator, pressed, "seen, going there")).name, "Good");
    const event = await watcher.waitFor((e) => e.SourceName === STOP &&
        e.AckedState?.text === "Acknowledged", "of the acknowledgement", acked);
    assert.equal(event.Comment.text, "seen, going there");
    assert.equal(event.ClientUserId, USER.userName);
    // The service log names who acknowledged what.
    await daemon.logLine((line) => line === `quorvel35d: acknowledge: ${USER.userName} on ${STOP} DIGITAL_EXCEPTION: done, from 127.0.0.1 over OPC UA`);
    // The event server has it acknowledged: a second acknowledgement is answered from there.
    assert.equal((await acknowledge(operator, event, "again")).name, "BadConditionBranchAlreadyAcked");
});

test("every event of the unacknowledged state acknowledges it; AddComment needs a user and is not offered", async () => {
    const stop = (accept) => (e) => e.SourceName === STOP && e.ConditionName === "DIGITAL_EXCEPTION" && accept(e);
    let from = watcher.events.length;
    await plant.simulators.PumpStation.control("setbit 0x00 4 0");
    await watcher.waitFor(stop((e) => e.ActiveState?.text === "Inactive"), "of the released emergency stop", from);
    from = watcher.events.length;
    await plant.simulators.PumpStation.control("setbit 0x00 4 1");
    const pressed = await watcher.waitFor(stop((e) => e.ActiveState?.text === "Active"), "of the stop pressed again", from);
    assert.equal(pressed.AckedState.text, "Unacknowledged");

    // The event server keeps no comment but an acknowledgement's: nothing to reach, and no new event.
    from = watcher.events.length;
    const comment = (session) => session.session.addCommentCondition(pressed.ConditionId, pressed.EventId, "on my way");
    assert.equal((await comment(anonymous)).name, "BadUserAccessDenied");
    assert.equal((await comment(operator)).name, "BadNotSupported");

    // A PLC that stops answering changes the condition's quality: a new event of the same state,
    // after which the operator's EventId still acknowledges.
    await plant.simulators.PumpStation.control("fault endcode 5");
    const changed = await watcher.waitFor(stop((e) => !e.EventId.equals(pressed.EventId)), "of the stop's quality", from);
    await plant.simulators.PumpStation.control("fault clear");
    assert.equal(changed.AckedState.text, "Unacknowledged");
    assert.equal(changed.ActiveState.text, "Active");

    // Comments are bounded: the event server sends the last one with every later event.
    assert.equal((await acknowledge(operator, pressed, "x".repeat(1025))).name, "BadInvalidArgument");
    from = watcher.events.length;
    assert.equal((await acknowledge(operator, pressed, "x".repeat(1024))).name, "Good");
    const acked = await watcher.waitFor(stop((e) => e.AckedState?.text === "Acknowledged"), "of the acknowledgement", from);
    assert.equal(acked.Comment.text.length, 1024);
    // Acknowledged already, whichever event of it is named.
    for (const event of [pressed, changed, acked]) {
        assert.equal((await acknowledge(operator, event, "again")).name, "BadConditionBranchAlreadyAcked");
    }
    // An EventId the condition never had is unknown.
    assert.equal((await acknowledge(operator, { ...pressed, EventId: Buffer.alloc(16, 7) }, "?")).name, "BadEventIdUnknown");
});

test("SIGHUP makes the conditions anew, with the states of the event server and their events", async () => {
    const from = watcher.events.length;
    process.kill(daemon.process.pid, "SIGHUP");
    await daemon.errorLine((line) => line.startsWith("quorvel35d: reloaded"));
    const again = await watcher.waitFor((e) => e.SourceName === PRESSURE && e.ActiveState?.text === "Active",
        "of the inlet pressure after the reload", from);
    assert.equal(again["LimitState.CurrentState"]?.text, "HighHigh");
    assert.equal(again.HighLimit, 8.0);
    // 3000 of 4000 = 7.5 bar: back to normal, through the new nodes.
    await plant.simulators.PumpStation.control("set 0x00 10 3000");
    const normal = await watcher.waitFor((e) => e.SourceName === PRESSURE && e.ActiveState?.text === "Inactive",
        "of the inlet pressure back to normal", from);
    assert.equal(normal.ConditionId.toString(), again.ConditionId.toString());
    assert.deepEqual(daemon.log().filter((line) => !isActivityLine(line) && /condition|alarm/i.test(line)), []);
});

test("ConditionRefresh sends the active and unacknowledged conditions again, also after the reload", async () => {
    const fresh = await watchAlarmEvents(anonymous);
    const from = fresh.events.length;
    const [result] = await anonymous.session.call([{ objectId: CONDITION_TYPE, methodId: CONDITION_REFRESH,
        inputArguments: [{ dataType: DataType.UInt32, value: fresh.subscription.subscriptionId }] }]);
    assert.equal(result.statusCode.name, "Good");
    await fresh.waitFor((e) => e.EventType?.namespace === 0 && e.EventType?.value === REFRESH_END_EVENT_TYPE, "ending the refresh", from);
    const refreshed = fresh.events.slice(from);
    const names = refreshed.filter((e) => e.ConditionName).map((e) => `${e.SourceName} ${e.ConditionName}`);
    assert.ok(names.includes(`${PRESSURE} LIMIT_EXCEEDED`), names.join(", "));
    assert.ok(names.includes(`${STOP} DIGITAL_EXCEPTION`), names.join(", "));
});
