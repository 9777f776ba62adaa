// The calls of the HTTPS API: JSON in, JSON out, errors as { error: { code, name, text } } with
// the result's name and the command-line client's words. Who may do what: everybody who may
// read (anonymous visitors unless they are switched off) reads, browses, watches; writes,
// acknowledgements and reloads need a user, or anonymous writes allowed as for OPC UA.
import { LiveStream } from "./live.js";
import { ServiceError } from "./endpoint_service.js";
import { E_ACCESSDENIED, E_INVALIDARG, OPC_E_BUSY, OPC_E_INVALIDCONFIGFILE, OPC_E_UNKNOWNITEMID, resultObject } from "./results.js";

export const LIMITS = {
    itemsPerCall: 10000,
    itemsPerStream: 20000,
    streamsPerSession: 8,
    commentLength: 4096,
    itemLength: 1024,
    minimumRateMs: 50,
};

const STATUS_OF = new Map([
    [E_ACCESSDENIED, 403],
    [E_INVALIDARG, 400],
    [OPC_E_UNKNOWNITEMID, 404],
    [OPC_E_BUSY, 429],
    [OPC_E_INVALIDCONFIGFILE, 409],
]);

export class HttpError extends Error {
    constructor(status, hr, detail = "") {
        super(detail || resultObject(hr).text);
        this.status = status;
        this.hr = hr >>> 0;
        this.detail = detail;
    }
}

export function errorBody(hr, detail = "", extra = {}) {
    return { error: { ...resultObject(hr), ...(detail ? { detail } : {}), ...extra } };
}

export function statusOfError(err) {
    if (err instanceof HttpError) return err.status;
    if (err instanceof ServiceError) return STATUS_OF.get(err.hr) ?? 500;
    return 500;
}

function invalid(detail) {
    return new HttpError(400, E_INVALIDARG, detail);
}

function itemList(value, name = "items") {
    if (!Array.isArray(value) || value.length === 0) throw invalid(`"${name}" must be a non-empty list of item identifiers`);
    if (value.length > LIMITS.itemsPerCall) throw invalid(`at most ${LIMITS.itemsPerCall} items in one call`);
    for (const item of value) {
        if (typeof item !== "string" || item.length === 0 || item.length > LIMITS.itemLength) throw invalid(`"${name}" holds something that is not an item identifier`);
    }
    return value;
}

function number(value, name, low, high, fallback) {
    if (value === undefined || value === null || value === "") return fallback;
    const n = Number(value);
    if (!Number.isFinite(n) || n < low || n > high) throw invalid(`"${name}" must be a number from ${low} to ${high}`);
    return n;
}

/** The routes: method and path to a handler (context) -> { status?, body } or a stream. */
export function routes(service, { allowAnonymousWrites, log }) {
    const needWriter = (context) => {
        if (!service.mayWrite(context.identity)) {
            throw new HttpError(context.identity.user ? 403 : 401, E_ACCESSDENIED,
                context.identity.user ? "" : "log in as a user to do this");
        }
    };
    return {
        "GET /api/status": () => ({ body: service.status() }),
        "GET /api/plcs": () => ({ body: { plcs: service.plcs(), serverCounters: service.serverCounters() } }),
        "GET /api/browse": ({ query }) => {
            const branch = query.get("branch") ?? "";
            if (branch.length > LIMITS.itemLength) throw invalid("the branch is too long");
            return { body: service.browse(branch) };
        },
        "POST /api/describe": ({ body }) => ({ body: { items: service.describe(itemList(body.items)) } }),
        "POST /api/read": async ({ body }) => {
            const source = body.source ?? "device";
            if (source !== "device" && source !== "cache") throw invalid('"source" is "device" or "cache"');
            const maxAge = number(body.maxAge, "maxAge", 0, 0xfffffffe, undefined);
            return { body: { values: await service.read(itemList(body.items), source, maxAge === undefined ? undefined : Math.floor(maxAge)) } };
        },
        "POST /api/write": async (context) => {
            needWriter(context);
            const writes = context.body.writes;
            if (!Array.isArray(writes) || writes.length === 0 || writes.length > LIMITS.itemsPerCall) {
                throw invalid(`"writes" must be a list of 1 to ${LIMITS.itemsPerCall} { item, value }`);
            }
            itemList(writes.map((one) => one?.item), "writes[].item");
            if (writes.some((one) => !("value" in one))) throw invalid("every write needs a value");
            // The core logs each write with its caller.
            const results = await service.write(context.identity, writes.map(({ item, value }) => ({ item, value })));
            return { body: { results } };
        },
        "GET /api/conditions": () => ({ body: { conditions: service.conditions() } }),
        "GET /api/events": () => ({ body: { events: service.recentEvents() } }),
        "POST /api/ack": (context) => {
            needWriter(context);
            const { comment = "", conditions } = context.body;
            if (typeof comment !== "string" || comment.length > LIMITS.commentLength) throw invalid(`"comment" is a text of at most ${LIMITS.commentLength} characters`);
            if (!Array.isArray(conditions) || conditions.length === 0 || conditions.length > LIMITS.itemsPerCall) throw invalid('"conditions" must be a list of { source, condition }');
            for (const one of conditions) {
                if (typeof one?.source !== "string" || typeof one?.condition !== "string" || one.source.length > LIMITS.itemLength || one.condition.length > 64) throw invalid('"conditions" must be a list of { source, condition }');
            }
            // The core logs each acknowledgement with its caller.
            const results = service.ack(context.identity, comment, conditions);
            return { body: { results } };
        },
        "GET /api/config/check": async () => ({ body: await service.configCheck() }),
        "POST /api/config/reload": async (context) => {
            needWriter(context);
            try {
                // The process's reload names who asked; the core logs the outcome.
                const result = await service.reload(context.identity);
                return { body: result };
            } catch (err) {
                if (err.check) return { status: 409, body: errorBody(err.hr, "the configuration check failed; the running configuration is kept", { check: err.check }) };
                throw err;
            }
        },
        "GET /api/counters": async () => ({ body: await service.counters() }),
        "GET /api/stream": ({ session, query, response }) => {
            if (session.streams.size >= LIMITS.streamsPerSession) throw new HttpError(429, OPC_E_BUSY, `at most ${LIMITS.streamsPerSession} streams per session`);
            const stream = new LiveStream(service, response, { events: query.get("events") === "1", log });
            session.streams.set(stream.id, stream);
            stream.onClose = () => session.streams.delete(stream.id);
            return { stream: true };
        },
        "POST /api/stream/items": ({ session, body }) => {
            const stream = session.streams.get(body.stream);
            if (!stream) throw new HttpError(404, E_INVALIDARG, "no such stream in this session");
            const items = Array.isArray(body.items) && body.items.length === 0 ? [] : itemList(body.items);
            if (items.length > LIMITS.itemsPerStream) throw invalid(`at most ${LIMITS.itemsPerStream} items per stream`);
            const rate = number(body.rate, "rate", LIMITS.minimumRateMs, 3600000, 1000);
            const deadband = number(body.deadband, "deadband", 0, 100, 0);
            return { body: { results: stream.setItems(items, Math.round(rate), deadband) } };
        },
        allowAnonymousWrites,
    };
}
