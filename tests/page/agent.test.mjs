import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

/** Selects the first occurrence of `needle` in the document's text. */
async function selectText(page, needle) {
  await page.evaluate((needle) => {
    const walker = document.createTreeWalker(document.querySelector(".doc-editor"), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(needle);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + needle.length);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return;
    }
    throw new Error(`no ${needle}`);
  }, needle);
  await page.waitForTimeout(50);
}

async function askFor(page, needle, request) {
  await selectText(page, needle);
  await page.keyboard.press("Control+Shift+M");
  await page.waitForSelector(".composer textarea:focus");
  await page.keyboard.type(request);
  await page.keyboard.press("Enter");
}

const badgeIs = (page, text) => page.waitForFunction((text) => document.querySelector(".comment-card .badge")?.textContent === text, text);

test("a stalled revision is cancelled from its card and the pending change stays", async () => {
  const { page, errors } = await harness.newPage();
  await page.click(".doc-editor");
  await page.keyboard.type("The budget was far too large for one year.");
  await page.evaluate(() => (window.korvelAgentScript = [{ kind: "proposal", text: "larger than one year can carry" }]));
  await askFor(page, "far too large", "Soften this");
  await badgeIs(page, "Proposed");

  await page.evaluate(() => (window.korvelAgentHold = true));
  await page.click(".comment-card textarea");
  await page.keyboard.type("Shorter still");
  await page.keyboard.press("Enter");
  await badgeIs(page, "Working");
  await page.click(".comment-card button:text-is('Cancel')");
  await badgeIs(page, "Proposed");
  assert.equal(await page.locator(".comment-card .card-notice").textContent(), "Cancelled — the pending change is unchanged.");
  assert.ok((await page.locator(".doc-editor .annot-insert").textContent()).includes("larger than one year can carry"));
  const calls = await page.evaluate(() => window.korvelHostCalls);
  const refine = calls.filter((call) => call.name === "llm_chat")[1];
  assert.ok(calls.some((call) => call.name === "cancel_run" && call.args.runId === refine.args.runId));
  await shot(page, "agent-cancelled-revision.png");
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("the practice document's edit comes from the practice agent without any host command", async () => {
  const { page, errors } = await harness.newPage({ path: "practice.html" });
  await page.waitForSelector(".doc-editor h1");
  // The practice agent answers at once: every badge the card shows is recorded, so a short "Working" is not missed.
  await page.evaluate(() => {
    window.badgesShown = [];
    new MutationObserver(() => {
      const text = document.querySelector(".comment-card .badge")?.textContent;
      if (text && window.badgesShown.at(-1) !== text) window.badgesShown.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await askFor(page, "The launch date is April 2.", "Make it safer");
  await badgeIs(page, "Proposed");
  assert.deepEqual(await page.evaluate(() => window.badgesShown), ["Working", "Proposed"]);
  assert.equal(await page.locator(".doc-editor .annot-insert").textContent(), ", provided testing finishes by March 20");
  await shot(page, "agent-practice-proposed.png");
  await page.click(".comment-card button:text-is('Accept')");
  await badgeIs(page, "Accepted");
  assert.match(await page.locator(".doc-editor").textContent(), /The launch date is April 2, provided testing finishes by March 20\./);
  assert.deepEqual(await page.evaluate(() => window.korvelHostCalls), []);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("Take the tutorial on the welcome screen opens the practice document", async () => {
  const { page, errors } = await harness.newPage({ path: "index.html" });
  await page.click(".welcome button:text-is('Take the tutorial')");
  await page.waitForSelector(".doc-editor h1");
  assert.equal(await page.locator(".document-name").textContent(), "Practice document");
  assert.match(await page.locator(".doc-editor").textContent(), /The launch date is April 2\./);
  assert.deepEqual(errors, []);
  await page.context().close();
});
