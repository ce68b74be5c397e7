// Whole-document feedback in the real window against the fake chat service:
// "Review document" opens the composer; a pass plans, places its sites on
// "Doc feedback" cards, works them and is accepted as a whole; a pass
// cancelled while planning leaves no comment; a filing review sends its
// request; a document saved while planning reopens "Interrupted" and
// "Retry planning" starts a new pass. The fake tells the requests apart by
// their bodies, since the sites of a pass are sent at once, and holds each
// reply until the test has seen the phase that waits for it.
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
const pressButton = (page, scope, text) =>
  page.evaluate(([s, t]) => [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === t).click(), [scope, text]);
const pressInLastBatch = (page, text) =>
  page.evaluate((t) => [...[...document.querySelectorAll(".batch-card")].at(-1).querySelectorAll("button")].find((b) => b.textContent.trim() === t).click(), text);
const lastBatchBadge = (page, text, timeout = 30000) =>
  page.waitForFunction((t) => [...document.querySelectorAll(".batch-card .badge")].at(-1)?.textContent === t, text, { timeout });

const chatReply = (content) => ({ choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] });
const PLANNER = "FEEDBACK ABOUT THE WHOLE DOCUMENT";

const start = (home, fake, dialogs = []) => startDevApp({ display: display.display, home, fake, dialogs });

async function openComposer(page) {
  await page.waitForFunction(
    () => [...document.querySelectorAll(".sidebar-heading button")].some((b) => b.textContent === "Review document" && !b.disabled),
    null,
    { timeout: 30000 },
  );
  await pressButton(page, ".sidebar-heading", "Review document");
  await page.waitForFunction(() => document.querySelector(".feedback-composer"), null, { timeout: 15000 });
}

// The composer's fields get their text through the page's own key events, which
// reach the focused field however busy the machine is; the X server's may not.
async function typeInField(page, text) {
  await page.keyboard.type(text);
  await page.waitForFunction((t) => document.activeElement?.value === t, text, { timeout: 15000 });
}

async function sendGeneral(page, text) {
  await openComposer(page);
  // The composer opens on the kind chosen last.
  await page.evaluate(() => document.querySelector('.feedback-composer input[value="general"]').click());
  await page.waitForFunction(() => !document.querySelector(".feedback-exhibits"), null, { timeout: 15000 });
  await page.evaluate(() => document.querySelector(".feedback-composer textarea").focus());
  await typeInField(page, text);
  await page.keyboard.press("Enter");
}

test("feedback passes: plan, work and accept; cancel while planning; filing review; retry an interrupted pass", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-feedback-"));
  const report = join(home, "Letter.mdann");
  await scriptSignedInAccount(fake);
  const chat = (bodyContains, content, extra = {}) => fake.script("POST", "/v1/chat/completions", { body: chatReply(content), bodyContains, ...extra });

  try {
    let app = await start(home, fake, [{ path: report }]);
    try {
      const { page } = app;
      const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
      assert.equal(JSON.parse(signedIn).authenticated, true);
      await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
      await click(page, ".welcome .button.primary");
      await focusEditor(display.display, page);
      await type("The launch was a triumph beyond compare.");
      await key("Return");
      await type("Sales were good everywhere.");
      await key("Return");
      await type("Thanks to all of you.");

      // A pass: the plan names three places, one of which is not in the document.
      const plan = {
        sites: [
          { quote: "a triumph beyond compare", instruction: "Tone down the triumph." },
          { quote: "Sales were good", instruction: "Say how good." },
          { quote: "A sentence nobody wrote", instruction: "Not there." },
        ],
      };
      await chat("First pass", JSON.stringify(plan), { hold: "plan-1" });
      await chat("Apply it to the selected span: Tone down the triumph.", "a success", { hold: "sites-1" });
      await chat("Apply it to the selected span: Say how good.", "Sales rose by a tenth", { hold: "sites-1" });
      await openComposer(page);
      await screenshot("feedback-composer.png");
      await page.evaluate(() => document.querySelector(".feedback-composer textarea").focus());
      await typeInField(page, "First pass: be measured.");
      await page.keyboard.press("Enter");
      await lastBatchBadge(page, "Planning");
      assert.equal(await page.evaluate(() => document.querySelector(".feedback-composer")), null);
      await fake.release("plan-1");
      await lastBatchBadge(page, "Working");
      await screenshot("feedback-working.png");
      await fake.release("sites-1");
      await lastBatchBadge(page, "Done");
      const cards = await page.evaluate(() =>
        [...document.querySelectorAll(".comment-card")].map((card) => ({
          badge: card.querySelector(".badge")?.textContent,
          chip: card.querySelector(".chip")?.textContent,
        })),
      );
      assert.deepEqual(cards, [
        { badge: "Proposed", chip: "Doc feedback" },
        { badge: "Proposed", chip: "Doc feedback" },
      ]);
      assert.equal(
        await page.evaluate(() => document.querySelector(".batch-card .batch-skipped")?.textContent),
        "1 place the agent named couldn't be matched to the document.",
      );
      assert.equal(await page.evaluate(() => document.querySelector(".batch-card .batch-progress")?.textContent), "2 pending changes below.");
      await screenshot("feedback-done.png");

      // The planner's request went out under one run, with the whole document in it.
      const log = await fake.log();
      const planned = log.filter((r) => r.target === "/v1/chat/completions" && r.body.includes(PLANNER));
      assert.equal(planned.length, 1);
      assert.match(JSON.parse(planned[0].body).messages[1].content, /^FULL DOCUMENT:\n\nThe launch was a triumph beyond compare\./);
      assert.equal(log.filter((r) => r.target === "/v1/chat/completions" && r.body.includes("Apply it to the selected span")).length, 2);

      await pressInLastBatch(page, "Accept all");
      await page.waitForFunction(() => [...document.querySelectorAll(".comment-card .badge")].every((b) => b.textContent === "Accepted"), null, {
        timeout: 15000,
      });
      assert.equal(
        await page.evaluate(() => document.querySelector(".doc-editor").innerText.replace(/\n+/g, " | ")),
        "The launch was a success. | Sales rose by a tenth everywhere. | Thanks to all of you.",
      );

      // Cancel all while planning: no comment is made, even when the plan comes in later
      // (it is let go here, and the filing review below is sent after it).
      await chat("Second pass", JSON.stringify({ sites: [{ quote: "Thanks to all of you", instruction: "Warmer." }] }), { hold: "plan-2" });
      await sendGeneral(page, "Second pass: warmer.");
      await lastBatchBadge(page, "Planning");
      await pressInLastBatch(page, "Cancel all");
      await lastBatchBadge(page, "Cancelled");
      await fake.release("plan-2");

      // A filing review: the request begins with the marker sentence and the card shows the filing notices.
      await chat("Review this draft as a reviewer", '{"sites":[]}');
      await openComposer(page);
      await page.evaluate(() => document.querySelector('.feedback-composer input[value="filing"]').click());
      await page.waitForFunction(() => document.querySelector(".feedback-exhibits"), null, { timeout: 15000 });
      await page.evaluate(() => document.querySelector(".feedback-field input").focus());
      await typeInField(page, "My filing");
      await screenshot("feedback-filing-composer.png");
      await pressButton(page, ".feedback-composer", "Send");
      await lastBatchBadge(page, "Done");
      assert.equal(await page.evaluate(() => document.querySelectorAll(".comment-card").length), 2);
      assert.equal(await page.evaluate(() => [...document.querySelectorAll(".batch-card .badge")].at(-2).textContent), "Cancelled");
      const filing = (await fake.log()).filter((r) => r.target === "/v1/chat/completions" && r.body.includes("Review this draft as a reviewer"));
      assert.equal(filing.length, 1);
      const feedbackSent = JSON.parse(filing[0].body).messages[1].content.split("FEEDBACK ABOUT THE WHOLE DOCUMENT:\n\n")[1];
      assert.ok(feedbackSent.startsWith("Review this draft as a reviewer preparing it for a qualified person to check and sign."));
      const notices = await page.evaluate(() => [...[...document.querySelectorAll(".batch-card")].at(-1).querySelectorAll(".card-notice")].map((n) => n.textContent));
      assert.deepEqual(notices, [
        "Draft review for attorney review. Korvel is not a law firm and this is not legal advice.",
        "Any statement of law in a finding is unverified. [VERIFY] asks the reviewer to mark its uncertainty — it is not proof that it did.",
        "Criteria and citations are yours. Korvel ships no immigration rules and does not check, resolve or update the sources you paste.",
      ]);
      await screenshot("feedback-filing-card.png");

      // Saved while planning: the file holds the pass as planning.
      await chat("Third pass", '{"sites":[]}', { hold: "never" });
      await sendGeneral(page, "Third pass: shorter.");
      await lastBatchBadge(page, "Planning");
      await key("ctrl+s");
      await page.waitForFunction(() => document.querySelector(".save-status")?.textContent.includes("Saved locally"), null, { timeout: 30000 });
      const saved = JSON.parse(readFileSync(report, "utf8"));
      assert.equal(saved.reviewBatches.at(-1).status, "planning");
      assert.equal(saved.reviewBatches.at(-1).feedback, "Third pass: shorter.");
    } finally {
      await app.stop();
    }

    app = await start(home, fake);
    try {
      const { page } = app;
      // The filing label is still a draft of the document, so its checkpoint is offered first.
      await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Later"), null, { timeout: 30000 });
      await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Later").click());
      await openRecent(display.display, page, "Letter.mdann");
      await lastBatchBadge(page, "Interrupted", 10000);
      await chat("Third pass", '{"sites":[]}');
      await pressInLastBatch(page, "Retry planning");
      await lastBatchBadge(page, "Done");
      assert.equal(
        await page.evaluate(() => [...document.querySelectorAll(".batch-card")].at(-1).querySelector(".batch-progress").textContent),
        "The agent read the document and found nothing that needs changing.",
      );
      // The interrupted pass was dismissed; its retry is a new pass with the same feedback.
      assert.equal(await page.evaluate(() => [...document.querySelectorAll(".batch-card")].some((c) => c.querySelector(".badge").textContent === "Interrupted")), false);
    } finally {
      await app.stop();
    }
  } finally {
    await fake.close();
  }
});
