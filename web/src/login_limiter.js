// The failed-login rule: every answer takes at least the same time, whether the user exists or
// the password is wrong, so the time tells nothing; one address's attempts are taken one after
// the other, and after a few failures in a row each further attempt from it waits longer (doubling
// up to a ceiling), so a flood from one place is slowed to a trickle without locking the user out
// for everybody else. Every count is bounded: the table forgets the oldest addresses.
const DEFAULTS = {
    minimumAnswerMs: 250,
    freeFailures: 4,
    firstPenaltyMs: 1000,
    maximumPenaltyMs: 30000,
    forgetAfterMs: 15 * 60 * 1000,
    maximumAddresses: 10000,
    maximumWaiting: 16,
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class LoginLimiter {
    constructor(settings = {}) {
        this.settings = { ...DEFAULTS, ...settings };
        this.addresses = new Map(); // address -> { failures, last, queue (promise), waiting }
    }

    penaltyOf(record) {
        const over = record.failures - this.settings.freeFailures;
        if (over < 0) return 0;
        return Math.min(this.settings.maximumPenaltyMs, this.settings.firstPenaltyMs * 2 ** Math.min(over, 20));
    }

    recordOf(address) {
        const now = Date.now();
        let record = this.addresses.get(address);
        if (record && now - record.last > this.settings.forgetAfterMs && record.waiting === 0) {
            this.addresses.delete(address);
            record = undefined;
        }
        if (!record) {
            if (this.addresses.size >= this.settings.maximumAddresses) {
                // Maps iterate in insertion order: the first is the oldest.
                for (const [key, old] of this.addresses) {
                    if (old.waiting === 0) {
                        this.addresses.delete(key);
                        break;
                    }
                }
            }
            record = { failures: 0, last: now, queue: Promise.resolve(), waiting: 0 };
            this.addresses.set(address, record);
        }
        return record;
    }

    /**
     * Runs `check` (a promise of true or false) under the rule for `address`. Answers
     * { ok, busy }: busy when too many attempts from that address are already waiting.
     */
    attempt(address, check) {
        const record = this.recordOf(String(address ?? ""));
        if (record.waiting >= this.settings.maximumWaiting) return Promise.resolve({ ok: false, busy: true });
        record.waiting += 1;
        const run = async () => {
            const penalty = this.penaltyOf(record);
            if (penalty > 0) await sleep(penalty);
            const started = Date.now();
            let ok = false;
            try {
                ok = (await check()) === true;
            } catch {
                ok = false;
            }
            const rest = this.settings.minimumAnswerMs - (Date.now() - started);
            if (rest > 0) await sleep(rest);
            record.last = Date.now();
            record.failures = ok ? 0 : record.failures + 1;
            return { ok, busy: false };
        };
        const result = record.queue.then(run);
        record.queue = result.then(() => {}, () => {}).finally(() => { record.waiting -= 1; });
        return result;
    }
}
