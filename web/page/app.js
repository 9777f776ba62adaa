// The operator page: everything comes from this service's API; texts go into the page as text,
// never as markup. Only the items on screen (and the trended one) are streamed.
import { Trend } from "./trend.js";

const $ = (id) => document.getElementById(id);
const PAGE_SIZE = 200;
let session = { user: null, mayWrite: false, csrfToken: null };
let stream = null;
let streamId = null;
let branch = "";
let shown = new Map(); // item -> row cells
let trendItem = null;
const trend = new Trend($("trend"));

function element(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
}

function time(text) {
    return text ? new Date(text).toLocaleString() : "–";
}

async function api(method, path, body) {
    const headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (method !== "GET" && session.csrfToken) headers["X-Quorvel35-CSRF"] = session.csrfToken;
    if (path === "/api/login") headers["X-Quorvel35-Login"] = "1";
    const response = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), credentials: "same-origin" });
    const json = await response.json().catch(() => null);
    if (!response.ok) {
        const error = json?.error;
        const text = error ? [error.text, error.detail].filter(Boolean).join(": ") : `HTTP ${response.status}`;
        throw Object.assign(new Error(text), { status: response.status, body: json });
    }
    return json;
}

// ---------------------------------------------------------------------------------------------
// Session

function showSession() {
    const loggedIn = Boolean(session.user);
    $("login-form").hidden = loggedIn;
    $("who").hidden = !loggedIn;
    $("logout-button").hidden = !loggedIn;
    $("who").textContent = loggedIn ? `logged in as ${session.user}` : "";
    for (const button of document.querySelectorAll(".needs-write, #check-button")) button.disabled = !session.mayWrite;
}

async function loadSession() {
    session = await api("GET", "/api/session");
    showSession();
}

$("login-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    $("login-message").textContent = "";
    try {
        session = await api("POST", "/api/login", { user: $("login-user").value, password: $("login-password").value });
        $("login-password").value = "";
        showSession();
        openStream();
        refreshConditions();
    } catch (err) {
        $("login-message").textContent = err.message;
    }
});

$("logout-button").addEventListener("click", async () => {
    await api("POST", "/api/logout", {}).catch(() => {});
    await loadSession();
    openStream();
});

// ---------------------------------------------------------------------------------------------
// Overview

async function refreshOverview() {
    try {
        const status = await api("GET", "/api/status");
        const badge = $("server-state");
        badge.textContent = status.stateName;
        badge.className = `badge ${status.state === 1 ? "good" : "bad"}`;
        $("state-text").textContent = `${status.stateName} (${status.state})`;
        $("configuration-file").textContent = status.configurationFile ?? "–";
        $("configuration-problem").textContent = status.configurationProblem ?? "none";
        $("configuration-problem").className = status.configurationProblem ? "problem" : "";
        $("start-time").textContent = time(status.serverStartTime);
        $("item-count").textContent = status.items;
        $("front-ends").textContent = status.frontEnds.map((one) => `${one.name}: ${one.state}${one.detail ? ` (${one.detail})` : ""}`).join("; ");
        const { plcs, serverCounters } = await api("GET", "/api/plcs");
        const count = (value) => (value === null || value === undefined ? "?" : String(value));
        $("server-counters").textContent = `Whole server, not per PLC: ${count(serverCounters?.tagDeviceReads)} device reads, ` +
            `${count(serverCounters?.tagDeviceWrites)} device writes of tags`;
        const body = $("plcs").tBodies[0];
        body.replaceChildren(...plcs.map((plc) => {
            const row = element("tr");
            row.dataset.plc = plc.name;
            row.append(element("td", plc.name), element("td", `${plc.address ?? "?"}:${plc.port ?? "?"}`));
            const link = element("td");
            link.append(element("span", plc.link, `badge link-${plc.link.replaceAll(" ", "-")}`));
            if (plc.reason) link.append(" ", element("span", plc.reason, "reason"));
            const items = plc.watchedItems ? `${plc.watchedItems}${plc.badItems ? ` (${plc.badItems} bad)` : ""}` : "–";
            row.append(link, element("td", time(plc.since)), element("td", items),
                element("td", plc.lastError ? `${plc.lastError} (${time(plc.lastErrorTime)})` : "–"));
            return row;
        }));
    } catch (err) {
        $("server-state").textContent = "unreachable";
        $("server-state").className = "badge bad";
    }
}

$("check-button").addEventListener("click", async () => {
    $("reload-result").textContent = "";
    const check = await api("GET", "/api/config/check");
    $("check-result").hidden = false;
    $("check-text").textContent = check.ok ? `The file ${check.file} passed the check.` : `The file ${check.file ?? "(none)"} failed the check:`;
    $("check-problems").replaceChildren(...check.problems.map((text) => element("li", text, "problem")));
    $("reload-button").hidden = !check.ok;
});
$("reload-cancel").addEventListener("click", () => { $("check-result").hidden = true; });
$("reload-button").addEventListener("click", async () => {
    $("check-result").hidden = true;
    $("reload-result").textContent = "reloading…";
    try {
        const result = await api("POST", "/api/config/reload", {});
        const kept = result.reattached === null || result.reattached === undefined ? ""
            : `; ${result.reattached} watched items carried over${result.vanished ? `, ${result.vanished} no longer in the file` : ""}`;
        $("reload-result").textContent = `Reloaded: ${result.items} items${kept}${result.problem ? `; ${result.problem}` : ""}.`;
        await browse(branch);
    } catch (err) {
        const problems = err.body?.error?.check?.problems ?? [];
        $("reload-result").textContent = `Reload refused: ${err.message}${problems.length ? ` (${problems.join(" ")})` : ""}`;
    }
    refreshOverview();
});

// ---------------------------------------------------------------------------------------------
// The tree and live values

async function browse(target) {
    let answer;
    try {
        answer = await api("GET", `/api/browse?branch=${encodeURIComponent(target)}`);
    } catch (err) {
        if (target !== "") return browse("");
        throw err;
    }
    branch = target;
    const path = $("path");
    path.replaceChildren();
    const parts = target === "" ? [] : target.split(".");
    const crumbs = [["top", ""], ...parts.map((part, k) => [part, parts.slice(0, k + 1).join(".")])];
    crumbs.forEach(([name, id], k) => {
        if (k > 0) path.append(" / ");
        const button = element("button", name);
        button.type = "button";
        button.addEventListener("click", () => browse(id));
        path.append(button);
    });
    $("branches").replaceChildren(...answer.branches.map((one) => {
        const item = element("li");
        const button = element("button", one.name);
        button.type = "button";
        button.dataset.branch = one.item;
        button.addEventListener("click", () => browse(one.item));
        item.append(button);
        return item;
    }));
    const leaves = answer.leaves.slice(0, PAGE_SIZE);
    $("leaves-more").textContent = answer.leaves.length > PAGE_SIZE ? `${answer.leaves.length - PAGE_SIZE} more items below this branch are not shown` : "";
    shown = new Map();
    $("leaves").tBodies[0].replaceChildren(...leaves.map((leaf) => {
        const row = element("tr");
        row.dataset.item = leaf.item;
        const cells = { value: element("td", "…", "value"), type: element("td", ""), quality: element("td", ""), timestamp: element("td", "") };
        const trendCell = element("td");
        const button = element("button", "trend");
        button.type = "button";
        button.addEventListener("click", () => chooseTrend(leaf.item));
        trendCell.append(button);
        row.append(element("td", leaf.name), cells.value, cells.type, cells.quality, cells.timestamp, trendCell);
        shown.set(leaf.item, cells);
        return row;
    }));
    await streamItems();
}

function chooseTrend(item) {
    trendItem = item;
    $("trend-item").textContent = item;
    trend.show(item);
    streamItems();
}

async function streamItems() {
    if (!streamId) return;
    const items = [...shown.keys()];
    if (trendItem && !shown.has(trendItem)) items.push(trendItem);
    await api("POST", "/api/stream/items", { stream: streamId, items, rate: 500 }).catch(() => {});
}

function showValue(change) {
    if (change.item === trendItem) trend.add(change.timestamp ? Date.parse(change.timestamp) : Date.now(), change.value);
    const cells = shown.get(change.item);
    if (!cells) return;
    cells.value.textContent = change.error && change.value === null ? change.errorText : JSON.stringify(change.value);
    cells.type.textContent = change.type;
    cells.quality.textContent = change.qualityText ?? "–";
    const q = change.quality ?? 0;
    cells.quality.className = (q & 0xc0) === 0xc0 ? "" : (q & 0xc0) === 0x40 ? "quality-uncertain" : "quality-bad";
    cells.timestamp.textContent = change.timestamp ? new Date(change.timestamp).toLocaleTimeString() : "–";
}

function openStream() {
    stream?.close();
    streamId = null;
    stream = new EventSource("/api/stream?events=1");
    stream.addEventListener("hello", (event) => {
        streamId = JSON.parse(event.data).stream;
        $("connection").textContent = "live";
        $("connection").className = "badge good";
        streamItems();
    });
    stream.addEventListener("values", (event) => {
        for (const change of JSON.parse(event.data).values) showValue(change);
    });
    stream.addEventListener("event", (event) => showEvent(JSON.parse(event.data)));
    stream.addEventListener("error", () => {
        $("connection").textContent = "reconnecting";
        $("connection").className = "badge bad";
    });
}

// ---------------------------------------------------------------------------------------------
// Alarms and events

let conditionsTimer = null;
function showEvent(event) {
    const line = `${time(event.time)} ${event.source} ${event.type === "condition" ? `${event.condition} ${event.active ? "active" : "inactive"} ${event.acknowledged ? "acknowledged" : "unacknowledged"}` : event.type} ${event.severity} ${event.message}${event.actor ? ` (by ${event.actor})` : ""}`;
    const list = $("events");
    list.prepend(element("li", line));
    while (list.children.length > 200) list.lastChild.remove();
    if (event.type === "condition") {
        clearTimeout(conditionsTimer);
        conditionsTimer = setTimeout(refreshConditions, 200);
    }
}

async function refreshConditions() {
    let conditions;
    try {
        ({ conditions } = await api("GET", "/api/conditions"));
    } catch {
        return;
    }
    $("conditions").tBodies[0].replaceChildren(...conditions.map((one) => {
        const row = element("tr", undefined, `${one.active ? "active" : ""} ${one.acknowledged ? "" : "unacked"}`);
        row.dataset.source = one.source;
        row.dataset.condition = one.condition;
        row.append(element("td", one.source), element("td", one.condition),
            element("td", `${one.active ? "active" : "inactive"}, ${one.acknowledged ? "acknowledged" : "unacknowledged"}`, "state"),
            element("td", one.severity), element("td", one.message), element("td", time(one.time)));
        const cell = element("td");
        if (!one.acknowledged) {
            const button = element("button", "Acknowledge", "needs-write ack");
            button.type = "button";
            button.disabled = !session.mayWrite;
            button.addEventListener("click", async () => {
                try {
                    await api("POST", "/api/ack", { comment: $("ack-comment").value, conditions: [{ source: one.source, condition: one.condition }] });
                } catch (err) {
                    cell.textContent = err.message;
                }
                refreshConditions();
            });
            cell.append(button);
        }
        row.append(cell);
        return row;
    }));
}

async function start() {
    await loadSession();
    openStream();
    await Promise.all([refreshOverview(), browse(""), refreshConditions()]);
    for (const event of (await api("GET", "/api/events")).events.slice(-50)) showEvent(event);
    setInterval(refreshOverview, 2000);
    setInterval(refreshConditions, 5000);
    setInterval(() => trend.draw(), 1000);
}

start();
