// The Library in two real korvel-dev windows, each with its own data folder and
// device name, signed in to one account of the fake document service: A picks
// a folder and switches Cloud Sync on, saves a document into it; B switches on
// its own folder, finds the document listed after its pass and opens it.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeService } from "../harness/fake_service.mjs";
import { focusEditor, screenshot, sleep, startDevApp, startDisplay, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

function startDevice(fake, name, dialogs) {
  const home = mkdtempSync(join(tmpdir(), "korvel-library-"));
  return startDevApp({ display: display.display, home, fake, dialogs: dialogs(home), env: { KORVEL_DEVICE_NAME: name } });
}

/** Clicks the element once it is there and enabled (the panel disables its buttons while an action runs). */
async function click(page, selector, text) {
  const target = await page.waitForFunction(
    ([s, t]) => [...document.querySelectorAll(s)].find((e) => (t === undefined || e.textContent.trim() === t) && !e.disabled),
    [selector, text],
    { timeout: 20000 },
  );
  await target.evaluate((e) => e.click());
}
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

/** Waits for a condition in the page, asking the window to read its status again (as when it regains focus) meanwhile. */
async function until(page, what, check, arg) {
  for (let i = 0; i < 240; i++) {
    if (await page.evaluate(check, arg)) return;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await sleep(250);
  }
  const shown = await page.evaluate(() => document.querySelector(".library-panel, .banner-sync")?.textContent ?? "");
  throw new Error(`timed out waiting for ${what}; the window shows: ${shown}`);
}

async function signIn(fake, page, user) {
  await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
    body: { access_token: `tok-${user}`, refresh_token: `ref-${user}`, expires_in: 3600, user: { id: user, email: `${user}@example.com` } },
  });
  const reply = await page.evaluate(
    (email) => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email, password: "pw" })),
    `${user}@example.com`,
  );
  assert.equal(JSON.parse(reply).authenticated, true);
}

/** Opens the panel, chooses the folder the dialog script gives and switches Cloud Sync on. */
async function switchOn(page, folder) {
  await click(page, ".library-toggle");
  await page.waitForFunction(() => document.querySelector(".library-panel input[role=switch]:not(:disabled)"), null, { timeout: 10000 });
  await click(page, ".library-folder button", "Choose folder…");
  await until(page, "the folder", (f) => document.querySelector(".library-folder-path")?.textContent === f, folder);
  await click(page, ".library-panel input[role=switch]");
  await until(page, "Cloud Sync on and idle", () => document.querySelector(".library-state")?.textContent === "idle" && document.querySelector(".library-panel input[role=switch]").checked);
}

test("a folder switched on in one window syncs a saved document to another window, which opens it from its list", async () => {
  const fake = await startFakeService();
  await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
  const apps = [];
  try {
    let libraryA;
    const a = await startDevice(fake, "Desk A", (home) => {
      libraryA = join(home, "Library");
      mkdirSync(libraryA);
      return [{ path: libraryA }, { path: join(libraryA, "Plans.mdann") }];
    });
    apps.push(a);
    await signIn(fake, a.page, "u1");
    await switchOn(a.page, libraryA);
    assert.equal(await textOf(a.page, ".library-folder-path"), libraryA);
    assert.equal(await textOf(a.page, ".library-empty"), "No documents in the Library yet.");
    await sleep(400);
    await screenshot(display.display, "library-switched-on.png");

    // A new document saved into the folder is a Library document: the bar shows it.
    await a.page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await focusEditor(display.display, a.page);
    await xdotool(display.display, "type", "--delay", "15", "Plans for the spring.");
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await a.page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Saved locally", null, { timeout: 10000 });
    await until(a.page, "the document's Library bar", () => document.querySelector(".sync-badge") !== null);
    await click(a.page, ".library-status button", "Sync now");
    const uploaded = async () => ((await fake.documents({ state: true })).state.accounts.u1?.documents ?? []).find((d) => d.rel_path === "Plans.mdann" && !d.deleted);
    for (let i = 0; i < 120 && !(await uploaded()); i++) await sleep(250);
    assert.ok(await uploaded(), "A's pass uploads Plans.mdann");
    await until(a.page, "the row in A's list", () => document.querySelector('.library-row[data-rel-path="Plans.mdann"]') !== null);

    let libraryB;
    const b = await startDevice(fake, "Laptop B", (home) => {
      libraryB = join(home, "Library");
      mkdirSync(libraryB);
      return [{ path: libraryB }];
    });
    apps.push(b);
    await signIn(fake, b.page, "u1");
    await switchOn(b.page, libraryB);
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the row in B's list after its pass", () => document.querySelector('.library-row[data-rel-path="Plans.mdann"]') !== null);
    await sleep(400);
    await screenshot(display.display, "library-listed.png");
    await click(b.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await b.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Plans for the spring."), null, { timeout: 10000 });
    assert.equal(await textOf(b.page, ".document-name"), "Plans");
    assert.match(await textOf(b.page, ".sync-badge"), /^Library · /);
    assert.equal(await textOf(b.page, '.library-row[data-rel-path="Plans.mdann"] .library-row-state'), "synced · open");
    await sleep(400);
    await screenshot(display.display, "library-opened.png");
  } finally {
    for (const app of apps) await app.stop();
    await fake.close();
  }
});
