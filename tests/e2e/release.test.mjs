// Text marked Not private in the real window, with the tiny screening model
// on this device: the fake chat service receives it as written and the rest
// masked; a copy kept private elsewhere brings up the choice before
// sending, whose Cancel sends nothing, "Leave as is" sends the shown copy as
// written and "Mark all private" masks every copy.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { writeTinyModel } from "../fakes/tiny_model.mjs";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { focusEditor, screenshot, startDisplay, xdotool } from "./app.mjs";
import { chatReply, clickButton, homeWithModel, selectText, signInWithPrivacyOn, startPrivacyApp, waitForPrivacy } from "./privacyWindow.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const type = (text) => xdotool(display.display, "type", "--delay", "15", text);
const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);
const CHOICE = "Resolve privacy choices before sending";
const FIRST = "Ann Smith went to Paris.";
const SECOND = "Paris is far and cold. London is big. London again.";

test("Not private text goes as written; a copy kept private elsewhere asks first: Cancel, Leave as is, Mark all private", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  await scriptSignedInAccount(fake);
  const app = await startPrivacyApp(display.display, homeWithModel(tiny, "korvel-release-"), fake, tiny);
  const chats = async () => (await fake.log()).filter((r) => r.target === "/v1/chat/completions");
  const ready = () => page.waitForFunction(() => document.querySelector(".privacy-indicator-word")?.textContent === "Ready", null, { timeout: 30000 });
  let page;
  /** A comment on the first copy of `text`; answers once the card has left Working, or the choice is up. */
  const comment = async (text, request) => {
    await ready();
    await page.evaluate(() => document.querySelector(".doc-editor").focus());
    await selectText(page, text);
    await page.waitForFunction(() => document.querySelector(".comment-button") !== null, null, { timeout: 10000 });
    await key("ctrl+shift+m");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-input"), null, { timeout: 10000 });
    await type(request);
    await key("Return");
  };
  const settled = (count) =>
    page.waitForFunction((n) => [...document.querySelectorAll(".comment-card .badge")].filter((b) => b.textContent !== "Working").length >= n, count, { timeout: 30000 });
  const choiceShown = () => page.waitForFunction((title) => document.querySelector('[role="dialog"]')?.getAttribute("aria-label") === title, CHOICE, { timeout: 30000 });
  const choose = async (label) => {
    await page.evaluate((t) => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === t).click(), label);
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), null, { timeout: 10000 });
  };
  try {
    page = app.page;
    await signInWithPrivacyOn(page, tiny);
    await waitForPrivacy(display.display, page, /^Ready — screening runs on this device\.$/);
    await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
    await focusEditor(display.display, page);
    await type(FIRST);
    // A busy window may still be taking the keys in.
    await page.waitForFunction((t) => document.querySelector(".doc-editor").textContent === t, FIRST, { timeout: 10000 });
    await ready();
    await selectText(page, "Paris");
    await page.waitForFunction(() => [...document.querySelectorAll(".comment-button")].some((b) => b.textContent.trim() === "Not private"), null, { timeout: 10000 });
    await clickButton(page, "Not private");
    await page.waitForFunction(() => document.querySelector(".doc-editor .not-private-span")?.textContent === "Paris", null, { timeout: 10000 });

    // One copy, marked Not private: it goes as written, the person as a placeholder.
    await fake.script("POST", "/v1/chat/completions", chatReply("Fine."));
    await comment("went", "Shorter");
    await settled(1);
    const first = (await chats()).at(-1).body;
    assert.match(first, /went to Paris\./);
    assert.match(first, /<PII type=\\"PERSON\\" id=\\"1\\"\/>/);
    assert.ok(!first.includes("Ann Smith"));

    // A second copy, kept private: the choice comes first, and Cancel sends nothing.
    await focusEditor(display.display, page);
    await key("ctrl+End");
    await key("Return");
    await type(SECOND);
    await page.waitForFunction((t) => document.querySelector(".doc-editor p:last-child")?.textContent === t, SECOND, { timeout: 10000 });
    await comment("far", "Closer");
    await choiceShown();
    await screenshot(display.display, "release-choice.png");
    const sent = (await chats()).length;
    await choose("Cancel");
    await page.waitForFunction(() => [...document.querySelectorAll(".comment-card .card-error")].some((e) => e.textContent === "Request cancelled. Nothing was sent."), null, { timeout: 10000 });
    assert.equal((await chats()).length, sent);

    // Leave as is: the shown copy as written, the other as a placeholder.
    await fake.script("POST", "/v1/chat/completions", chatReply("Fine."));
    await comment("cold", "Warmer");
    await choiceShown();
    await choose("Leave as is");
    await page.waitForFunction((n) => document.querySelectorAll(".comment-card").length >= 3 && [...document.querySelectorAll(".comment-card .badge")].at(-1)?.textContent !== "Working", null, { timeout: 30000 });
    const left = (await chats()).at(-1).body;
    assert.equal((await chats()).length, sent + 1);
    assert.match(left, /went to Paris\./);
    assert.match(left, /<PII type=\\"LOCATION\\" id=\\"\d+\\"\/> is far/);

    // Mark all private: every copy of the released text masked, as one placeholder.
    await selectText(page, "London");
    await page.waitForFunction(() => [...document.querySelectorAll(".comment-button")].some((b) => b.textContent.trim() === "Not private"), null, { timeout: 10000 });
    await clickButton(page, "Not private");
    await fake.script("POST", "/v1/chat/completions", chatReply("Fine."));
    await comment("big", "Smaller");
    await choiceShown();
    await choose("Mark all private");
    await page.waitForFunction(() => document.querySelectorAll('.doc-editor span[data-private-source="manual"]').length === 2, null, { timeout: 10000 });
    await page.waitForFunction((n) => document.querySelectorAll(".comment-card").length >= 4 && [...document.querySelectorAll(".comment-card .badge")].at(-1)?.textContent !== "Working", null, { timeout: 30000 });
    const protectedBody = (await chats()).at(-1).body;
    assert.equal((await chats()).length, sent + 2);
    assert.ok(!protectedBody.includes("London"));
    const london = [...protectedBody.matchAll(/<PII type=\\"(\w+)\\" id=\\"(\d+)\\"\/> (?:is big|again)/g)].map((m) => m[2]);
    assert.equal(london.length, 2);
    assert.equal(london[0], london[1]);
  } finally {
    await app.stop();
    await fake.close();
  }
});
