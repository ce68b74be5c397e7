// Privacy mode's promise in the real window: with a document naming a person,
// a place, an organisation, an e-mail address, an IBAN and a term marked
// private, every path that sends text is driven (an edit whose agent asks for
// a web search and a page read, a refine, a thread question and its reply,
// a whole-document feedback pass, a rating with a note, the feedback dialog,
// voice editing) and no request the fake service received holds any of the
// values, however its body is read. With privacy mode off the same paths send
// them as written, which shows the paths were driven at all.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { writeTinyModel } from "../fakes/tiny_model.mjs";
import { scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { lead, PASS_LEAD, REVISION_LEAD, section, TWO_SECTIONS } from "./draftingFixtures.mjs";
import { focusEditor, homeWithModel, screenshot as capture, sleep, startDisplay, startScreenedApp, windowOrigin, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const key = (combo) => xdotool(display.display, "key", "--clearmodifiers", combo);
const screenshot = (name) => capture(display.display, name);
const waitFor = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout });
const pressIn = (page, scope, text) =>
  page.evaluate(([s, t]) => {
    const button = [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === t && !b.disabled);
    if (!button) throw new Error(`no enabled button ${t} in ${s}`);
    button.click();
  }, [scope, text]);

const PERSON = "Ann Smith";
const PLACE = "Paris";
const ORGANISATION = "Acme";
const EMAIL = "ann@example.com";
const IBAN = "DE89370400440532013000";
const MANUAL = "Zorblat";
const PRIVATE_VALUES = [PERSON, PLACE, ORGANISATION, EMAIL, IBAN, MANUAL];
const SENTENCE = `${PERSON} works at ${ORGANISATION} in ${PLACE}, mail ${EMAIL}, IBAN ${IBAN}, code ${MANUAL}.`;
const NAMING = `${PERSON} of ${ORGANISATION} in ${PLACE} (${EMAIL}, ${IBAN}) says ${MANUAL}`;

/** The document, with the manual term in its privacy record. */
function writeDocument(path) {
  writeFileSync(path, JSON.stringify({ version: 3, doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: SENTENCE }] }] }, privacy: { manual: [{ value: MANUAL }] } }));
}

/** Every way a reader on the other side could read a body: as sent, JSON-unescaped, percent-decoded, HTML-unescaped, and these in turn. */
function readings(body) {
  const json = (text) =>
    text.replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16))).replace(/\\(["\\/bfnrt])/g, (_, c) => ({ b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" })[c] ?? c);
  const percent = (text) =>
    text.replace(/(?:%[0-9a-fA-F]{2})+/g, (run) => {
      try {
        return decodeURIComponent(run);
      } catch {
        return run;
      }
    });
  const named = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0" };
  const html = (text) =>
    text.replace(/&(#x[0-9a-fA-F]+|#\d+|[a-zA-Z]+);?/g, (whole, ref) =>
      ref[0] === "#" ? String.fromCodePoint(ref[1] === "x" ? parseInt(ref.slice(2), 16) : Number(ref.slice(1))) : (named[ref] ?? whole),
    );
  const out = new Set([body]);
  for (let round = 0; round < 3; round++) for (const text of [...out]) for (const step of [json, percent, html]) out.add(step(text));
  return [...out];
}

const leaks = (requests) =>
  requests.flatMap((request) => {
    const read = readings(`${request.target}\n${request.body ?? ""}`);
    return PRIVATE_VALUES.filter((value) => read.some((text) => text.includes(value))).map((value) => `${request.method} ${request.target}: ${value}`);
  });

const FORM_QUESTION = { key: "form", text: "Which form is piloted?", blocking: false, choices: [], label: "Form needed", anchorHint: { kind: "section" } };

const chatReply = (message, extra = {}) => ({ body: { choices: [{ finish_reason: message.tool_calls ? "tool_calls" : "stop", message: { role: "assistant", ...message } }], ...extra } });
const toolCall = (id, name, args) => ({ id, type: "function", function: { name, arguments: JSON.stringify(args) } });
const receipt = { korvel: { generation_id: "aaaaaaaa-1111-4111-8111-111111111111", generation_receipt: "rcpt-aaaa", receipt_expires_at: "2099-01-01T00:00:00Z", model: "fake" } };
const chats = async (fake) => (await fake.log()).filter((r) => r.target === "/v1/chat/completions").length;
const untilChats = async (page, fake, count) => {
  for (let i = 0; i < 300 && (await chats(fake)) < count; i++) await sleep(100);
  assert.ok((await chats(fake)) >= count, `${count} chat requests`);
};

/** Selects the whole first paragraph and asks for `request` in `mode` ("edit" or "thread"). */
async function commentOnParagraph(page, mode, request) {
  await focusEditor(display.display, page);
  // A click the busy window took late can collapse the selection again: select until the button stays.
  for (let attempt = 1; ; attempt++) {
    // The paragraph as the user drags over it: the highlights' spans leave the caret keys no simple path.
    await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector(".doc-editor p"));
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    try {
      await waitFor(page, (s) => window.getSelection()?.toString() === s && document.querySelector(".comment-button") !== null, SENTENCE, 5000);
      break;
    } catch (error) {
      if (attempt === 6) throw error;
    }
  }
  await key("ctrl+shift+m");
  await waitFor(page, () => document.activeElement?.classList.contains("composer-input"));
  await page.evaluate((m) => document.querySelector(`.mode-switch [data-mode="${m}"]`).click(), mode);
  await page.evaluate(() => document.querySelector(".composer-input").focus());
  await page.keyboard.type(request);
  await page.keyboard.press("Enter");
}

/** Drives every path that sends text; answers what the window showed where privacy mode refused. */
async function driveEveryPath(page, fake, privacy) {
  const shown = {};
  await fake.script("POST", "/v1/search", { body: { results: [{ url: "https://s.example.org/", title: "A result" }] }, times: 0 });
  await fake.script("POST", "/v1/contents", { body: { results: [{ url: "https://p.example.org/", title: "A page", text: "Page text." }] }, times: 0 });

  // 1. An edit whose agent searches the web, once naming the values and once not, then proposes.
  let expected = (await chats(fake)) + 2;
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: null, tool_calls: [toolCall("call_1", "web_search", { query: `${PERSON} ${ORGANISATION}` }), toolCall("call_2", "web_search", { query: "pilot budgets" })] }));
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: "A shorter sentence." }, receipt));
  await commentOnParagraph(page, "edit", `Shorten, mention ${PERSON}`);
  await waitFor(page, () => document.querySelector(".comment-card .badge")?.textContent === "Proposed", null, 60000);
  await untilChats(page, fake, expected);

  // 2. A rating with a note naming the values; with privacy mode on no context can be chosen.
  await waitFor(page, () => document.querySelector(".comment-card .edit-rating-toggle"));
  await page.evaluate(() => document.querySelector(".edit-rating-toggle").click());
  await page.evaluate(() => document.querySelector('.edit-rating-point[aria-label="4 of 5, Decent"]').click());
  await waitFor(page, () => document.querySelector(".edit-rating-status")?.textContent === "Saved");
  await pressIn(page, ".edit-rating", "Add feedback");
  await waitFor(page, () => document.activeElement?.getAttribute("aria-label") === "Optional note about this edit");
  await page.keyboard.type(NAMING);
  await waitFor(page, () => document.querySelectorAll(".edit-rating-item input").length === 3);
  shown.contextOffered = await page.evaluate(() => [...document.querySelectorAll(".edit-rating-item input")].filter((input) => !input.disabled).length);
  await pressIn(page, ".edit-rating", "Send feedback");
  await waitFor(page, () => document.querySelector(".edit-rating-status")?.textContent === "Saved with note");

  // 3. A refine on the proposal.
  expected = (await chats(fake)) + 1;
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: "An even shorter sentence." }));
  await page.evaluate(() => document.querySelector('.comment-card textarea[aria-label="Refine this change"]').focus());
  await page.keyboard.type(`Also name ${PLACE} and ${MANUAL}`);
  await page.keyboard.press("Enter");
  await untilChats(page, fake, expected);
  await waitFor(page, () => document.querySelector(".comment-card .badge")?.textContent === "Proposed", null, 60000);
  await pressIn(page, ".comment-card", "Reject");

  // 4. A thread question, whose agent reads a page whose address names a private value (discussions
  // may read pages), and a reply in it.
  expected = (await chats(fake)) + 3;
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: null, tool_calls: [toolCall("call_3", "web_fetch", { url: `https://p.example.org/${MANUAL}` })] }));
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: "It reads well." }));
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: "Noted." }));
  await commentOnParagraph(page, "thread", `Is ${ORGANISATION} right?`);
  await waitFor(page, () => document.querySelector('.comment-card textarea[aria-label="Reply"]'), null, 60000);
  await page.evaluate(() => document.querySelector('.comment-card textarea[aria-label="Reply"]').focus());
  await page.keyboard.type(`Write to ${EMAIL} about ${IBAN}`);
  await page.keyboard.press("Enter");
  await untilChats(page, fake, expected);

  // 5. A whole-document feedback pass.
  expected = (await chats(fake)) + 1;
  await fake.script("POST", "/v1/chat/completions", chatReply({ content: '{"sites":[]}' }));
  await waitFor(page, () => [...document.querySelectorAll(".sidebar-heading button")].some((b) => b.textContent === "Review document" && !b.disabled));
  await pressIn(page, ".sidebar-heading", "Review document");
  await waitFor(page, () => document.querySelector(".feedback-composer"));
  await page.evaluate(() => document.querySelector('.feedback-composer input[value="general"]').click());
  await page.evaluate(() => document.querySelector(".feedback-composer textarea").focus());
  await page.keyboard.type(`Make it formal for ${PERSON}`);
  await page.keyboard.press("Enter");
  await untilChats(page, fake, expected);

  // 6. The feedback dialog, its title and details naming the values.
  await page.evaluate(() => document.querySelector(".send-feedback-btn").click());
  await waitFor(page, () => document.querySelector(".send-feedback-dialog"));
  await pressIn(page, ".send-feedback-dialog", "BugPrivate");
  await page.evaluate(() => document.querySelector(".send-feedback-dialog input").focus());
  await page.keyboard.type(`${PERSON} in ${PLACE}`);
  await page.evaluate(() => document.querySelector(".send-feedback-dialog textarea").focus());
  await page.keyboard.type(NAMING);
  await pressIn(page, ".send-feedback-dialog", "Send");
  await waitFor(page, () => document.querySelector(".send-feedback-thanks"));
  await screenshot(`promise-feedback-${privacy ? "on" : "off"}.png`);
  await pressIn(page, ".send-feedback-dialog", "Done");
  // The window holds its document commands while any dialog is up: Ctrl+O waits for this one to close.
  await waitFor(page, () => !document.querySelector('[aria-modal="true"]'));

  // 7. A document drafted from a template with this document's text as evidence, and a section of it
  // updated from an answer naming the values.
  await xdotool(display.display, "windowfocus", "--sync", (await windowOrigin(display.display)).id);
  await key("ctrl+o");
  await waitFor(page, () => document.querySelector('[role="dialog"][aria-label="Use this template"]'));
  await page.evaluate(() => document.querySelector('[role="dialog"] textarea').focus());
  await page.keyboard.type(`A memo for ${PERSON}`);
  await pressIn(page, '[role="dialog"]', "Add evidence");
  await page.evaluate(() => document.querySelector('[role="dialog"] textarea[aria-label="Text of evidence 1"]').focus());
  await page.keyboard.type(SENTENCE);
  expected = (await chats(fake)) + 3;
  await fake.script("POST", "/v1/chat/completions", { ...chatReply({ content: section("s1", "We consider a small pilot.", { outcome: "partial", questions: [FORM_QUESTION] }) }), bodyContains: lead("s1") });
  await fake.script("POST", "/v1/chat/completions", { ...chatReply({ content: section("s2", "Dana owns the pilot.") }), bodyContains: lead("s2") });
  await fake.script("POST", "/v1/chat/completions", { ...chatReply({ content: '{"protocolVersion":1,"corrections":[]}' }), bodyContains: PASS_LEAD });
  await pressIn(page, '[role="dialog"]', "Draft document");
  // The open document has unsaved changes: it is let go.
  for (let i = 0; i < 50; i++) {
    const asked = await page.evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => /^(Discard|Don't save|Discard changes)$/.test(b.textContent.trim())));
    if (asked) {
      await page.evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => /^(Discard|Don't save|Discard changes)$/.test(b.textContent.trim())).click());
      break;
    }
    if (await page.evaluate(() => document.querySelector(".template-indicator")?.textContent.startsWith("Draft"))) break;
    await sleep(200);
  }
  await waitFor(page, () => document.querySelector(".template-indicator")?.textContent === "Draft · Questions", null, 60000);
  await untilChats(page, fake, expected);
  await page.evaluate(() => document.querySelector('.question-card [aria-label="Answer…"]').focus());
  await page.keyboard.type(`Ask ${PERSON} at ${EMAIL} about ${MANUAL}`);
  await page.keyboard.press("Enter");
  await waitFor(page, () => [...document.querySelectorAll(".question-card .question-chip")].some((chip) => chip.textContent.includes("Answered")));
  expected = (await chats(fake)) + 1;
  await fake.script("POST", "/v1/chat/completions", { ...chatReply({ content: section("s1", "We consider a small pilot of the intake form.") }), bodyContains: REVISION_LEAD });
  await pressIn(page, ".question-card", "Use answer and update");
  await waitFor(page, () => [...document.querySelectorAll(".question-card")].some((card) => card.textContent.includes("Changes from your answer are ready to review.")), null, 60000);
  await untilChats(page, fake, expected);

  // 8. Voice editing cannot be screened: the host refuses to arm the microphone.
  if (privacy) {
    shown.voice = await page.evaluate(() =>
      window.korvelHost.invoke("voice_arm_microphone", JSON.stringify({ requestId: crypto.randomUUID() })).then(
        (answer) => JSON.stringify(answer),
        (error) => error?.message ?? String(error),
      ),
    );
  }
  return shown;
}

async function run(privacy) {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  await scriptSignedInAccount(fake);
  // The product service's ratings and feedback.
  await fake.product({ config: {} });
  const home = privacy ? homeWithModel(tiny, "korvel-promise-") : mkdtempSync(join(tmpdir(), "korvel-promise-off-"));
  const path = join(home, "Names.mdann");
  writeDocument(path);
  const template = join(home, "Memo.mdannt");
  writeFileSync(template, TWO_SECTIONS);
  const app = await startScreenedApp({ display: display.display, home, fake, tiny, dialogs: [{ path }, { path: template }] });
  try {
    const { page } = app;
    await waitFor(page, () => typeof window.korvelHost === "object");
    const signedIn = await page.evaluate(() => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password: "pw" })));
    assert.equal(JSON.parse(signedIn).authenticated, true);
    await page.evaluate(
      ([on, revision]) => {
        localStorage.setItem("korvel.privacyModelAssent", JSON.stringify({ termsVersion: 2, revision, acceptedAt: new Date().toISOString() }));
        return Promise.all([
          window.korvelHost.invoke("set_privacy_mode_enabled", JSON.stringify({ enabled: on })),
          window.korvelHost.invoke("set_settings", JSON.stringify({ baseUrl: "", model: "", searchEnabled: true, providerMode: "managed" })),
        ]);
      },
      [privacy, tiny.pins.revision],
    );
    await page.reload();
    await waitFor(page, () => document.querySelector(".app:not([data-starting]) .welcome"));
    await xdotool(display.display, "windowfocus", "--sync", (await windowOrigin(display.display)).id);
    await key("ctrl+o");
    await waitFor(page, (s) => document.querySelector(".doc-editor")?.textContent === s, SENTENCE);
    if (privacy) await waitFor(page, () => document.querySelector(".privacy-indicator-word")?.textContent === "Ready", null, 60000);
    const shown = await driveEveryPath(page, fake, privacy);
    return { shown, requests: (await fake.log()).filter((r) => r.method !== "GET" && !r.target.startsWith("/auth/") && r.target !== "/v1/me") };
  } finally {
    await app.stop();
    await fake.close();
  }
}

test("privacy mode: no path sends a private value; with it off the same paths send them", async () => {
  const on = await run(true);
  const targets = new Set(on.requests.map((r) => r.target));
  for (const target of ["/v1/chat/completions", "/v1/edit-ratings", "/v1/feedback"]) assert.ok(targets.has(target), `a request to ${target}`);
  assert.deepEqual(leaks(on.requests), []);
  // Of the searches only the one naming nothing private went; the page read named a private value and was refused;
  // no context was offered with the rating; voice was refused.
  assert.equal(on.requests.filter((r) => r.target === "/v1/search").length, 1);
  assert.ok(!targets.has("/v1/contents"), [...targets].join(", "));
  assert.equal(on.shown.contextOffered, 0);
  assert.match(on.shown.voice, /Voice editing is unavailable in privacy mode\./);
  const placeholders = on.requests.filter((r) => /PII/.test(r.body ?? "")).map((r) => r.target);
  for (const target of ["/v1/chat/completions", "/v1/edit-ratings", "/v1/feedback"]) assert.ok(placeholders.includes(target), `placeholders sent to ${target}`);

  const off = await run(false);
  const sentAs = (target) => leaks(off.requests.filter((r) => r.target === target)).map((line) => line.split(": ")[1]);
  for (const target of ["/v1/chat/completions", "/v1/edit-ratings", "/v1/feedback"]) assert.deepEqual([...new Set(sentAs(target))].sort(), [...PRIVATE_VALUES].sort(), target);
  assert.ok(sentAs("/v1/search").includes(PERSON));
  assert.ok(sentAs("/v1/contents").includes(MANUAL));
  assert.ok(off.shown.contextOffered > 0);
});
