// The core's feeds as the UA endpoint (and the web front end) use them: one core feed per
// (rate, deadband), and in it one handle per item however many monitored items, sessions or
// streams watch it, held by counted references. A handle is unique in the process, so that one
// sink receives the changes of every feed with the handle as the item's feed number. The feeds
// are the core's: they stay open across a reload (the core attaches their items to the new
// server) and a stop; nobody monitors again after either.
const LAST_HANDLE = 0xffffffff;

function failed(hr) {
    return hr >>> 0 >= 0x80000000;
}

export class SharedFeeds {
    /**
     * `bridge` is the addon's Bridge; `sink(feeds, values, qualities, timestamps, errors, vts)`
     * receives every batch of every feed, one call per batch of the core.
     */
    constructor(bridge, sink) {
        this.bridge = bridge;
        this.sink = sink;
        this.feeds = new Map(); // "rate\ndeadband" -> { id, key, items: Map itemId -> watch }
        this.watches = new Map(); // handle -> { handle, itemId, feed, refs }
        this.nextHandle = 1;
        this.deliver = (...columns) => this.sink(...columns);
    }

    /** -> { feed, error }: feed is the item's number (0 when it failed, with the error). */
    monitor(itemId, rate, deadband) {
        const key = `${rate}\n${deadband}`;
        let feed = this.feeds.get(key);
        if (!feed) {
            const opened = this.bridge.openFeed(rate, deadband, this.deliver);
            if (failed(opened.error) || !opened.feed) return { feed: 0, error: opened.error };
            feed = { id: opened.feed, key, items: new Map() };
            this.feeds.set(key, feed);
        }
        const known = feed.items.get(itemId);
        if (known) {
            known.refs += 1;
            return { feed: known.handle, error: 0 };
        }
        const handle = this.freeHandle();
        const added = this.bridge.addFeedItems(feed.id, [itemId], [handle]);
        const error = failed(added.error) ? added.error : (added.errors[0] ?? added.error);
        if (failed(error) || handle === 0) {
            this.closeIfEmpty(feed);
            return { feed: 0, error: handle === 0 ? 0x8007000e : error }; // E_OUTOFMEMORY: no handle left
        }
        const watch = { handle, itemId, feed, refs: 1 };
        feed.items.set(itemId, watch);
        this.watches.set(handle, watch);
        return { feed: handle, error };
    }

    /** Lets go of one reference; the item leaves its feed with the last one. */
    unmonitor(handle) {
        const watch = this.watches.get(handle);
        if (!watch) return;
        watch.refs -= 1;
        if (watch.refs > 0) return;
        this.watches.delete(handle);
        watch.feed.items.delete(watch.itemId);
        this.bridge.removeFeedItems(watch.feed.id, [handle]);
        this.closeIfEmpty(watch.feed);
    }

    /** The item a handle stands for, or undefined. */
    itemOf(handle) {
        return this.watches.get(handle)?.itemId;
    }

    closeIfEmpty(feed) {
        if (feed.items.size > 0) return;
        this.feeds.delete(feed.key);
        this.bridge.closeFeed(feed.id);
    }

    /** Closes every feed: no change is delivered after it. */
    close() {
        for (const feed of this.feeds.values()) this.bridge.closeFeed(feed.id);
        this.feeds.clear();
        this.watches.clear();
    }

    // The next handle not in use; 0 when all are (which no plant comes near).
    freeHandle() {
        for (let tries = 0; tries <= this.watches.size; ++tries) {
            const handle = this.nextHandle;
            this.nextHandle = handle >= LAST_HANDLE ? 1 : handle + 1;
            if (!this.watches.has(handle)) return handle;
        }
        return 0;
    }
}
