// Privacy mode in the real window against the fake model hub, with the tiny
// model's test pins: Settings → the switch → the terms (accept only once
// ticked) → the download with its progress and cancel → loading on this device
// → ready. Switching off during a download cancels it; the worker runs the
// model for real under the page's policy; after a restart it is ready again
// without a download.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { hubTarget, writeTinyModel } from "../fakes/tiny_model.mjs";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { screenshot, sleep, startApp, startDisplay, windowOrigin, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const SWITCH = "Screen private details on this device before sending";

/** Every text the privacy status line shows, in order, from now on. */
function watchStatusLine(page) {
  return page.evaluate(() => {
    window.__privacyLines = [];
    const note = () => {
      const text = document.querySelector(".privacy-status-text")?.textContent ?? "";
      if (text !== "" && window.__privacyLines.at(-1) !== text) window.__privacyLines.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  });
}
const statusLines = (page) => page.evaluate(() => window.__privacyLines);
const waitForLine = (page, pattern, timeout = 60_000) =>
  page.waitForFunction((source) => new RegExp(source).test(document.querySelector(".privacy-status-text")?.textContent ?? ""), pattern.source, { timeout });
const clickSwitch = (page) =>
  page.evaluate((label) => [...document.querySelectorAll(".settings-dialog label")].find((l) => l.textContent === label).querySelector("input").click(), SWITCH);
const switchChecked = (page) =>
  page.evaluate((label) => [...document.querySelectorAll(".settings-dialog label")].find((l) => l.textContent === label).querySelector("input").checked, SWITCH);
const hostStatus = (page) => page.evaluate(async () => JSON.parse(await window.korvelHost.invoke("privacy_model_status", "{}")));

async function openSettings(page) {
  const origin = await windowOrigin(display.display);
  await xdotool(display.display, "windowfocus", "--sync", origin.id);
  await xdotool(display.display, "key", "--clearmodifiers", "ctrl+comma");
  await page.waitForFunction(() => document.querySelector(".settings-dialog"), null, { timeout: 30_000 });
}

test("switched on in Settings, the model downloads, loads and screens on this device; off cancels a download; a restart is ready without one", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-screening-"));
  // The first download is slow enough to be switched off in the middle; the second one runs through.
  await fake.script("GET", hubTarget(tiny.pins, "model"), { file: tiny.model, pieceBytes: 64, pieceDelayMs: 400 });
  await fake.script("GET", hubTarget(tiny.pins, "model"), { file: tiny.model, pieceBytes: 256, pieceDelayMs: 150 });
  await fake.script("GET", hubTarget(tiny.pins, "tokenizer"), { file: tiny.tokenizer });
  const env = {
    KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, hub: fake.url }),
    KORVEL_PRIVACY_PINS_FILE: tiny.pinsFile,
  };
  let app = await startApp({ executable: "korvel-dev", display: display.display, home, env });
  try {
    let page = app.page;
    await openSettings(page);
    await watchStatusLine(page);
    assert.equal(await switchChecked(page), false);
    await screenshot(display.display, "screening-settings-off.png");

    // Switching on asks for the terms first; Accept waits for the box.
    await clickSwitch(page);
    await page.waitForFunction(() => document.querySelector(".privacy-terms-dialog"), null, { timeout: 30_000 });
    const terms = await page.evaluate(() => {
      const dialog = document.querySelector(".privacy-terms-dialog");
      const accept = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Accept and download the model");
      return { mode: dialog.dataset.termsMode, disabled: accept.disabled, text: dialog.textContent };
    });
    assert.equal(terms.mode, "enabling");
    assert.equal(terms.disabled, true);
    assert.match(terms.text, /Files: model [\d,]+ bytes, SHA-256 [0-9a-f]{12}…; tokenizer [\d,]+ bytes, SHA-256 [0-9a-f]{12}… from korvel-test\/tiny-pii at c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9\./);
    assert.match(terms.text, /Tiny test model card — MIT/);
    await screenshot(display.display, "screening-terms.png");
    await page.evaluate(() => document.querySelector(".privacy-terms-dialog input[type=checkbox]").click());
    await page.evaluate(() => [...document.querySelectorAll(".privacy-terms-dialog button")].find((b) => b.textContent === "Accept and download the model").click());

    // The download shows its progress and a cancel; switching off in the middle stops it on the host.
    await waitForLine(page, /^Downloading the screening model \(1 of 2\)… \d+%$/);
    assert.ok(await page.evaluate(() => [...document.querySelectorAll(".privacy-status button")].some((b) => b.textContent === "Cancel download")));
    await screenshot(display.display, "screening-downloading.png");
    await clickSwitch(page);
    await page.waitForFunction(() => !document.querySelector(".privacy-status-text"), null, { timeout: 30_000 });
    assert.equal(await switchChecked(page), false);
    for (let i = 0; i < 100 && (await hostStatus(page)).downloading; i++) await sleep(100);
    const stopped = await hostStatus(page);
    assert.deepEqual([stopped.downloading, stopped.ready], [false, false]);

    // On again: the terms are accepted, so it goes straight to the download, then loads and is ready.
    await clickSwitch(page);
    await waitForLine(page, /^Ready — screening runs on this device\.$/);
    await screenshot(display.display, "screening-ready.png");
    const lines = await statusLines(page);
    const after = lines.slice(lines.lastIndexOf("Checking the screening model…"));
    assert.ok(after.some((l) => /^Downloading the screening model \(1 of 2\)… \d+%$/.test(l)), after.join("\n"));
    assert.ok(after.some((l) => /^Loading the screening model on this device… \d+%$/.test(l)), after.join("\n"));
    assert.ok(!lines.some((l) => /could not|did not|cancelled|Error/.test(l)), lines.join("\n"));
    assert.equal((await hostStatus(page)).ready, true);

    // The worker runs the real model; its scope, made through the blob wrapper, refuses evaluated code.
    // The voice button draws in a worker of its own, started the same way: the privacy worker is the one so named.
    let worker;
    for (const candidate of page.workers().filter((w) => w.url().startsWith("blob:app://localhost/")))
      if ((await candidate.evaluate(() => self.name)) === "korvel-privacy") worker = candidate;
    assert.ok(worker, `no privacy worker among ${page.workers().map((w) => w.url())}`);
    const answer = await worker.evaluate(() => new Promise((resolve) => {
      const original = self.postMessage;
      self.postMessage = (message) => {
        if (message.id !== -1) return original.call(self, message);
        self.postMessage = original;
        resolve(message);
      };
      self.dispatchEvent(new MessageEvent("message", { data: { type: "detect", id: -1, text: "Ann Smith paid DE89 3704 0044 0532 0130 00 by 4111 1111 1111 1112. INFORMATION" } }));
    }));
    assert.equal(answer.type, "spans", JSON.stringify(answer));
    assert.deepEqual(answer.spans.map((s) => [s.kind, s.text]), [["PERSON", "Ann Smith"], ["IBAN", "DE89 3704 0044 0532 0130 00"]]);
    // A timer's callback runs outside the debugger's evaluation, under the scope's own policy.
    const evaluated = await worker.evaluate(() => new Promise((resolve) => setTimeout(() => {
      try {
        eval("1");
        resolve("allowed");
      } catch (error) {
        resolve(error.name);
      }
    }, 0)));
    assert.equal(evaluated, "EvalError");
    const requests = (await fake.log()).length;
    await app.stop();

    // After a restart privacy mode is on and ready again, with nothing fetched.
    app = await startApp({ executable: "korvel-dev", display: display.display, home, env });
    page = app.page;
    await openSettings(page);
    await watchStatusLine(page);
    await waitForLine(page, /^Ready — screening runs on this device\.$/);
    assert.equal(await switchChecked(page), true);
    assert.ok(!(await statusLines(page)).some((l) => l.startsWith("Downloading")));
    assert.equal((await fake.log()).length, requests);
  } finally {
    await app.stop();
    await fake.close();
  }
});
