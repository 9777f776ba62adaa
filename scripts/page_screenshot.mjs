// Makes docs/web-page.png: the operator page on the sample plant's simulators, logged in, with
// PumpStation's inputs live, the inlet pressure trended and the emergency stop pressed.
// Run through scripts/page-screenshot.sh, which sets the programs' paths.
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { addUser, PASSWORD, Plant, USER, WebDaemon } from "../tests/web/web_harness.mjs";

const output = process.argv[2];
const webRequire = createRequire(path.join(process.env.QUORVEL35_WEB_DIR, "package.json"));
const playwright = await import(pathToFileURL(webRequire.resolve("playwright-core")).href);
const chromium = playwright.chromium ?? playwright.default.chromium;

const plant = await Plant.start({ PumpStation: ["animate counter 0x02 100 1", "animate sine 0x00 10 400 3600 20000"] });
let daemon;
let browser;
try {
    addUser(plant.stateDirectory, USER, PASSWORD);
    daemon = await WebDaemon.start(plant);
    browser = await chromium.launch({ executablePath: process.env.QUORVEL35_CHROMIUM, headless: true, args: ["--no-sandbox"] });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(daemon.url);
    await page.fill("#login-user", USER);
    await page.fill("#login-password", PASSWORD);
    await page.click("#login-button");
    await page.waitForSelector('#who:has-text("logged in")');
    await page.click('#branches button[data-branch="PumpStation"]');
    await page.click('#branches button[data-branch="PumpStation.Inputs"]');
    await page.click('tr[data-item="PumpStation.Inputs.InletPressure"] button');
    await plant.simulators.PumpStation.control("setbit 0x00 4 1");
    await page.waitForSelector('#conditions tr[data-source="PumpStation.Inputs.EmergencyStop"] button.ack');
    await page.waitForTimeout(8000);
    await page.screenshot({ path: output, fullPage: true });
    process.stdout.write(`${output}\n`);
} finally {
    await browser?.close();
    await daemon?.stop();
    await plant.stop();
}
