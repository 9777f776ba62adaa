// The endpoint's certificate store. An administrator trusts a client by moving its certificate
// from pki/rejected/ to pki/trusted/certs/; the stack learns of such a move through a folder
// watch, and a watch can miss it (a loaded machine, a network file system), leaving a trusted
// client refused until a restart. So the folders on disk have the last word: before a
// certificate is refused as untrusted, the trust list is read again and the certificate judged
// once more.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { OPCUACertificateManager } from "node-opcua-certificate-manager";

const UNTRUSTED = "BadCertificateUntrusted";
const INITIALIZED = 2; // the store's state once initialized, before disposal

// A client that keeps knocking with an untrusted certificate must not turn every attempt into
// a scan of the folders: a re-read starts at least this long after the one before. A refusal
// that comes sooner waits for the next re-read instead of going without, so a certificate
// trusted a moment after the last one is still taken, at most this much later.
export const REREAD_INTERVAL_MS = 1000;
// Refused certificates kept for an administrator to trust: a client making new self-signed ones
// in a loop must not fill the disk, so beyond this many the oldest go first.
export const MAX_REJECTED = 100;

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

export class TrustList extends OPCUACertificateManager {
    #now;
    #sleep;
    #log;
    #refused;
    #lastStart = -Infinity;
    #reading = null; // the re-read under way: the index is being rebuilt
    #next = null; // the re-read asked for and not yet begun, shared by all who ask meanwhile
    #begun = 0; // re-reads begun, so that a judgement knows whether one overlapped it

    // options: those of OPCUACertificateManager; log(text) for a re-read that failed; now()
    // and sleep(ms) for tests that move time themselves.
    constructor(options) {
        super(options);
        this.#now = options.now ?? Date.now;
        this.#sleep = options.sleep ?? sleep;
        this.#log = options.log ?? (() => {});
        this.#refused = options.refused ?? (() => {});
    }

    // Reads the trust list from the folders again, in a re-read that begins after this call:
    // one under way may have listed a folder before the change its caller looks for. Without
    // force, it begins no sooner than the interval after the one before.
    reread({ force = false } = {}) {
        if (this.#next) return this.#next;
        const wait = force ? 0 : Math.max(0, this.#lastStart + REREAD_INTERVAL_MS - this.#now());
        this.#next = (async () => {
            if (wait > 0) await this.#sleep(wait);
            await this.#reading?.catch(() => {});
            this.#next = null;
            // A store being disposed must not start its folder watches again.
            if (this.state !== INITIALIZED) return;
            this.#lastStart = this.#now();
            this.#begun++;
            this.#reading = this.reloadCertificates();
            try {
                await this.#reading;
            } finally {
                this.#reading = null;
            }
        })();
        return this.#next;
    }

    // While a re-read runs the index is empty or half filled: a refusal made against it may be
    // wrong, and would put a trusted certificate among the rejected ones. Such a refusal is
    // made again once the re-read is done.
    async #judge(certificate, options) {
        for (;;) {
            await this.#reading?.catch(() => {});
            if (this.#reading) continue;
            const begun = this.#begun;
            const status = await super.verifyCertificate(certificate, options);
            if (status !== UNTRUSTED || begun === this.#begun) return status;
        }
    }

    async verifyCertificate(certificate, options) {
        const status = await this.#verify(certificate, options);
        if (status !== "Good") this.#refused(`${status} (${this.#nameOf(certificate)})`);
        return status;
    }

    #nameOf(certificate) {
        try {
            return new crypto.X509Certificate(certificate).subject.replace(/\n/g, ", ").slice(0, 200);
        } catch {
            return "not a readable certificate";
        }
    }

    async #verify(certificate, options) {
        const status = await this.#judge(certificate, options);
        if (status !== UNTRUSTED) return status;
        try {
            await this.reread();
        } catch (err) {
            // A folder that cannot be read leaves the verdict already reached.
            this.#log(`trust list: ${err.message}`);
            return status;
        }
        return this.#judge(certificate, options);
    }

    // Putting a certificate among the rejected ones asks the index where it is now: not while
    // a re-read has emptied it.
    async rejectCertificate(certificate) {
        await this.#reading?.catch(() => {});
        const result = await super.rejectCertificate(certificate);
        this.#pruneRejected();
        return result;
    }

    #pruneRejected() {
        const folder = this.rejectedFolder;
        try {
            const files = fs.readdirSync(folder, { withFileTypes: true }).filter((entry) => entry.isFile())
                .map((entry) => {
                    const file = path.join(folder, entry.name);
                    return { file, time: fs.statSync(file).mtimeMs };
                })
                .sort((a, b) => a.time - b.time);
            for (const { file } of files.slice(0, Math.max(0, files.length - MAX_REJECTED))) fs.rmSync(file, { force: true });
        } catch (err) {
            this.#log(`trust list: cleaning ${folder}: ${err.message}`);
        }
    }
}
