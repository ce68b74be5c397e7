// Whole documents in the real window with the real host and real files: save,
// close and reopen with the review session intact, a change made outside Korvel,
// recovery after a killed process, and the close guard. File dialogs are
// answered from a script (korvel-dev's KORVEL_DIALOG_SCRIPT).
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { focusEditor, openMenu, privacySettingRead, screenshot, sleep, startApp, startDisplay, windowOrigin, within, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

function start(home, dialogs = []) {
  const script = join(home, `dialogs-${Date.now()}.json`);
  writeFileSync(script, JSON.stringify(dialogs));
  return startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_DIALOG_SCRIPT: script } });
}

const press = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
const pressText = (page, text) =>
  page.evaluate((t) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === t).click(), text);
const waitText = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.includes(t), [selector, text], { timeout: 30000 });
const status = (page) => page.evaluate(() => document.querySelector(".save-status").textContent);

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);

/** File > Exit from the native menu, opened by its access key: asks the window to close. */
async function chooseExit(origin) {
  await xdotool(display.display, "windowfocus", "--sync", origin.id);
  await openMenu(display.display, () => key("alt+f"));
  await xdotool(display.display, "key", "Up", "Return");
}

/** Ctrl+Shift+M on the selection with the real keyboard, then the request typed into the composer. */
async function composeOn(page, selectKeys, request) {
  for (const combo of selectKeys) await key(combo);
  await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 20000 });
  await key("ctrl+shift+m");
  await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 20000 });
  await type(request);
}

/** A request sent with nobody signed in brings the account dialog up, which holds the keys: Escape closes it. */
async function closeAccountDialog(page) {
  await page.waitForFunction(() => document.querySelector(".account-dialog"), null, { timeout: 20000 });
  await key("Escape");
  await page.waitForFunction(() => !document.querySelector(".account-dialog"), null, { timeout: 15000 });
}


const exitedWithin = (app, ms) => within(app.exited, ms);

test("save, close and reopen with the review session; a change outside shows the conflict banner", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-session-"));
  const docs = join(home, "docs");
  mkdirSync(docs);
  const report = join(docs, "Report.mdann");

  let app = await start(home, [{ path: report }]);
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    await screenshot(display.display, "session-welcome.png");
    // The request below must find the privacy setting read, or the page refuses it instead of asking for a sign-in.
    await privacySettingRead(page);
    await press(page, ".welcome .button.primary");
    const origin = await focusEditor(display.display, page);
    await type("The budget was far too large.");
    await composeOn(page, Array(10).fill("shift+Left"), "Say it gently");
    await key("Return");
    await page.waitForFunction(() => document.querySelector(".comment-card") !== null, null, { timeout: 20000 });
    assert.equal(await status(page), "Unsaved changes");

    // The document's keys wait while the account dialog is open, so it is closed first.
    await closeAccountDialog(page);
    // Ctrl+S: the save dialog (scripted) picks Report.mdann.
    await key("ctrl+s");
    await waitText(page, ".save-status", "Saved locally");
    const saved = JSON.parse(readFileSync(report, "utf8"));
    assert.equal(saved.markdown, "The budget was far too large.");
    assert.deepEqual(saved.comments.map((c) => [c.mode, c.messages[0].text]), [["edit", "Say it gently"]]);
    assert.equal(await page.evaluate(() => document.querySelector(".document-name").textContent), "Report");
    await screenshot(display.display, "session-saved.png");

    // A saved, clean document closes without a question.
    await chooseExit(origin);
    assert.equal(await exitedWithin(app, 10000), 0);
  } finally {
    await app.stop();
  }

  app = await start(home);
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    // Ctrl+Shift+O opens Open Recent; the entry reopens the document.
    const origin = await windowOrigin(display.display);
    await xdotool(display.display, "mousemove", String(origin.x + 600), String(origin.y + 500), "click", "1");
    await xdotool(display.display, "windowfocus", "--sync", origin.id);
    await key("ctrl+shift+o");
    await page.waitForFunction(() => document.querySelector('[role="menu"][aria-label="Open Recent"] [title$="Report.mdann"]'), null, { timeout: 20000 });
    await screenshot(display.display, "session-open-recent.png");
    await press(page, '[role="menu"][aria-label="Open Recent"] [title$="Report.mdann"]');
    await waitText(page, ".doc-editor", "The budget was far too large.");
    const reopened = await page.evaluate(() => ({
      marked: document.querySelector(".doc-editor .annot-comment")?.textContent,
      request: document.querySelector(".comment-card .message-text")?.textContent,
      status: document.querySelector(".save-status").textContent,
    }));
    assert.deepEqual(reopened, { marked: "too large.", request: "Say it gently", status: "Saved locally" });

    // Someone else rewrites the file; the next autosave refuses and says why.
    const outside = JSON.parse(readFileSync(report, "utf8"));
    outside.doc.content[0].content = [{ type: "text", text: "Rewritten elsewhere." }];
    outside.markdown = "Rewritten elsewhere.";
    outside.comments = [];
    writeFileSync(report, JSON.stringify(outside));
    await focusEditor(display.display, page);
    await key("End");
    await type(" Mine.");
    await waitText(page, ".banner-error", "Couldn't save Report.mdann: The file changed outside Korvel. Reload it or save a copy.");
    assert.equal(JSON.parse(readFileSync(report, "utf8")).markdown, "Rewritten elsewhere.");
    assert.ok(await page.evaluate(() => [...document.querySelectorAll(".banner-error button")].some((b) => b.textContent === "Reload")));
    await screenshot(display.display, "session-conflict.png");

    await pressText(page, "Reload");
    await waitText(page, ".doc-editor", "Rewritten elsewhere.");
    assert.equal(await page.evaluate(() => document.querySelector(".banner-error")), null);
    assert.equal(await status(page), "Saved locally");
  } finally {
    await app.stop();
  }
});

test("a killed process leaves its work for the recovery dialog; closing untitled work asks first", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-session-"));
  const recovery = join(home, "data", "com.harrowfields.korvel", "recovery");

  let app = await start(home);
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    await press(page, ".welcome .button.primary");
    await focusEditor(display.display, page);
    await type("Words that must survive.");
    await page.waitForFunction(() => document.querySelector(".recovery-saved") !== null, null, { timeout: 30000 });
    assert.ok(readdirSync(recovery).length > 0);
    app.child.kill("SIGKILL");
    await app.exited;
  } finally {
    await app.stop();
  }

  app = await start(home);
  try {
    const { page } = app;
    await waitText(page, '[role="dialog"][aria-label="Recover unfinished work"]', "Untitled");
    await screenshot(display.display, "session-recovery.png");
    await pressText(page, "Restore");
    await waitText(page, ".doc-editor", "Words that must survive.");
    assert.equal(await status(page), "Unsaved changes");

    // Untitled work: the close asks; Discard closes and the record goes with the window.
    const origin = await windowOrigin(display.display);
    await chooseExit(origin);
    await waitText(page, '[role="dialog"]', "Save changes before closing?");
    await screenshot(display.display, "session-close-guard.png");
    await pressText(page, "Discard changes");
    assert.equal(await exitedWithin(app, 10000), 0);
    assert.deepEqual(existsSync(recovery) ? readdirSync(recovery).filter((name) => !name.startsWith(".")) : [], []);
  } finally {
    await app.stop();
  }
});

test("a view that fails to render: the sidebar alone comes back, the window's crash screen saves a copy that reopens with its comments", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-session-"));
  const recovered = join(home, "Recovered document.mdann");
  const failView = (page, view) => page.evaluate((v) => window.dispatchEvent(new CustomEvent("korvel:test-render-failure", { detail: v })), view);

  const app = await start(home, [{ path: recovered }, { path: recovered }]);
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    await privacySettingRead(page);
    await press(page, ".welcome .button.primary");
    await focusEditor(display.display, page);
    await type("The budget was far too large.");
    await composeOn(page, Array(10).fill("shift+Left"), "Say it gently");
    await key("Return");
    await page.waitForFunction(() => document.querySelector(".comment-card") !== null, null, { timeout: 20000 });
    await closeAccountDialog(page);
    // A second request, typed but never sent.
    await focusEditor(display.display, page);
    await composeOn(page, ["Home", ...Array(3).fill("shift+Right")], "Not sent yet");

    // One panel fails: the document stays in place, and the panel comes back.
    await failView(page, "sidebar");
    await waitText(page, ".review-sidebar", "This panel could not render. Your document remains open.");
    assert.ok(await page.evaluate(() => document.querySelector(".doc-editor").textContent.includes("The budget was far too large.")));
    await screenshot(display.display, "crash-panel.png");
    await pressText(page, "Try panel again");
    await page.waitForFunction(() => document.querySelector(".review-sidebar .comment-card") !== null, null, { timeout: 20000 });

    // The window's views fail: the crash screen offers the snapshot and the unsent words.
    await page.waitForFunction(() => document.querySelector(".recovery-saved") !== null, null, { timeout: 30000 });
    await failView(page, "window");
    await waitText(page, ".crash-screen", "Something went wrong");
    const screen = await page.evaluate(() => ({
      text: document.querySelector(".crash-text").textContent,
      drafts: [...document.querySelectorAll(".crash-draft")].map((d) => [d.querySelector("label").textContent, d.querySelector("textarea").value]),
      editor: document.querySelector(".doc-editor") !== null,
    }));
    assert.deepEqual(screen, {
      text: "The last consistent document snapshot remains available below. Any newer keystrokes may not be included.",
      drafts: [["Unsent draft 1", "Not sent yet"]],
      editor: false,
    });
    await screenshot(display.display, "crash-window.png");
    await pressText(page, "Save recovered copy");
    for (let i = 0; i < 100 && !existsSync(recovered); i++) await sleep(100);
    const copy = JSON.parse(readFileSync(recovered, "utf8"));
    assert.deepEqual(copy.comments.map((c) => [c.mode, c.messages[0].text]), [["edit", "Say it gently"]]);

    // Reload starts the page again, which offers the checkpoint it left; the copy
    // opens with its document and comments.
    await pressText(page, "Reload");
    await waitText(page, '[role="dialog"][aria-label="Recover unfinished work"]', "Untitled");
    await screenshot(display.display, "crash-reloaded.png");
    await pressText(page, "Later");
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome") !== null && !document.querySelector('[role="dialog"]'), null, { timeout: 30000 });
    await pressText(page, "Open document");
    await waitText(page, ".doc-editor", "The budget was far too large.");
    const reopened = await page.evaluate(() => ({
      marked: document.querySelector(".doc-editor .annot-comment")?.textContent,
      request: document.querySelector(".comment-card .message-text")?.textContent,
      name: document.querySelector(".document-name").textContent,
    }));
    assert.deepEqual(reopened, { marked: "too large.", request: "Say it gently", name: "Recovered document" });
    await screenshot(display.display, "crash-reopened.png");
  } finally {
    await app.stop();
  }
});

test("a document's Mermaid diagram is drawn in the window, with privacy mode off in the settings", async () => {
  const home = mkdtempSync(join(tmpdir(), "korvel-session-"));
  const file = join(home, "Flow.mdann");
  const source = "graph LR\n  A[Draft] --> B[Review]\n  B --> C[Publish]";
  writeFileSync(
    file,
    JSON.stringify({
      version: 3,
      doc: {
        type: "doc",
        content: [
          { type: "paragraph", content: [{ type: "text", text: "The road of a document:" }] },
          { type: "codeBlock", attrs: { language: "mermaid" }, content: [{ type: "text", text: source }] },
        ],
      },
      markdown: "The road of a document:\n\n```mermaid\n" + source + "\n```",
      comments: [],
      history: [],
    }),
  );
  const app = await start(home, [{ path: file }]);
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    await pressText(page, "Open document");
    await page.waitForFunction(() => document.querySelector(".mermaid-diagram svg")?.textContent.includes("Publish"), null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.querySelector(".doc-editor").textContent.includes("paused by privacy mode")), false);
    await screenshot(display.display, "session-mermaid.png");
  } finally {
    await app.stop();
  }
});
