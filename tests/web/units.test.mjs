// The web front end's parts on their own, without a server: the client's wording of results,
// values as JSON and as the live values' text, a stream that falls behind, the live values on
// the core's feeds and the sessions' cookies and tokens. (The login rule is the users store's,
// tested with the store and end to end.)
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";

const src = (name) => import(pathToFileURL(path.join(process.env.QUORVEL35_WEB_DIR, "src", name)).href);
const { describeResult, resultName } = await src("results.js");
const { itemValue, qualityText } = await src("values.js");
const { isoTimeJson, ValueSlot } = await src("value_slot.js");
const { LiveStream } = await src("live.js");
const { CoreFeeds } = await src("core_feeds.js");
const { PlcLinks } = await src("plc_links.js");
const { splitRow, tableRows } = await src("plant_files.js");
const { Sessions } = await src("sessions.js");

test("results are worded as the command-line client words them", () => {
    const cases = [
        [0, "S_OK"],
        [0xc0040007, "OPC_E_UNKNOWNITEMID (0xC0040007): the item identifier is not in the server's address space"],
        [0x00040200, "OPC_S_ALREADYACKED (0x00040200): the condition was already acknowledged"],
        [0x80070461, "ERROR_COUNTER_TIMEOUT (0x80070461): the PLC did not answer in time"],
        [0x8007274c, "WSAETIMEDOUT (0x8007274C): network error talking to the PLC"],
        [0x80071234, "HRESULT_FROM_WIN32(4660) (0x80071234)"],
        [0xdeadbeef, "0xDEADBEEF"],
    ];
    for (const [code, text] of cases) assert.equal(describeResult(code), text, resultName(code));
});

test("values as JSON: qualities in words, 64-bit integers and dates kept exact", () => {
    assert.equal(qualityText(0xc0), "good");
    assert.equal(qualityText(0x18), "bad: comm failure");
    assert.equal(qualityText(0x56), "uncertain: engineering units exceeded (high limited)");
    const big = itemValue("A", { error: 0, quality: 0xc0, timestamp: 0, vt: 20, value: 9007199254740993n });
    assert.equal(big.value, "9007199254740993");
    assert.equal(big.type, "VT_I8");
    const small = itemValue("A", { error: 0, quality: 0xc0, timestamp: 0, vt: 20, value: 42n });
    assert.equal(small.value, 42);
    const date = itemValue("A", { error: 0, quality: 0xc0, timestamp: 0, vt: 7, value: 25569.5 });
    assert.equal(date.value, "1970-01-01T12:00:00.000Z");
    const failed = itemValue("A", { error: 0xc0040007, quality: 0, timestamp: 0 });
    assert.equal(failed.value, null);
    assert.equal(failed.errorName, "OPC_E_UNKNOWNITEMID");
});

test("a live value's text is the JSON of its value object, whatever the value", () => {
    const now = Date.UTC(2027, 0, 3, 1, 2, 3, 456);
    // [canonical type, value, quality, timestamp, error]
    const cases = [
        [2, 1234, 0xc0, now, 0],
        [5, -0.125, 0xc0, now + 0.75, 0],
        [5, 1e21, 0x56, now, 0],
        [5, NaN, 0xc0, now, 0],
        [5, -Infinity, 0x40, now, 0],
        [11, true, 0xc0, now, 0],
        [8, 'say "hi"\n\u00e9', 0xc0, now, 0],
        [8, "\u20ac".repeat(700), 0xc0, now, 0],
        [20, 9007199254740993n, 0xc0, now, 0],
        [7, 25569.5, 0xc0, now, 0],
        [0x2002, [1, 2, 3], 0xc0, now, 0],
        [2, 7, 0x18, now, 0],
        [2, null, 0, 0, 0xc0040007],
        [2, undefined, 0x18, now, 0x8007274c],
        [2, 5, 0xc0, now, 0xdeadbeef],
        [2, 5, 0xc0, -86400001.5, 0],
        [2, 5, 0xc0, Date.UTC(10000, 0, 1), 0],
        [2, 5, 0xc0, 9e15, 0],
        [2, 5, 0xc0, NaN, 0],
    ];
    for (const [vt, value, quality, timestamp, error] of cases) {
        const slot = new ValueSlot("Plant.\"Odd\" item", vt);
        slot.set(value, quality, timestamp, error);
        const empty = value === null || value === undefined;
        const expected = itemValue(slot.item, { error, quality, timestamp, value, vt: empty ? 0 : vt });
        assert.equal(slot.json(), JSON.stringify(expected), `${vt} ${String(value)} ${timestamp}`);
        assert.deepEqual(slot.toValue(), expected);
    }
    // Times across a day's end, each its own text though the day's part is kept.
    for (const ms of [Date.UTC(2026, 11, 31, 23, 59, 59, 999), Date.UTC(2027, 0, 1), Date.UTC(2027, 0, 1, 0, 0, 0, 1), 1]) {
        assert.equal(isoTimeJson(ms), JSON.stringify(new Date(ms).toISOString()));
    }
});

test("a stream whose client falls behind keeps each item's latest value and counts what it dropped", () => {
    const written = [];
    const response = {
        writableLength: 0,
        writeHead() {},
        write(chunk) { written.push(String(chunk)); },
        on() {},
        end() {},
    };
    const slots = [new ValueSlot("A", 3), new ValueSlot("B", 3)];
    const service = { subscribe: () => ({ results: [], close() {} }), onEvent: () => () => {} };
    const stream = new LiveStream(service, response);
    try {
        const change = (slot, value) => {
            slot.set(value, 0xc0, 1000, 0);
            stream.push(slot);
        };
        const value = (item, v) => itemValue(item, { error: 0, quality: 0xc0, timestamp: 1000, value: v, vt: 3 });
        const batches = () => written.filter((text) => text.startsWith("event: values")).map((text) => JSON.parse(text.split("data: ")[1]));
        change(slots[0], 1);
        change(slots[0], 2);
        change(slots[1], 3);
        stream.flush();
        assert.deepEqual(batches().at(-1), { values: [value("A", 1), value("A", 2), value("B", 3)], lost: 0 });
        // The socket holds more than it may: the changes wait, only each item's latest.
        response.writableLength = 8 * 1024 * 1024;
        for (let k = 10; k < 15; ++k) change(slots[0], k);
        change(slots[1], 20);
        stream.flush();
        change(slots[1], 21);
        const before = batches().length;
        stream.flush();
        assert.equal(batches().length, before, "nothing is written while the socket is full");
        response.writableLength = 0;
        stream.flush();
        assert.deepEqual(batches().at(-1), { values: [value("A", 14), value("B", 21)], lost: 5 });
    } finally {
        stream.close();
    }
});

// The service core's feed calls as the addon offers them, recorded; `deliver(feed, changes)` plays
// the core handing a batch to the front end.
class FakeBridge {
    constructor(refuse = new Set()) {
        this.refuse = refuse;
        this.calls = [];
        this.open = new Map();
        this.next = 1;
    }
    openFeed(rate, deadband, onChanges) {
        const feed = this.next++;
        this.open.set(feed, { rate, deadband, onChanges, handles: new Map() });
        this.calls.push(["open", rate, deadband]);
        return { error: 0, feed };
    }
    addFeedItems(feed, items, handles) {
        this.calls.push(["add", feed, [...items]]);
        const errors = items.map((item, k) => {
            if (this.refuse.has(item)) return 0xc0040007;
            this.open.get(feed).handles.set(item, handles[k]);
            return 0;
        });
        return { error: 0, errors };
    }
    removeFeedItems(feed, handles) {
        this.calls.push(["remove", feed, [...handles]]);
        const open = this.open.get(feed);
        for (const [item, handle] of open.handles) if (handles.includes(handle)) open.handles.delete(item);
        return 0;
    }
    closeFeed(feed) {
        this.calls.push(["close", feed]);
        this.open.delete(feed);
        return 0;
    }
    deliver(feed, changes, handleOf = (item) => this.open.get(feed).handles.get(item)) {
        const handles = Uint32Array.from(changes.map(([item]) => handleOf(item)));
        this.open.get(feed)?.onChanges(handles, changes.map(([, value]) => value), Uint16Array.from(changes.map(() => 0xc0)),
            Float64Array.from(changes.map(() => 1000)), Uint32Array.from(changes.map(() => 0)), Uint16Array.from(changes.map(() => 3)));
    }
}

test("streams share the core's feed of their rate and deadband, one handle per item, let go of with the last stream", () => {
    const bridge = new FakeBridge(new Set(["No.Such"]));
    const feeds = new CoreFeeds(bridge);
    const sink = () => ({ got: [], push(slot) { this.got.push([slot.item, slot.value]); } });
    const a = sink();
    const b = sink();
    const first = feeds.subscribe(["P.A", "P.B", "No.Such", "P.A"], 100, 0, a);
    assert.deepEqual(first.results.map((one) => [one.item, one.error]), [["P.A", 0], ["P.B", 0], ["No.Such", 0xc0040007], ["P.A", 0]]);
    assert.equal(first.results[2].errorName, "OPC_E_UNKNOWNITEMID");
    bridge.deliver(1, [["P.A", 1], ["P.B", 2]]);
    const second = feeds.subscribe(["P.A"], 100, 0, b);
    assert.deepEqual(b.got, [["P.A", 1]], "a known value comes at once");
    const slow = feeds.subscribe(["P.A"], 1000, 0, sink());
    assert.deepEqual(bridge.calls.map((call) => call.slice(0, 2)), [["open", 100], ["add", 1], ["open", 1000], ["add", 2]]);
    bridge.deliver(1, [["P.A", 3]]);
    assert.deepEqual(a.got, [["P.A", 1], ["P.B", 2], ["P.A", 3]]);
    assert.deepEqual(b.got, [["P.A", 1], ["P.A", 3]]);

    // The first stream goes: P.A stays for the second, P.B leaves the feed, which stays open.
    const handleOfB = bridge.open.get(1).handles.get("P.B");
    first.close();
    assert.deepEqual(bridge.calls.at(-1), ["remove", 1, [handleOfB]]);
    // A batch that was on its way with P.B reaches nobody, nor the item that comes next.
    const c = sink();
    const third = feeds.subscribe(["P.C"], 100, 0, c);
    assert.notEqual(bridge.open.get(1).handles.get("P.C"), handleOfB);
    bridge.deliver(1, [["P.B", 9]], () => handleOfB);
    bridge.deliver(1, [["P.C", 10]]);
    assert.deepEqual(c.got, [["P.C", 10]]);
    assert.deepEqual(b.got, [["P.A", 1], ["P.A", 3]]);
    for (const one of [second, third, slow]) one.close();
    assert.deepEqual(bridge.calls.slice(-3).map((call) => call[0]), ["remove", "close", "close"]);
    assert.equal(bridge.open.size, 0);
    assert.equal(feeds.feeds.size, 0);
});

test("each PLC's link as the core tells it: unknown while none of its items is watched, the last failure kept", () => {
    let states = [];
    const links = new PlcLinks({ linkStates: () => states }, null);
    try {
        links.devices = [{ name: "A", address: "10.0.0.1", port: 5000 }, { name: "B", address: "10.0.0.2", port: 5000 }, { name: "C", address: "10.0.0.3", port: 5000 }];
        links.noItems = new Set(["C"]);
        const t = (s) => Date.UTC(2027, 0, 3, 1, 0, s);
        const show = () => links.list().map((plc) => [plc.name, plc.address, plc.link, plc.reason, plc.lastError, plc.lastErrorTime]);
        const good = (device, items) => ({ device, good: true, reason: "", since: t(0), items, badItems: 0 });
        const silent = "communication failure (2 of 3 items)";
        const steps = [
            [[good("A", 3), good("B", 0), { device: "D", good: false, reason: "not connected (1 of 1 items)", since: t(1), items: 1, badItems: 1 }], [
                ["A", "10.0.0.1", "answering", null, null, null], ["B", "10.0.0.2", "unknown", null, null, null],
                ["C", "10.0.0.3", "no items", null, null, null],
                ["D", null, "not answering", "not connected (1 of 1 items)", "not connected (1 of 1 items)", new Date(t(1)).toISOString()]]],
            [[{ device: "A", good: false, reason: silent, since: t(5), items: 3, badItems: 2 }],
                [["A", "10.0.0.1", "not answering", silent, silent, new Date(t(5)).toISOString()]]],
            [[good("A", 3)], [["A", "10.0.0.1", "answering", null, silent, new Date(t(5)).toISOString()]]],
        ];
        for (const [now, expected] of steps) {
            states = now;
            const shown = show();
            for (const row of expected) assert.deepEqual(shown.find((one) => one[0] === row[0]), row);
        }
        states = "not a list";
        assert.equal(links.list().length, 3, "an odd answer of the core shows the configured PLCs");
    } finally {
        links.stop();
    }
});

test("table rows: quoted fields keep their commas and doubled quotes", () => {
    assert.deepEqual(splitRow('1,0,"a, b",x,"say ""hi"""'), ["1", "0", "a, b", "x", 'say "hi"']);
    assert.deepEqual(tableRows("#T\r\nA,B\r\n1,2\r\n3,4\r\n#U\r\nC\r\n5", "T"), [["1", "2"], ["3", "4"]]);
});

test("sessions: the cookie's attributes, the token compared exactly, the oldest anonymous session ends first", () => {
    const sessions = new Sessions({ maximum: 2 });
    const user = sessions.create("operator");
    assert.match(sessions.setCookie(user), /^quorvel35_session=[\w-]{43}; Path=\/; HttpOnly; Secure; SameSite=Strict; Max-Age=\d+$/);
    const request = (cookie, token) => ({ headers: { cookie, "x-quorvel35-csrf": token } });
    assert.equal(sessions.get(request(`quorvel35_session=${user.id}`)), user);
    assert.equal(sessions.tokenMatches(user, request("", user.csrf)), true);
    assert.equal(sessions.tokenMatches(user, request("", user.csrf.slice(1))), false);
    assert.equal(sessions.tokenMatches(user, request("", undefined)), false);
    const anonymous = sessions.create(null);
    sessions.create("other");
    assert.equal(sessions.byId.has(anonymous.id), false);
    assert.equal(sessions.byId.has(user.id), true);
});
