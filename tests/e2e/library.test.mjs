// The Library in two real korvel-dev windows, each with its own data folder and
// device name, signed in to one account of the fake document service: A picks
// a folder and switches Cloud Sync on, saves a document into it; B switches on
// its own folder, finds the document listed after its pass and opens it while
// A holds its edit lock, takes the lock over and saves, and A reloads B's text.
// A renames and deletes a document of its own, which B's list follows, and
// closing A gives back a lock B then gets. Edited in both while the service is
// away, the document shows its conflict, and a reload keeps both texts, the
// conflict in view until the copy is seen. Opened or edited while the service
// is away, a document gets its lock once the service is back.
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeService } from "../harness/fake_service.mjs";
import { appWindow, focusEditor, screenshot, sleep, startDevApp, startDisplay, within, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

/** A korvel-dev window signed in as u1 with Cloud Sync on over its own "Library" folder; the dialogs answer the folder, then `saves` in it. */
async function startDevice(fake, name, saves, apps) {
  const home = mkdtempSync(join(tmpdir(), "korvel-library-"));
  const library = join(home, "Library");
  mkdirSync(library);
  const dialogs = [{ path: library }, ...saves.map((file) => ({ path: join(library, file) }))];
  const app = await startDevApp({ display: display.display, home, fake, dialogs, env: { KORVEL_DEVICE_NAME: name } });
  apps.push(app);
  await signIn(fake, app.page, "u1");
  await switchOn(app.page, library);
  return { app, page: app.page, library };
}

const remoteDocuments = async (fake) => (await fake.documents({ state: true })).state.accounts.u1?.documents ?? [];

/** Waits for the service to hold a document that `check` accepts; answers it. */
async function onService(fake, what, check) {
  for (let i = 0; i < 600; i++) {
    const found = (await remoteDocuments(fake)).find((d) => !d.deleted && check(d));
    if (found) return found;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} on the service`);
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
/** Whether the document bar's own items end left of the open Library panel's drawer. */
const barClearOfPanel = (page) =>
  page.evaluate(() => {
    const body = document.querySelector(".banner-sync .banner-body")?.getBoundingClientRect();
    const panel = document.querySelector(".library-panel")?.getBoundingClientRect();
    return !!body && !!panel && body.right <= panel.left;
  });
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

/** Waits for a condition in the page, asking the window to read its status again (as when it regains focus) meanwhile. */
async function until(page, what, check, arg) {
  for (let i = 0; i < 600; i++) {
    if (await page.evaluate(check, arg)) return;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await sleep(100);
  }
  const shown = await page.evaluate(() => [...document.querySelectorAll(".library-panel, .banner-sync")].map((e) => e.textContent).join(" | "));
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

/** The newest lock request of a document in the fake's log, with its body read. */
async function lockRequests(fake, id) {
  return (await fake.log()).filter((r) => r.method === "POST" && r.target === `/v1/documents/${id}/lock`);
}

async function lastLockRequest(fake, id) {
  const last = (await lockRequests(fake, id)).at(-1);
  return last && { ...last, body: JSON.parse(last.body) };
}

/** The first lock request of `id` after the `count` the service had seen; the window may show its state before the request is logged. */
async function lockRequestAfter(fake, id, count) {
  for (let i = 0; i < 600; i++) {
    const next = (await lockRequests(fake, id))[count];
    if (next) return { ...next, body: JSON.parse(next.body) };
    await sleep(50);
  }
  throw new Error(`timed out waiting for lock request ${count + 1} of ${id} on the service`);
}

/** From A's welcome screen: "Plans for the spring." saved as Plans.mdann and uploaded; answers its record on the service. */
async function savePlans(fake, a) {
  await a.page.evaluate(() => document.querySelector(".welcome .button.primary").click());
  await focusEditor(display.display, a.page);
  await xdotool(display.display, "type", "--delay", "15", "Plans for the spring.");
  await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
  await a.page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Saved locally", null, { timeout: 10000 });
  await click(a.page, ".library-status button", "Sync now");
  return onService(fake, "A's upload of Plans.mdann", (d) => d.rel_path === "Plans.mdann");
}

/** A document stored on the service as another device of u1 would store it. */
async function putRemote(fake, relPath, text) {
  const id = randomUUID();
  const headers = { authorization: "Bearer tok-u1", "x-korvel-device-id": "dev-elsewhere" };
  const created = await fetch(`${fake.url}/v1/documents`, {
    method: "POST",
    headers: { ...headers, "content-type": "application/json" },
    body: JSON.stringify({ id, rel_path: relPath, device_id: "dev-elsewhere" }),
  });
  assert.ok(created.ok, await created.text());
  const stored = await fetch(`${fake.url}/v1/documents/${id}/content`, {
    method: "POST",
    headers: {
      ...headers,
      "content-type": "application/octet-stream",
      "x-korvel-base-revision": "0",
      "x-korvel-content-hash": createHash("sha256").update(text).digest("hex"),
      "x-korvel-content-encoding": "identity",
    },
    body: text,
  });
  assert.ok(stored.ok, await stored.text());
}

async function newDocument(page) {
  await click(page, ".file-group button[aria-haspopup=menu]");
  await click(page, '[role="menuitem"] .menu-item-label', "New document");
}

test("two windows share a Library: sync, one editor at a time, takeover, reload, rename, delete and the lock given back at close", async () => {
  const fake = await startFakeService();
  await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
  const apps = [];
  try {
    const { app: a, library: libraryA } = await startDevice(fake, "Desk A", ["Plans.mdann", "Notes.mdann"], apps);
    assert.equal(await textOf(a.page, ".library-folder-path"), libraryA);
    assert.equal(await textOf(a.page, ".library-empty"), "No documents in the Library yet.");
    await screenshot(display.display, "library-switched-on.png");

    // A new document saved into the folder is a Library document: the bar shows it.
    await a.page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await focusEditor(display.display, a.page);
    await xdotool(display.display, "type", "--delay", "15", "Plans for the spring.");
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await a.page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Saved locally", null, { timeout: 10000 });
    await until(a.page, "the document's Library bar", () => document.querySelector(".sync-badge") !== null);
    await click(a.page, ".library-status button", "Sync now");
    const plans = await onService(fake, "A's upload of Plans.mdann", (d) => d.rel_path === "Plans.mdann");
    await until(a.page, "the row in A's list", () => document.querySelector('.library-row[data-rel-path="Plans.mdann"]') !== null);

    const { app: b, library: libraryB } = await startDevice(fake, "Laptop B", [], apps);
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the row in B's list after its pass", () => document.querySelector('.library-row[data-rel-path="Plans.mdann"]') !== null);
    await screenshot(display.display, "library-listed.png");

    // A document whose name this disk cannot hold: B's list says why it is missing, and B stays idle.
    const longName = "\u00e9".repeat(200) + ".mdann";
    await putRemote(fake, longName, "Far away.");
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the long name's row in B's list", (n) => document.querySelector('.library-row[data-state="nameTooLong"]')?.dataset.relPath === n, longName);
    const longRow = '.library-row[data-state="nameTooLong"]';
    assert.equal(await textOf(b.page, `${longRow} .library-row-state`), "name too long for this disk");
    assert.match(await textOf(b.page, `${longRow} .library-row-note`), /^This disk cannot hold a file of this name/);
    assert.equal(await b.page.evaluate((r) => document.querySelectorAll(`${r} button`).length, longRow), 0);
    // The row can show before the pass has ended; once it ends, the name's trouble has not made it an error.
    await until(b.page, "the end of B's pass", () => document.querySelector(".library-state")?.textContent !== "syncing");
    assert.equal(await textOf(b.page, ".library-state"), "idle");
    await screenshot(display.display, "library-name-too-long.png");
    await click(b.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await b.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Plans for the spring."), null, { timeout: 10000 });
    assert.equal(await textOf(b.page, ".document-name"), "Plans");
    assert.match(await textOf(b.page, ".sync-badge"), /^Library · /);

    // A holds the edit lock of the document it saved: B shows who, and B's saves pause.
    await until(b.page, "the holder in B's bar", () => document.querySelector(".sync-badge")?.textContent === "Library · locked on another device");
    assert.match(await textOf(b.page, ".sync-holder"), /^Held by Desk A until /);
    assert.equal(await textOf(b.page, ".sync-pause"), "Another device holds the editing lock.");
    // Its row in the panel says the same.
    assert.equal(await textOf(b.page, '.library-row[data-rel-path="Plans.mdann"] .library-row-state'), "locked on another device · open");
    assert.match(await textOf(b.page, '.library-row[data-rel-path="Plans.mdann"] .library-row-lock'), /^Held by Desk A until /);
    await screenshot(display.display, "library-opened-locked.png");
    const fileB = join(libraryB, "Plans.mdann");
    const before = readFileSync(fileB, "utf8");
    const windowA = await appWindow(display.display, a);
    const windowB = await appWindow(display.display, b);
    await focusEditor(display.display, b.page, windowB);
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+End");
    await xdotool(display.display, "type", "--delay", "15", " Edited on B.");
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await b.page.waitForFunction(() => document.querySelector(".banner-error")?.textContent.startsWith("Another device holds the editing lock."), null, { timeout: 10000 });
    assert.equal(readFileSync(fileB, "utf8"), before, "B's paused save wrote nothing");

    // B takes the lock over: it may save, and A learns of it from its next pass.
    await click(b.page, ".banner-sync button", "Take over…");
    await click(b.page, '.banner-sync [aria-label="Take over"] button', "Take over");
    await until(b.page, "B editable", () => document.querySelector(".sync-badge")?.textContent === "Library · synced" && !document.querySelector(".sync-pause"));
    assert.equal((await lastLockRequest(fake, plans.id)).body.force, true);
    await click(a.page, ".library-status button", "Sync now");
    await until(a.page, "the lock pause in A", () => document.querySelector(".sync-pause")?.textContent === "Another device holds the editing lock.");
    await focusEditor(display.display, b.page, windowB);
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await b.page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Saved locally", null, { timeout: 10000 });
    assert.match(readFileSync(fileB, "utf8"), /Edited on B\./);
    await onService(fake, "B's upload", (d) => d.id === plans.id && d.revision > plans.revision);
    // The Library panel is open in A: however long the bar's texts, its items keep clear of the drawer.
    assert.ok(await barClearOfPanel(a.page), "the document bar runs under the Library panel");
    await click(a.page, ".banner-sync button", "Reload");
    await a.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Edited on B."), null, { timeout: 20000 });
    assert.equal(readFileSync(join(libraryA, "Plans.mdann"), "utf8"), readFileSync(fileB, "utf8"));

    // A renames and then deletes a document it has open; B's list follows each.
    await newDocument(a.page);
    await focusEditor(display.display, a.page, windowA);
    await xdotool(display.display, "type", "--delay", "15", "Notes for later.");
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await a.page.waitForFunction(() => document.querySelector(".document-name")?.textContent === "Notes", null, { timeout: 10000 });
    await click(a.page, ".library-status button", "Sync now");
    await until(a.page, "Notes in A's list", () => document.querySelector('.library-row[data-rel-path="Notes.mdann"]') !== null);
    await click(a.page, '.library-row[data-rel-path="Notes.mdann"] button', "Rename…");
    await a.page.evaluate(() => {
      // As typed: React reads the value the input event carries.
      const input = document.querySelector('.library-row[data-rel-path="Notes.mdann"] .library-rename input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "Ideas.mdann");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click(a.page, '.library-row[data-rel-path="Notes.mdann"] .library-rename button', "Rename");
    await until(a.page, "the open copy renamed", () => document.querySelector(".document-name")?.textContent === "Ideas");
    await click(b.page, ".library-status button", "Sync now");
    await until(
      b.page,
      "the rename in B's list",
      () => document.querySelector('.library-row[data-rel-path="Ideas.mdann"]') !== null && document.querySelector('.library-row[data-rel-path="Notes.mdann"]') === null,
    );
    await click(a.page, '.library-row[data-rel-path="Ideas.mdann"] button', "Delete…");
    await click(a.page, '.library-row[data-rel-path="Ideas.mdann"] .library-confirm button', "Delete");
    await a.page.waitForFunction(
      () => document.querySelector(".banner-notice")?.textContent === "Ideas.mdann is now in the Library trash. The copy open here is unsaved — Save it to put it back.",
      null,
      { timeout: 20000 },
    );
    assert.ok(await a.page.evaluate(() => document.querySelector(".doc-editor")?.textContent.includes("Notes for later.")), "the detached copy keeps its text");
    assert.equal(await textOf(a.page, ".document-name"), "Ideas");
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the delete in B's list", () => document.querySelector('.library-row[data-rel-path="Ideas.mdann"]') === null);
    await screenshot(display.display, "library-deleted.png");

    // A takes Plans back and closes: its lock goes back, and B's next open gets it.
    await click(a.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await click(a.page, '[role="dialog"] button', "Discard changes");
    await until(a.page, "A read-only on Plans", () => document.querySelector(".sync-badge")?.textContent === "Library · locked on another device");
    await click(a.page, ".banner-sync button", "Take over…");
    await click(a.page, '.banner-sync [aria-label="Take over"] button', "Take over");
    await until(a.page, "A editable", () => document.querySelector(".sync-badge")?.textContent === "Library · synced");
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the lock pause in B", () => document.querySelector(".sync-pause")?.textContent === "Another device holds the editing lock.");
    await focusEditor(display.display, a.page, windowA);
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+w");
    assert.equal(await within(a.exited, 20000), 0);
    await newDocument(b.page);
    const locksBefore = (await lockRequests(fake, plans.id)).length;
    await click(b.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await until(b.page, "B editable after A closed", () => document.querySelector(".sync-badge")?.textContent === "Library · synced" && !document.querySelector(".sync-pause"));
    assert.equal((await lockRequestAfter(fake, plans.id, locksBefore)).body.force, false);
  } finally {
    for (const app of apps) await app.stop();
    await fake.close();
  }
});

test("one document edited in two windows while the service is away: back online, both keep their text, with the conflict copy listed in both", async () => {
  const fake = await startFakeService();
  await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
  const apps = [];
  try {
    const { app: a, library: libraryA } = await startDevice(fake, "Desk A", ["Plans.mdann"], apps);
    const plans = await savePlans(fake, a);
    const { app: b, library: libraryB } = await startDevice(fake, "Laptop B", [], apps);
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the row in B's list", () => document.querySelector('.library-row[data-rel-path="Plans.mdann"]') !== null);

    // The service stops answering: B opens the document without learning of A's lock, and both edit and save.
    await fake.documents({ config: { offline: true } });
    await click(b.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await b.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Plans for the spring."), null, { timeout: 10000 });
    const edit = async (app, words) => {
      await focusEditor(display.display, app.page, await appWindow(display.display, app));
      await xdotool(display.display, "key", "--clearmodifiers", "ctrl+End");
      await xdotool(display.display, "type", "--delay", "15", words);
      await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
      await app.page.waitForFunction(() => document.querySelector(".save-status")?.textContent === "Saved locally", null, { timeout: 10000 });
    };
    await edit(a, " Written on A.");
    await edit(b, " Written on B.");
    // Saved while the service is away: at once, not at the next timed read.
    await b.page.waitForFunction(() => document.querySelector(".sync-badge")?.textContent === "Library · waiting to upload", null, { timeout: 10000 });
    const textA = readFileSync(join(libraryA, "Plans.mdann"), "utf8");
    const textB = readFileSync(join(libraryB, "Plans.mdann"), "utf8");
    assert.match(textA, /Written on A\./);
    assert.match(textB, /Written on B\./);

    // Back online, A's pass uploads first; B's pass leaves the open document alone and shows the conflict,
    // and B's Reload keeps B's version as a conflict copy before taking A's.
    await fake.documents({ config: { offline: false } });
    await click(a.page, ".library-status button", "Sync now");
    await onService(fake, "A's upload", (d) => d.id === plans.id && d.revision > plans.revision);
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the conflict badge in B", () => document.querySelector(".sync-badge")?.textContent === "Library · conflict");
    assert.equal(await textOf(b.page, ".sync-reload-note"), "Reload brings in the service's version and keeps this device's version as a copy beside it.");
    await click(b.page, ".banner-sync button", "Reload");
    await b.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Written on A."), null, { timeout: 20000 });
    const copyRow = '.library-row[data-rel-path^="Plans (conflict from Laptop B "]';
    await until(b.page, "the copy in B's list", (row) => document.querySelector(row) !== null, copyRow);
    // The conflict stays in view, with the copy named, through B's next pass until B has seen the copy.
    await until(b.page, "the kept copy named in B's bar", () => document.querySelector(".sync-kept")?.textContent.startsWith("This device's version was kept as Plans (conflict from Laptop B "));
    const passes = () => fake.log().then((log) => log.filter((r) => r.target.startsWith("/v1/documents?changed_since=")).length);
    const passesBefore = await passes();
    await click(b.page, ".library-status button", "Sync now");
    // The button is still enabled until the page hears the pass has begun: wait for the service to see it first.
    for (let i = 0; i < 200 && (await passes()) <= passesBefore; i++) await sleep(50);
    assert.ok((await passes()) > passesBefore, "B ran no pass");
    await until(b.page, "B's next pass", () => document.querySelector(".library-status button:not(:disabled)") !== null);
    assert.equal(await textOf(b.page, ".sync-badge"), "Library · conflict");
    await screenshot(display.display, "library-reloaded-kept-copy.png");
    await click(b.page, ".sync-kept button", "Dismiss");
    await until(b.page, "B's own state once the copy was seen", () => !document.querySelector(".sync-kept") && document.querySelector(".sync-badge")?.textContent !== "Library · conflict");
    await onService(fake, "the copy's upload", (d) => d.rel_path.startsWith("Plans (conflict from Laptop B "));
    await click(a.page, ".library-status button", "Sync now");
    await until(a.page, "the copy in A's list", (row) => document.querySelector(row) !== null, copyRow);
    await screenshot(display.display, "library-conflict.png");
    const copyName = await b.page.evaluate((row) => document.querySelector(row).dataset.relPath, copyRow);
    for (const library of [libraryA, libraryB]) {
      assert.equal(readFileSync(join(library, "Plans.mdann"), "utf8"), textA);
      assert.equal(readFileSync(join(library, copyName), "utf8"), textB);
    }
  } finally {
    for (const app of apps) await app.stop();
    await fake.close();
  }
});

test("a document opened and edited while the service was away gets its lock once the service is back", async () => {
  const fake = await startFakeService();
  await fake.script("GET", "/v1/me", { body: { email: "u1@example.com", account_type: "personal" }, times: 0 });
  const apps = [];
  try {
    const { app: a } = await startDevice(fake, "Desk A", ["Plans.mdann"], apps);
    const plans = await savePlans(fake, a);
    // A moves on to a new document, which gives Plans' lock back.
    await newDocument(a.page);
    await until(a.page, "A without a Library document", () => document.querySelector(".sync-badge") === null);
    const { app: b } = await startDevice(fake, "Laptop B", [], apps);
    await click(b.page, ".library-status button", "Sync now");
    await until(b.page, "the row in B's list", () => document.querySelector('.library-row[data-rel-path="Plans.mdann"]') !== null);

    /** A opens Plans and finds it held by B, in its bar and in its row; then moves on again. */
    const heldByB = async (what) => {
      await click(a.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
      await until(a.page, `A refused after ${what}`, () => document.querySelector(".sync-badge")?.textContent === "Library · locked on another device");
      assert.match(await textOf(a.page, ".sync-holder"), /^Held by Laptop B until /);
      assert.equal(await textOf(a.page, '.library-row[data-rel-path="Plans.mdann"] .library-row-state'), "locked on another device · open");
      assert.match(await textOf(a.page, '.library-row[data-rel-path="Plans.mdann"] .library-row-lock'), /^Held by Laptop B until /);
      await newDocument(a.page);
      await until(a.page, "A without a Library document", () => document.querySelector(".sync-badge") === null);
    };

    // Opened while the service is away: editable here, and its lock once the service is back.
    await fake.documents({ config: { offline: true } });
    await click(b.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await b.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Plans for the spring."), null, { timeout: 10000 });
    // Counted before the service is back: B may ask for its lock again by itself at once.
    const locksBefore = (await lockRequests(fake, plans.id)).length;
    await fake.documents({ config: { offline: false } });
    await click(b.page, ".library-status button", "Sync now");
    await lockRequestAfter(fake, plans.id, locksBefore);
    await until(b.page, "B editable with its lock", () => document.querySelector(".sync-badge")?.textContent === "Library · synced" && !document.querySelector(".sync-pause"));
    await heldByB("an offline start");

    // Opened again and edited while the service is away: the upload keeps the lock it takes.
    await newDocument(b.page);
    await onService(fake, "B's lock given back", (d) => d.id === plans.id && !d.lock);
    await fake.documents({ config: { offline: true } });
    await click(b.page, '.library-row[data-rel-path="Plans.mdann"] button', "Open");
    await b.page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent.includes("Plans for the spring."), null, { timeout: 10000 });
    const windowB = await appWindow(display.display, b);
    await focusEditor(display.display, b.page, windowB);
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+End");
    await xdotool(display.display, "type", "--delay", "15", " Written offline.");
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+s");
    await b.page.waitForFunction(() => document.querySelector(".sync-badge")?.textContent === "Library · waiting to upload", null, { timeout: 10000 });
    await fake.documents({ config: { offline: false } });
    await click(b.page, ".library-status button", "Sync now");
    await onService(fake, "B's offline edit", (d) => d.id === plans.id && d.revision > plans.revision);
    await until(b.page, "B synced", () => document.querySelector(".sync-badge")?.textContent === "Library · synced");
    await heldByB("an offline edit");
  } finally {
    for (const app of apps) await app.stop();
    await fake.close();
  }
});
