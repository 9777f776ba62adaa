// What the web front end's end-to-end tests share: the UA tests' plant (simulators, plant copy,
// registry), quorvel35d with its HTTPS front end on a free port, and a small API client that
// keeps its session cookie and token as a page does. TLS is the endpoint's self-made
// certificate, which the client takes as it is (the tests check the API, not the trust chain).
import https from "node:https";
import { spawn } from "node:child_process";
import readline from "node:readline";
import { addUser, freePort, Plant, READY_LIMIT_MS, until } from "../ua/harness.mjs";

export { addUser, Plant };
export const USER = "operator";
export const PASSWORD = "correct horse battery";

export class WebDaemon {
    static async start(plant, extraArguments = []) {
        const daemon = new WebDaemon();
        const uaPort = await freePort();
        const webPort = await freePort();
        daemon.uaUrl = `opc.tcp://127.0.0.1:${uaPort}`;
        daemon.process = spawn(process.env.QUORVEL35D, ["--port", String(uaPort), "--host", "127.0.0.1", "--registry",
            plant.registry, "--state-dir", plant.stateDirectory, "--https-port", String(webPort), "--https-host", "127.0.0.1",
            ...extraArguments], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, KESTRACE_DIR: plant.traceDirectory } });
        daemon.errors = [];
        readline.createInterface({ input: daemon.process.stderr }).on("line", (line) => daemon.errors.push(line));
        const lines = readline.createInterface({ input: daemon.process.stdout });
        daemon.lines = [];
        lines.on("line", (line) => daemon.lines.push(line));
        try {
            await new Promise((resolve, reject) => {
                const timer = setTimeout(() => reject(new Error(`quorvel35d not ready:\n${daemon.errors.join("\n")}`)), READY_LIMIT_MS);
                lines.on("line", (line) => {
                    const web = /^quorvel35d web front end on (\S+)/.exec(line);
                    if (web) daemon.url = web[1];
                    if (line.startsWith("quorvel35d listening on ")) {
                        clearTimeout(timer);
                        resolve();
                    }
                });
                daemon.process.once("exit", () => reject(new Error(`quorvel35d ended:\n${daemon.errors.join("\n")}`)));
            });
        } catch (err) {
            await daemon.stop("SIGKILL");
            throw err;
        }
        return daemon;
    }

    /** The service log's lines that `wanted` takes, once the first of them is there. */
    async logLines(wanted, what) {
        await until(() => this.lines.some(wanted), what);
        return this.lines.filter(wanted);
    }

    async stop(signal = "SIGTERM") {
        if (this.process.exitCode !== null || this.process.signalCode !== null) return this.process.exitCode;
        const ended = new Promise((resolve) => this.process.once("exit", resolve));
        process.kill(this.process.pid, signal);
        // One that does not end is killed, and the test told: a hang at the stop is a fault.
        let timer;
        const late = new Promise((resolve) => { timer = setTimeout(() => resolve("late"), READY_LIMIT_MS); });
        const outcome = await Promise.race([ended, late]);
        clearTimeout(timer);
        if (outcome !== "late") return outcome;
        process.kill(this.process.pid, "SIGKILL");
        await ended;
        throw new Error(`quorvel35d (${this.process.pid}) did not end within ${READY_LIMIT_MS} ms of ${signal}:\n${this.errors.slice(-20).join("\n")}`);
    }
}

/** One API client: its cookie and token, as a browser keeps them. */
export class Client {
    constructor(base) {
        this.base = new URL(base);
        this.cookie = null;
        this.token = null;
        this.agent = new https.Agent({ rejectUnauthorized: false, keepAlive: false });
    }

    request(method, path, body = undefined, headers = {}) {
        return new Promise((resolve, reject) => {
            const data = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
            const request = https.request(new URL(path, this.base), {
                method,
                agent: this.agent,
                headers: {
                    ...(data !== undefined ? { "Content-Type": "application/json" } : {}),
                    ...(this.cookie ? { Cookie: this.cookie } : {}),
                    ...(this.token && method !== "GET" ? { "X-Quorvel35-CSRF": this.token } : {}),
                    ...headers,
                },
            }, (response) => {
                const setCookie = response.headers["set-cookie"]?.[0];
                if (setCookie) this.cookie = setCookie.split(";")[0];
                let text = "";
                response.on("data", (chunk) => { text += chunk; });
                response.on("end", () => {
                    let json = null;
                    try { json = JSON.parse(text); } catch { /* not JSON */ }
                    resolve({ status: response.statusCode, headers: response.headers, body: json, text });
                });
            });
            // A call that never answers fails the test with its name instead of holding it up.
            request.setTimeout(READY_LIMIT_MS, () => request.destroy(new Error(`${method} ${path}: no answer within ${READY_LIMIT_MS} ms`)));
            request.on("error", reject);
            if (data !== undefined) request.write(data);
            request.end();
        });
    }

    get(path) { return this.request("GET", path); }
    post(path, body, headers) { return this.request("POST", path, body, headers); }

    async anonymous() {
        const answer = await this.get("/api/session");
        this.token = answer.body?.csrfToken ?? null;
        return answer;
    }

    async login(user = USER, password = PASSWORD) {
        const answer = await this.post("/api/login", { user, password }, { "X-Quorvel35-Login": "1" });
        if (answer.status === 200) this.token = answer.body.csrfToken;
        return answer;
    }

    /** A live-value stream: its events as they come, with a wait for one that `accept` takes. */
    stream(query = "") {
        return new Promise((resolve, reject) => {
            const events = [];
            const waiters = new Set();
            const request = https.request(new URL(`/api/stream${query}`, this.base), {
                agent: this.agent, headers: this.cookie ? { Cookie: this.cookie } : {},
            }, (response) => {
                const setCookie = response.headers["set-cookie"]?.[0];
                if (setCookie) this.cookie = setCookie.split(";")[0];
                if (response.statusCode !== 200) return reject(new Error(`stream: ${response.statusCode}`));
                let buffer = "";
                const handle = {
                    events,
                    close: () => request.destroy(),
                    waitFor(accept, what, limitMs = 30000) {
                        return new Promise((done, fail) => {
                            const check = () => {
                                const found = events.find(accept);
                                if (!found) return false;
                                clearTimeout(timer);
                                waiters.delete(check);
                                done(found);
                                return true;
                            };
                            const timer = setTimeout(() => { waiters.delete(check); fail(new Error(`no ${what} within ${limitMs} ms`)); }, limitMs);
                            if (!check()) waiters.add(check);
                        });
                    },
                };
                response.on("data", (chunk) => {
                    buffer += chunk;
                    let end;
                    while ((end = buffer.indexOf("\n\n")) >= 0) {
                        const block = buffer.slice(0, end);
                        buffer = buffer.slice(end + 2);
                        const name = /^event: (.*)$/m.exec(block)?.[1];
                        const data = /^data: (.*)$/m.exec(block)?.[1];
                        if (!name || data === undefined) continue;
                        const event = { name, data: JSON.parse(data) };
                        events.push(event);
                        if (name === "hello") { handle.id = event.data.stream; resolve(handle); }
                        for (const waiter of [...waiters]) waiter();
                    }
                });
            });
            request.on("error", (err) => { if (err.code !== "ECONNRESET") reject(err); });
            request.end();
        });
    }
}
