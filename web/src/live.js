// Live values as a server-sent event stream: one stream per page (or client), its item set
// chosen and changed by calls, its changes sent in batches at most every FLUSH_MS. Only what the
// client asked for is fed. A client that reads too slowly keeps only each item's latest value
// (the batch says how many changes it lost), so the service's memory stays bounded.
import crypto from "node:crypto";

const FLUSH_MS = 100;
const KEEP_ALIVE_MS = 15000;
const MAX_PENDING = 50000;

export class LiveStream {
    constructor(service, response, { events = false, log = () => {} } = {}) {
        this.id = crypto.randomBytes(12).toString("base64url");
        this.service = service;
        this.response = response;
        this.log = log;
        this.pending = [];
        this.lost = 0;
        this.subscription = null;
        this.closed = false;
        this.onClose = () => {};
        response.writeHead(200, {
            "Content-Type": "text/event-stream; charset=utf-8",
            "Cache-Control": "no-store",
            "X-Accel-Buffering": "no",
        });
        this.send("hello", { stream: this.id });
        this.timer = setInterval(() => this.flush(), FLUSH_MS);
        this.keepAlive = setInterval(() => this.response.write(": keep-alive\n\n"), KEEP_ALIVE_MS);
        if (events) this.unlisten = service.onEvent((event) => this.send("event", event));
        response.on("close", () => this.close());
    }

    send(name, data) {
        if (this.closed) return;
        this.response.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
    }

    /** Replaces the item set; answers each item's result. */
    setItems(items, rate, deadband) {
        const previous = this.subscription;
        this.subscription = null;
        this.pending = [];
        const subscription = this.service.subscribe(items, rate, deadband, (changes) => this.take(changes));
        this.subscription = subscription;
        previous?.close();
        return subscription.results;
    }

    take(changes) {
        if (this.closed) return;
        for (const change of changes) this.pending.push(change);
        if (this.pending.length > MAX_PENDING) this.coalesce();
    }

    coalesce() {
        const latest = new Map();
        for (const change of this.pending) latest.set(change.item, change);
        this.lost += this.pending.length - latest.size;
        this.pending = [...latest.values()];
    }

    flush() {
        if (this.closed || this.pending.length === 0) return;
        // A socket that has not taken the last batches gets nothing new until it has.
        if (this.response.writableLength > 4 * 1024 * 1024) {
            this.coalesce();
            return;
        }
        const batch = { values: this.pending, lost: this.lost };
        this.pending = [];
        this.lost = 0;
        this.send("values", batch);
    }

    close() {
        if (this.closed) return;
        this.closed = true;
        clearInterval(this.timer);
        clearInterval(this.keepAlive);
        this.unlisten?.();
        this.subscription?.close();
        this.subscription = null;
        this.response.end();
        this.onClose();
    }
}
