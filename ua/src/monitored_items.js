// The monitored items of the endpoint: each rides on a feed of the core shared by every session
// (shared_feeds.js), one per revised sampling interval and percent deadband, and records the
// changes the feed brings as they come. Methods of the Endpoint (endpoint.js installs them on its
// prototype), so that `this` is the endpoint with its model, feeds and monitors.
import {
    AttributeIds, DataChangeFilter, DataValue, DeadbandType, MonitoredItemCreateResult, MonitoringMode, NodeClass, StatusCodes,
} from "node-opcua-client";
import { MAX_MONITORED_ITEMS_PER_SESSION, revisedSamplingInterval } from "./sampling.js";
import { hresultToStatusCode } from "./status.js";
import { afterModify, recordOnly, refuseMonitoredItems, reviseSamplingIntervals } from "./stack_patches.js";

export function record(monitoredItem, dataValue) {
    // A disabled item samples nothing; a deleted one has no item to monitor any more.
    if (!monitoredItem.itemToMonitor || monitoredItem.monitoringMode === MonitoringMode.Disabled) return;
    monitoredItem.recordValue(dataValue, false);
}

export const monitoring = {
    // The DA groups are the monitored items' samplers: each change they report is recorded at once
    // on the UA items of its feed (the stack still applies their filters and queues).
    onChanges(feeds, values, qualities, timestamps, errors, vts) {
        if (this.ending) return;
        const serverTimestamp = new Date();
        const receivedAt = serverTimestamp.getTime();
        const result = { value: undefined, quality: 0, timestamp: 0, error: 0, vt: undefined };
        const dates = { ms: 0, date: null };
        let unprimed = null;
        for (let k = 0; k < feeds.length; ++k) {
            const feed = feeds[k];
            const fed = this.feeds.get(feed);
            if (!fed || fed.entry.vanished) continue;
            const entry = fed.entry;
            if (!fed.primed && !(timestamps[k] >= fed.since) && !this.isScanned(entry)) {
                // A new group's first report of an item that nobody scanned is the tag's cached
                // value, from whenever it was last scanned or read: not the PLC's value now. The
                // device tells that; the group's later reports are changes against what it sent.
                (unprimed ??= new Set()).add(fed);
                continue;
            }
            result.value = values[k];
            result.quality = qualities[k];
            result.timestamp = timestamps[k];
            result.error = errors[k];
            result.vt = vts?.[k];
            const dataValue = this.dataValueOf(entry, result, serverTimestamp, dates);
            entry.dataValue = dataValue;
            entry.receivedAt = receivedAt;
            fed.primed = true;
            this.health.observe(entry.itemId, dataValue.statusCode);
            for (const monitoredItem of fed.items) record(monitoredItem, dataValue);
        }
        if (unprimed) this.prime([...unprimed]);
    },

    // Whether a group that has reported the item since it began scans it now.
    isScanned(entry) {
        for (const fed of entry.feeds ?? []) {
            if (fed.primed) return true;
        }
        return false;
    },

    // The present values of new feeds whose groups reported only cached ones, in one device read;
    // a feed whose group brought a newer value meanwhile keeps that.
    prime(feeds) {
        const waiting = feeds.filter((fed) => !fed.priming);
        if (waiting.length === 0) return;
        for (const fed of waiting) fed.priming = true;
        this.bridge.read(waiting.map((fed) => fed.entry.itemId), 0).then((results) => {
            const serverTimestamp = new Date();
            waiting.forEach((fed, index) => {
                fed.priming = false;
                if (fed.primed || fed.entry.vanished || !fed.entry.feeds?.has(fed)) return;
                const entry = fed.entry;
                entry.dataValue = this.dataValueOf(entry, results[index], serverTimestamp);
                entry.receivedAt = serverTimestamp.getTime();
                fed.primed = true;
                for (const monitoredItem of fed.items) record(monitoredItem, entry.dataValue);
            });
        }, (err) => {
            for (const fed of waiting) fed.priming = false;
            this.log(`device read failed: ${err.message}`);
        });
    },

    // The first value of a new monitored item: the kept one only while a group scanning the item
    // keeps it current; otherwise none, so that the first notification is the one the item's group
    // brings from its first scan, and not a value somebody read or watched long ago reported Good
    // with its old timestamps.
    initialValueOf(entry) {
        if (this.isScanned(entry)) return entry.dataValue.clone();
        return entry.dataValue.statusCode.isGoodish() ? null : entry.dataValue.clone();
    },

    // ---------------------------------------------------------------------------------------
    // Monitored items

    attachSubscription(session, subscription) {
        // Each sampling interval of an item is a DA group of its own: intervals are revised to a few
        // steps so that clients asking for 101, 102, 103 ms share one group, and the client is told
        // the step it got.
        reviseSamplingIntervals(subscription,
            (adjusted, node) => (this.isItemVariable(node) ? revisedSamplingInterval(adjusted) : adjusted));
        // Every monitored item costs the endpoint memory and, on an item, a DA item: one session
        // may hold a bounded number of them, whatever its subscriptions.
        refuseMonitoredItems(subscription, () => ((this.monitoredPerSession.get(session) ?? 0) >= MAX_MONITORED_ITEMS_PER_SESSION
            ? StatusCodes.BadTooManyMonitoredItems : null), MonitoredItemCreateResult);
        subscription.on("monitoredItem", (monitoredItem) => {
            this.monitoredPerSession.set(session, (this.monitoredPerSession.get(session) ?? 0) + 1);
            this.addMonitor(monitoredItem);
        });
        subscription.on("removeMonitoredItem", (monitoredItem) => {
            const left = (this.monitoredPerSession.get(session) ?? 1) - 1;
            if (left > 0) this.monitoredPerSession.set(session, left);
            else this.monitoredPerSession.delete(session);
            this.removeMonitor(monitoredItem);
        });
    },

    isItemVariable(node) {
        if (!this.namespace || node?.nodeClass !== NodeClass.Variable || node.nodeId.namespace !== this.namespace.index) return false;
        const entry = this.model.leaves.get(node.nodeId.value) ?? this.model.ghosts.get(node.nodeId.value);
        return entry?.variable === node;
    },

    addMonitor(monitoredItem) {
        if (monitoredItem.itemToMonitor?.attributeId !== AttributeIds.Value) return;
        const nodeId = monitoredItem.itemToMonitor.nodeId;
        if (!this.namespace || nodeId?.namespace !== this.namespace.index) return;
        const entry = this.model.leaves.get(nodeId.value);
        if (!entry) return;
        // The stack would sample the value on a timer of its own at the sampling interval: out of
        // phase with the DA group that refreshes the value at that same interval, it saw about
        // every other change twice and dropped the rest. The group's changes are recorded as they
        // come instead (onChanges); the stack keeps its first read of the initial value.
        recordOnly(monitoredItem, () => this.initialValueOf(entry));
        // A changed sampling interval or deadband moves the item to the DA group of the new one.
        afterModify(monitoredItem, (result) => {
            // The stack revises a modified interval by its own rules: to the step, as on creation.
            monitoredItem.samplingInterval = revisedSamplingInterval(monitoredItem.samplingInterval);
            if (result?.statusCode?.isGood()) result.revisedSamplingInterval = monitoredItem.samplingInterval;
            this.retune(monitoredItem);
            return result;
        });
        const monitor = { feed: 0, entry, ...this.tuningOf(monitoredItem) };
        this.monitors.set(monitoredItem, monitor);
        this.feed(monitor, monitoredItem);
    },

    tuningOf(monitoredItem) {
        const filter = monitoredItem.filter;
        const deadband = filter instanceof DataChangeFilter && filter.deadbandType === DeadbandType.Percent
            ? filter.deadbandValue : 0;
        return { rate: Math.round(monitoredItem.samplingInterval), deadband };
    },

    retune(monitoredItem) {
        const monitor = this.monitors.get(monitoredItem);
        if (!monitor || monitor.entry.vanished) return;
        const { rate, deadband } = this.tuningOf(monitoredItem);
        if (rate === monitor.rate && deadband === monitor.deadband) return;
        this.unfeed(monitor, monitoredItem);
        monitor.rate = rate;
        monitor.deadband = deadband;
        this.feed(monitor, monitoredItem);
    },

    feed(monitor, monitoredItem) {
        const result = this.sharedFeeds.monitor(monitor.entry.itemId, monitor.rate, monitor.deadband);
        monitor.feed = result.feed;
        if (!result.feed) {
            monitor.entry.dataValue = new DataValue({ statusCode: hresultToStatusCode(result.error) });
            record(monitoredItem, monitor.entry.dataValue);
            return;
        }
        let fed = this.feeds.get(result.feed);
        if (!fed) {
            // primed: the feed's group has reported the item since the feed began.
            fed = { entry: monitor.entry, items: new Set(), rate: monitor.rate, primed: false, since: Date.now() };
            this.feeds.set(result.feed, fed);
            (monitor.entry.feeds ??= new Set()).add(fed);
        }
        fed.items.add(monitoredItem);
    },

    unfeed(monitor, monitoredItem) {
        if (!monitor.feed) return;
        const fed = this.feeds.get(monitor.feed);
        fed?.items.delete(monitoredItem);
        if (fed?.items.size === 0) {
            this.feeds.delete(monitor.feed);
            fed.entry.feeds?.delete(fed);
        }
        this.sharedFeeds.unmonitor(monitor.feed);
        monitor.feed = 0;
    },

    removeMonitor(monitoredItem) {
        const monitor = this.monitors.get(monitoredItem);
        if (!monitor) return;
        this.monitors.delete(monitoredItem);
        this.unfeed(monitor, monitoredItem);
    },
};
