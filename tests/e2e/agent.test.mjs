// The agent's main road in the real window against the fake chat service: a
// signed-in account, a comment asking for a change, the tracked change on a
// "Proposed" card, accept, save and reopen; then a stalled revision cancelled
// from its card while the pending change stays.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { focusEditor, openRecent, screenshot as capture, startDevApp, startDisplay, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);
const screenshot = (name) => capture(display.display, name);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);
const badgeIs = (page, text) =>
  page.waitForFunction((t) => document.querySelector(".comment-card .badge")?.textContent === t, text, { timeout: 15000 });
const pressCardButton = (page, text) =>
  page.evaluate((t) => [...document.querySelectorAll(".comment-card button")].find((b) => b.textContent.trim() === t).click(), text);

const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });

const start = (home, fake, dialogs = []) => startDevApp({ display: display.display, home, fake, dialogs });

/** Selects the last `count` characters typed, with the keyboard. */
async function selectBack(count) {
  for (let i = 0; i < count; i++) await key("shift+Left");
}

test("ask for a change, accept it, save and reopen; cancel a stalled revision", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-agent-"));
  const report = join(home, "Report.mdann");
  await scriptSignedInAccount(fake);

  let app = await start(home, fake, [{ path: report }]);
  try {
    const { page } = app;
    const signedIn = await page.evaluate(() =>
      window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })),
    );
    assert.equal(JSON.parse(signedIn).authenticated, true);

    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
    await click(page, ".welcome .button.primary");
    await focusEditor(display.display, page);
    await type("The budget was far too large.");
    await selectBack(10);
    await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 15000 });

    await fake.script("POST", "/v1/chat/completions", chatReply("too big."));
    await key("ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 15000 });
    await type("Shorter");
    await key("Return");
    await badgeIs(page, "Proposed");
    const tracked = await page.evaluate(() => ({
      inserted: document.querySelector(".doc-editor .annot-insert")?.textContent,
      deleted: document.querySelector(".doc-editor .annot-delete")?.textContent,
    }));
    assert.deepEqual(tracked, { inserted: "big", deleted: "large" });
    await screenshot("agent-proposed.png");

    // What went to the service: the signed-in token and the commented text in the request.
    const sent = (await fake.log()).find((r) => r.target === "/v1/chat/completions");
    assert.equal(sent.headers.authorization, "Bearer tok-e2e");
    const messages = JSON.parse(sent.body).messages;
    assert.ok(messages.some((m) => typeof m.content === "string" && m.content.includes("too large.")));

    // Ctrl+Z takes the change back: the card no longer offers it, and the file
    // records no resolution; Ctrl+Shift+Z brings the proposal back.
    await focusEditor(display.display, page);
    await key("ctrl+z");
    await badgeIs(page, "Cancelled");
    assert.equal(await page.evaluate(() => document.querySelector(".doc-editor .annot-insert, .doc-editor .annot-delete")), null);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll(".comment-card button")].some((b) => b.textContent.trim() === "Accept")), false);
    await key("ctrl+s");
    await page.waitForFunction(() => document.querySelector(".save-status")?.textContent.includes("Saved locally"), null, { timeout: 30000 });
    const undone = JSON.parse(readFileSync(report, "utf8"));
    assert.equal(undone.markdown, "The budget was far too large.");
    assert.deepEqual(undone.comments.map((c) => c.status), ["cancelled"]);
    assert.deepEqual(undone.history.filter((e) => e.type === "accepted" || e.type === "rejected"), []);
    await key("ctrl+shift+z");
    await badgeIs(page, "Proposed");

    await pressCardButton(page, "Accept");
    await badgeIs(page, "Accepted");
    assert.equal(await page.evaluate(() => document.querySelector(".doc-editor").textContent), "The budget was far too big.");

    await key("ctrl+s");
    await page.waitForFunction(() => document.querySelector(".save-status")?.textContent.includes("Saved locally"), null, { timeout: 30000 });
    const saved = JSON.parse(readFileSync(report, "utf8"));
    assert.equal(saved.markdown, "The budget was far too big.");
    assert.deepEqual(saved.comments.map((c) => c.status), ["accepted"]);
  } finally {
    await app.stop();
  }

  app = await start(home, fake);
  try {
    const { page } = app;
    await openRecent(display.display, page, "Report.mdann");
    await page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent === "The budget was far too big.", null, { timeout: 30000 });
    await badgeIs(page, "Accepted");

    // A new request gets a proposal; its revision stalls and is cancelled from the card.
    await focusEditor(display.display, page);
    await key("ctrl+End");
    await type(" We spent it all.");
    await selectBack(16);
    await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 15000 });
    await fake.script("POST", "/v1/chat/completions", chatReply("We spent every cent."));
    await key("ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 15000 });
    await type("Vivid");
    await key("Return");
    await page.waitForFunction(
      () => [...document.querySelectorAll(".comment-card .badge")].some((b) => b.textContent === "Proposed"),
      null,
      { timeout: 15000 },
    );

    // Held until the fake closes: the revision stays in flight however slow the machine is.
    await fake.script("POST", "/v1/chat/completions", { ...chatReply("never"), hold: "never" });
    await page.evaluate(() => {
      const open = [...document.querySelectorAll(".comment-card")].find((c) => c.querySelector(".badge")?.textContent === "Proposed");
      open.querySelector("textarea").focus();
    });
    await type("Shorter still");
    await key("Return");
    await page.waitForFunction(
      () => [...document.querySelectorAll(".comment-card .badge")].some((b) => b.textContent === "Working"),
      null,
      { timeout: 30000 },
    );
    await page.evaluate(() => {
      const working = [...document.querySelectorAll(".comment-card")].find((c) => c.querySelector(".badge")?.textContent === "Working");
      [...working.querySelectorAll("button")].find((b) => b.textContent.trim() === "Cancel").click();
    });
    await page.waitForFunction(
      () => [...document.querySelectorAll(".comment-card .card-notice")].some((n) => n.textContent === "Cancelled — the pending change is unchanged."),
      null,
      { timeout: 30000 },
    );
    assert.ok((await page.evaluate(() => document.querySelector(".doc-editor .annot-insert")?.textContent)).includes("every cent"));
    await screenshot("agent-cancelled-revision.png");
  } finally {
    await app.stop();
    await fake.close();
  }
});
