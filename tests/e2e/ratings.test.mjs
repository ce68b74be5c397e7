// Rating an agent edit on its review card in the real window, against fake
// services whose chat answers carry a generation receipt: a score goes with
// the outcome and the receipt, accepting updates only the outcome, a note goes
// with the context the user ticked, a score changed just before quitting is
// the one shown after the restart, and a limit answer shows on the next edit
// rated.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { focusEditor, openMenu, openRecent, press, screenshot as capture, sleep, startDevApp, startDisplay, windowOrigin, within, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);
const screenshot = (name) => capture(display.display, name);
const waitFor = (page, fn, arg, timeout = 15000) => page.waitForFunction(fn, arg, { timeout });
const statusIs = (page, text) => waitFor(page, (t) => document.querySelector(".edit-rating-status")?.textContent === t, text);
const pressIn = (page, scope, text) =>
  page.evaluate(([s, t]) => {
    const button = [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === t && !b.disabled);
    if (!button) throw new Error(`no enabled button ${t}`);
    button.click();
  }, [scope, text]);

const receiptReply = (content, generationId) => ({
  body: {
    choices: [{ finish_reason: "stop", message: { role: "assistant", content } }],
    korvel: { generation_id: generationId, generation_receipt: `rcpt-${generationId.slice(0, 4)}`, receipt_expires_at: "2099-01-01T00:00:00Z", model: "fake" },
  },
});
const ratingBodies = async (fake) => (await fake.log()).filter((r) => r.method === "POST" && r.target === "/v1/edit-ratings").map((r) => JSON.parse(r.body));

/** Types a sentence, selects its last `back` characters and asks for a change answered by `reply`. */
async function askForEdit(page, fake, sentence, back, reply) {
  await focusEditor(display.display, page);
  await key("ctrl+End");
  await type(sentence);
  await waitFor(page, (s) => document.querySelector(".ProseMirror")?.textContent.endsWith(s), sentence);
  // Selected through the page's own input, each key taken in turn, so a busy machine cannot mix them.
  await page.keyboard.down("Shift");
  for (let i = 0; i < back; i++) await page.keyboard.press("ArrowLeft");
  await page.keyboard.up("Shift");
  await waitFor(page, (text) => window.getSelection()?.toString() === text, sentence.slice(-back));
  await waitFor(page, () => document.querySelector(".comment-button") !== null);
  await fake.script("POST", "/v1/chat/completions", reply);
  await key("ctrl+shift+m");
  await waitFor(page, () => document.activeElement?.classList.contains("composer-input"));
  await type("Shorter");
  await key("Return");
}

test("rate an agent edit: score, outcome update, a note with context, after a restart, and the daily limit", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-ratings-"));
  const report = join(home, "Rated.mdann");
  await scriptSignedInAccount(fake);
  await fake.product({ config: { ratingLimit: 1, resetsAt: "2099-01-02T09:30:00Z" } });
  try {
    let app = await startDevApp({ display: display.display, home, fake, dialogs: [{ path: report }] });
    try {
      const { page } = app;
      // Signing in through the account dialog tells the ratings about the account.
      await waitFor(page, () => document.querySelector(".app:not([data-starting]) .welcome"));
      await press(page, ".account-avatar-button");
      await press(page, ".account-menu-item");
      await waitFor(page, () => document.querySelector(".account-dialog input[type=email]"));
      await press(page, ".account-dialog input[type=email]");
      await page.keyboard.type("ada@example.com");
      await press(page, ".account-dialog input[type=password]");
      await page.keyboard.type("pw");
      await press(page, ".account-form button[type=submit]", "Sign in");
      await waitFor(page, () => document.querySelector(".account-email")?.textContent === "ada@example.com");
      await press(page, ".account-dialog button", "Close");
      await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
      await askForEdit(page, fake, "The budget was far too large.", 10, receiptReply("too big.", "aaaaaaaa-1111-4111-8111-111111111111"));
      await waitFor(page, () => document.querySelector(".comment-card .edit-rating-toggle")?.textContent.trim() === "Rate this edit");

      await page.evaluate(() => document.querySelector(".edit-rating-toggle").click());
      await page.evaluate(() => document.querySelector('.edit-rating-point[aria-label="4 of 5, Decent"]').click());
      await statusIs(page, "Saved");
      let bodies = await ratingBodies(fake);
      assert.equal(bodies.length, 1);
      assert.deepEqual([bodies[0].score, bodies[0].outcome, bodies[0].generation_receipt, bodies[0].base_revision], [4, "pending", "rcpt-aaaa", 0]);
      await screenshot("ratings-saved.png");

      // Accepting the edit updates only the rating's outcome.
      await pressIn(page, ".comment-card", "Accept");
      await waitFor(page, async () => true);
      for (let i = 0; i < 50 && (await ratingBodies(fake)).length < 2; i++) await sleep(100);
      bodies = await ratingBodies(fake);
      assert.deepEqual([bodies[1].outcome, bodies[1].update_kind, bodies[1].base_revision, "generation_receipt" in bodies[1], "score" in bodies[1]], ["accepted", "outcome", 1, false, false]);
      await statusIs(page, "Saved");

      // A note with the rewritten sentence ticked carries it and its consent.
      if (!(await page.evaluate(() => document.querySelector(".edit-rating-panel")))) await page.evaluate(() => document.querySelector(".edit-rating-toggle").click());
      await pressIn(page, ".edit-rating", "Add feedback");
      await waitFor(page, () => document.activeElement?.getAttribute("aria-label") === "Optional note about this edit");
      await page.keyboard.type("Much clearer");
      await waitFor(page, () => [...document.querySelectorAll(".edit-rating-item label")].some((l) => l.textContent.includes("Rewritten sentence") && !l.querySelector("input").disabled));
      await page.evaluate(() => [...document.querySelectorAll(".edit-rating-item label")].find((l) => l.textContent.includes("Rewritten sentence")).querySelector("input").click());
      assert.equal(await page.evaluate(() => document.querySelector(".edit-rating-count").textContent), "12/1000");
      await screenshot("ratings-note.png");
      await pressIn(page, ".edit-rating", "Send feedback");
      await statusIs(page, "Saved with context");
      bodies = await ratingBodies(fake);
      assert.equal(bodies[2].feedback, "Much clearer");
      assert.equal(bodies[2].attachments.rewritten_sentence, "too big.");
      assert.deepEqual(bodies[2].attachment_consent, { conversation: false, original_sentence: false, rewritten_sentence: true });
      await focusEditor(display.display, page);
      await key("ctrl+s");
      await waitFor(page, () => document.querySelector(".save-status")?.textContent !== "Unsaved changes", null, 10000).catch(() => undefined);

      // A score changed just before quitting is the one read back at the next start.
      if (!(await page.evaluate(() => document.querySelector(".edit-rating-panel")))) await page.evaluate(() => document.querySelector(".edit-rating-toggle").click());
      await page.evaluate(() => document.querySelector('.edit-rating-point[aria-label^="5 of 5"]').click());
      for (let i = 0; i < 100 && (await ratingBodies(fake)).length < 4; i++) await sleep(100);
      assert.equal((await ratingBodies(fake))[3].score, 5);
      await waitFor(page, () => document.querySelector(".edit-rating-status")?.textContent.startsWith("Saved"));
      await xdotool(display.display, "windowfocus", "--sync", (await windowOrigin(display.display)).id);
      await openMenu(display.display, () => key("alt+f"));
      await xdotool(display.display, "key", "Up", "Return"); // File > Exit, as the user quits
      assert.equal(await within(app.exited, 20000), 0);
    } finally {
      await app.stop();
    }

    app = await startDevApp({ display: display.display, home, fake });
    try {
      const { page } = app;
      await openRecent(display.display, page, "Rated.mdann");
      // The score survives the restart.
      await waitFor(page, () => document.querySelector(".edit-rating-status")?.textContent.startsWith("Saved"));
      await page.evaluate(() => document.querySelector(".edit-rating-toggle").click());
      assert.equal(await page.evaluate(() => document.querySelector(".edit-rating-point.chosen")?.textContent), "5");
      await screenshot("ratings-after-restart.png");

      // The account allows one new rating a day: the next edit rated meets the limit.
      await askForEdit(page, fake, " The plan was very long indeed.", 7, receiptReply("long.", "bbbbbbbb-2222-4222-8222-222222222222"));
      await waitFor(page, () => document.querySelectorAll(".edit-rating-toggle").length === 2);
      // The new edit's card is the one still proposed.
      const proposedCard = () => [...document.querySelectorAll(".comment-card")].find((card) => card.querySelector(".badge")?.textContent === "Proposed");
      await page.evaluate(`(${proposedCard})().querySelector(".edit-rating-toggle").click()`);
      await page.evaluate(`(${proposedCard})().querySelector('.edit-rating-point[aria-label="2 of 5, Weak"]').click()`);
      await waitFor(page, () => [...document.querySelectorAll(".edit-rating-alert-limited")].some((p) => p.textContent.startsWith("You've rated the most edits allowed today. New ratings reopen ")));
      await screenshot("ratings-limited.png");
    } finally {
      await app.stop();
    }
  } finally {
    await fake.close();
  }
});
