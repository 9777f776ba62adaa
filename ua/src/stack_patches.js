// Every place where the endpoint reaches into node-opcua past its documented interface: hooks on
// its internal methods, replaced methods of its objects, its private fields. Each says why it is
// needed and what an upgrade of the stack could break; after an upgrade, check each one here
// (tests/ua covers what each is for: reads by MaxAge, sampling, the per-session caps, alarms,
// sessions, rights). Nothing else in ua/src touches the stack's internals.
import { Subscription } from "node-opcua-server";

/**
 * Runs `before(nodesToRefresh, maxAge)` (a promise) ahead of the engine's refresh of the values a
 * Read asks for. Why: a Read's MaxAge must be answered from the PLC or the feeds' values (the
 * stack would answer from the variables as they are). Upgrade: `engine.refreshValues(nodes,
 * maxAge, callback, context)` is internal; renamed or made async, Reads answer stale values
 * (tests/ua polling's MaxAge cases fail).
 */
export function beforeRefreshValues(engine, before, log) {
    const original = engine.refreshValues.bind(engine);
    engine.refreshValues = (nodesToRefresh, maxAge, callback, context) => {
        before(nodesToRefresh, maxAge ?? 0).then(
            () => original(nodesToRefresh, maxAge, callback, context),
            (err) => {
                log(`device read failed: ${err.message}`);
                original(nodesToRefresh, maxAge, callback, context);
            });
    };
}

/**
 * Revises the sampling interval of new monitored items of `subscription` with `revise(adjusted,
 * node)`. Why: each interval is a DA group; clients asking for 101, 102, 103 ms must share one.
 * Upgrade: `adjustSamplingInterval(interval, node)` is internal; renamed, intervals are no longer
 * stepped (more groups, tests/ua sampling fails).
 */
export function reviseSamplingIntervals(subscription, revise) {
    const adjust = subscription.adjustSamplingInterval.bind(subscription);
    subscription.adjustSamplingInterval = (samplingInterval, node) => revise(adjust(samplingInterval, node), node);
}

/**
 * Refuses a new monitored item of `subscription` with the status `refusal()` gives (null: made as
 * usual). Why: the per-session cap on monitored items. Upgrade: `preCreateMonitoredItem` and the
 * shape of its answer ({createResult, monitoredItemCreateRequest}) are internal; changed, the cap
 * is not enforced (tests/ua robustness fails).
 */
export function refuseMonitoredItems(subscription, refusal, MonitoredItemCreateResult) {
    const preCreate = subscription.preCreateMonitoredItem.bind(subscription);
    subscription.preCreateMonitoredItem = (nodeFinder, timestampsToReturn, request, ...rest) => {
        const statusCode = refusal();
        if (statusCode) {
            return { createResult: new MonitoredItemCreateResult({ statusCode }), monitoredItemCreateRequest: request };
        }
        return preCreate(nodeFinder, timestampsToReturn, request, ...rest);
    };
}

/**
 * Makes `monitoredItem` a recorder of the values the endpoint hands it (recordValue) instead of a
 * sampler on a timer of its own, with `initialValue()` as its first value. Why: out of phase with
 * the DA group that refreshes the value at that same interval, the stack's timer saw about every
 * other change twice and dropped the rest. Upgrade: `_set_timer` and `__acquireInitialValue` are
 * private; renamed, the item samples on its own again (duplicated and lost changes; tests/ua
 * sampling fails) or starts without the endpoint's initial value.
 */
export function recordOnly(monitoredItem, initialValue) {
    monitoredItem._set_timer = () => {};
    monitoredItem.__acquireInitialValue = (sessionContext, callback) => callback(null, initialValue());
}

/**
 * Calls `after(result)` after each ModifyMonitoredItems of `monitoredItem` (the stack's `modify`
 * is a method of the item, not an event). Upgrade: `modify` renamed, a changed interval or
 * deadband stays in its old group.
 */
export function afterModify(monitoredItem, after) {
    const modify = monitoredItem.modify;
    monitoredItem.modify = (...args) => after(modify.apply(monitoredItem, args));
}

/**
 * The most notifications one publish answer may carry. Why: the stack's default of 1000 throttles
 * a large subscription (10 000 items would get a tenth of their changes per publish). Upgrade: a
 * static of the stack's Subscription class, not an option; gone, large subscriptions lag.
 */
export function setMaxNotificationsPerPublish(count) {
    Subscription.maxNotificationPerPublishHighLimit = count;
}

/**
 * Hands the variable the entry's DataValue as its own. Why: the stack gives each variable a
 * DataValue of its own and replaces it with the getter's at the first read; sharing spares a
 * DataValue and a Variant per item. Upgrade: `$dataValue` is private; renamed, this sets an
 * unused property and the stack's own copy stays (more memory, nothing else).
 */
export function shareDataValue(variable, dataValue) {
    variable.$dataValue = dataValue;
}

/**
 * Switches off the stack's own evaluation of an alarm's input. Why: the event server decides
 * every state; the stack must not judge the item's value itself. Upgrade: both methods are
 * private; renamed, the stack raises states of its own beside the server's (tests/ua alarms
 * fail).
 */
export function leaveAlarmStateToServer(alarm) {
    alarm._onInputDataValueChange = () => {};
    alarm._mayBe_updateAlarmState = () => {};
}

/**
 * Rewrites each CreateSession request with `revise(request)` before the stack handles it. Why:
 * the cap on the session timeout a client may ask for. Upgrade: `_on_CreateSessionRequest` is
 * private; renamed, the cap is not applied (tests/ua sessions fail).
 */
export function reviseCreateSession(server, revise) {
    const createSession = server._on_CreateSessionRequest.bind(server);
    server._on_CreateSessionRequest = (message, channel) => {
        revise(message.request);
        return createSession(message, channel);
    };
}

/**
 * Awaits `before()` ahead of the engine's admission of a new session. Why: room is made by
 * closing abandoned sessions before the stack refuses one for the session cap. Upgrade:
 * `engine.admitSession` is internal; renamed, a full server refuses at once.
 */
export function beforeAdmitSession(engine, before) {
    const admitSession = engine.admitSession.bind(engine);
    engine.admitSession = async () => {
        await before();
        return admitSession();
    };
}

/**
 * Lets `judge(channel, session, token, callback)` decide the activation of a session, with the
 * stack's own check as `original`. Why: the caps on anonymous sessions. Upgrade:
 * `isUserAuthorized` is internal; renamed, the caps are not enforced.
 */
export function judgeActivation(server, judge) {
    const original = server.isUserAuthorized.bind(server);
    server.isUserAuthorized = (channel, session, token, callback) => judge(channel, session, token, callback, original);
}

/**
 * The engine's sessions. Upgrade: `_sessions` is private; renamed, this gives none (the caps
 * then count no other session).
 */
export function sessionsOf(engine) {
    return Object.values(engine._sessions ?? {});
}

/**
 * The variable method that gives a session its UserAccessLevel; the rights (item_rights.js)
 * replace it beside the public isUserWritable, writeAttribute and readAttribute. Upgrade: private;
 * renamed, every session is shown the node's own access level (writes are still refused).
 */
export const READ_USER_ACCESS_LEVEL = "_readUserAccessLevel";
