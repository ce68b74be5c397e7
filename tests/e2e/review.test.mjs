// One review flow in the real window, driven by real key presses: the
// selection, the shortcut, the composer and the card. Posting the suggestion
// starts the window's agent at once; how its turn ends depends on the chat
// relay and the account, which this flow leaves alone.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { focusEditor, screenshot, startApp, startDisplay, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

test("select text, comment with Ctrl+Shift+M and see the card", async () => {
  const app = await startApp({ display: display.display });
  try {
    const { page } = app;
    // The window starts on the welcome screen.
    await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await page.waitForFunction(() => !document.querySelector(".welcome") && document.querySelector(".doc-editor")?.getBoundingClientRect().height > 0);
    await focusEditor(display.display, page);

    await xdotool(display.display, "type", "--delay", "15", "The budget was far too large.");
    await page.waitForFunction(() => document.querySelector(".doc-editor").textContent === "The budget was far too large.");
    // Select "too large." from the end of the line.
    for (let i = 0; i < 10; i++) await xdotool(display.display, "key", "shift+Left");
    await page.waitForFunction((s) => document.querySelector(s) !== null, ".comment-button", { timeout: 15000 });
    await page.evaluate(() => {
      window.keysSeen = [];
      for (const type of ["keydown", "keyup"]) addEventListener(type, (event) => window.keysSeen.push(`${type} ${event.key}`), true);
    });
    // Alt or Super with a letter over the selection is no text.
    await xdotool(display.display, "key", "--clearmodifiers", "alt+q", "super+q", "alt+shift+x");
    // A busy page hands a released Alt back to the window late, and the user may hold Alt again by then:
    // the late release must not put the menu bar in charge of the keys. The page keeps every key of this
    // step but the first release of Alt, so that release is the only one handed back.
    await page.evaluate(() => {
      const keep = (event) => {
        if (event.type === "keyup" && event.key === "Alt" && !window.altHandedBack) window.altHandedBack = true;
        else event.preventDefault();
      };
      window.stopKeeping = () => ["keydown", "keyup"].forEach((type) => removeEventListener(type, keep, true));
      ["keydown", "keyup"].forEach((type) => addEventListener(type, keep, true));
      setTimeout(() => {
        for (const end = performance.now() + 1500; performance.now() < end; );
      });
    });
    await xdotool(display.display, "key", "alt+z");
    await xdotool(display.display, "keydown", "alt");
    await page.waitForFunction(() => window.keysSeen.filter((key) => key === "keydown Alt").length >= 4);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await xdotool(display.display, "key", "z");
    await xdotool(display.display, "keyup", "alt");
    await page.waitForFunction(() => window.keysSeen.filter((key) => key === "keyup Alt").length >= 4, null, { timeout: 15000 }).catch(async (error) => {
      throw new Error(`the keys after Alt never reached the page: ${JSON.stringify(await page.evaluate(() => window.keysSeen))}`, { cause: error });
    });
    await page.evaluate(() => window.stopKeeping());
    await xdotool(display.display, "key", "--clearmodifiers", "ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 15000 }).catch(async (error) => {
      const state = await page.evaluate(() => ({ selection: window.getSelection()?.toString(), active: document.activeElement?.className, keys: window.keysSeen }));
      throw new Error(`no composer after the shortcut: ${JSON.stringify(state)}`, { cause: error });
    });
    // The window takes its keys in order: the composer open, the keys before it have been read.
    assert.equal(await page.evaluate(() => document.querySelector(".doc-editor").textContent), "The budget was far too large.");
    await xdotool(display.display, "type", "--delay", "15", "Say it gently");
    await screenshot(display.display, "review-composer.png");
    await xdotool(display.display, "key", "Return");

    await page.waitForFunction((s) => document.querySelector(s) !== null, ".comment-card", { timeout: 15000 });
    const card = await page.evaluate(() => ({
      badge: document.querySelector(".comment-card .badge").textContent,
      request: document.querySelector(".comment-card .message-text").textContent,
      title: document.querySelector(".sidebar-title").textContent,
      marked: document.querySelector(".doc-editor .annot-comment")?.textContent,
      composerOpen: document.querySelector(".composer") !== null,
    }));
    assert.ok(["Working", "Error"].includes(card.badge), `badge ${card.badge}`);
    assert.deepEqual({ ...card, badge: undefined }, { badge: undefined, request: "Say it gently", title: "Comments — 1", marked: "too large.", composerOpen: false });
    await screenshot(display.display, "review-card.png");
  } finally {
    await app.stop();
  }
});
