// Drafting a document from a template in the real window against the fake chat
// service, each request answered by the section its step lead names: a
// template opened for editing drafts into a new document with a question
// marked; a run stopped by quitting resumes after a restart without redrafting
// what was finished; a template file chosen with Open drafts through "Use this
// template". Each launch stays within the window's five drafting requests a minute.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { until } from "../harness/harness.mjs";
import { screenshot as capture, sleep, startDevApp, startDisplay } from "./app.mjs";
import { lead, PASS_LEAD, REVISION_LEAD, section, TWO_SECTIONS } from "./draftingFixtures.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const screenshot = (name) => capture(display.display, name);
const waitFor = (page, fn, arg, timeout = 20000) => page.waitForFunction(fn, arg, { timeout });
const pressText = (page, text, scope = "") =>
  page.evaluate(([t, s]) => {
    const button = [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === t && !b.disabled);
    if (!button) throw new Error(`no enabled button ${t}`);
    button.click();
  }, [text, scope]);
/** Opens Open ▾ and chooses its "Edit template…". */
async function editTemplateFromMenu(page) {
  await page.evaluate(() => document.querySelector('button[aria-label="Open Recent"]').click());
  await waitFor(page, () => [...document.querySelectorAll(".menu-item-label")].some((label) => label.textContent === "Edit template…"));
  await page.evaluate(() => [...document.querySelectorAll(".menu-item")].find((item) => item.querySelector(".menu-item-label")?.textContent === "Edit template…").click());
}
const indicator = (page) => page.evaluate(() => document.querySelector(".template-indicator")?.textContent ?? null);
const indicatorIs = (page, text) => waitFor(page, (t) => document.querySelector(".template-indicator")?.textContent === t, text);

/** Signs in, then opens the template the dialog script names for editing. */
async function signInAndEditTemplate(page) {
  const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
  assert.equal(JSON.parse(signedIn).authenticated, true);
  await waitFor(page, () => document.querySelector(".app:not([data-starting]) .welcome"));
  await editTemplateFromMenu(page);
  await indicatorIs(page, "Template");
  await page.evaluate(() => document.querySelector(".template-indicator").click());
}

const STARTER = [
  "<!-- korvel-template: 1 -->",
  "",
  "Write for a product review meeting. Use the supplied notes as evidence.",
  "",
  "# Pilot decision memo",
  "",
  "Write a two-sentence introduction explaining the decision being considered.",
  "",
  "## Evidence",
  "",
  "Summarize the strongest observations in the supplied interview notes.",
  "",
  "## Recommendation",
  "",
  "Recommend the smallest pilot justified by the evidence.",
  "",
  "## Owner and timing",
  "",
  "Name the accountable owner and intended start date if the notes establish them.",
  "",
].join("\n");

const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });
const owner = section("s4", "", {
  outcome: "needs_input",
  questions: [{ key: "owner", text: "Who is accountable for the pilot?", blocking: true, choices: [], label: "Owner needed", anchorHint: { kind: "section" } }],
});

async function scriptSection(fake, id, content, extra = {}) {
  await fake.script("POST", "/v1/chat/completions", { ...chatReply(content), bodyContains: lead(id), ...extra });
}
const scriptPass = (fake) => fake.script("POST", "/v1/chat/completions", { ...chatReply('{"protocolVersion":1,"corrections":[]}'), bodyContains: PASS_LEAD });
const draftingSteps = async (fake) =>
  (await fake.log())
    .filter((r) => r.target === "/v1/chat/completions")
    .map((r) => (r.body.includes(PASS_LEAD) ? "pass" : /This step writes the body of section (s\d)\./.exec(r.body)?.[1] ?? "other"));

/** Whether a recovery checkpoint in `home` holds `text`. */
function checkpointed(home, text) {
  const folder = join(home, "data", "com.harrowfields.korvel", "recovery");
  if (!existsSync(folder)) return false;
  return readdirSync(folder).some((name) => {
    try {
      return readFileSync(join(folder, name), "utf8").includes(text);
    } catch {
      return false; // written or removed meanwhile
    }
  });
}

/** Discards what an earlier launch left for recovery, so the next restore finds only the run under test. */
async function discardRecoveries(page) {
  await waitFor(page, () => document.querySelector(".app:not([data-starting]) .welcome"));
  // The host's own list says how many records the window has to offer.
  const left = async () => JSON.parse(await page.evaluate(() => window.korvelHost.invoke("list_recovery", "{}"))).length;
  for (let count = await left(); count > 0; count = await left()) {
    await waitFor(page, () => [...document.querySelectorAll('[role="dialog"][aria-label="Recover unfinished work"] button')].some((b) => b.textContent.trim() === "Discard" && !b.disabled));
    await pressText(page, "Discard", '[role="dialog"]');
    await until(async () => (await left()) < count, "the record's discard");
  }
  await waitFor(page, () => !document.querySelector('[role="dialog"][aria-label="Recover unfinished work"]'));
}

async function draftFromDialog(page) {
  await waitFor(page, () => {
    const button = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === "Draft document");
    return button && !button.disabled;
  });
  await pressText(page, "Draft document", '[role="dialog"]');
  // The template opened for editing is unsaved: drafting asks first, and its changes are let go.
  if (await page.evaluate(() => document.querySelector(".doc-editor")?.closest(".workspace") !== null)) {
    await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Save the template before drafting?"]') || !document.querySelector('[role="dialog"]'), null, 10000);
    const asked = await page.evaluate(() => document.querySelector('[role="dialog"][aria-label="Save the template before drafting?"]') !== null);
    if (asked) {
      await screenshot("drafting-save-first.png");
      await pressText(page, "Discard changes", '[role="dialog"]');
    }
  }
}

test("draft from a template, resume after a restart, use a template file", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-drafting-"));
  const templatePath = join(home, "Pilot.mdannt");
  writeFileSync(templatePath, STARTER);
  await scriptSignedInAccount(fake);
  const drafted = (page) => page.evaluate(() => document.querySelector(".doc-editor").textContent);

  // The fake service ends with its input: closed whatever happens, so a failure cannot hold the run.
  try {
    let app = await startDevApp({ display: display.display, home, fake, dialogs: [{ path: templatePath }] });
    try {
      const { page } = app;
      // Open ▾ → Edit template… opens the template itself: the indicator says so.
      await signInAndEditTemplate(page);
      await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Template"]'));
      await screenshot("drafting-template-dialog.png");
      await pressText(page, "Draft document…", '[role="dialog"]');
      await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Draft document"]'));
      await screenshot("drafting-draft-dialog.png");

      await scriptSection(fake, "s1", section("s1", "We consider a small pilot of the new intake form."));
      await scriptSection(fake, "s2", section("s2", "Nine of twelve participants stalled on page two."), { delayMs: 1500 });
      await scriptSection(fake, "s3", section("s3", "Run the pilot at two sites first."));
      await scriptSection(fake, "s4", owner);
      await scriptPass(fake);
      await draftFromDialog(page);
      await indicatorIs(page, "Draft · Drafting");
      await screenshot("drafting-running.png");
      await indicatorIs(page, "Draft · Questions");
      const title = await page.evaluate(() => document.querySelector(".template-indicator").title);
      assert.match(title, /Draft ready — 1 question; missing details are marked\./);
      const text = await drafted(page);
      for (const words of ["small pilot", "Nine of twelve", "two sites first"]) assert.ok(text.includes(words), words);
      assert.ok(await page.evaluate(() => document.querySelector(".template-question-marker")?.textContent === "Owner needed"));
      assert.deepEqual(await draftingSteps(fake), ["s1", "s2", "s3", "s4", "pass"]);
      await screenshot("drafting-ready.png");
    } finally {
      await app.stop();
    }

    // A second draft, stopped by quitting while its third section is being written.
    app = await startDevApp({ display: display.display, home, fake, dialogs: [{ path: templatePath }] });
    try {
      const { page } = app;
      await discardRecoveries(page);
      await editTemplateFromMenu(page);
      await indicatorIs(page, "Template");
      await page.evaluate(() => document.querySelector(".template-indicator").click());
      await pressText(page, "Draft document…", '[role="dialog"]');
      await scriptSection(fake, "s1", section("s1", "Second memo introduction."));
      await scriptSection(fake, "s2", section("s2", "Second memo evidence."));
      await scriptSection(fake, "s3", section("s3", "never arrives"), { delayMs: 60000 });
      const before = (await draftingSteps(fake)).length;
      await draftFromDialog(page);
      await waitFor(page, () => document.querySelector(".doc-editor") && document.querySelector(".template-indicator")?.textContent === "Draft · Drafting");
      for (let i = 0; i < 100 && (await draftingSteps(fake)).length < before + 3; i++) await sleep(200);
      assert.deepEqual((await draftingSteps(fake)).slice(before), ["s1", "s2", "s3"]);
      // Quit once the finished sections are in the checkpoint the next start restores.
      await until(() => checkpointed(home, "Second memo evidence."), "the second section in the recovery checkpoint");
    } finally {
      await app.stop();
    }

    app = await startDevApp({ display: display.display, home, fake });
    try {
      const { page } = app;
      await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Recover unfinished work"]'));
      await pressText(page, "Restore", '[role="dialog"]');
      await indicatorIs(page, "Draft · Paused");
      await page.evaluate(() => document.querySelector(".template-indicator").click());
      await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Drafted document"]'));
      await screenshot("drafting-paused-dialog.png");
      const before = (await draftingSteps(fake)).length;
      await scriptSection(fake, "s3", section("s3", "Second memo recommendation."));
      await scriptSection(fake, "s4", section("s4", "Second memo owner."));
      await scriptPass(fake);
      await pressText(page, "Resume drafting", '[role="dialog"]');
      await indicatorIs(page, "Draft · Ready");
      assert.deepEqual((await draftingSteps(fake)).slice(before), ["s3", "s4", "pass"]);
      const text = await drafted(page);
      for (const words of ["Second memo introduction.", "Second memo evidence.", "Second memo recommendation.", "Second memo owner."]) assert.ok(text.includes(words), words);
    } finally {
      await app.stop();
    }

    // A template file chosen with Open is offered for use.
    app = await startDevApp({ display: display.display, home, fake, dialogs: [{ path: templatePath }] });
    try {
      const { page } = app;
      await discardRecoveries(page);
      await pressText(page, "Open document", ".welcome");
      await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Use this template"]'));
      await screenshot("drafting-use-template.png");
      const before = (await draftingSteps(fake)).length;
      for (const id of ["s1", "s2", "s3"]) await scriptSection(fake, id, section(id, `From the file, ${id}.`));
      await scriptSection(fake, "s4", owner);
      await scriptPass(fake);
      await draftFromDialog(page);
      await indicatorIs(page, "Draft · Questions");
      assert.deepEqual((await draftingSteps(fake)).slice(before), ["s1", "s2", "s3", "s4", "pass"]);
      assert.ok((await drafted(page)).includes("From the file, s3."));
      assert.equal(await indicator(page), "Draft · Questions");
    } finally {
      await app.stop();
    }
  } finally {
    await fake.close();
  }
});


test("answer a drafted document's question, update from it, accept, and export with gaps", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-questions-"));
  const templatePath = join(home, "Memo.mdannt");
  const exportPath = join(home, "Memo.md");
  writeFileSync(templatePath, TWO_SECTIONS);
  await scriptSignedInAccount(fake);
  const card = (page, selector, text) =>
    waitFor(page, ([s, t]) => [...document.querySelectorAll(s)].some((element) => element.textContent.includes(t)), [selector, text]);
  try {
    const app = await startDevApp({ display: display.display, home, fake, dialogs: [{ path: templatePath }, { path: exportPath }] });
    try {
      const { page } = app;
      await signInAndEditTemplate(page);
      await pressText(page, "Draft document…", '[role="dialog"]');
      await scriptSection(fake, "s1", section("s1", "We consider a small pilot.", {
        outcome: "partial",
        questions: [{ key: "form", text: "Which form is piloted?", blocking: false, choices: ["The intake form"], label: "Form needed", anchorHint: { kind: "section" } }],
      }));
      await scriptSection(fake, "s2", section("s2", "Dana owns the pilot."));
      await scriptPass(fake);
      await draftFromDialog(page);
      await indicatorIs(page, "Draft · Questions");
      assert.deepEqual(await draftingSteps(fake), ["s1", "s2", "pass"]);

      // Export ▸ Markdown with the question open asks first; exporting anyway writes the text without the marker.
      await pressText(page, "Export", ".app-bar");
      await page.evaluate(() => [...document.querySelectorAll(".menu-item")].find((item) => item.querySelector(".menu-item-label")?.textContent === "Markdown (.md)").click());
      await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Export an incomplete draft?"]'));
      const groups = await page.evaluate(() => [...document.querySelectorAll('[role="dialog"] .export-group h3')].map((h) => h.textContent));
      assert.deepEqual(groups, ["Open questions (1)"]);
      assert.ok(await page.evaluate(() => document.querySelector('[role="dialog"] .export-group li').textContent.startsWith("Question 1: Form needed")));
      await screenshot("questions-export-dialog.png");
      await pressText(page, "Export incomplete draft", '[role="dialog"]');
      await waitFor(page, () => !document.querySelector('[role="dialog"]'));
      for (let i = 0; i < 50 && !existsSync(exportPath); i++) await sleep(100);
      const exported = readFileSync(exportPath, "utf8");
      assert.ok(exported.includes("We consider a small pilot."));
      assert.ok(!exported.includes("Form needed"));

      // The answer is recorded but not yet used.
      await page.evaluate(() => document.querySelector('.question-card [aria-label="Answer…"]').focus());
      await page.keyboard.type("The intake form");
      await page.keyboard.press("Enter");
      await card(page, ".question-card .question-chip", "Answered");
      await card(page, ".question-card", "Answer saved. The document does not use it until you choose Use answer and update.");
      await screenshot("questions-answered.png");

      await fake.script("POST", "/v1/chat/completions", { ...chatReply(section("s1", "We consider a small pilot of the intake form.")), bodyContains: REVISION_LEAD });
      await pressText(page, "Use answer and update", ".question-card");
      await card(page, ".question-card", "Changes from your answer are ready to review.");
      await card(page, ".comment-card:not(.question-card) .card-kind", "Edit");
      assert.ok(await page.evaluate(() => document.querySelector(".doc-editor .annot-insert")?.textContent.includes("intake form")));
      assert.equal(await page.evaluate(() => document.querySelector('.question-card button.button.primary')?.disabled), true);
      assert.equal((await fake.log()).filter((r) => r.target === "/v1/chat/completions").length, 4);
      await screenshot("questions-update-proposed.png");

      // Accepting the change resolves the question; the second section read the first, so it may need an update.
      await pressText(page, "Accept", ".comment-card:not(.question-card)");
      await card(page, ".question-card", "Resolved — the change from your answer was accepted.");
      await waitFor(page, () => document.querySelector(".template-indicator").title.includes("1 section may need an update."));
      assert.ok(!(await page.evaluate(() => document.querySelector(".doc-editor").innerHTML.includes("annot-insert"))));
      // A resolved question leaves no marker behind.
      await waitFor(page, () => !document.querySelector(".doc-editor .template-question-marker"));
      await screenshot("questions-resolved.png");
    } finally {
      await app.stop();
    }
  } finally {
    await fake.close();
  }
});
