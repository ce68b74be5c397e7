// Updates in the real window against the TLS feed fake: "Check for updates…"
// finds a signed release, a tampered package is refused with the verification
// heading and the download is offered again, the next download shows its
// progress to "ready", and "Install and restart" with unsaved work asks to
// save, saves, and closes the program while the fake installer records the
// version it was started for.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fakeInstallerBytes, makeUpdateMaterial, releaseRecord } from "../fakes/update_feed.mjs";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { focusEditor, press, screenshot as capture, sleep, startApp, startDisplay, within, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const screenshot = (name) => capture(display.display, name);

test("check, a refused package, a verified download, and Install and restart after saving", async () => {
  const material = makeUpdateMaterial();
  const feed = await startFakeService({ tls: { cert: material.cert, key: material.key } });
  const services = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-updates-"));
  const record = join(home, "installer-ran.txt");
  const saved = join(home, "Notes.mdann");
  // A package large enough to show its progress, sent in slow pieces.
  const installer = material.sign("korvel-0.2.0", fakeInstallerBytes(record) + "#".repeat(400_000) + "\n");
  await feed.script("GET", "/stable/latest.json", {
    body: releaseRecord({ url: `${feed.url}/packages/korvel-0.2.0`, signature: installer.signature }),
    times: 0,
  });
  await feed.script("GET", "/packages/korvel-0.2.0", { file: installer.file, flipAt: 5000, contentType: "application/octet-stream" });
  await feed.script("GET", "/packages/korvel-0.2.0", {
    file: installer.file, pieceBytes: 20_000, pieceDelayMs: 100, contentType: "application/octet-stream",
  });
  const deployment = deploymentFile({
    product: services.url,
    auth: `${services.url}/auth`,
    extra: {
      test_ca_file: material.ca,
      updater: { endpoints: [`${feed.url}/stable/latest.json`], pubkey: material.pubkey, requireSignedVersion: true },
    },
  });
  const dialogs = join(home, "dialogs.json");
  writeFileSync(dialogs, JSON.stringify([{ path: saved }]));
  const app = await startApp({
    executable: "korvel-dev",
    display: display.display,
    home,
    env: { KORVEL_DEPLOYMENT_FILE: deployment, KORVEL_DIALOG_SCRIPT: dialogs },
  });
  try {
    const { page } = app;
    const waitFor = (check, arg, timeout = 15000) => page.waitForFunction(check, arg, { timeout });
    const title = () => page.evaluate(() => document.querySelector(".update-dialog .modal-title")?.textContent ?? null);
    const button = (text) => press(page, ".update-dialog button", text);

    // Unsaved work in a new document.
    await waitFor(() => document.querySelector(".app:not([data-starting]) .welcome"));
    await press(page, ".welcome .button.primary");
    await focusEditor(display.display, page);
    await xdotool(display.display, "type", "--delay", "15", "Minutes of the meeting.");
    await waitFor(() => document.querySelector(".save-status")?.textContent === "Unsaved changes");

    await press(page, ".account-avatar-button");
    await press(page, ".account-menu-item", "Check for updates…");
    await waitFor(() => document.querySelector(".update-dialog .modal-title")?.textContent === "Korvel 0.2.0 is available");
    assert.match(await page.evaluate(() => document.querySelector(".update-status").textContent), /^You have version 0\.1\.6\. You can keep working while it downloads\./);
    assert.equal(await page.evaluate(() => document.querySelector(".update-notice")?.textContent), "Update available");
    await screenshot("updates-available.png");

    await button("Download update");
    await waitFor(() => document.querySelector(".update-dialog .modal-error"));
    assert.equal(await title(), "Korvel 0.2.0 is available");
    assert.match(await page.evaluate(() => document.querySelector(".update-dialog .modal-error").textContent),
      /^The download did not pass signature verification, so it was discarded and nothing was installed\. The signature verification failed\.$/);
    // The buttons sit in a row at the dialog's right edge, as in the other dialogs.
    assert.deepEqual(await page.evaluate(() => {
      const row = getComputedStyle(document.querySelector(".update-dialog .modal-actions"));
      return [row.display, row.justifyContent];
    }), ["flex", "flex-end"]);
    await screenshot("updates-rejected.png");

    // Every value the bar shows is recorded in the page as it is drawn, so a slow poll cannot miss them.
    await page.evaluate(() => {
      window.progressSeen = [];
      new MutationObserver(() => {
        const now = document.querySelector('[aria-label="Download progress"]')?.getAttribute("aria-valuenow");
        if (now != null && window.progressSeen.at(-1) !== Number(now)) window.progressSeen.push(Number(now));
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-valuenow"] });
    });
    await button("Download update");
    await waitFor(() => window.progressSeen.length >= 3 || document.querySelector(".update-dialog .modal-title")?.textContent.endsWith("ready to install"), null, 30000);
    await screenshot("updates-downloading.png");
    await waitFor(() => document.querySelector(".update-dialog .modal-title")?.textContent === "Korvel 0.2.0 is ready to install", null, 30000);
    // The bar only rises.
    const values = await page.evaluate(() => window.progressSeen);
    assert.ok(values.length >= 1);
    assert.deepEqual(values, [...values].sort((a, b) => a - b));
    assert.ok(values.every((v) => v >= 0 && v <= 100));
    assert.equal(await page.evaluate(() => document.querySelector(".update-notice")?.textContent), "Restart to update");
    await screenshot("updates-ready.png");

    await button("Install and restart");
    await waitFor(() => document.querySelector('[role="dialog"][aria-label="Save changes before updating?"]'));
    await screenshot("updates-save-first.png");
    await press(page, '[role="dialog"][aria-label="Save changes before updating?"] button', "Save and update");
    const ended = await within(app.exited, 20000);
    assert.equal(ended, 0);
    for (let i = 0; i < 100 && !existsSync(record); i++) await sleep(50);
    assert.match(readFileSync(record, "utf8"), /^version=0\.2\.0$/m);
    assert.equal(JSON.parse(readFileSync(saved, "utf8")).markdown, "Minutes of the meeting.");
  } finally {
    await app.stop();
    await feed.close();
    await services.close();
  }
});
