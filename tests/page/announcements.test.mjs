// "What's new" and "Send feedback" in the window's page, against announcements
// and feedback commands kept in the page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

const item = (id, change = {}) => ({
  id,
  kind: "serverFeature",
  appVersion: null,
  revision: 1,
  publishedAt: "2026-03-01T10:00:00Z",
  title: `Title ${id}`,
  summary: "First line.\n\nSecond line with *stars* and <b>tags</b>.",
  howToTry: [],
  learnMoreUrl: null,
  seenAt: null,
  dismissedAt: null,
  autoPresent: false,
  ...change,
});

/** Answers announcements_fetch from `scenario`, records marks, and fails send_feedback as often as told. */
function newsService(scenario) {
  const base = window.korvelHost.invoke;
  const state = structuredClone(scenario);
  window.korvelHost.invoke = async (name, argsJson) => {
    const args = JSON.parse(argsJson);
    if (name === "announcements_fetch") {
      window.korvelHostCalls.push({ name, args });
      return JSON.stringify({ account: "3", source: "network", items: state.items, fetchedAt: 1, failure: null });
    }
    if (name === "announcements_mark" || name === "get_account" || name === "send_feedback") {
      window.korvelHostCalls.push({ name, args });
      if (name === "get_account") return JSON.stringify({ email: "ada@example.com", account_type: "personal", organization: null, default_model: null });
      if (name === "send_feedback" && state.feedbackFailures-- > 0) throw { code: "http", message: "Service error (500): down" };
      return "null";
    }
    if (name === "plugin:opener|open_url" && state.browserFails) {
      window.korvelHostCalls.push({ name, args });
      throw { code: "io", message: "no browser" };
    }
    return base(name, argsJson);
  };
}

const calls = (page, name) => page.evaluate((name) => window.korvelHostCalls.filter((c) => c.name === name).map((c) => c.args), name);

test("new items open by themselves once the user is idle; the menu lists every item and loses its dot", async () => {
  const items = [
    item("tables", { kind: "appRelease", appVersion: "1.4.0", autoPresent: true, learnMoreUrl: "https://korvel.app/docs/tables", howToTry: ["Select a table", "Press + Comment"] }),
    item("blanks", { autoPresent: true, learnMoreUrl: "https://elsewhere.example/blanks" }),
    item("seen-before", { seenAt: "2026-02-01T00:00:00Z" }),
    item("quiet"),
  ];
  const { page, errors } = await harness.newPage({ host: [newsService, { items }] });
  await page.getByRole("button", { name: "Account menu (new updates)" }).waitFor();
  // Out of the editor, the dialog waits 8 s of idleness rather than 30.
  await page.evaluate(() => document.activeElement?.blur());
  const auto = page.getByRole("dialog", { name: "What's new" });
  await auto.waitFor({ timeout: 60000 });
  assert.equal(await auto.locator(".whats-new-lead").textContent(), "2 things changed since you last looked.");
  assert.deepEqual(await auto.locator(".whats-new-title").allTextContents(), ["Title tables", "Title blanks"]);
  assert.match(await auto.locator(".whats-new-meta").first().textContent(), /^New in version 1\.4\.0 · .*2026/);
  assert.equal(await auto.locator(".whats-new-badge").count(), 0); // no badge in auto mode
  // Texts are shown as written, never as markup.
  assert.deepEqual(await auto.locator(".whats-new-item").first().locator(".whats-new-summary").allTextContents(), [
    "First line.",
    "Second line with *stars* and <b>tags</b>.",
  ]);
  assert.equal(await auto.locator("b").count(), 0);
  assert.deepEqual(await auto.locator(".whats-new-steps li").allTextContents(), ["Select a table", "Press + Comment"]);
  // Only the link to the product's own site gets a button.
  assert.equal(await auto.getByRole("button", { name: "Learn more about Title tables" }).count(), 1);
  assert.equal(await auto.getByRole("button", { name: /Learn more/ }).count(), 1);
  assert.equal(await auto.locator(".modal-note").textContent(), "Find these again any time in the account menu ▸ What's new.");
  await shot(page, "whats-new-auto.png");
  await auto.getByRole("button", { name: "Got it" }).click();
  await auto.waitFor({ state: "detached" });
  // A seen call for the two may come first, once the dialog has shown them for 1.5 s.
  const marks = await calls(page, "announcements_mark");
  assert.deepEqual(marks.at(-1), { account: "3", ids: ["tables", "blanks"], status: "dismissed" });
  for (const mark of marks.slice(0, -1)) assert.deepEqual(mark, { account: "3", ids: ["tables", "blanks"], status: "seen" });

  // "quiet" is still unseen: the dot stays until the manual dialog has shown it.
  const avatar = page.getByRole("button", { name: "Account menu (new updates)" });
  await avatar.click();
  await page.getByRole("menuitem", { name: "What's new (new)" }).waitFor();
  await shot(page, "account-menu-whats-new.png");
  await page.getByRole("menuitem", { name: "What's new (new)" }).click();
  const manual = page.getByRole("dialog", { name: "What's new" });
  await manual.waitFor();
  assert.deepEqual(await manual.locator(".whats-new-title").allTextContents(), ["Title tables", "Title blanks", "Title seen-before", "Title quiet"]);
  assert.deepEqual(await manual.locator(".whats-new-item:has(.whats-new-badge) .whats-new-title").allTextContents(), ["Title quiet"]);
  // The observer reports what is half visible; the seen call goes 1.5 s later.
  const quietSeen = (c) => c.name === "announcements_mark" && c.args.status === "seen" && c.args.ids.includes("quiet");
  await page.waitForFunction((test) => window.korvelHostCalls.some(new Function(`return ${test}`)()), quietSeen.toString(), { timeout: 10000 });
  assert.deepEqual((await calls(page, "announcements_mark")).at(-1), { account: "3", ids: ["quiet"], status: "seen" });
  await shot(page, "whats-new-manual.png");
  await page.keyboard.press("Escape");
  await manual.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Account menu", exact: true }).waitFor();
  assert.deepEqual(errors, []);
});

test("Send feedback: type, title and details; one submission id through a failed try; the thanks", async () => {
  const { page, errors } = await harness.newPage({ host: [newsService, { items: [], feedbackFailures: 1, browserFails: true }] });
  await page.getByRole("button", { name: "Send feedback" }).click();
  const dialog = page.getByRole("dialog", { name: "Send feedback" });
  const send = dialog.getByRole("button", { name: "Send", exact: true });
  assert.equal(await send.isDisabled(), true);
  await dialog.getByRole("radio", { name: /Bug/ }).click();
  assert.equal(await dialog.locator("[aria-live=polite]").textContent(), "Private: a bug report is seen only by you and the Korvel team.");
  await dialog.getByLabel("Title").fill("Tables");
  assert.equal(await send.isDisabled(), true);
  await dialog.getByLabel("Details").fill("  Comment on a table cell.  ");
  await shot(page, "feedback-form.png");
  await send.click();
  await dialog.getByRole("alert").waitFor();
  assert.equal(await dialog.getByRole("alert").textContent(), "Service error (500): down");
  await dialog.getByRole("radio", { name: /Feature/ }).click();
  await send.click();
  await dialog.getByText("Thanks. We got your feedback.", { exact: true }).waitFor();
  const sent = await calls(page, "send_feedback");
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1], { title: "Tables", body: "Comment on a table cell.", kind: "feature", submissionId: sent[0].submissionId });
  assert.match(sent[0].submissionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(await dialog.getByRole("button", { name: "Done" }).evaluate((b) => b === document.activeElement), true);
  await dialog.getByRole("button", { name: "See other feedback and vote (opens in browser)" }).click();
  await dialog.getByRole("alert").waitFor();
  assert.equal(await dialog.getByRole("alert").textContent(), "Couldn't open your browser (no browser). The board is at feedback.korvel.app.");
  await shot(page, "send-feedback-thanks.png");
  await dialog.getByRole("button", { name: "Done" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
});
