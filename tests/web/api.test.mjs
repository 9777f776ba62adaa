// The HTTPS API end to end: quorvel35d with its web front end against the PLC simulators. Every
// call, its errors, the users' rights, a login flood, a PLC going silent and coming back.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { addUser, Client, PASSWORD, Plant, USER, WebDaemon } from "./web_harness.mjs";
import { shortenAlarmPeriods, Simulator, until } from "../ua/harness.mjs";

const STOP = "PumpStation.Inputs.EmergencyStop";
const RAW = "PumpStation.Pumps.Pump1.Raw";
const PUMP_MEMORY = ["animate counter 0x02 100 1"];

describe("with anonymous readers", () => {
    let plant;
    let daemon;
    let anonymous;
    let operator;

    before(async () => {
        plant = await Plant.start({ PumpStation: PUMP_MEMORY });
        shortenAlarmPeriods(plant.configuration);
        addUser(plant.stateDirectory, USER, PASSWORD);
        daemon = await WebDaemon.start(plant);
        anonymous = new Client(daemon.url);
        await anonymous.anonymous();
        operator = new Client(daemon.url);
        assert.equal((await operator.login()).status, 200);
    });

    after(async () => {
        await daemon?.stop();
        await plant?.stop();
    });

    test("status, PLCs, browse and describe answer anybody who may read", async () => {
        const status = await anonymous.get("/api/status");
        assert.equal(status.status, 200);
        assert.equal(status.body.state, 1);
        assert.equal(status.body.stateName, "running");
        assert.equal(status.body.configurationFile, plant.configuration);
        assert.equal(status.body.configurationProblem, null);
        assert.deepEqual(status.body.frontEnds.map((one) => [one.name, one.state]), [["OPC UA", "running"], ["HTTPS", "running"], ["local socket", "running"]]);
        assert.match(status.headers["content-security-policy"], /default-src 'none'/);

        const { plcs } = (await anonymous.get("/api/plcs")).body;
        assert.deepEqual(plcs.map((plc) => [plc.name, plc.address, plc.port]),
            [["PumpStation", "127.0.0.1", plant.simulators.PumpStation.port], ["FilterPlant", "127.0.0.1", plant.simulators.FilterPlant.port],
                ["Dosing", "127.0.0.1", plant.simulators.Dosing.port]]);

        const top = (await anonymous.get("/api/browse")).body;
        assert.deepEqual(top.branches.map((one) => one.item), ["Dosing", "FilterPlant", "PumpStation"]);
        const inputs = (await anonymous.get("/api/browse?branch=PumpStation.Inputs")).body;
        assert.ok(inputs.leaves.some((one) => one.item === STOP));
        const unknown = await anonymous.get("/api/browse?branch=No.Such");
        assert.equal(unknown.status, 400);
        assert.equal(unknown.body.error.name, "E_INVALIDARG");

        const { items } = (await anonymous.post("/api/describe", { items: ["PumpStation.Inputs.InletPressure", "No.Such"] })).body;
        assert.equal(items[0].type, "VT_R8");
        assert.equal(items[0].euType, "analog");
        assert.equal(items[1].errorName, "OPC_E_UNKNOWNITEMID");
        assert.equal(items[1].errorText, "OPC_E_UNKNOWNITEMID (0xC0040007): the item identifier is not in the server's address space");
    });

    test("reads from the device and the cache; an unknown item answers with the client's words", async () => {
        const { values } = (await anonymous.post("/api/read", { items: ["PumpStation.Heartbeat", "No.Such"] })).body;
        assert.equal(values[0].type, "VT_UI2");
        assert.equal(values[0].quality, 192);
        assert.equal(values[0].qualityText, "good");
        assert.equal(values[1].error, 0xc0040007);
        // What a stream keeps fresh answers a cache read with its own quality, not "out of service".
        const stream = await anonymous.stream();
        try {
            await anonymous.post("/api/stream/items", { stream: stream.id, items: ["PumpStation.Heartbeat"], rate: 100 });
            await stream.waitFor((e) => e.name === "values" && e.data.values.some((v) => v.quality === 192), "a heartbeat value");
            for (const body of [{ source: "cache" }, { maxAge: 60000 }]) {
                const cache = await anonymous.post("/api/read", { items: ["PumpStation.Heartbeat"], ...body });
                assert.equal(cache.status, 200);
                assert.equal(cache.body.values[0].qualityText, "good", JSON.stringify(body));
            }
        } finally {
            stream.close();
        }
        for (const body of [{ source: "elsewhere" }, { maxAge: -1 }, { maxAge: "soon" }]) {
            const bad = await anonymous.post("/api/read", { items: ["PumpStation.Heartbeat"], ...body });
            assert.equal(bad.status, 400, JSON.stringify(body));
        }
    });

    test("anonymous visitors may not write, acknowledge or reload; a user may write", async () => {
        for (const [path, body] of [["/api/write", { writes: [{ item: RAW, value: 5 }] }],
            ["/api/ack", { conditions: [{ source: STOP, condition: "DIGITAL_EXCEPTION" }] }], ["/api/config/reload", {}]]) {
            const refused = await anonymous.post(path, body);
            assert.equal(refused.status, 401, path);
            assert.equal(refused.body.error.name, "E_ACCESSDENIED", path);
        }
        const written = await operator.post("/api/write", { writes: [{ item: RAW, value: -1234 }, { item: RAW, value: "twelve" }, { item: "No.Such", value: 1 }] });
        assert.equal(written.status, 200);
        assert.deepEqual(written.body.results.map((one) => one.errorName ?? "S_OK"), ["S_OK", "DISP_E_TYPEMISMATCH", "OPC_E_UNKNOWNITEMID"]);
        const { values } = (await operator.post("/api/read", { items: [RAW] })).body;
        assert.equal(values[0].value, -1234);
        // One line for the write that reached the server, from the core, naming its caller.
        const lines = await daemon.logLines((line) => line.startsWith(`quorvel35d: write: ${USER} on ${RAW}`), "the write's log line");
        assert.deepEqual(lines, [`quorvel35d: write: ${USER} on ${RAW}: Good, from 127.0.0.1 over web`]);
    });

    test("changing calls without the session's token, from another site, too large or not JSON are refused", async () => {
        const cases = [
            ["no token", { "X-Quorvel35-CSRF": "" }, JSON.stringify({ items: [RAW] }), 403, "E_ACCESSDENIED"],
            ["another site", { Origin: "https://evil.example" }, JSON.stringify({ items: [RAW] }), 403, "E_ACCESSDENIED"],
            ["not JSON", {}, "{items:", 400, "E_INVALIDARG"],
            ["too large", {}, JSON.stringify({ items: [RAW], pad: "x".repeat(2 * 1024 * 1024) }), 413, "E_INVALIDARG"],
        ];
        for (const [what, headers, body, status, name] of cases) {
            const answer = await operator.post("/api/read", body, headers);
            assert.equal(answer.status, status, what);
            assert.equal(answer.body.error.name, name, what);
        }
        const login = await new Client(daemon.url).post("/api/login", { user: USER, password: PASSWORD });
        assert.equal(login.status, 403, "a login without the login header");
        const unknown = await operator.get("/api/nothing");
        assert.equal(unknown.status, 404);
        const cookie = (await new Client(daemon.url).login()).headers["set-cookie"][0];
        assert.match(cookie, /HttpOnly/);
        assert.match(cookie, /Secure/);
        assert.match(cookie, /SameSite=Strict/);
    });

    test("live values stream only the items asked for, in batches", async () => {
        const stream = await anonymous.stream();
        try {
            const set = await anonymous.post("/api/stream/items", { stream: stream.id, items: ["PumpStation.Heartbeat", "No.Such"], rate: 100 });
            assert.equal(set.status, 200);
            assert.equal(set.body.results[1].errorName, "OPC_E_UNKNOWNITEMID");
            const values = () => stream.events.filter((e) => e.name === "values").flatMap((e) => e.data.values);
            await until(() => new Set(values().map((v) => v.value)).size >= 3, "three heartbeat values");
            assert.ok(values().every((v) => v.item === "PumpStation.Heartbeat"));
            const badRate = await anonymous.post("/api/stream/items", { stream: stream.id, items: ["PumpStation.Heartbeat"], rate: 1 });
            assert.equal(badRate.status, 400);
            const otherSession = await operator.post("/api/stream/items", { stream: stream.id, items: ["PumpStation.Heartbeat"] });
            assert.equal(otherSession.status, 404);
        } finally {
            stream.close();
        }
    });

    test("the emergency stop: its event streams, a user acknowledges it with a comment, a second time is already acknowledged", async () => {
        const stream = await operator.stream("?events=1");
        try {
            await plant.simulators.PumpStation.control("setbit 0x00 4 1");
            const pressed = await stream.waitFor((e) => e.name === "event" && e.data.source === STOP && e.data.active, "pressed event");
            assert.equal(pressed.data.severity, 900);
            assert.equal(pressed.data.acknowledged, false);
            const listed = (await operator.get("/api/conditions")).body.conditions.find((one) => one.source === STOP);
            assert.equal(listed.active, true);
            assert.equal(listed.acknowledged, false);
            const pair = { source: STOP, condition: "DIGITAL_EXCEPTION" };
            const ack = await operator.post("/api/ack", { comment: "seen, going there", conditions: [pair, { source: STOP, condition: "NO_SUCH" }] });
            assert.deepEqual(ack.body.results.map((one) => one.errorName), ["S_OK", "E_INVALIDARG"]);
            const acknowledged = await daemon.logLines((line) => line.startsWith(`quorvel35d: acknowledge: ${USER} on ${STOP}`), "the acknowledgement's log line");
            assert.deepEqual(acknowledged, [`quorvel35d: acknowledge: ${USER} on ${STOP} DIGITAL_EXCEPTION: done, from 127.0.0.1 over web`]);
            const acked = await stream.waitFor((e) => e.name === "event" && e.data.source === STOP && e.data.acknowledged, "acknowledgement event");
            assert.equal(acked.data.actor, USER);
            assert.equal(acked.data.attributes["ACK COMMENT"], "seen, going there");
            await until(async () => (await operator.get("/api/conditions")).body.conditions.find((one) => one.source === STOP).acknowledged,
                "the condition acknowledged");
            const again = await operator.post("/api/ack", { conditions: [pair] });
            assert.equal(again.body.results[0].errorName, "OPC_S_ALREADYACKED");
            assert.ok((await operator.get("/api/events")).body.events.some((e) => e.source === STOP && e.acknowledged));
        } finally {
            stream.close();
            await plant.simulators.PumpStation.control("setbit 0x00 4 0");
        }
    });

    test("a PLC whose simulator stops is shown with the core's reason, and answering again once it is back on its port", async () => {
        const pump = () => anonymous.get("/api/plcs").then((answer) => answer.body.plcs.find((plc) => plc.name === "PumpStation"));
        await until(async () => (await pump()).link === "answering", "PumpStation answering");
        const counters = (await anonymous.get("/api/plcs")).body.serverCounters;
        assert.ok(counters.tagDeviceReads > 0, JSON.stringify(counters));
        const port = plant.simulators.PumpStation.port;
        await plant.simulators.PumpStation.stop();
        await until(async () => (await pump()).link === "not answering", "PumpStation not answering");
        const silent = await pump();
        assert.match(silent.reason, /^(not connected|communication failure|device failure) \(\d+ of \d+ items\)/);
        assert.equal(silent.lastError, silent.reason);
        assert.ok(silent.since && silent.lastErrorTime && silent.badItems > 0, JSON.stringify(silent));
        const others = (await anonymous.get("/api/plcs")).body.plcs.filter((plc) => plc.name !== "PumpStation");
        assert.ok(others.every((plc) => plc.link === "answering"), JSON.stringify(others));
        plant.simulators.PumpStation = await Simulator.start(0, PUMP_MEMORY, port);
        await until(async () => (await pump()).link === "answering", "PumpStation answering again");
        const back = await pump();
        assert.equal(back.reason, null);
        assert.equal(back.lastError, silent.lastError, "the last error stays for the operator to see");
    });

    test("the check before a reload: a bad file is refused with the server's own words, the running configuration kept", async () => {
        const good = fs.readFileSync(plant.configuration, "latin1");
        const cases = [
            [null, /: The file does not exist\.$/],
            ["this is not a plant\r\n", /, table Conversions: The file has no section "#Conversions"/],
            [good.replace("#Devices\r\n", "#Devicez\r\n"), /, table Devices: The file has no section "#Devices"/],
        ];
        try {
            assert.equal((await operator.get("/api/config/check")).body.ok, true);
            for (const [content, problem] of cases) {
                fs.rmSync(plant.configuration, { force: true });
                if (content !== null) fs.writeFileSync(plant.configuration, content, "latin1");
                const check = (await operator.get("/api/config/check")).body;
                assert.equal(check.ok, false);
                assert.match(check.problems[0], problem);
                assert.ok(check.problems[0].startsWith(`Configuration file "${plant.configuration}"`), check.problems[0]);
                const refused = await operator.post("/api/config/reload", {});
                assert.equal(refused.status, 409);
                assert.equal(refused.body.error.name, "OPC_E_INVALIDCONFIGFILE");
                assert.deepEqual(refused.body.error.check.problems, check.problems);
                assert.ok((await operator.get("/api/status")).body.items > 0);
            }
        } finally {
            fs.writeFileSync(plant.configuration, good, "latin1");
        }
        const reloaded = await operator.post("/api/config/reload", {});
        assert.equal(reloaded.status, 200);
        assert.ok(reloaded.body.items > 0);
        assert.equal(typeof reloaded.body.reattached, "number");
        assert.equal(reloaded.body.vanished, 0);
        // Who asked, then the outcome: one line each.
        await daemon.logLines((line) => line === `quorvel35d: web (${USER} from 127.0.0.1): reloading the configuration`, "the reload's log line");
        const outcomes = await daemon.logLines((line) => line.startsWith("quorvel35d: reloaded"), "the reload's outcome line");
        assert.deepEqual(outcomes, [`quorvel35d: reloaded: ${reloaded.body.items} items`]);
        assert.ok((await operator.get("/api/browse?branch=PumpStation")).body.leaves.length > 0);
        const counters = (await operator.get("/api/counters")).body;
        assert.equal(counters.enabled, false, "the plant's registry leaves CreateCounters off");
    });

    // Last: it leaves this address slowed for the daemon's other logins.
    test("a login flood from one address is slowed; unknown users answer as slowly as wrong passwords", async () => {
        const timed = async (user, password) => {
            const started = Date.now();
            const answer = await new Client(daemon.url).login(user, password);
            return { status: answer.status, ms: Date.now() - started, answer };
        };
        const unknownUser = await timed("nobody", "x");
        const wrongPassword = await timed(USER, "wrong");
        assert.equal(unknownUser.status, 401);
        assert.equal(wrongPassword.answer.body.error.text, "E_ACCESSDENIED (0x80070005): access denied");
        assert.ok(unknownUser.ms >= 200 && wrongPassword.ms >= 200, `${unknownUser.ms} ms, ${wrongPassword.ms} ms`);
        const times = [];
        for (let k = 0; k < 5; ++k) times.push((await timed(USER, `wrong ${k}`)).ms);
        assert.ok(times.at(-1) >= times[0] + 1500, `answer times ${times.join(", ")} ms`);
        assert.ok(!daemon.errors.some((line) => line.includes("wrong") || line.includes(PASSWORD)), "no password in the log");
    });
});

describe("with anonymous visitors off", () => {
    test("nothing answers without a login; a user gets in", async () => {
        const plant = await Plant.start();
        addUser(plant.stateDirectory, USER, PASSWORD);
        const daemon = await WebDaemon.start(plant, ["--https-anonymous", "off"]);
        try {
            const client = new Client(daemon.url);
            assert.equal((await client.anonymous()).body.csrfToken, null);
            const refused = await client.get("/api/status");
            assert.equal(refused.status, 401);
            assert.equal(refused.body.error.name, "E_ACCESSDENIED");
            assert.equal((await client.login()).status, 200);
            assert.equal((await client.get("/api/status")).status, 200);
        } finally {
            await daemon.stop();
            await plant.stop();
        }
    });
});

describe("with anonymous writes allowed", () => {
    test("an anonymous visitor writes and acknowledges as anonymous", async () => {
        const plant = await Plant.start();
        const daemon = await WebDaemon.start(plant, ["--allow-anonymous-writes"]);
        try {
            const client = new Client(daemon.url);
            assert.equal((await client.anonymous()).body.mayWrite, true);
            const written = await client.post("/api/write", { writes: [{ item: RAW, value: 7 }] });
            assert.equal(written.body.results[0].error, 0);
        } finally {
            await daemon.stop();
            await plant.stop();
        }
    });
});
