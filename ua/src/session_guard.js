// Who gets a session, and for how long. The stack takes any client up to its session limit and
// keeps a session whose client vanished until its time-out, so anonymous clients (a script, a
// crashed tool) could fill every slot and lock the operators' HMIs out. Here:
// - anonymous sessions have a cap well below the total, and a cap per client address;
// - the session time-out granted is capped, so an abandoned session does not linger for the
//   50 minutes a client may ask for;
// - when the server is full, or an anonymous cap is reached, the oldest anonymous session whose
//   client has gone (no channel) is closed to make room;
// - a failed login costs the same whether the user exists or not (users.js), and repeated
//   failures from one address wait longer and longer before they are answered.
import { AnonymousIdentityToken, StatusCodes, UserNameIdentityToken } from "node-opcua-client";
import { beforeAdmitSession, judgeActivation, reviseCreateSession, sessionsOf } from "./stack_patches.js";

export const DEFAULT_LIMITS = {
    maxSessions: 100,
    maxAnonymousSessions: 40,
    maxAnonymousSessionsPerAddress: 10,
    maxSessionTimeoutMs: 5 * 60 * 1000,
};
// Failed logins from one address: no wait for the first few, then doubling up to the ceiling.
const FREE_FAILURES = 3;
const FIRST_WAIT_MS = 250;
const MAX_WAIT_MS = 8000;
const FAILURE_MEMORY_MS = 10 * 60 * 1000;
const MAX_ADDRESSES = 10000;

function addressOf(session) {
    return session?.channel?.remoteAddress ?? session?.channelSecurity?.remoteAddress ?? "unknown";
}

function isAnonymous(token) {
    return !token || token instanceof AnonymousIdentityToken;
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

export class SessionGuard {
    constructor(limits, log, { now = Date.now, wait = sleep } = {}) {
        this.limits = { ...DEFAULT_LIMITS, ...limits };
        this.log = log;
        this.now = now;
        this.wait = wait;
        this.failures = new Map(); // address -> { count, last }
        this.abandoned = new WeakSet(); // sessions whose channel broke off without closing them
        this.opened = new WeakMap(); // activated session -> its client's address (gone once closed)
    }

    /** Hooks the guard into a server made with maxSessions = limits.maxSessions. */
    attach(server) {
        this.server = server;
        const engine = server.engine;
        reviseCreateSession(server, (request) => {
            // 0 asks for the stack's default; anything above the cap is granted the cap.
            if (request.requestedSessionTimeout > this.limits.maxSessionTimeoutMs) {
                request.requestedSessionTimeout = this.limits.maxSessionTimeoutMs;
            }
        });
        beforeAdmitSession(engine, async () => {
            if (engine.currentSessionCount >= engine.serverCapabilities.maxSessions) await this.reclaim(null);
        });
        judgeActivation(server, (channel, session, token, callback, isUserAuthorized) => {
            if (isAnonymous(token)) {
                this.admitAnonymous(session).then((status) => {
                    if (status === StatusCodes.Good) callback(null, true);
                    else callback(null, false, status);
                }, () => callback(null, false, StatusCodes.BadInternalError));
                return;
            }
            isUserAuthorized(channel, session, token, callback);
        });
        server.on("create_session", (session) => {
            session.on("channel_aborted", () => this.abandoned.add(session));
        });
        // Sessions are logged per user and address: one client that comes and goes in a loop
        // is summarised without hiding the others.
        server.on("session_activated", (session) => {
            // Activated again on a new channel: its client is back.
            this.abandoned.delete(session);
            const address = addressOf(session);
            this.opened.set(session, address);
            const user = this.userOf(session);
            this.log.event("session", `${user} ${address}`, `session opened: ${user} from ${address} (${session.sessionName ?? ""})`);
        });
        server.on("session_closed", (session, _deleteSubscriptions, reason) => {
            // A session never activated was never announced either.
            const address = this.opened.get(session);
            if (address === undefined) return;
            this.opened.delete(session);
            const user = this.userOf(session);
            this.log.event("session", `${user} ${address}`,
                `session closed: ${user} from ${address}${reason ? ` (${reason})` : ""}`);
        });
    }

    userOf(session) {
        const token = session.userIdentityToken;
        return token instanceof UserNameIdentityToken ? `user "${token.userName}"` : "anonymous";
    }

    activeSessions() {
        return sessionsOf(this.server.engine).filter((s) => s.status === "active");
    }

    // An anonymous session may be activated while both caps hold, after room was made by
    // closing abandoned anonymous sessions.
    async admitAnonymous(session) {
        const address = addressOf(session);
        const others = () => this.activeSessions().filter((s) => s !== session && isAnonymous(s.userIdentityToken));
        const sameAddress = () => others().filter((s) => addressOf(s) === address);
        if (others().length >= this.limits.maxAnonymousSessions) await this.reclaim(null);
        if (sameAddress().length >= this.limits.maxAnonymousSessionsPerAddress) await this.reclaim(address);
        if (others().length >= this.limits.maxAnonymousSessions ||
            sameAddress().length >= this.limits.maxAnonymousSessionsPerAddress) {
            this.log.event("anonymous session refused", address,
                `anonymous session refused: ${address} (anonymous sessions are at their limit)`);
            return StatusCodes.BadTooManySessions;
        }
        return StatusCodes.Good;
    }

    // Closes the oldest anonymous session whose client has gone (of `address`, or of any).
    async reclaim(address) {
        const abandoned = this.activeSessions()
            .filter((s) => isAnonymous(s.userIdentityToken) && (!s.channel || this.abandoned.has(s)) && (address === null || addressOf(s) === address))
            .sort((a, b) => (a.creationDate?.getTime?.() ?? 0) - (b.creationDate?.getTime?.() ?? 0));
        const oldest = abandoned[0];
        if (!oldest) return false;
        await this.server.engine.closeSession(oldest.authenticationToken, true, "Forcing");
        return true;
    }

    // ---------------------------------------------------------------------------------------
    // Logins

    /** Checks a login with `check()`; a failure is logged with the address and answered late. */
    async login(session, userName, check) {
        const address = addressOf(session);
        const valid = await check();
        if (valid) {
            this.failures.delete(address);
            return true;
        }
        const now = this.now();
        let record = this.failures.get(address);
        if (!record || now - record.last > FAILURE_MEMORY_MS) record = { count: 0, last: now };
        record.count++;
        record.last = now;
        this.failures.delete(address);
        this.failures.set(address, record);
        if (this.failures.size > MAX_ADDRESSES) this.failures.delete(this.failures.keys().next().value);
        const waitMs = record.count <= FREE_FAILURES ? 0
            : Math.min(MAX_WAIT_MS, FIRST_WAIT_MS * 2 ** (record.count - FREE_FAILURES - 1));
        this.log.event("failed login", address, `failed login: user "${String(userName).slice(0, 64)}" from ${address}` +
            (waitMs ? ` (failure ${record.count} in a row from there: answered after ${waitMs} ms)` : ""));
        if (waitMs) await this.wait(waitMs);
        return false;
    }
}
