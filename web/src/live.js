// Live values as a server-sent event stream: one stream per page (or client), its item set
// chosen and changed by calls, its changes sent in batches at most every FLUSH_MS. Only what the
// client asked for is fed. Each change is written as its JSON text into the bytes of the next
// batch as it comes, and a batch is one write. A client that reads too slowly keeps only each
// item's latest value (the batch says how many changes it lost), so the service's memory stays
// bounded.
import crypto from "node:crypto";
import { TextBatch } from "./value_slot.js";

const FLUSH_MS = 100;
const KEEP_ALIVE_MS = 15000;
// A batch holds at most this many changes, or bytes of them; beyond either the client has
// fallen behind.
const MAX_PENDING = 50000;
const MAX_PENDING_BYTES = 16 * 1024 * 1024;
const MAX_UNSENT_BYTES = 4 * 1024 * 1024;
const BATCH_START = Buffer.from('event: values\ndata: {"values":[');
const COMMA = 0x2c;

export class LiveStream {
    constructor(service, response, { events = false, log = () => {} } = {}) {
        this.id = crypto.randomBytes(12).toString("base64url");
        this.service = service;
        this.response = response;
        this.log = log;
        // The changes waiting for the next batch: their text, and the slots they came from (for
        // keeping only the latest should the client fall behind).
        this.batch = new TextBatch();
        this.slots = [];
        // While the client falls behind: the slots with a change it has not been sent, each
        // sent once with its latest value when the client catches up.
        this.behind = null;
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
        this.batch.clear();
        this.slots = [];
        this.behind = null;
        const subscription = this.service.subscribe(items, rate, deadband, this);
        this.subscription = subscription;
        previous?.close();
        return subscription.results;
    }

    /** One change of an item of the stream: the item's slot, holding it. */
    push(slot) {
        if (this.closed) return;
        if (this.behind !== null) {
            if (this.behind.has(slot)) ++this.lost;
            else this.behind.add(slot);
            return;
        }
        const batch = this.batch;
        if (batch.length === 0) {
            batch.bytes(BATCH_START);
            slot.writeTo(batch);
        } else {
            slot.writeTo(batch, COMMA);
        }
        this.slots.push(slot);
        if (this.slots.length > MAX_PENDING || batch.length > MAX_PENDING_BYTES) this.fallBehind();
    }

    fallBehind() {
        this.behind = new Set(this.slots);
        this.lost += this.slots.length - this.behind.size;
        this.batch.clear();
        this.slots = [];
    }

    flush() {
        if (this.closed) return;
        // A socket that has not taken the last batches gets nothing new until it has.
        if (this.response.writableLength > MAX_UNSENT_BYTES) {
            if (this.behind === null && this.slots.length > 0) this.fallBehind();
            return;
        }
        const batch = this.batch;
        if (this.behind !== null) {
            for (const slot of this.behind) {
                if (batch.length === 0) {
                    batch.bytes(BATCH_START);
                    slot.writeTo(batch);
                } else {
                    slot.writeTo(batch, COMMA);
                }
            }
            this.behind = null;
        }
        if (batch.length === 0) return;
        batch.ascii(`],"lost":${this.lost}}\n\n`);
        this.slots = [];
        this.lost = 0;
        this.response.write(batch.take());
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
