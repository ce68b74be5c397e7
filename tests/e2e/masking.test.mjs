// Masked agent requests in the real window, with the tiny screening model on
// this device: the fake chat service sees only placeholders, its reply comes
// back into the document restored; with the model not downloaded nothing is
// sent and the card says why. Then the marks: what will be masked is drawn,
// Mark all private and Not private, and both kept with the saved file.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { writeTinyModel } from "../fakes/tiny_model.mjs";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { focusEditor, homeWithModel, screenshot, startDisplay, startScreenedApp, windowOrigin, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);
const chatReply = (content) => ({ body: { choices: [{ finish_reason: "stop", message: { role: "assistant", content } }] } });
const PRIVATE_WORDS = ["Ann", "Smith", "Acme", "Paris"];

const start = (home, fake, tiny, dialogs = []) => startScreenedApp({ display: display.display, home, fake, tiny, dialogs });

/** Signs in, accepts the model's terms on this device and switches privacy mode on, then reloads the page. */
async function signInWithPrivacyOn(page, tiny) {
  const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
  assert.equal(JSON.parse(signedIn).authenticated, true);
  await page.evaluate((revision) => {
    localStorage.setItem("korvel.privacyModelAssent", JSON.stringify({ termsVersion: 2, revision, acceptedAt: new Date().toISOString() }));
    return window.korvelHost.invoke("set_privacy_mode_enabled", JSON.stringify({ enabled: true }));
  }, tiny.pins.revision);
  await page.reload();
  await page.waitForFunction(() => typeof window.korvelHost === "object" && document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 15000 });
}

/** Opens Settings, waits for the privacy status line to read `pattern`, and closes it again. */
async function waitForPrivacy(page, pattern) {
  const origin = await windowOrigin(display.display);
  await xdotool(display.display, "windowfocus", "--sync", origin.id);
  await key("ctrl+comma");
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector(".settings-dialog .privacy-status-text")?.textContent ?? ""),
    pattern.source,
    { timeout: 60000 },
  );
  await key("Escape");
  await page.waitForFunction(() => !document.querySelector(".settings-dialog"));
}

/** A new document with one sentence, all of it commented with `request`. */
async function commentOnSentence(page, request) {
  await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
  await focusEditor(display.display, page);
  await type("Ann Smith works at Acme in Paris.");
  await key("shift+Home");
  await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 15000 });
  await key("ctrl+shift+m");
  await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 15000 });
  await type(request);
  await key("Return");
}

test("a masked edit: the service sees placeholders only and the restored reply lands; with no model nothing is sent", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  await scriptSignedInAccount(fake);

  // Screening ready: the model's files are already on this device.
  const home = homeWithModel(tiny, "korvel-masking-");
  let app = await start(home, fake, tiny);
  try {
    let { page } = app;
    await signInWithPrivacyOn(page, tiny);
    await waitForPrivacy(page, /^Ready — screening runs on this device\.$/);
    // The reply names the values by the placeholders the request gave them: first seen, first numbered.
    await fake.script(
      "POST",
      "/v1/chat/completions",
      chatReply('<PII type="PERSON" id="1"/> is employed by <PII type="ORG" id="2"/> in <PII type="LOCATION" id="3"/>.'),
    );
    await commentOnSentence(page, "Say employed");
    await page.waitForFunction(() => document.querySelector(".comment-card .badge")?.textContent === "Proposed", null, { timeout: 30000 });
    const shown = await page.evaluate(() => {
      const copy = document.querySelector(".doc-editor").cloneNode(true);
      copy.querySelectorAll(".annot-delete").forEach((node) => node.remove());
      return copy.textContent;
    });
    assert.equal(shown, "Ann Smith is employed by Acme in Paris.");
    await screenshot(display.display, "masking-proposed.png");
    const requests = (await fake.log()).filter((r) => r.target === "/v1/chat/completions");
    assert.equal(requests.length, 1);
    const contents = JSON.parse(requests[0].body).messages.map((m) => m.content ?? "").join("\n");
    for (const word of PRIVATE_WORDS) {
      assert.ok(!requests[0].body.includes(word), `the request body holds ${word}`);
      assert.ok(!contents.includes(word), `a message holds ${word}`);
    }
    assert.match(contents, /<PII type="PERSON" id="1"\/> works at <PII type="ORG" id="2"\/> in <PII type="LOCATION" id="3"\/>\./);
    await app.stop();

    // No model on this device: the same request sends nothing, and the card says why.
    const bare = mkdtempSync(join(tmpdir(), "korvel-masking-bare-"));
    await scriptSignedInAccount(fake);
    app = await start(bare, fake, tiny);
    page = app.page;
    await signInWithPrivacyOn(page, tiny);
    await waitForPrivacy(page, /^The screening model isn't downloaded, so nothing can be sent yet\.$/);
    await commentOnSentence(page, "Say employed");
    await page.waitForFunction(() => document.querySelector(".comment-card .card-error"), null, { timeout: 30000 });
    const error = await page.evaluate(() => document.querySelector(".comment-card .card-error").textContent);
    assert.equal(error, "Privacy mode is on, but the on-device screening model hasn't been downloaded. Open Settings → Privacy to continue, or turn privacy mode off.");
    await screenshot(display.display, "masking-not-downloaded.png");
    assert.equal((await fake.log()).filter((r) => r.target === "/v1/chat/completions").length, 1);
  } finally {
    await app.stop();
    await fake.close();
  }
});

/** Selects the first copy of `text` in the editor, as the user would. */
const selectText = (page, text) =>
  page.evaluate((wanted) => {
    const root = document.querySelector(".doc-editor");
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let all = "";
    const nodes = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      nodes.push([node, all.length]);
      all += node.textContent;
    }
    const at = all.indexOf(wanted);
    const find = (offset) => {
      const [node, start] = nodes.filter(([, s]) => s <= offset).at(-1);
      return [node, offset - start];
    };
    const range = document.createRange();
    range.setStart(...find(at));
    range.setEnd(...find(at + wanted.length));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }, text);
/**
 * Selects `text` until the selection's button labelled `label` shows (any button without a label):
 * a scan that redraws the highlights just then puts the editor's older selection back.
 */
async function selectFor(page, text, label) {
  for (let attempt = 1; ; attempt++) {
    await selectText(page, text);
    try {
      await page.waitForFunction(
        (l) => [...document.querySelectorAll(".comment-button")].some((b) => l === null || b.textContent.trim() === l),
        label ?? null,
        { timeout: 5000 },
      );
      return;
    } catch (error) {
      if (attempt === 6) throw error;
    }
  }
}
const clickButton = (page, text) =>
  page.evaluate((t) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === t).click(), text);
const manualTexts = (page) => page.evaluate(() => [...document.querySelectorAll('.doc-editor span[data-private-source="manual"]')].map((e) => e.textContent));
const detected = (page) => page.evaluate(() => [...document.querySelectorAll(".doc-editor .private-detected")].map((e) => `${e.textContent}:${e.dataset.privateKind}`));

test("marks in the window: highlights, Mark all private, the panel, Not private, and both kept in the file", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  await scriptSignedInAccount(fake);
  const home = homeWithModel(tiny, "korvel-marks-");
  const saved = join(home, "Marks.mdann");
  const app = await start(home, fake, tiny, [{ path: saved }, { path: saved }]);
  try {
    const { page } = app;
    await signInWithPrivacyOn(page, tiny);
    await waitForPrivacy(page, /^Ready — screening runs on this device\.$/);
    await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await focusEditor(display.display, page);
    await type("Ann Smith met Zorblat. Then Paris.");
    // The indicator says Scanning right after typing, then the scan draws the person.
    await page.waitForFunction(() => document.querySelector(".privacy-indicator-word")?.textContent === "Ready", null, { timeout: 20000 });
    assert.deepEqual(await detected(page), ["Ann Smith:PERSON", "Paris:LOCATION"]);

    // Mark all private on "Zorblat", confirmed in the dialog.
    await selectFor(page, "Zorblat", "Mark all private");
    await clickButton(page, "Mark all private");
    await page.waitForFunction(() => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") === "Mark all “Zorblat” private?", null, { timeout: 15000 });
    await screenshot(display.display, "marks-confirm.png");
    await page.evaluate(() => document.querySelector('[role="dialog"] .button.primary').click());
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    assert.deepEqual(await manualTexts(page), ["Zorblat"]);
    await focusEditor(display.display, page);
    await key("ctrl+End");
    await type(" Zorblat again.");
    await page.waitForFunction(() => document.querySelectorAll('.doc-editor span[data-private-source="manual"]').length === 2, null, { timeout: 30000 });

    // The panel lists the term.
    await page.evaluate(() => document.querySelector(".privacy-indicator").click());
    await page.waitForFunction(() => document.querySelector(".privacy-panel .privacy-terms-list")?.textContent.includes("Zorblat"), null, { timeout: 15000 });
    await screenshot(display.display, "marks-panel.png");
    await page.evaluate(() => document.querySelector(".privacy-indicator").click());

    // Not private on the detected "Paris", once the scan is done.
    await page.waitForFunction(() => document.querySelector(".privacy-indicator-word")?.textContent === "Ready", null, { timeout: 20000 });
    await selectFor(page, "Paris", "Not private");
    await clickButton(page, "Not private");
    await page.waitForFunction(() => document.querySelector(".doc-editor .not-private-span")?.textContent === "Paris", null, { timeout: 15000 });

    // Saved: the terms and the span in the record, no privacy mark in the document.
    await focusEditor(display.display, page);
    await key("ctrl+s");
    await page.waitForFunction(() => document.querySelector(".save-status")?.textContent.includes("Saved"), null, { timeout: 30000 });
    const file = JSON.parse(readFileSync(saved, "utf8"));
    assert.deepEqual(file.privacy.manual, [{ value: "Zorblat" }]);
    assert.deepEqual(file.privacy.notPrivate.map((span) => span.text), ["Paris"]);
    assert.doesNotMatch(JSON.stringify(file.doc), /"private"|"notPrivate"|korvelPrivateTerms/);

    // Reopened: the marks and the highlights come back.
    await key("ctrl+n");
    await key("ctrl+o");
    await page.waitForFunction(() => document.querySelector(".document-name")?.textContent === "Marks", null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelectorAll('.doc-editor span[data-private-source="manual"]').length === 2, null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector(".doc-editor .not-private-span")?.textContent === "Paris", null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector(".doc-editor .private-detected")?.textContent === "Ann Smith", null, { timeout: 20000 });
    await screenshot(display.display, "marks-reopened.png");

    // The next request carries a MANUAL placeholder for the term.
    await fake.script("POST", "/v1/chat/completions", chatReply("Fine."));
    await selectFor(page, "Zorblat again.");
    await key("ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 15000 });
    await type("Shorter");
    await key("Return");
    // The card's run has ended: its badge is there and no longer says it waits or works.
    await page.waitForFunction(
      () => {
        const badge = document.querySelector(".comment-card .badge")?.textContent;
        return badge !== undefined && badge !== "Queued" && badge !== "Working";
      },
      null,
      { timeout: 30000 },
    );
    const request = (await fake.log()).filter((r) => r.target === "/v1/chat/completions").at(-1);
    assert.ok(request, "a chat request was sent");
    assert.ok(!request.body.includes("Zorblat"));
    assert.match(request.body, /<PII type=\\"MANUAL\\" id=\\"\d+\\"\/>/);

    // A letter typed inside the span ends it.
    await selectText(page, "aris");
    await focusEditor(display.display, page);
    await page.evaluate(() => {
      const span = document.querySelector(".doc-editor .not-private-span");
      const range = document.createRange();
      range.setStart(span.firstChild, 2);
      range.collapse(true);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    await type("x");
    await page.waitForFunction(() => !document.querySelector(".doc-editor .not-private-span"), null, { timeout: 15000 });
  } finally {
    await app.stop();
    await fake.close();
  }
});

test("Not private text goes as written, and a copy private elsewhere is asked about before sending", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  await scriptSignedInAccount(fake);
  const app = await start(homeWithModel(tiny, "korvel-release-"), fake, tiny);
  const chats = async () => (await fake.log()).filter((r) => r.target === "/v1/chat/completions");
  const contentsOf = (request) => JSON.parse(request.body).messages.map((m) => m.content ?? "").join("\n");
  // The privacy panel, a dialog too, may stay open beside the choice.
  const CHOICE = '[role="dialog"][aria-label="Resolve privacy choices before sending"]';
  const dialogShown = (page) => page.waitForFunction((dialog) => document.querySelector(dialog) !== null, CHOICE, { timeout: 30000 });
  const choose = (page, label) =>
    page.evaluate(([dialog, l]) => [...document.querySelectorAll(`${dialog} button`)].find((b) => b.textContent.trim() === l).click(), [CHOICE, label]);
  /** A document whose first "Paris" is marked Not private, with three short sentences to comment on. */
  async function documentWithReleasedParis(page) {
    await focusEditor(display.display, page);
    await type("Ann Smith went to Paris.");
    await key("Return");
    await type("One day. Two days. Three days.");
    await page.waitForFunction(() => document.querySelector(".doc-editor .private-detected")?.textContent === "Ann Smith", null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector(".privacy-indicator-word")?.textContent === "Ready", null, { timeout: 30000 });
    await selectFor(page, "Paris", "Not private");
    await clickButton(page, "Not private");
    await page.waitForFunction(() => document.querySelector(".doc-editor .not-private-span")?.textContent === "Paris", null, { timeout: 20000 });
  }
  /** Adds an unmarked "Paris" at the end and waits until the scan has drawn it. */
  async function addPrivateParis(page) {
    await focusEditor(display.display, page);
    await key("ctrl+End");
    await type(" Paris too.");
    await page.waitForFunction(() => document.querySelector(".doc-editor p:last-child .private-detected")?.textContent === "Paris", null, { timeout: 30000 });
    await page.waitForFunction(() => document.querySelector(".privacy-indicator-word")?.textContent === "Ready", null, { timeout: 30000 });
  }
  /** Comments on `span`; a send that will be answered gets the span back as its reply. */
  async function commentOn(page, span, answered = true) {
    if (answered) await fake.script("POST", "/v1/chat/completions", chatReply(span));
    await selectFor(page, span);
    await key("ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 20000 });
    await type("Shorter");
    await key("Return");
  }
  async function nextRequest(count) {
    for (let waited = 0; ; waited += 200) {
      const all = await chats();
      if (all.length > count) return all[count];
      if (waited > 30000) throw new Error("no chat request was sent");
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
  try {
    const { page } = app;
    await signInWithPrivacyOn(page, tiny);
    await waitForPrivacy(page, /^Ready — screening runs on this device\.$/);
    await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await documentWithReleasedParis(page);

    // Alone, the marked "Paris" goes as written and the person as a placeholder.
    await commentOn(page, "One day.");
    let sent = contentsOf(await nextRequest(0));
    assert.match(sent, /<PII type="PERSON" id="\d+"\/> went to Paris\./);
    assert.ok(!sent.includes("Ann") && !sent.includes("Smith"), "the person went as written");

    // A second, unmarked "Paris": the choice comes first, and Cancel sends nothing.
    await addPrivateParis(page);
    await commentOn(page, "Two days.", false);
    await dialogShown(page);
    await screenshot(display.display, "release-choice.png");
    const shown = await page.evaluate((dialog) => document.querySelector(dialog).textContent, CHOICE);
    assert.match(shown, /1 occurrence needs your choice:/);
    await choose(page, "Cancel");
    await page.waitForFunction(
      () => [...document.querySelectorAll(".comment-card .card-error")].some((e) => e.textContent === "Request cancelled. Nothing was sent."),
      null,
      { timeout: 30000 },
    );
    assert.equal((await chats()).length, 1);

    // Mark all private: both copies go as one placeholder.
    await commentOn(page, "Three days.");
    await dialogShown(page);
    await choose(page, "Mark all private");
    sent = contentsOf(await nextRequest(1));
    assert.ok(!sent.includes("Paris"), "a copy of Paris went as written");
    const places = [...sent.matchAll(/<PII type="(?:LOCATION|MANUAL)" id="(\d+)"\/>/g)].map((m) => m[1]);
    assert.ok(places.length >= 2, "both copies are placeholders");
    assert.equal(new Set(places).size, 1, "the copies share one placeholder");
    await page.waitForFunction(() => ![...document.querySelectorAll(".comment-card .badge")].some((b) => b.textContent === "Working"), null, { timeout: 30000 });

    // Leave as is, in a fresh document: the shown copy goes as written, the other as a placeholder.
    await key("ctrl+n");
    await page.waitForFunction(
      () => document.querySelector(".doc-editor")?.textContent === "" || [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Discard changes"),
      null,
      { timeout: 30000 },
    );
    await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Discard changes")?.click());
    await page.waitForFunction(() => document.querySelector(".doc-editor")?.textContent === "" && !document.querySelector(".comment-card"), null, { timeout: 30000 });
    await documentWithReleasedParis(page);
    await addPrivateParis(page);
    await commentOn(page, "One day.");
    await dialogShown(page);
    await choose(page, "Leave as is");
    sent = contentsOf(await nextRequest(2));
    assert.match(sent, /<PII type="PERSON" id="\d+"\/> went to Paris\./);
    assert.match(sent, /Three days\. <PII type="LOCATION" id="\d+"\/> too\./);
    await screenshot(display.display, "release-left-as-is.png");
  } finally {
    await app.stop();
    await fake.close();
  }
});
