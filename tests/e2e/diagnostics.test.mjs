// The consent choice in the real window: Settings shows the stored choice once
// the host has answered, the window's usage signals (a real save among them)
// reach the ingestion service, and unticking the box stops them and every
// crash report, page or native, also after a restart.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { until } from "../harness/harness.mjs";
import { exitOf, focusEditor, newDocumentFromWelcome, openMenu, screenshot, sleep, startDevAppInKeyring, startDisplay, windowOrigin, xdotool } from "./app.mjs";
import { startReportService } from "./report_service.mjs";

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
  await newDocumentFromWelcome(page);
  await settingsFromMenu(page);
}

async function settingsFromMenu(page) {
  // File › Settings… (the sixth item; the separator is skipped).
  const origin = await windowOrigin(display.display);
  await openMenu(display.display, () => xdotool(display.display, "mousemove", String(origin.x + 18), String(origin.y + 9), "click", "1"));
  for (let i = 0; i < 6; i++) await xdotool(display.display, "key", "--clearmodifiers", "Down");
  await xdotool(display.display, "key", "--clearmodifiers", "Return");
  await page.waitForFunction((label) => [...document.querySelectorAll(".settings-dialog label")].some((l) => l.textContent === label), LABEL, {
    timeout: 10000,
  });
}

const throwInPage = (page) =>
  page.evaluate(() =>
    void setTimeout(() => {
      throw new Error("a failure in the page");
    }),
  );

test("the consent box follows the stored choice, and unticking it stops usage data and crash reports for good", async () => {
  const fake = await startFakeService();
  await fake.script("POST", "/v2/", { status: 200, times: 0 });
  const ingest = await startReportService();
  const home = mkdtempSync(join(tmpdir(), "korvel-diagnostics-"));
  const folder = join(home, "data", "com.harrowfields.korvel");
  const deployment = deploymentFile({
    product: fake.url,
    auth: `${fake.url}/auth`,
    telemetry: fake.url,
    extra: ingest.deployment,
  });
  const dialogs = join(home, "dialogs.json");
  writeFileSync(dialogs, JSON.stringify([{ path: join(home, "Notes.mdann") }]));
  const posts = async () => (await fake.log()).filter((r) => r.method === "POST" && r.target === "/v2/");
  const reports = ingest.envelopes;
  const start = () =>
    startDevAppInKeyring({
      display: display.display,
      home,
      env: {
        KORVEL_DEPLOYMENT_FILE: deployment,
        KORVEL_TELEMETRY_INTERVAL_MS: "500",
        KORVEL_DIALOG_SCRIPT: dialogs,
        SENTRY_DSN: ingest.dsn,
      },
    });
  let app = await start();
  try {
    await openSettings(app.page);
    await until(async () => (await consentBox(app.page))?.checked, "the box to show the stored consent");
    assert.deepEqual(await consentBox(app.page), { checked: true, disabled: false });
    await screenshot(display.display, "settings-consent.png");
    const launched = await until(async () => (await posts()).find((p) => p.body.includes("App.launched")), "App.launched");
    assert.equal(JSON.parse(launched.body)[0].payload["TelemetryDeck.Device.platform"], "Linux");
    // With consent, page failures are reported: what the checks below count on to mean something.
    // The box shows the page's own consent state, so one failure is enough.
    await throwInPage(app.page);
    await until(async () => (await reports()).length > 0, "a page report", 30000);

    // A real save (Ctrl+S, the save dialog scripted) is one of the next pass's signals.
    const savedSignals = async () => (await posts()).filter((p) => JSON.parse(p.body).some((s) => s.type === "Document.saved"));
    assert.equal((await savedSignals()).length, 0);
    await xdotool(display.display, "key", "--clearmodifiers", "Escape");
    await app.page.waitForFunction(() => !document.querySelector('[role="dialog"]'), null, { timeout: 20000 });
    await focusEditor(display.display, app.page);
    await xdotool(display.display, "type", "--delay", "15", "Saved once.");
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await app.page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Saved locally", null, { timeout: 30000 });
    await until(async () => (await savedSignals()).length > 0, "Document.saved", 30000);
    await settingsFromMenu(app.page);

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
    const reported = (await reports()).length;
    await app.page.evaluate(() => window.korvelHost.invoke("send_signal", JSON.stringify({ kind: "Document.saved", payload: {}, floatValue: null })));
    await throwInPage(app.page);
    await sleep(1500);
    assert.equal((await posts()).length, sent);
    assert.equal((await reports()).length, reported);
    await app.stop();

    app = await start();
    await openSettings(app.page);
    await until(async () => {
      const box = await consentBox(app.page);
      return box && !box.disabled;
    }, "the stored consent after the restart");
    assert.deepEqual(await consentBox(app.page), { checked: false, disabled: false });
    await throwInPage(app.page);
    await sleep(1500);
    assert.equal((await posts()).length, sent);
    assert.equal((await reports()).length, reported);

    // A native crash without consent: the window ends, and the next start sends nothing.
    // Deferred, so that the evaluation has returned before the window ends.
    await app.page.evaluate(() => void setTimeout(() => window.korvelHost.invoke("debug_crash", JSON.stringify({ kind: "segv" })), 200));
    await exitOf(app, 20000);
    // Without consent the handler writes nothing down in the first place.
    assert.equal(existsSync(join(folder, "crash-pending")), false);
    app = await start();
    await app.page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    // The start has dealt with the crash before the window opened; a report sent late would still show within this wait.
    assert.equal(existsSync(join(folder, "crash-pending")), false);
    await sleep(1500);
    assert.equal((await reports()).length, reported);
    assert.equal((await posts()).length, sent);
  } finally {
    await app.stop();
    await fake.close();
    await ingest.close();
  }
});
