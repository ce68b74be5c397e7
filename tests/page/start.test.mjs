import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fakeHostScript, shot, startPage } from "./pageServer.mjs";

// The window's entry paints the welcome screen before its editor and workspace
// code arrives; what the user does on it meanwhile is carried out once the
// window takes over. The window's code is held back here until the test lets it go.

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

/**
 * The entry page with every script it does not name itself held until
 * `release`; with `entry`, the scripts it names as well, so only its own markup shows.
 */
async function heldStart({ entry = false } = {}) {
  const html = await (await fetch(`${harness.url}start.html`)).text();
  const named = new Set([...html.matchAll(/(?:src|href)="([^"]+\.js)"/g)].map((m) => new URL(m[1], harness.url).pathname));
  assert.ok(named.size > 0, html);
  const context = await harness.browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(fakeHostScript);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  let release;
  const held = new Promise((done) => (release = done));
  const waiting = [];
  await page.route(
    (url) => url.pathname.endsWith(".js") && (entry || !named.has(url.pathname)),
    async (route) => {
      waiting.push(new URL(route.request().url()).pathname);
      await held;
      await route.continue();
    },
  );
  // A held entry holds the page's load event too.
  await page.goto(`${harness.url}start.html`, { waitUntil: entry ? "commit" : "load" });
  await page.waitForSelector(".app[data-starting] .welcome");
  // Painted, with the window's code still on its way.
  await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0);
  assert.ok(waiting.length > 0, "the window's code was requested after the first paint");
  // With the entry held no script of the page has run: the frame is the page's own markup.
  assert.equal(await page.evaluate(() => typeof window.__korvelEarlyInput), entry ? "function" : "undefined");
  assert.equal(await page.evaluate(() => document.querySelector(".doc-editor, .file-group")), null);
  return { page, context, errors, release };
}

test("a welcome button pressed before the window's code arrives opens its document once it has", async () => {
  const { page, context, errors, release } = await heldStart();
  try {
    await shot(page, "start-frame.png");
    await page.click(".welcome button:text-is('Try a sample')");
    release();
    await page.waitForFunction(() => !document.querySelector("[data-starting]") && document.querySelector(".doc-editor")?.textContent.includes("A clearer first draft"));
    assert.equal(await page.evaluate(() => document.querySelector(".welcome")), null);
    assert.equal(await page.evaluate(() => document.querySelector(".document-name")?.textContent), "Sample");
    await shot(page, "start-sample.png");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("presses on the frame before any script has run are carried out in order once the window is there", async () => {
  const { page, context, errors, release } = await heldStart({ entry: true });
  try {
    await page.click(".welcome button:text-is('Try a sample')");
    await page.keyboard.press("Control+Shift+O");
    release();
    await page.waitForFunction(() => !document.querySelector("[data-starting]") && document.querySelector(".doc-editor")?.textContent.includes("A clearer first draft"));
    await page.waitForSelector('[role="menu"][aria-label="Open Recent"]');
    assert.equal(await page.evaluate(() => document.querySelector(".document-name")?.textContent), "Sample");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a shortcut pressed before the window's code arrives is carried out once it has", async () => {
  const { page, context, errors, release } = await heldStart();
  try {
    await page.keyboard.press("Control+Shift+O");
    release();
    await page.waitForSelector('[role="menu"][aria-label="Open Recent"]');
    assert.ok(await page.evaluate(() => document.querySelector(".app:not([data-starting]) .welcome") !== null));
    await shot(page, "start-open-recent.png");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
