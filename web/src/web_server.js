// The HTTPS server of the web front end: TLS with the endpoint's instance certificate (or one
// configured), the page's files from web/page, the OpenAPI description, and the API of api.js
// behind the session, cross-site and size checks. Plain HTTP is not offered.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { errorBody, HttpError, routes, statusOfError } from "./api.js";
import { EndpointService } from "./endpoint_service.js";
import { Sessions } from "./sessions.js";
import { E_ACCESSDENIED, E_INVALIDARG, E_UNEXPECTED, OPC_E_BUSY } from "./results.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_DIR = path.join(here, "..", "page");
const OPENAPI_FILE = path.join(here, "..", "openapi.json");
const MAX_BODY_BYTES = 1024 * 1024;
const MAX_URL_LENGTH = 8192;
const LOCAL_SOCKET_NAME = "quorvel35d.sock";
const LOCAL_GROUP = "quorvel35";

/** The addon that asks the kernel who is at the other end of a local connection. */
function loadPeerCredentials() {
    const require = createRequire(import.meta.url);
    const beside = process.env.QUORVEL35_UA_ADDON ? path.join(path.dirname(process.env.QUORVEL35_UA_ADDON), "..", "web", "quorvel35_web.node") : null;
    return require(process.env.QUORVEL35_WEB_ADDON || beside || path.join(here, "..", "build", "quorvel35_web.node")).peerCredentials;
}

/** The group id of `name` from /etc/group, or null (Node has no getgrnam). */
function groupId(name) {
    try {
        for (const line of fs.readFileSync("/etc/group", "utf8").split("\n")) {
            const [group, , gid] = line.split(":");
            if (group === name && /^\d+$/.test(gid ?? "")) return Number(gid);
        }
    } catch { /* no group file: no such group */ }
    return null;
}

/**
 * Where the local socket lies by default: systemd's runtime directory of the unit when it has one
 * (/run/quorvel35: outside the state directory, which DynamicUser keeps below a folder only root
 * may enter), else the state directory.
 */
export function defaultLocalSocket(stateDirectory) {
    const runtime = process.env.RUNTIME_DIRECTORY?.split(":")[0];
    return path.join(runtime || stateDirectory || ".", LOCAL_SOCKET_NAME);
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
    ".json": "application/json; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png" };

const SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Resource-Policy": "same-origin",
};

function send(response, status, body, headers = {}) {
    const text = JSON.stringify(body);
    response.writeHead(status, { ...SECURITY_HEADERS, "Content-Type": "application/json; charset=utf-8", "Cache-Control": "no-store", ...headers });
    response.end(text);
}

// A body over the bound is refused; what the client still sends is read and dropped up to a
// further bound (so that it gets the answer rather than a reset), beyond which the connection goes.
const MAX_DRAINED_BYTES = 16 * 1024 * 1024;

function readBody(request) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        let refused = Number(request.headers["content-length"]) > MAX_BODY_BYTES;
        const tooLarge = () => new HttpError(413, E_INVALIDARG, `a request body is at most ${MAX_BODY_BYTES} bytes`);
        if (refused) reject(tooLarge());
        request.on("data", (chunk) => {
            size += chunk.length;
            if (size > MAX_DRAINED_BYTES) return request.destroy();
            if (refused) return;
            if (size > MAX_BODY_BYTES) {
                refused = true;
                chunks.length = 0;
                reject(tooLarge());
                return;
            }
            chunks.push(chunk);
        });
        request.on("end", () => {
            if (refused) return;
            if (size === 0) return resolve({});
            try {
                const value = JSON.parse(Buffer.concat(chunks).toString("utf8"));
                if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error("not an object");
                resolve(value);
            } catch {
                reject(new HttpError(400, E_INVALIDARG, "the body is not a JSON object"));
            }
        });
        request.on("error", reject);
    });
}

/** A request from a page of another origin carries an Origin that is not ours. */
function sameOrigin(request) {
    const origin = request.headers.origin;
    if (origin === undefined) return true;
    const host = request.headers.host;
    return typeof host === "string" && origin === `https://${host}`;
}

export class WebServer {
    /**
     * options: { port, host, certificate, key, anonymous ("read" or "off"), allowAnonymousWrites,
     * stateDirectory }; `service` implements the service interface (see endpoint_service.js).
     */
    constructor(service, options, log) {
        this.service = service;
        this.options = options;
        this.log = log;
        this.sessions = new Sessions();
        this.routes = routes(service, { allowAnonymousWrites: options.allowAnonymousWrites, log });
        this.server = null;
        this.local = null;
        this.localSessions = new Map(); // uid -> the session that holds that operator's streams
    }

    /**
     * The local socket: plain HTTP on a Unix socket whose file mode (0660, group quorvel35 when
     * there is one) says who may connect. Its callers are the machine's operators, named by the
     * kernel as "local:<uid>"; they need no password, cookie or token (no browser reaches it).
     */
    async startLocal(socketPath) {
        const peerCredentials = loadPeerCredentials();
        // A socket file left by a process that ended without removing it would keep the listen
        // from working; anything else at that path is not ours to remove.
        try {
            if (fs.lstatSync(socketPath).isSocket()) fs.unlinkSync(socketPath);
        } catch { /* nothing there */ }
        const server = http.createServer({ requestTimeout: 30000, headersTimeout: 15000, maxHeaderSize: 16384 }, (request, response) => {
            const socket = request.socket;
            socket.quorvel35Peer ??= peerCredentials(socket._handle?.fd ?? -1);
            const peer = socket.quorvel35Peer;
            const handled = peer ? this.handle(request, response, `local:${peer.uid}`)
                : Promise.resolve(send(response, 403, errorBody(E_ACCESSDENIED, "the caller on the local socket is not known")));
            handled.catch((err) => {
                this.log(`web: ${request.method} ${request.url?.split("?")[0]}: ${err.message}`);
                if (!response.headersSent) send(response, 500, errorBody(E_UNEXPECTED));
                else response.end();
            });
        });
        server.maxConnections = 100;
        // Made with no rights for others from the start, so there is no moment in which anybody may connect.
        const mask = process.umask(0o117);
        try {
            await new Promise((resolve, reject) => {
                server.once("error", reject);
                server.listen(socketPath, () => {
                    server.off("error", reject);
                    resolve();
                });
            });
        } finally {
            process.umask(mask);
        }
        this.local = server;
        this.localPath = socketPath;
        fs.chmodSync(socketPath, 0o660);
        const gid = groupId(LOCAL_GROUP);
        this.localGroup = "the service's own";
        if (gid !== null) {
            try {
                fs.chownSync(socketPath, -1, gid);
                this.localGroup = LOCAL_GROUP;
            } catch (err) {
                this.log(`web: the local socket stays in the service's own group: ${err.message}`);
            }
        }
        this.service.addFrontEnd("local socket", () => ({ state: this.local?.listening ? "running" : "stopped", detail: this.local ? `unix:${socketPath}` : null }));
        return socketPath;
    }

    localSession(user) {
        let session = this.localSessions.get(user);
        if (!session) {
            session = { id: user, csrf: null, user, created: Date.now(), used: Date.now(), streams: new Map() };
            this.localSessions.set(user, session);
        }
        return session;
    }

    async start() {
        if (this.options.port === null || this.options.port === undefined) return null;
        const pki = path.join(this.options.stateDirectory ?? "", "pki", "own");
        const certificateFile = this.options.certificate ?? path.join(pki, "certs", "certificate.pem");
        const keyFile = this.options.key ?? path.join(pki, "private", "private_key.pem");
        const tls = { cert: fs.readFileSync(certificateFile), key: fs.readFileSync(keyFile), minVersion: "TLSv1.2" };
        this.server = https.createServer({ ...tls, requestTimeout: 30000, headersTimeout: 15000, maxHeaderSize: 16384 },
            (request, response) => this.handle(request, response).catch((err) => {
                this.log(`web: ${request.method} ${request.url?.split("?")[0]}: ${err.message}`);
                if (!response.headersSent) send(response, 500, errorBody(E_UNEXPECTED));
                else response.end();
            }));
        this.server.maxConnections = 1000;
        await new Promise((resolve, reject) => {
            this.server.once("error", reject);
            this.server.listen(this.options.port, this.options.host, () => {
                this.server.off("error", reject);
                resolve();
            });
        });
        this.sweeper = setInterval(() => this.sessions.sweep(), 60000);
        this.sweeper.unref();
        this.service.addFrontEnd("HTTPS", () => ({ state: this.server?.listening ? "running" : "stopped", detail: this.url() }));
        return this.url();
    }

    url() {
        if (!this.server?.listening) return null;
        const { address, port } = this.server.address();
        const host = this.options.host && this.options.host !== "0.0.0.0" && this.options.host !== "::" ? this.options.host : address;
        return `https://${host.includes(":") ? `[${host}]` : host}:${port}/`;
    }

    async handle(request, response, localUser = null) {
        if ((request.url ?? "").length > MAX_URL_LENGTH) return send(response, 414, errorBody(E_INVALIDARG, "the address is too long"));
        const url = new URL(request.url, "https://localhost");
        if (!url.pathname.startsWith("/api/")) return this.serveFile(request, response, url.pathname);
        if (url.pathname === "/api/openapi.json" && request.method === "GET") return this.sendFile(response, OPENAPI_FILE);
        if (localUser) {
            const session = this.localSession(localUser);
            if (url.pathname === "/api/session" && request.method === "GET") return send(response, 200, this.sessionBody(session));
            const route = this.routes[`${request.method} ${url.pathname}`];
            if (!route) return send(response, 404, errorBody(E_INVALIDARG, `no call ${request.method} ${url.pathname}`));
            return this.call(route, request, response, url, session);
        }

        let session = this.sessions.get(request);
        const changing = request.method !== "GET" && request.method !== "HEAD";
        if (changing && !sameOrigin(request)) return send(response, 403, errorBody(E_ACCESSDENIED, "a request from another site"));

        if (url.pathname === "/api/session") return this.sessionCall(request, response, session);
        if (url.pathname === "/api/login" && request.method === "POST") return this.login(request, response, session);
        if (url.pathname === "/api/logout" && request.method === "POST") {
            if (session && !this.sessions.tokenMatches(session, request)) return send(response, 403, errorBody(E_ACCESSDENIED, "the request lacks the session's token"));
            if (session) this.sessions.end(session);
            return send(response, 200, { user: null }, { "Set-Cookie": this.sessions.clearCookie() });
        }

        const route = this.routes[`${request.method} ${url.pathname}`];
        if (!route) return send(response, 404, errorBody(E_INVALIDARG, `no call ${request.method} ${url.pathname}`));
        if (!session) {
            if (this.options.anonymous === "off") return send(response, 401, errorBody(E_ACCESSDENIED, "log in first"));
            // Streams hang on a session: an anonymous caller gets one here (GET /api/session
            // gives its token for later changing calls).
            if (url.pathname !== "/api/stream") return this.call(route, request, response, url, null);
            session = this.sessions.create(null);
            response.setHeader("Set-Cookie", this.sessions.setCookie(session));
        }
        if (changing && !this.sessions.tokenMatches(session, request)) return send(response, 403, errorBody(E_ACCESSDENIED, "the request lacks the session's token"));
        return this.call(route, request, response, url, session);
    }

    async call(route, request, response, url, session) {
        const changing = request.method !== "GET";
        if (changing && !session) return send(response, 403, errorBody(E_ACCESSDENIED, "the request lacks the session's token"));
        let result;
        try {
            const body = changing ? await readBody(request) : {};
            // The address names the caller in the log; the local socket's peers have none.
            const identity = { user: session?.user ?? null, address: request.socket?.remoteAddress || "the local socket" };
            result = await route({ request, response, query: url.searchParams, body, session, identity });
        } catch (err) {
            const status = statusOfError(err);
            if (status === 413 && !request.readableEnded) await new Promise((resolve) => { request.once("end", resolve); request.once("close", resolve); });
            if (status === 500) this.log(`web: ${request.method} ${url.pathname}: ${err.message}`);
            return send(response, status, errorBody(err.hr ?? E_UNEXPECTED, err.detail ?? ""));
        }
        if (result.stream) {
            for (const [name, value] of Object.entries(SECURITY_HEADERS)) if (!response.headersSent) response.setHeader(name, value);
            return undefined;
        }
        return send(response, result.status ?? 200, result.body);
    }

    async sessionCall(request, response, session) {
        if (request.method === "GET") {
            const headers = {};
            if (!session) {
                if (this.options.anonymous === "off") return send(response, 200, { user: null, anonymous: false, mayWrite: false, csrfToken: null });
                session = this.sessions.create(null);
                headers["Set-Cookie"] = this.sessions.setCookie(session);
            }
            return send(response, 200, this.sessionBody(session), headers);
        }
        return send(response, 404, errorBody(E_INVALIDARG, `no call ${request.method} /api/session`));
    }

    sessionBody(session) {
        return {
            user: session.user,
            anonymous: this.options.anonymous !== "off",
            mayWrite: this.service.mayWrite({ user: session.user }),
            csrfToken: session.csrf,
        };
    }

    async login(request, response, session) {
        // A login form posted from another site cannot carry this header without our consent.
        if (request.headers["x-quorvel35-login"] !== "1") return send(response, 403, errorBody(E_ACCESSDENIED, "the request lacks the login header"));
        let body;
        try {
            body = await readBody(request);
        } catch (err) {
            return send(response, statusOfError(err), errorBody(err.hr ?? E_INVALIDARG, err.detail ?? ""));
        }
        const address = request.socket.remoteAddress;
        const { ok, busy } = await this.service.authenticate(body.user, body.password, address);
        if (busy) return send(response, 429, errorBody(OPC_E_BUSY, "too many login attempts from this address; wait"));
        if (!ok) {
            // No password and no user name in the log: the name might be a password typed in the wrong field.
            this.log(`web: a login from ${address} failed`);
            return send(response, 401, errorBody(E_ACCESSDENIED, "the user name or the password is wrong"));
        }
        if (session) this.sessions.end(session);
        const fresh = this.sessions.create(String(body.user));
        this.log(`web: ${fresh.user} logged in from ${address}`);
        return send(response, 200, this.sessionBody(fresh), { "Set-Cookie": this.sessions.setCookie(fresh) });
    }

    async serveFile(request, response, pathname) {
        if (request.method !== "GET" && request.method !== "HEAD") return send(response, 405, errorBody(E_INVALIDARG, "only GET here"));
        let relative;
        try {
            relative = pathname === "/" ? "index.html" : decodeURIComponent(pathname).replace(/^\/+/, "");
        } catch {
            return send(response, 404, errorBody(E_INVALIDARG, "no such file"));
        }
        const file = path.resolve(PAGE_DIR, relative);
        // Nothing outside the page's folder, whatever the path says.
        if (!file.startsWith(PAGE_DIR + path.sep)) return send(response, 404, errorBody(E_INVALIDARG, "no such file"));
        return this.sendFile(response, file);
    }

    sendFile(response, file) {
        let data;
        try {
            data = fs.readFileSync(file);
        } catch {
            return send(response, 404, errorBody(E_INVALIDARG, "no such file"));
        }
        response.writeHead(200, { ...SECURITY_HEADERS, "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-cache" });
        response.end(data);
        return undefined;
    }

    async stop() {
        clearInterval(this.sweeper);
        for (const session of this.localSessions.values()) for (const stream of [...session.streams.values()]) stream.close();
        if (this.local) {
            const local = this.local;
            this.local = null;
            local.closeAllConnections?.();
            await new Promise((resolve) => local.close(() => resolve()));
        }
        for (const session of [...this.sessions.byId.values()]) this.sessions.end(session);
        this.service.close?.();
        if (!this.server) return;
        const server = this.server;
        this.server = null;
        server.closeAllConnections?.();
        await new Promise((resolve) => server.close(() => resolve()));
    }
}

/** Starts the web front end on a running endpoint; answers the server, whose url() says where. */
export async function startWeb(endpoint, options, log, { reload } = {}) {
    const service = new EndpointService(endpoint, { reload, log });
    const web = new WebServer(service, {
        port: options.httpsPort,
        host: options.httpsHost,
        certificate: options.httpsCertificate,
        key: options.httpsKey,
        anonymous: options.httpsAnonymous ?? "read",
        allowAnonymousWrites: options.allowAnonymousWrites,
        stateDirectory: options.stateDirectory,
    }, log);
    await web.start();
    // The local socket comes with the web front end unless switched off, and may come alone.
    // One asked for by name must work; the default one only may fail (a state directory whose
    // path is too long for a socket, say), which leaves the HTTPS front end serving.
    if (options.localSocket !== null && options.localSocket !== undefined && options.localSocket !== "off") {
        await web.startLocal(options.localSocket);
    } else if (options.localSocket !== "off") {
        await web.startLocal(defaultLocalSocket(options.stateDirectory)).catch((err) => log(`web: no local socket: ${err.message}`));
    }
    return web;
}
