// "What's new" and "Send feedback" in the real window against the fake
// services: a signed-in account's two new items open by themselves once the
// user is idle, "Got it" dismisses both at the service and the menu's dot
// goes; the menu lists every item; a feature request reaches the service; the
// roadmap goes to the system's opener (a stand-in xdg-open that notes it).
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deploymentFile, scriptSignedInAccount, startFakeService } from "../harness/fake_service.mjs";
import { press, screenshot as capture, sleep, startDevAppInKeyring, startDisplay, windowOrigin, xdotool } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const screenshot = (name) => capture(display.display, name);
const item = (id, published) => ({
  id,
  kind: "server_feature",
  revision: 1,
  published_at: published,
  title: `Comments on ${id}`,
  summary: "Comment on a whole table or on one cell.",
  how_to_try: ["Select a table", "Press + Comment"],
  auto_present: true,
});

test("What's new opens by itself, Got it dismisses at the service, feedback is posted, the roadmap opens", async () => {
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-news-"));
  const bin = join(home, "bin");
  const opened = join(home, "opened.txt");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  await scriptSignedInAccount(fake);
  await fake.product({ config: { announcements: { "u-ada": [item("tables", "2026-03-01T10:00:00Z"), item("blanks", "2026-02-01T10:00:00Z")] } } });
  const app = await startDevAppInKeyring({
    display: display.display,
    home,
    env: { PATH: `${bin}:${process.env.PATH}`, KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }) },
  });
  try {
    const { page } = app;
    const origin = await windowOrigin(display.display);
    await xdotool(display.display, "windowfocus", "--sync", origin.id);
    const click = (selector, text) => press(page, selector, text);
    const waitFor = (test, arg, timeout = 15000) => page.waitForFunction(test, arg, { timeout });
    const avatarLabel = () => page.evaluate(() => document.querySelector(".account-avatar-button").getAttribute("aria-label"));

    // Signing in through the account dialog tells the announcements about the account.
    await click(".account-avatar-button");
    await click(".account-menu-item");
    await waitFor(() => document.querySelector(".account-dialog input[type=email]"));
    await click(".account-dialog input[type=email]");
    await page.keyboard.type("ada@example.com");
    await click(".account-dialog input[type=password]");
    await page.keyboard.type("pw");
    await click(".account-form button[type=submit]", "Sign in");
    await waitFor(() => document.querySelector(".account-email")?.textContent === "ada@example.com");
    await click(".account-dialog button", "Close");
    await waitFor(() => document.querySelector(".account-avatar-button")?.getAttribute("aria-label") === "Account menu (new updates)");

    await waitFor(() => document.querySelector(".whats-new-dialog"), null, 60000);
    assert.equal(await page.evaluate(() => document.querySelector(".whats-new-lead").textContent), "2 things changed since you last looked.");
    await screenshot("whats-new-auto.png");
    await click(".whats-new-dialog button", "Got it");
    await waitFor(() => !document.querySelector(".whats-new-dialog"));
    await waitFor(() => document.querySelector(".account-avatar-button").getAttribute("aria-label") === "Account menu");
    assert.equal(await page.evaluate(() => document.querySelector(".account-avatar-dot")), null);
    const statusPosts = async () =>
      (await fake.log()).filter((r) => r.method === "POST" && r.target === "/v1/announcements/status").map((r) => JSON.parse(r.body));
    const dismissedBoth = { app_version: "0.1.6", updates: [{ id: "tables", status: "dismissed" }, { id: "blanks", status: "dismissed" }] };
    for (let i = 0; i < 50 && !(await statusPosts()).some((p) => p.updates[0].status === "dismissed"); i++) await sleep(100);
    // A seen call may come first, once the open dialog has shown the items for 1.5 s.
    const posts = await statusPosts();
    assert.deepEqual(posts.at(-1), dismissedBoth);
    for (const post of posts.slice(0, -1)) assert.deepEqual(post, { ...dismissedBoth, updates: dismissedBoth.updates.map((u) => ({ ...u, status: "seen" })) });
    assert.equal(typeof (await fake.product({ state: true })).state.statuses["u-ada"].blanks.dismissed_at, "string");
    assert.equal(await avatarLabel(), "Account menu");

    await click(".account-avatar-button");
    await click(".account-menu-item", "What's new");
    await waitFor(() => document.querySelectorAll(".whats-new-dialog .whats-new-title").length === 2);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll(".whats-new-dialog .whats-new-title")].map((e) => e.textContent)),
      ["Comments on tables", "Comments on blanks"],
    );
    await screenshot("whats-new-manual.png");
    await click(".whats-new-dialog button", "Close");

    await click(".send-feedback-btn");
    await waitFor(() => document.querySelector(".send-feedback-dialog"));
    await click(".send-feedback-type", "FeaturePublic board");
    await click(".send-feedback-dialog input");
    await page.keyboard.type("Table comments");
    await click(".send-feedback-dialog textarea");
    await page.keyboard.type("Let me comment on a column.");
    await click(".send-feedback-dialog button[type=submit]", "Send");
    await waitFor(
      () => document.querySelector(".send-feedback-thanks")?.textContent.includes("Thanks. We got your feedback. Your request is now on the public feedback board."),
    );
    await screenshot("send-feedback-thanks.png");
    const [posted] = (await fake.product({ state: true })).state.feedback;
    assert.deepEqual([posted.type, posted.title, posted.body, posted.platform], ["feature", "Table comments", "Let me comment on a column.", "windows"]);
    await click(".send-feedback-dialog button", "Done");

    await click(".account-avatar-button");
    await click(".account-menu-item", "RoadmapSee what's planned and vote (opens in browser)");
    for (let i = 0; i < 50 && !existsSync(opened); i++) await sleep(100);
    assert.equal(readFileSync(opened, "utf8"), "https://feedback.korvel.app/roadmap\n");
  } finally {
    await app.stop();
    await fake.close();
  }
});
