// Sessions of the web front end: a random identifier in an HttpOnly, Secure, SameSite=Strict
// cookie, and a token of its own that every changing request must carry in a header, so a page
// of another site can neither read nor forge a call. Anonymous visitors get a session too (their
// live-value streams hang on it), without a user. Bounded: idle sessions end, and the oldest
// anonymous ones go first when the table is full.
import crypto from "node:crypto";

export const COOKIE = "quorvel35_session";
export const CSRF_HEADER = "x-quorvel35-csrf";
const DEFAULTS = { maximum: 1000, idleMs: 30 * 60 * 1000, lifetimeMs: 12 * 60 * 60 * 1000 };

function token() {
    return crypto.randomBytes(32).toString("base64url");
}

export function cookieOf(request) {
    const header = request.headers.cookie;
    if (typeof header !== "string" || header.length > 8192) return null;
    for (const part of header.split(";")) {
        const [name, ...rest] = part.trim().split("=");
        if (name === COOKIE) return rest.join("=");
    }
    return null;
}

export class Sessions {
    constructor(settings = {}) {
        this.settings = { ...DEFAULTS, ...settings };
        this.byId = new Map();
    }

    get(request) {
        const id = cookieOf(request);
        if (!id) return null;
        const session = this.byId.get(id);
        if (!session) return null;
        const now = Date.now();
        if (now - session.used > this.settings.idleMs || now - session.created > this.settings.lifetimeMs) {
            this.end(session);
            return null;
        }
        session.used = now;
        return session;
    }

    create(user) {
        if (this.byId.size >= this.settings.maximum) this.evict();
        const now = Date.now();
        const session = { id: token(), csrf: token(), user, created: now, used: now, streams: new Map() };
        this.byId.set(session.id, session);
        return session;
    }

    // The oldest anonymous session first, else the oldest of all.
    evict() {
        let victim = null;
        for (const session of this.byId.values()) {
            if (!session.user) {
                victim = session;
                break;
            }
            victim ??= session;
        }
        if (victim) this.end(victim);
    }

    end(session) {
        this.byId.delete(session.id);
        for (const stream of session.streams.values()) stream.close();
        session.streams.clear();
    }

    sweep() {
        const now = Date.now();
        for (const session of [...this.byId.values()]) {
            if (now - session.used > this.settings.idleMs && session.streams.size === 0) this.end(session);
            else if (now - session.created > this.settings.lifetimeMs) this.end(session);
        }
    }

    setCookie(session) {
        const age = Math.floor(this.settings.lifetimeMs / 1000);
        return `${COOKIE}=${session.id}; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=${age}`;
    }

    clearCookie() {
        return `${COOKIE}=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0`;
    }

    /** A changing request carries the session's token; compared in constant time. */
    tokenMatches(session, request) {
        const given = request.headers[CSRF_HEADER];
        if (typeof given !== "string" || !session) return false;
        const a = Buffer.from(given);
        const b = Buffer.from(session.csrf);
        return a.length === b.length && crypto.timingSafeEqual(a, b);
    }
}
