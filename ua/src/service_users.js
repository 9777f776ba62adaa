// The users who may write and acknowledge, as the service's front ends ask for them: the one
// store of the addon (service::UsersStore), for the OPC UA login, the web login and the rights
// of a write alike. The store owns the file, the password check and the rule for failed logins
// (one rule for every front end: an address slowed over OPC UA is slowed on the web page too);
// this module tells the log what the store found in the file, and watches the state directory
// so that a file changed by `quorvel35d user ...` is read, and told, at once. Whether or not the
// watch sees a change, the store reads the file again at the next login or write once its time
// or size changed: a removed user's next write is refused.
import fs from "node:fs";
import path from "node:path";

export class ServiceUsers {
    /** `file` the users file, `log(text)` the service log's plain lines. */
    constructor(addon, file, log = () => {}) {
        this.addon = addon;
        this.file = file;
        this.log = log;
        this.store = null;
        this.watch = null;
        this.generation = 0;
    }

    /** Opens the store, reads the file and watches its folder. */
    start() {
        this.store ??= new this.addon.UsersStore(this.file);
        this.reread();
        this.startWatch();
    }

    /** Reads the file now (a reload asks for this), telling what it holds. */
    reread() {
        if (!this.store) return;
        const { generation, problems } = this.store.load();
        this.generation = generation;
        this.tellProblems(problems);
    }

    tellProblems(problems) {
        for (const { line, text } of problems) this.log(line ? `users file ${this.file}, line ${line}: ${text}` : text);
    }

    // After the store read the file by itself (at a login, a write, a change seen by the watch).
    noticeChange() {
        const generation = this.store?.generation() ?? this.generation;
        if (generation === this.generation) return;
        this.generation = generation;
        this.log(`users file read again: ${this.store.names().length} users`);
        this.tellProblems(this.store.problems());
    }

    /** Whether `name` is a user now (the file read again first if it changed). */
    has(name) {
        if (!this.store || typeof name !== "string") return false;
        const known = this.store.has(name);
        this.noticeChange();
        return known;
    }

    /**
     * The login of `name` from `address` under the store's rule, off this thread:
     * { valid, busy, waitedMs, failures }. Never rejects.
     */
    async verify(name, password, address) {
        if (!this.store) return { valid: false, busy: false, waitedMs: 0, failures: 0 };
        let outcome;
        try {
            outcome = await this.store.verify(String(name ?? ""), typeof password === "string" ? password : "", String(address ?? ""));
        } catch {
            outcome = { valid: false, busy: false, waitedMs: 0, failures: 0 };
        }
        this.noticeChange();
        return outcome;
    }

    startWatch() {
        if (this.watch) return;
        try {
            // The file is replaced through a rename, so its folder is watched.
            this.watch = fs.watch(path.dirname(this.file), { persistent: false }, (_event, name) => {
                if (name !== null && name !== path.basename(this.file)) return;
                this.store?.refresh();
                this.noticeChange();
            });
            this.watch.on("error", () => {});
        } catch {
            // Without a watch the file is still read again at the next login or write.
        }
    }

    /** Ends the watch and the store; logins still waiting fail. */
    stop() {
        this.watch?.close();
        this.watch = null;
        this.store?.close();
        this.store = null;
    }
}
