// Each PLC as the web front end shows it: its address from the configuration file, and its link
// as the service core tells it (good, or failing with the reason its items' qualities give, and
// since when). The core judges a PLC by the items its feeds watch, whoever watches them; so that
// every PLC is judged, a few items of each are watched here in a slow feed of their own. The
// last failure of each PLC is remembered (sampled every SAMPLE_MS and at every question) for the
// operator to see after the link came back.
import { configurationFile, devicesOf } from "./plant_files.js";

// Each PLC's health is told by a few of its items in a feed of this rate: a PLC that stops
// answering turns their quality to a communication failure within a rate or two.
const HEALTH_RATE_MS = 1000;
const HEALTH_ITEMS = 3;
const SAMPLE_MS = 1000;

const isoTime = (ms) => (ms ? new Date(ms).toISOString() : null);

export class PlcLinks {
    /**
     * `bridge` tells linkStates(); `feeds` (CoreFeeds) carries the watched items; `leavesBelow(
     * branch, limit)` finds a PLC's items in the tree.
     */
    constructor(bridge, feeds) {
        this.bridge = bridge;
        this.feeds = feeds;
        this.devices = [];
        this.watch = null;
        this.remembered = new Map(); // device -> { lastError, lastErrorTime }
        this.timer = setInterval(() => this.sample(), SAMPLE_MS);
        this.timer.unref();
    }

    /** Reads the PLCs of the configuration in use and watches a few items of each. */
    start(leavesBelow) {
        this.devices = devicesOf(configurationFile());
        const items = [];
        this.noItems = new Set();
        for (const device of this.devices) {
            const leaves = leavesBelow(device.name, HEALTH_ITEMS);
            if (leaves.length === 0) this.noItems.add(device.name);
            items.push(...leaves);
        }
        const previous = this.watch;
        this.watch = items.length > 0 ? this.feeds.subscribe(items, HEALTH_RATE_MS, 0, { push() {} }) : null;
        previous?.close();
    }

    stop() {
        clearInterval(this.timer);
        this.watch?.close();
        this.watch = null;
    }

    states() {
        let links;
        try {
            links = this.bridge.linkStates();
        } catch {
            links = [];
        }
        const byDevice = new Map();
        for (const link of Array.isArray(links) ? links : []) {
            byDevice.set(link.device, link);
            if (link.good || !link.reason) continue;
            const seen = this.remembered.get(link.device);
            // A failure is remembered from its start: its reason may grow while it lasts.
            if (!seen || seen.since !== link.since || seen.lastError !== link.reason) {
                this.remembered.set(link.device, { since: link.since, lastError: link.reason, lastErrorTime: isoTime(link.since) });
            }
        }
        return byDevice;
    }

    sample() {
        this.states();
    }

    /** Every PLC of the configuration (then any other the core knows), as GET /api/plcs shows it. */
    list() {
        const byDevice = this.states();
        const shown = this.devices.map((device) => ({ ...device }));
        for (const device of byDevice.keys()) {
            if (!shown.some((one) => one.name === device)) shown.push({ name: device, address: null, port: null });
        }
        return shown.map(({ name, address, port }) => {
            const link = byDevice.get(name);
            const watched = link?.items ?? 0;
            const state = this.noItems?.has(name) ? "no items"
                : !link || watched === 0 ? "unknown"
                    : link.good ? "answering" : "not answering";
            const remembered = this.remembered.get(name);
            return {
                name,
                address,
                port,
                link: state,
                reason: link && !link.good ? link.reason : null,
                since: isoTime(link?.since),
                lastError: remembered?.lastError ?? null,
                lastErrorTime: remembered?.lastErrorTime ?? null,
                watchedItems: watched,
                badItems: link?.badItems ?? 0,
                // The server does not count exchanges per PLC; the whole server's device reads
                // and writes are in the answer's serverCounters.
                exchanges: null,
                failures: null,
            };
        });
    }
}
