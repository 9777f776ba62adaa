// The web front end's parts on their own, without a server: the client's wording of results,
// values as JSON, the configuration check and the sessions' cookies and tokens. (The login rule
// is the users store's, tested with the store and end to end.)
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const src = (name) => import(pathToFileURL(path.join(process.env.QUORVEL35_WEB_DIR, "src", name)).href);
const { describeResult, resultName } = await src("results.js");
const { itemValue, qualityText } = await src("values.js");
const { checkConfiguration, splitRow, tableRows } = await src("plant_files.js");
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

test("table rows: quoted fields keep their commas and doubled quotes", () => {
    assert.deepEqual(splitRow('1,0,"a, b",x,"say ""hi"""'), ["1", "0", "a, b", "x", 'say "hi"']);
    assert.deepEqual(tableRows("#T\r\nA,B\r\n1,2\r\n3,4\r\n#U\r\nC\r\n5", "T"), [["1", "2"], ["3", "4"]]);
});

test("the configuration check: the sample plant passes, broken files say why", () => {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), "quorvel35-web-"));
    try {
        assert.deepEqual(checkConfiguration(process.env.QUORVEL35_PLANT).problems, []);
        const file = path.join(directory, "plant.txt");
        const cases = [
            [null, /does not exist/],
            ["no tables at all\r\n", /table Devices is missing/],
            ["#Devices\r\nId,Name,Address\r\n1,\"P\",\r\n2,\"Q\"\r\n", /table Devices, line 4: 2 fields where the table has 3 columns/],
        ];
        for (const [content, problem] of cases) {
            fs.rmSync(file, { force: true });
            if (content !== null) fs.writeFileSync(file, content);
            const check = checkConfiguration(file);
            assert.equal(check.ok, false);
            assert.match(check.problems.join("\n"), problem);
            assert.ok(check.problems.every((text) => text.startsWith(`Configuration file "${file}": `)));
        }
        assert.equal(checkConfiguration(directory).ok, false, "a folder is no file");
    } finally {
        fs.rmSync(directory, { recursive: true, force: true });
    }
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
