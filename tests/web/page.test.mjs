// The operator page in a real browser: Debian's chromium driven by playwright-core against
// quorvel35d and the simulators. Log in, the overview, a value changing in the tree, the
// emergency stop acknowledged, a bad file's reload refused; screenshots kept in the build tree.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { addUser, PASSWORD, Plant, USER, WebDaemon } from "./web_harness.mjs";
import { shortenAlarmPeriods } from "../ua/harness.mjs";

const webRequire = createRequire(path.join(process.env.QUORVEL35_WEB_DIR, "package.json"));
const playwright = await import(pathToFileURL(webRequire.resolve("playwright-core")).href);
const chromium = playwright.chromium ?? playwright.default.chromium;
const SHOTS = process.env.QUORVEL35_SCREENSHOTS;
const STOP = "PumpStation.Inputs.EmergencyStop";
const WAIT_MS = 30000;

let plant;
let daemon;
let browser;
let page;

async function shot(name) {
    if (!SHOTS) return;
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

before(async () => {
    plant = await Plant.start({ PumpStation: ["animate counter 0x02 100 1", "animate sine 0x02 0x100 0 4000 20000"] });
    shortenAlarmPeriods(plant.configuration);
    addUser(plant.stateDirectory, USER, PASSWORD);
    daemon = await WebDaemon.start(plant);
    browser = await chromium.launch({ executablePath: process.env.QUORVEL35_CHROMIUM, headless: true, args: ["--no-sandbox"] });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1400, height: 1000 } });
    page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on("console", (message) => { if (message.type() === "error") console.log(`page: ${message.text()}`); });
});

after(async () => {
    await browser?.close();
    await daemon?.stop();
    await plant?.stop();
});

test("log in and see the overview with every PLC answering", async () => {
    await page.goto(daemon.url);
    await page.fill("#login-user", USER);
    await page.fill("#login-password", PASSWORD);
    await page.click("#login-button");
    await page.waitForSelector(`#who:has-text("logged in as ${USER}")`);
    await page.waitForSelector('#server-state:has-text("running")');
    await page.waitForFunction(() => document.querySelectorAll("#plcs tbody tr").length === 3 &&
        [...document.querySelectorAll("#plcs tbody tr")].every((row) => row.textContent.includes("answering") && !row.textContent.includes("not answering")));
    assert.equal(await page.textContent("#configuration-problem"), "none");
    await shot("overview");
});

test("browse to an item and watch its value change", async () => {
    await page.click('#branches button[data-branch="PumpStation"]');
    const cell = 'tr[data-item="PumpStation.Heartbeat"] td.value';
    await page.waitForFunction((selector) => /^\d+$/.test(document.querySelector(selector)?.textContent ?? ""), cell);
    const first = await page.textContent(cell);
    await page.waitForFunction(([selector, before]) => document.querySelector(selector).textContent !== before, [cell, first]);
    const quality = await page.textContent('tr[data-item="PumpStation.Heartbeat"] td:nth-child(4)');
    assert.equal(quality, "good");
    await page.click('tr[data-item="PumpStation.Heartbeat"] button');
    await page.waitForSelector('#trend-item:has-text("PumpStation.Heartbeat")');
    await shot("tree");
});

test("acknowledge the emergency stop with a comment", async () => {
    await plant.simulators.PumpStation.control("setbit 0x00 4 1");
    const row = `#conditions tr[data-source="${STOP}"]`;
    await page.waitForSelector(`${row} button.ack:enabled`);
    await page.waitForSelector(`#events li:has-text("${STOP}")`);
    await page.fill("#ack-comment", "checked on site");
    await shot("alarm");
    await page.click(`${row} button.ack`);
    await page.waitForSelector(`${row} td.state:has-text("active, acknowledged")`);
    await page.waitForSelector(`#events li:has-text("by ${USER}")`);
    await shot("acknowledged");
});

test("a reload is refused for a bad file, the check's result shown first", async () => {
    const good = fs.readFileSync(plant.configuration);
    try {
        fs.writeFileSync(plant.configuration, "not a plant\r\n");
        await page.click("#check-button");
        await page.waitForSelector('#check-text:has-text("failed the check")');
        assert.match(await page.textContent("#check-problems"), /table Conversions: The file has no section "#Conversions"/);
        assert.equal(await page.isVisible("#reload-button"), false);
        await shot("reload-refused");
    } finally {
        fs.writeFileSync(plant.configuration, good);
    }
    await page.click("#reload-cancel");
    await page.click("#check-button");
    await page.waitForSelector('#check-text:has-text("passed the check")');
    await page.click("#reload-button");
    await page.waitForSelector('#reload-result:has-text("Reloaded")');
});
