import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

const DOC = "The committee met on Tuesday to review the proposal. Its members agreed that the budget was far too large for one year.";

async function typeDocument(page, text = DOC) {
  await page.click(".doc-editor");
  await page.keyboard.type(text);
}

/** Selects the first occurrence of `needle` in the document, across text nodes. */
async function selectText(page, needle) {
  await page.evaluate((needle) => {
    const root = document.querySelector(".doc-editor");
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const nodes = [];
    let text = "";
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      nodes.push({ node, start: text.length });
      text += node.data;
    }
    const at = text.indexOf(needle);
    if (at < 0) throw new Error(`no ${needle}`);
    const locate = (offset) => {
      const entry = [...nodes].reverse().find((candidate) => candidate.start <= offset);
      return [entry.node, offset - entry.start];
    };
    const range = document.createRange();
    range.setStart(...locate(at));
    range.setEnd(...locate(at + needle.length));
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }, needle);
  await page.waitForTimeout(50);
}

const badge = (page) => page.locator(".comment-card .badge").first().textContent();

test("comment → scripted proposal → accept, undo and reject, in the window's page", async () => {
  const { page, errors } = await harness.newPage();
  await typeDocument(page);
  await selectText(page, "far too large");
  await page.waitForSelector(".comment-button");
  await shot(page, "selection-comment-button.png");

  await page.evaluate(() => {
    window.korvelAgentHold = true;
    window.korvelAgentScript = [{ kind: "proposal", text: "larger than one year can carry" }];
  });
  await page.keyboard.press("Control+Shift+M");
  await page.waitForSelector(".composer textarea:focus");
  await page.keyboard.type("Make this less blunt");
  await shot(page, "composer.png");
  await page.keyboard.press("Enter");

  await page.waitForSelector(".comment-card");
  assert.equal(await badge(page), "Working");
  const chats = (await page.evaluate(() => window.korvelHostCalls)).filter((call) => call.name === "llm_chat");
  assert.equal(chats.length, 1);
  assert.match(chats[0].args.messages[1].content, /SELECTED SPAN \(return a replacement for exactly this\):\n\nfar too large\n\n---\n\nINSTRUCTION:\n\nMake this less blunt$/);
  await page.evaluate(() => (window.korvelAgentHold = false));
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed");
  assert.ok(await page.locator(".doc-editor .annot-insert").count() > 0);
  assert.ok(await page.locator(".doc-editor .annot-delete").count() > 0);

  // The pills show while the pointer rests on the change: on its first line,
  // wherever the inserted words wrap.
  const inserted = await page.locator(".doc-editor .annot-insert").first().evaluate((element) => {
    const { x, y, height } = element.getClientRects()[0];
    return { x, y, height };
  });
  await page.mouse.move(inserted.x + 4, inserted.y + inserted.height / 2);
  await page.waitForSelector(".proposal-pills");
  await shot(page, "proposed-with-pills.png");

  await page.click(".proposal-pills .pill.accept");
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Accepted");
  const accepted = await page.locator(".doc-editor").textContent();
  assert.match(accepted, /budget was larger than one year can carry for one year\./);
  assert.equal(await page.locator(".doc-editor .annot-insert, .doc-editor .annot-delete").count(), 0);

  // Undo brings the tracked change and the proposed card back; reject restores the text.
  await page.click(".doc-editor");
  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed");
  await page.click(".comment-card button:text-is('Reject')");
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Rejected");
  assert.equal(await page.locator(".doc-editor").textContent(), DOC);
  await shot(page, "rejected.png");
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("refusals, Escape through the layers, drafts, and a question next to a pending edit", async () => {
  const { page, errors } = await harness.newPage({ theme: "dark" });
  await typeDocument(page);
  await page.evaluate(() => (window.korvelAgentHold = true));
  await selectText(page, "review the proposal");
  await page.click(".comment-button");
  await page.keyboard.type("Shorten");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".comment-card");
  assert.equal(await badge(page), "Working");

  await selectText(page, "the proposal. Its members");
  await page.keyboard.press("Control+Shift+M");
  await page.waitForSelector(".composer");
  await page.keyboard.type("Rewrite");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".composer-error");
  assert.equal(
    await page.locator(".composer-error").textContent(),
    "This text overlaps a comment the agent is still working on — resolve it first.",
  );
  await shot(page, "composer-refused-dark.png");

  // Escape closes the composer and keeps the request; reopening shows it again.
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".composer").count(), 0);
  await selectText(page, "Its members");
  await page.keyboard.press("Control+Shift+M");
  assert.equal(await page.locator(".composer textarea").inputValue(), "Rewrite");

  // A question over the same text is allowed.
  await selectText(page, "the proposal");
  await page.keyboard.press("Control+Shift+M");
  await page.click(".mode-switch [data-mode='thread']");
  assert.match(await page.locator(".composer textarea").getAttribute("placeholder"), /^What do you want to ask\?/);
  await page.click(".composer .button.primary");
  await page.waitForFunction(() => document.querySelectorAll(".comment-card").length === 2);
  assert.equal(await page.locator(".sidebar-title").textContent(), "Comments — 2");

  // The working card cancels; the card shows the cancelled state.
  await page.click(".comment-card button:text-is('Cancel')");
  await page.waitForFunction(() => [...document.querySelectorAll(".comment-card .badge")].some((b) => b.textContent === "Cancelled"));
  assert.ok((await page.evaluate(() => window.korvelHostCalls)).some((call) => call.name === "cancel_run"));
  await shot(page, "cards-dark.png");
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("a narrow window shows the sidebar as a drawer; a stored width outside the range is held", async () => {
  const { page } = await harness.newPage({ width: 700, height: 700, storage: { "korvel.sidebar": JSON.stringify({ width: 1000, open: true }) } });
  await page.waitForSelector(".drawer-scrim");
  assert.equal(await page.locator(".resize-handle").count(), 0);
  const box = await page.locator(".review-sidebar").boundingBox();
  assert.ok(box.width <= 700 * 0.9 + 1, `drawer width ${box.width}`);
  await shot(page, "drawer.png");
  await page.click(".drawer-scrim", { position: { x: 20, y: 300 } });
  assert.equal(await page.locator(".review-sidebar").count(), 0);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("korvel.sidebar"))), { width: 480, open: false });
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.click("button[aria-label='Show review']");
  const handle = page.locator(".resize-handle");
  await handle.focus();
  await page.keyboard.press("Home");
  assert.equal(await handle.getAttribute("aria-valuenow"), "280");
  await page.context().close();
});

test("the focus: back where it was after Escape, in the document after Accept, and kept inside a dialog", async () => {
  const { page, errors } = await harness.newPage();
  await typeDocument(page);
  const active = () => page.evaluate(() => {
    const element = document.activeElement;
    return element?.classList.contains("ProseMirror") ? "editor" : element?.textContent?.trim() || element?.tagName;
  });

  // The link box and the composer give the focus back to the document.
  await selectText(page, "budget");
  await page.keyboard.press("Control+k");
  await page.waitForSelector(".link-popover input:focus");
  await page.keyboard.press("Escape");
  assert.equal(await active(), "editor");
  await selectText(page, "far too large");
  await page.keyboard.press("Control+Shift+M");
  await page.waitForSelector(".composer textarea:focus");
  await page.keyboard.press("Escape");
  assert.equal(await active(), "editor");

  // A toolbar menu gives it back to the button that opened it.
  await page.click("button.tool-button:text-is('Export')");
  await page.waitForSelector('[role="menu"][aria-label="Export"] [role="menuitem"]:focus');
  await page.keyboard.press("Escape");
  assert.equal(await active(), "Export");

  // Accept on the card, then Ctrl+Z at once: the keyboard is in the document.
  await page.evaluate(() => (window.korvelAgentScript = [{ kind: "proposal", text: "too big" }]));
  await selectText(page, "far too large");
  await page.keyboard.press("Control+Shift+M");
  await page.keyboard.type("Shorter");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed");
  await page.click(".comment-card button:text-is('Accept')");
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Accepted");
  assert.equal(await active(), "editor");
  await page.keyboard.press("Control+z");
  await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed");

  // The unsaved-work question keeps Tab among its own buttons; Escape closes it.
  await page.click("button.tool-button[title^='New document']");
  await page.click('[role="menu"][aria-label="New"] [role="menuitem"]:has-text("New document")');
  await page.waitForSelector('[role="dialog"][aria-modal="true"]');
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)), `Tab ${i} left the dialog`);
  }
  await shot(page, "dialog-focus.png");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
  assert.deepEqual(errors, []);
  await page.context().close();
});
