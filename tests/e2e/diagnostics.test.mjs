// The consent choice in the real window: Settings shows the stored choice once
// the host has answered, the window's usage signals reach the ingestion
// service, and unticking the box stops them, also after a restart.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { until } from "../harness/harness.mjs";
import { screenshot, sleep, startApp, startDisplay, windowOrigin, withKeyring, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const LABEL = "Send anonymous usage data";
const consentBox = (page) =>
  page.evaluate((label) => {
    const input = [...document.querySelectorAll(".settings-dialog label")].find((l) => l.textContent === label)?.querySelector("input");
    return input ? { checked: input.checked, disabled: input.disabled } : null;
  }, LABEL);

async function openSettings(page) {
  await page.waitForFunction(() => document.querySelector(".welcome"), null, { timeout: 10000 });
  await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
  await page.waitForFunction(() => document.querySelector(".doc-editor"));
  // File › Settings… (the sixth item; the separator is skipped).
  const origin = await windowOrigin(display.display);
  await xdotool(display.display, "mousemove", String(origin.x + 18), String(origin.y + 9), "click", "1");
  await sleep(300);
  for (let i = 0; i < 6; i++) await xdotool(display.display, "key", "--clearmodifiers", "Down");
  await xdotool(display.display, "key", "--clearmodifiers", "Return");
  await page.waitForFunction((label) => [...document.querySelectorAll(".settings-dialog label")].some((l) => l.textContent === label), LABEL, {
    timeout: 10000,
  });
}

test("the consent box follows the stored choice, and unticking it stops usage data for good", async () => {
  const fake = await startFakeService();
  await fake.script("POST", "/v2/", { status: 200, times: 0 });
  const home = mkdtempSync(join(tmpdir(), "korvel-diagnostics-"));
  const folder = join(home, "data", "com.harrowfields.korvel");
  const deployment = deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, telemetry: fake.url });
  const posts = async () => (await fake.log()).filter((r) => r.method === "POST" && r.target === "/v2/");
  const start = () =>
    startApp({
      executable: "korvel-dev",
      display: display.display,
      home,
      launcher: withKeyring,
      env: { KORVEL_DEPLOYMENT_FILE: deployment, KORVEL_TELEMETRY_INTERVAL_MS: "500" },
    });
  let app = await start();
  try {
    await openSettings(app.page);
    await until(async () => (await consentBox(app.page))?.checked, "the box to show the stored consent");
    assert.deepEqual(await consentBox(app.page), { checked: true, disabled: false });
    await screenshot(display.display, "settings-consent.png");
    const launched = await until(async () => (await posts()).find((p) => p.body.includes("App.launched")), "App.launched");
    assert.equal(JSON.parse(launched.body)[0].payload["TelemetryDeck.Device.platform"], "Linux");

    await app.page.evaluate((label) => {
      [...document.querySelectorAll(".settings-dialog label")].find((l) => l.textContent === label).querySelector("input").click();
    }, LABEL);
    await until(async () => {
      const box = await consentBox(app.page);
      return box && !box.checked && !box.disabled;
    }, "the change to be applied");
    assert.equal(readFileSync(join(folder, "telemetry-disabled"), "utf8"), "disabled\n");
    assert.equal(JSON.parse(readFileSync(join(folder, "settings.json"), "utf8")).telemetry_enabled, false);
    assert.equal(existsSync(join(folder, "telemetry-queue.json")), false);
    const sent = (await posts()).length;
    await app.page.evaluate(() => window.korvelHost.invoke("send_signal", JSON.stringify({ kind: "Document.saved", payload: {}, floatValue: null })));
    await sleep(1500);
    assert.equal((await posts()).length, sent);
    await app.stop();

    app = await start();
    await openSettings(app.page);
    await until(async () => {
      const box = await consentBox(app.page);
      return box && !box.disabled;
    }, "the stored consent after the restart");
    assert.deepEqual(await consentBox(app.page), { checked: false, disabled: false });
    await sleep(1500);
    assert.equal((await posts()).length, sent);
  } finally {
    await app.stop();
    await fake.close();
  }
});
