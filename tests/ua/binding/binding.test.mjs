// The binding's own behaviour, without a server: every kind of value both ways, and how a feed's
// batch crosses to JavaScript (one call per batch, nothing after a close, a close while a batch
// is on its way) through a probe module built from the addon's parts.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const probe = createRequire(import.meta.url)(process.env.QUORVEL35_UA_PROBE);
const turn = () => new Promise((resolve) => setImmediate(resolve));

test("every VARIANT the server hands out becomes the JavaScript value the front ends expect", () => {
    const expected = new Map([
        ["EMPTY", null], ["NULL", null], ["I1", -5], ["UI1", 200], ["I2", -30000], ["UI2", 60000],
        ["I4", -2000000000], ["UI4", 4000000000], ["I8", -(2n ** 62n)], ["UI8", 2n ** 64n - 1n],
        ["R4", 1.5], ["R8", -2.25], ["BOOL", true], ["ERROR", -2147467259],
        ["BSTR", "Gr\u00fc\u00dfe \u2713"], ["BSTR null", ""],
        // A DATE stays its days since 1899-12-30 (types.js makes the Date), a CY its scaled value.
        ["DATE", 45000.5], ["CY", 1234.5678], ["DECIMAL", 12.345], ["DECIMAL negative", -2.5],
        ["I2 array", [1, -2, 3]], ["BSTR array", ["a", ""]], ["BOOL array", [true, false]],
        ["DATE array", [1, 45000.25]], ["CY array", [-1.5, 1]], ["DECIMAL array", [0.5, -1.25]],
        // 64-bit integers stay exact beyond 2^53.
        ["I8 array", [9007199254740993n, -1n]], ["VARIANT array", [1, "x"]], ["empty array", []],
        ["2-D array", null], ["UNKNOWN", null],
    ]);
    const converted = new Map(probe.variants());
    assert.deepEqual([...converted.keys()], [...expected.keys()]);
    for (const [name, value] of expected) assert.deepEqual(converted.get(name), value, name);
});

test("a written JavaScript value becomes the item's type or a clear error", () => {
    const VT = { EMPTY: 0, I2: 2, I4: 3, R4: 4, R8: 5, CY: 6, DATE: 7, BSTR: 8, BOOL: 11, DECIMAL: 14, UI1: 17, I8: 20, UI8: 21, ARRAY: 0x2000 };
    const OK = 0;
    const TYPE_MISMATCH = 0x80020005;
    const OVERFLOW = 0x8002000a;
    const INVALID_ARG = 0x80070057;
    const big = new Array(65537).fill(1);
    const cases = [
        // [vt, written, error, value read back]
        [VT.I2, 1000, OK, 1000], [VT.I2, 40000, OVERFLOW], [VT.UI1, -1, OVERFLOW],
        [VT.I4, 2.5, OK, 2], [VT.I4, 3.5, OK, 4], // round half to even, as the platform converts
        [VT.I8, 2n ** 62n, OK, 2n ** 62n], [VT.UI8, 2n ** 64n - 1n, OK, 2n ** 64n - 1n], [VT.I8, 2n ** 64n, OVERFLOW],
        [VT.BOOL, true, OK, true], [VT.BSTR, 12, OK, "12"], [VT.R4, "1.5", OK, 1.5],
        [VT.I4, "abc", TYPE_MISMATCH], [VT.I4, {}, TYPE_MISMATCH], [VT.I4, null, TYPE_MISMATCH], [VT.I4, undefined, TYPE_MISMATCH],
        [VT.CY, 1.23456, OK, 1.2346], [VT.DATE, 45000.25, OK, 45000.25], [VT.DECIMAL, 2.5, OK, 2.5],
        [VT.EMPTY, 7, OK, 7], [VT.EMPTY, "as it comes", OK, "as it comes"],
        [VT.ARRAY | VT.I4, [1, 2, 3], OK, [1, 2, 3]], [VT.ARRAY | VT.BSTR, ["a", 1], OK, ["a", "1"]],
        [VT.ARRAY | VT.R8, [], OK, []],
        [VT.ARRAY | VT.I2, [1, 70000], OVERFLOW], [VT.ARRAY | VT.I4, 5, INVALID_ARG], [VT.I4, [1], INVALID_ARG],
        [VT.ARRAY | VT.I4, big, INVALID_ARG], // bounded before anything is allocated
    ];
    for (const [vt, written, error, value] of cases) {
        const result = probe.roundTrip(vt, written);
        const name = `${vt.toString(16)} ${typeof written === "object" && written?.length > 10 ? "long array" : String(written)}`;
        assert.equal(result.error >>> 0, error, name);
        if (error === OK) {
            assert.deepEqual(result.value, value, name);
            if (vt !== VT.EMPTY) assert.equal(result.vt, vt, name);
        }
    }
});

test("timestamps cross as JavaScript milliseconds through the platform's clock, 0 as none", () => {
    const cases = [
        [0, 0], [Date.UTC(2027, 0, 3, 1, 2, 3, 456) * 1000, Date.UTC(2027, 0, 3, 1, 2, 3, 456)],
        [Date.UTC(1601, 0, 1) * 1000 + 1000, Date.UTC(1601, 0, 1) + 1], [1500, 1.5],
    ];
    for (const [microseconds, milliseconds] of cases) assert.equal(probe.fileTimeToMilliseconds(microseconds), milliseconds);
});

test("a batch reaches its callback once, as columns", async () => {
    const calls = [];
    const feed = new probe.FeedProbe((...columns) => calls.push(columns));
    const when = Date.UTC(2027, 0, 3, 12, 0, 0, 250);
    feed.hand(3, when * 1000);
    while (calls.length === 0) await turn();
    feed.join();
    feed.hand(1, when * 1000);
    while (calls.length === 1) await turn();
    feed.join();
    assert.equal(calls.length, 2);
    const [handles, values, qualities, timestamps, errors, vts] = calls[0];
    assert.deepEqual([...handles], [1, 2, 3]);
    assert.deepEqual(values, [0, 1, 2]);
    assert.deepEqual([...qualities], [192, 192, 192]);
    assert.deepEqual([...timestamps], [when, when, when]);
    assert.deepEqual([...errors], [0, 0xc0040007, 0]);
    assert.deepEqual([...vts], [3, 3, 3]);
    assert.ok(handles instanceof Uint32Array && timestamps instanceof Float64Array && vts instanceof Uint16Array);
    feed.close();
});

test("after a close no batch reaches the callback, not even one already on its way", async () => {
    const cases = [
        // The batch waits for this thread when the feed is closed: its delivery is let go of.
        ["closed while handed", (feed) => {
            feed.hand(2, 0);
            feed.close();
        }],
        // Closed from its own callback: that call is the last.
        ["closed from its callback", async (feed, calls) => {
            feed.onCall = () => feed.close();
            feed.hand(1, 0);
            while (calls.length === 0) await turn();
            feed.join();
            feed.hand(1, 0);
        }],
        // A callback that throws loses its batch only; a close after it holds.
        ["callback threw", async (feed, calls) => {
            feed.onCall = () => { throw new Error("a front end's fault"); };
            feed.hand(1, 0);
            while (calls.length === 0) await turn();
            feed.join();
            feed.close();
            feed.hand(1, 0);
        }],
    ];
    for (const [name, act] of cases) {
        const calls = [];
        const feed = new probe.FeedProbe((...columns) => {
            calls.push(columns);
            feed.onCall?.();
        });
        await act(feed, calls);
        const before = calls.length;
        // The delivery thread is back (it waits for nothing after a close) and nothing comes later.
        feed.join();
        for (let k = 0; k < 20; ++k) await turn();
        assert.equal(calls.length, before, name);
        assert.ok(before <= 1, name);
    }
});
