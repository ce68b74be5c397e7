// Signing in from the real window against the fake auth and product services:
// the avatar menu, the dialog, the host's sign-in through the keyring-backed
// vault, the account and an admin's member action.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { press, screenshot, startDevAppInKeyring, startDisplay } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const MEMBER = "0f8fad5b-d9cb-469f-a165-70867728950e";

const textOf = (page, selector) =>
  page.waitForFunction((selector) => document.querySelector(selector)?.textContent, selector, { timeout: 30000 }).then((h) => h.jsonValue());

test("sign in with a password from the account menu and approve a member", async () => {
  const fake = await startFakeService();
  const app = await startDevAppInKeyring({
    display: display.display,
    env: { KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }) },
  });
  try {
    const { page } = app;
    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
      body: { access_token: "tok-e2e", refresh_token: "ref-e2e", expires_in: 3600, user: { id: "u-ada", email: "ada.lovelace@example.com" } },
    });
    const account = {
      email: "ada.lovelace@example.com",
      account_type: "organization",
      organization: { id: "o1", name: "Harrowfields", status: "active", role: "admin", membership: "active" },
    };
    const members = (status) => ({
      members: [{ user_id: MEMBER, email: "bo@example.com", role: "member", status, created_at: "2026-01-02T03:04:05Z" }],
    });
    await fake.script("GET", "/v1/me", { body: account, times: 0 });
    await fake.script("GET", "/v1/organization", { body: { organization: { id: "o1", name: "Harrowfields", status: "active" } }, times: 0 });
    await fake.script("GET", "/v1/organization/members", { body: members("pending") });
    await fake.script("POST", `/v1/organization/members/${MEMBER}/approve`, { body: { ok: true } });
    await fake.script("GET", "/v1/organization/members", { body: members("active"), times: 0 });

    await press(page, ".account-avatar-button");
    await press(page, ".account-menu-item");
    await page.waitForFunction(() => document.querySelector(".account-dialog input[type=email]"));
    assert.equal(await page.evaluate(() => document.querySelector(".account-form button[type=submit]").disabled), true);
    await press(page, ".account-dialog input[type=email]");
    await page.keyboard.type("ada.lovelace@example.com");
    await press(page, ".account-dialog input[type=password]");
    await page.keyboard.type("correct horse");
    await press(page, ".account-form button[type=submit]", "Sign in");

    assert.equal(await textOf(page, ".account-email"), "ada.lovelace@example.com");
    await page.waitForFunction(() => document.querySelector(".account-member-state")?.textContent === "pending · member", null, { timeout: 30000 });
    assert.equal(await textOf(page, ".account-avatar"), "AL");
    await screenshot(display.display, "account-signed-in.png");

    await press(page, ".account-member button", "Approve");
    await page.waitForFunction(() => document.querySelector(".account-member-state")?.textContent === "active · member", null, { timeout: 30000 });

    const log = await fake.log();
    const signIn = log.find((r) => r.target === "/auth/auth/v1/token?grant_type=password");
    assert.equal(signIn.body, '{"email":"ada.lovelace@example.com","password":"correct horse"}');
    const approve = log.find((r) => r.method === "POST" && r.target.startsWith("/v1/organization/members/"));
    assert.equal(approve.target, `/v1/organization/members/${MEMBER}/approve`);
    assert.equal(approve.headers.authorization, "Bearer tok-e2e");
  } finally {
    await app.stop();
    await fake.close();
  }
});
