// The account corner in the window's page: the avatar menu, the sign-in
// dialog and an admin's member list, against an account service kept in the page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { shot, startPage } from "./pageServer.mjs";

let harness;
before(async () => (harness = await startPage()));
after(() => harness?.stop());

/** Answers the account commands from `scenario`; every call is logged in window.korvelHostCalls. */
function accountService(scenario) {
  const base = window.korvelHost.invoke;
  const state = structuredClone(scenario);
  window.accountState = state;
  const status = () => ({ authenticated: state.signedIn, email: state.signedIn ? state.account.email : null, verification_required: false });
  const answers = {
    auth_status: () => status(),
    get_account: () => {
      if (!state.signedIn) throw { code: "unauthorized", message: "Sign in to use AI" };
      return state.account;
    },
    auth_sign_up: (args) => ({ authenticated: false, email: args.email, verification_required: true }),
    get_organization: () => ({ organization: { id: "o1", name: state.account.organization.name, status: null } }),
    get_organization_members: () => ({ members: state.members }),
    organization_member_action: ({ userId, action }) => {
      const member = state.members.find((m) => m.user_id === userId);
      member.status = { approve: "active", deny: "denied", deactivate: "deactivated" }[action];
      return { ok: true };
    },
    organization_member_role: ({ userId, role }) => {
      state.members.find((m) => m.user_id === userId).role = role;
      return { ok: true };
    },
  };
  window.korvelHost.invoke = async (name, argsJson) => {
    const answer = answers[name];
    if (!answer) return base(name, argsJson);
    const args = JSON.parse(argsJson);
    window.korvelHostCalls.push({ name, args });
    return JSON.stringify(answer(args));
  };
}

const texts = (page, selector) => page.locator(selector).allTextContents();
const calls = (page, name) => page.evaluate((name) => window.korvelHostCalls.filter((c) => c.name === name), name);

test("signed out: the menu opens the sign-in dialog; sign-up moves to the code step", async () => {
  const { page, errors } = await harness.newPage({ host: [accountService, { signedIn: false }] });
  const avatar = page.getByRole("button", { name: "Account menu" });
  await avatar.waitFor();
  assert.equal(await avatar.getAttribute("title"), "Account, settings and help");
  assert.equal(await page.locator(".account-avatar.anonymous svg").count(), 1);
  await avatar.click();
  await page.getByRole("menuitem", { name: "Account…" }).click();

  const dialog = page.getByRole("dialog", { name: "Account" });
  await dialog.getByRole("tab", { name: "Password sign in", selected: true }).waitFor();
  const signIn = dialog.getByRole("button", { name: "Sign in", exact: true });
  assert.equal(await signIn.isDisabled(), true);
  await dialog.getByLabel("Email").fill("   ");
  assert.equal(await signIn.isDisabled(), true);
  await dialog.getByLabel("Email").fill("ada@example.com");
  assert.equal(await signIn.isDisabled(), false);
  assert.equal(await dialog.getByLabel("Password").getAttribute("autocomplete"), "current-password");
  assert.equal(await dialog.getByRole("button", { name: "Forgot password? Reset with a code" }).count(), 1);
  await shot(page, "account-sign-in.png");

  await dialog.getByRole("tab", { name: "Create account" }).click();
  await dialog.getByLabel("Email").fill("ada@example.com");
  await dialog.getByLabel("Password").fill("pw");
  await dialog.getByRole("button", { name: "Create account", exact: true }).click();
  await dialog.getByText("Enter the verification code sent to your email.").waitFor();
  await dialog.getByRole("tab", { name: "Email code", selected: true }).waitFor();
  assert.equal(await dialog.getByLabel("One-time code").getAttribute("autocomplete"), "one-time-code");
  const resend = dialog.getByRole("button", { name: /^Resend code/ });
  // A loaded machine may already have ticked a second off; the exact start is the unit tests' (fake clock).
  const seconds = Number((await resend.textContent()).match(/^Resend code in (\d+)s$/)?.[1]);
  assert.ok(seconds >= 1 && seconds <= 60, `a countdown of at most 60 s, not ${seconds}`);
  assert.equal(await resend.isDisabled(), true);
  await page.waitForFunction((start) => {
    const left = document.querySelector(".account-dialog")?.textContent.match(/Resend code in (\d+)s/);
    return left !== null && left !== undefined && Number(left[1]) < start;
  }, seconds);
  await shot(page, "account-code-step.png");

  // Escape closes the dialog; an unauthorized failure elsewhere opens it again, reset.
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await page.evaluate(() => window.dispatchEvent(new Event("korvel:auth-required")));
  await dialog.getByRole("tab", { name: "Password sign in", selected: true }).waitFor();
  assert.equal(await dialog.getByLabel("Email").inputValue(), "");
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("an organization admin sees the members and changes them", async () => {
  const member = (user_id, email, role, status) => ({ user_id, email, role, status, created_at: "2026-01-02T03:04:05Z" });
  const scenario = {
    signedIn: true,
    account: {
      email: "jane.doe+work@example.com",
      account_type: "organization",
      organization: { id: "o1", name: "Harrowfields", status: null, role: "admin", membership: "active" },
      default_model: null,
    },
    members: [
      member("u1", "bo@example.com", "member", "pending"),
      member("u2", "cy@example.com", "owner", "active"),
      member("u3", "jane.doe+work@example.com", "admin", "active"),
      member("u4", "di@example.com", "member", "deactivated"),
    ],
  };
  const { page, errors } = await harness.newPage({ host: [accountService, scenario] });
  // The session restored at start shows in the avatar before the dialog opens.
  await page.locator(".account-avatar", { hasText: "JD" }).waitFor();
  const avatar = page.getByRole("button", { name: "Account menu" });
  assert.equal(await avatar.getAttribute("title"), "Signed in as jane.doe+work@example.com — account, settings and help");
  await avatar.click();
  assert.deepEqual(await texts(page, ".account-menu-second"), [
    "Signed in as jane.doe+work@example.com",
    "Ctrl+,",
    "Browse requests and vote (opens in browser)",
    "See what's planned and vote (opens in browser)",
  ]);
  await page.getByRole("menuitem", { name: /^Account…/ }).click();

  const dialog = page.getByRole("dialog", { name: "Account" });
  const members = dialog.getByRole("region", { name: "Members" });
  await members.waitFor();
  assert.deepEqual(await texts(page, ".account-member-state"), ["pending · member", "active · member", "active · admin", "deactivated · member"]);
  const rowButtons = await page.locator(".account-member").evaluateAll((rows) =>
    rows.map((row) => [...row.querySelectorAll("button")].map((b) => b.textContent)),
  );
  assert.deepEqual(rowButtons, [["Approve", "Deny"], ["Make admin", "Deactivate"], ["Make member", "Deactivate"], []]);
  await shot(page, "account-members.png");

  await page.evaluate(() => {
    window.holdAction = new Promise((resolve) => (window.releaseAction = resolve));
    const invoke = window.korvelHost.invoke;
    window.korvelHost.invoke = async (name, args) => {
      if (name === "organization_member_action") await window.holdAction;
      return invoke(name, args);
    };
  });
  await members.getByRole("button", { name: "Approve" }).click();
  // While it runs every button is disabled.
  assert.equal(await members.getByRole("button", { name: "Make admin" }).isDisabled(), true);
  await page.evaluate(() => window.releaseAction());
  await page.waitForFunction(() => document.querySelector(".account-member-state")?.textContent === "active · member");
  await members.getByRole("button", { name: "Make admin" }).first().click();
  await page.waitForFunction(() => document.querySelectorAll(".account-member-state")[0]?.textContent === "active · admin");
  assert.deepEqual((await calls(page, "organization_member_action")).map((c) => c.args), [{ userId: "u1", action: "approve" }]);
  assert.deepEqual((await calls(page, "organization_member_role")).map((c) => c.args), [{ userId: "u1", role: "admin" }]);
  assert.deepEqual(errors, []);
  await page.context().close();
});
