// The web front end's live values on the service core's feeds. The core shares one DA group per
// (rate, deadband) and one DA item per item among all its feeds, whichever front end opened them;
// the front end opens one core feed per (rate, deadband) for all its streams, and in it one
// handle per item however many streams carry it. A change is one look-up of its handle, the
// item's slot overwritten, and a push of the slot to each stream that carries it.
//
// `bridge` is the addon's Bridge: openFeed(rate, deadband, onChanges) -> {error, feed},
// addFeedItems(feed, items, handles) -> {error, errors}, removeFeedItems(feed, handles),
// closeFeed(feed). The feeds stay open across a reload (the core attaches their items to the new
// server; an item the new configuration lacks gets one change with its error and stays).
import { ValueSlot } from "./value_slot.js";
import { failed, resultObject } from "./results.js";

// A handle is a slot index (its low bits) and the slot's generation: a slot is used again at once
// for another item, but a batch on its way may still carry the removed item's handle, whose
// generation no longer matches. 2^20 items per feed is beyond any plant's tree.
const INDEX_BITS = 20;
const INDEX_MASK = (1 << INDEX_BITS) - 1;
const GENERATIONS = 2 ** (32 - INDEX_BITS);

function errorResult(item, hr) {
    const error = hr >>> 0;
    const result = resultObject(error);
    return { item, error, errorName: result.name, errorText: result.text };
}

export class CoreFeeds {
    constructor(bridge, { log = () => {} } = {}) {
        this.bridge = bridge;
        this.log = log;
        // "rate\ndeadband" -> { id, key, entries: Map item -> entry, slots: [entry by index],
        // generations: [per index], free: [indexes] }
        this.feeds = new Map();
    }

    /**
     * Feeds `items` at `rate` ms and `deadband` percent to `sink.push(slot)`, one call per change
     * (and at once for an item whose value is known already). Answers each item's result and the
     * subscription's `close`.
     */
    subscribe(items, rate, deadband, sink) {
        const subscription = { entries: new Set(), sink, closed: false };
        subscription.close = () => this.unsubscribe(subscription);
        const feed = this.feedOf(rate, deadband);
        if (feed.error !== undefined) return { results: items.map((item) => errorResult(item, feed.error)), close: subscription.close };
        const added = [];
        const initial = [];
        for (const item of new Set(items)) {
            let entry = feed.entries.get(item);
            if (entry === undefined) {
                const handle = this.freeHandle(feed);
                if (handle === 0) continue;
                entry = { item, handle, feed, slot: new ValueSlot(item), users: new Set() };
                feed.entries.set(item, entry);
                feed.slots[handle & INDEX_MASK] = entry;
                added.push(entry);
            } else if (entry.slot.hasValue) {
                initial.push(entry.slot);
            }
            entry.users.add(subscription);
            subscription.entries.add(entry);
        }
        const refused = new Map();
        if (added.length > 0) {
            const answer = this.bridge.addFeedItems(feed.id, added.map((entry) => entry.item), added.map((entry) => entry.handle));
            added.forEach((entry, k) => {
                const error = failed(answer.error) ? answer.error >>> 0 : (answer.errors?.[k] ?? answer.error) >>> 0;
                if (!failed(error)) return;
                refused.set(entry.item, error);
                this.forget(entry);
                subscription.entries.delete(entry);
            });
        }
        this.closeIfEmpty(feed);
        const results = items.map((item) => {
            if (refused.has(item)) return errorResult(item, refused.get(item));
            // No handle left: not a plant's doing, but bounded all the same.
            if (!feed.entries.has(item)) return errorResult(item, 0x8007000e);
            return { item, error: 0 };
        });
        for (const slot of initial) sink.push(slot);
        return { results, close: subscription.close };
    }

    unsubscribe(subscription) {
        if (subscription.closed) return;
        subscription.closed = true;
        const removed = new Map(); // feed -> handles
        for (const entry of subscription.entries) {
            entry.users.delete(subscription);
            if (entry.users.size > 0) continue;
            this.forget(entry);
            let handles = removed.get(entry.feed);
            if (!handles) removed.set(entry.feed, (handles = []));
            handles.push(entry.handle);
        }
        subscription.entries.clear();
        for (const [feed, handles] of removed) {
            if (feed.entries.size > 0) this.bridge.removeFeedItems(feed.id, handles);
            this.closeIfEmpty(feed);
        }
    }

    /**
     * Each feed's rate, deadband, items and the core's counts: changes delivered, and dropped
     * (a value replaced by a later one while the front end had not taken it yet).
     */
    statistics() {
        return [...this.feeds.values()].map((feed) => {
            const [rate, deadband] = feed.key.split("\n").map(Number);
            let counts = null;
            try {
                counts = this.bridge.feedStatistics(feed.id);
            } catch { /* told as null */ }
            return { rate, deadband, items: feed.entries.size, delivered: counts?.delivered ?? null, dropped: counts?.dropped ?? null };
        });
    }

    /** Closes every feed: no change is delivered after it. */
    close() {
        for (const feed of this.feeds.values()) this.bridge.closeFeed(feed.id);
        this.feeds.clear();
    }

    feedOf(rate, deadband) {
        const key = `${rate}\n${deadband}`;
        let feed = this.feeds.get(key);
        if (feed) return feed;
        // Index 0 is never used: no handle is 0.
        feed = { id: 0, key, entries: new Map(), slots: [undefined], generations: [0], free: [] };
        const opened = this.bridge.openFeed(rate, deadband, (handles, values, qualities, timestamps, errors, vts) =>
            this.onChanges(feed, handles, values, qualities, timestamps, errors, vts));
        if (failed(opened.error) || !opened.feed) return { error: failed(opened.error) ? opened.error : 0x80004005 };
        feed.id = opened.feed;
        this.feeds.set(key, feed);
        return feed;
    }

    onChanges(feed, handles, values, qualities, timestamps, errors, vts) {
        const slots = feed.slots;
        for (let k = 0; k < handles.length; ++k) {
            const handle = handles[k];
            const entry = slots[handle & INDEX_MASK];
            // An item removed while its last changes were on their way.
            if (entry === undefined || entry.handle !== handle) continue;
            const slot = entry.slot;
            slot.set(values[k], qualities[k], timestamps[k], errors[k], vts === undefined ? slot.vt : vts[k]);
            for (const subscription of entry.users) {
                try {
                    subscription.sink.push(slot);
                } catch (err) {
                    this.log(`web: a live-value stream failed: ${err.message}`);
                }
            }
        }
    }

    forget(entry) {
        const feed = entry.feed;
        const index = entry.handle & INDEX_MASK;
        feed.entries.delete(entry.item);
        feed.slots[index] = undefined;
        feed.generations[index] = (feed.generations[index] + 1) % GENERATIONS;
        feed.free.push(index);
    }

    closeIfEmpty(feed) {
        if (feed.entries.size > 0 || this.feeds.get(feed.key) !== feed) return;
        this.feeds.delete(feed.key);
        this.bridge.closeFeed(feed.id);
    }

    // The handle of a free slot: its index and its present generation; 0 when every index is
    // taken (which no plant comes near).
    freeHandle(feed) {
        let index = feed.free.pop();
        if (index === undefined) {
            index = feed.slots.length;
            if (index > INDEX_MASK) return 0;
            feed.slots.push(undefined);
            feed.generations.push(0);
        }
        return ((feed.generations[index] << INDEX_BITS) | index) >>> 0;
    }
}
