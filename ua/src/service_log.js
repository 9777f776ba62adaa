// The service's log: one line per event on standard output, which the journal keeps. Outside
// input decides how often some events happen (a client guessing passwords, a PLC whose link
// flaps), so each kind of event about one subject may write a few lines per window; the rest
// are counted and summarised in one line when the window closes. Everything the service logs
// goes through here, so that whatever feeds it later (the service core's link states) is bounded
// the same way.

export const WINDOW_MS = 60000;
export const LINES_PER_WINDOW = 5;
// Subjects are client addresses and device names: bounded too, the oldest forgotten first.
const MAX_SUBJECTS = 1000;

export class ServiceLog {
    #write;
    #now;
    #buckets = new Map(); // "kind subject" -> { kind, start, written, held }
    #timer = null;

    constructor({ write = (line) => process.stdout.write(line + "\n"), now = Date.now } = {}) {
        this.#write = write;
        this.#now = now;
    }

    /** A line that is always written: start, stop, reload, a problem at start. */
    info(text) {
        this.#write(`quorvel35d: ${text}`);
    }

    /**
     * A line of a kind of event (e.g. "failed login") about a subject (e.g. a client address):
     * written while the subject has written fewer than LINES_PER_WINDOW lines of that kind in the
     * window, else counted.
     */
    event(kind, subject, text) {
        const key = `${kind}\u0000${subject}`;
        const now = this.#now();
        let bucket = this.#buckets.get(key);
        if (bucket && now - bucket.start >= WINDOW_MS) {
            this.#summarise(bucket);
            this.#buckets.delete(key);
            bucket = undefined;
        }
        if (!bucket) {
            if (this.#buckets.size >= MAX_SUBJECTS) this.#forgetOldest();
            bucket = { kind, subject, start: now, written: 0, held: 0 };
            this.#buckets.set(key, bucket);
            this.#arm();
        }
        if (bucket.written < LINES_PER_WINDOW) {
            bucket.written++;
            this.#write(`quorvel35d: ${text}`);
        } else {
            bucket.held++;
        }
    }

    /**
     * A line of the service core (the Bridge's log): an event of its kind about its subject (a
     * write by a user), or, without a kind, a line always written (a reload's outcome).
     */
    core(text, kind, subject) {
        if (kind) this.event(kind, subject ?? "", text);
        else this.info(text);
    }

    /** Writes the summaries of windows that have closed; the timer calls it, tests may too. */
    flush(all = false) {
        const now = this.#now();
        for (const [key, bucket] of this.#buckets) {
            if (!all && now - bucket.start < WINDOW_MS) continue;
            this.#summarise(bucket);
            this.#buckets.delete(key);
        }
        if (this.#buckets.size === 0 && this.#timer) {
            clearInterval(this.#timer);
            this.#timer = null;
        }
    }

    #summarise(bucket) {
        if (bucket.held === 0) return;
        this.#write(`quorvel35d: ${bucket.held} more ${bucket.kind} lines of ${bucket.subject} ` +
            `in ${Math.round(WINDOW_MS / 1000)} s not shown`);
    }

    #forgetOldest() {
        const [key, bucket] = this.#buckets.entries().next().value;
        this.#summarise(bucket);
        this.#buckets.delete(key);
    }

    #arm() {
        if (this.#timer) return;
        this.#timer = setInterval(() => this.flush(), WINDOW_MS / 4);
        this.#timer.unref();
    }
}
