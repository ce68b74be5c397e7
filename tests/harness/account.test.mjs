import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";

const session = (user, access, refresh, extra = {}) => ({
  access_token: access,
  refresh_token: refresh,
  expires_in: 3600,
  user: { id: user, email: `${user}@example.com` },
  ...extra,
});
const summary = { email: "u1@example.com", account_type: "personal", unknown: [1, { x: null }] };

async function withFake(run) {
  const fake = await startFakeService();
  try {
    await run(fake);
  } finally {
    await fake.close();
  }
}

function harnessFor(fake, { secrets = "memory", home = tempHome(), auth = `${fake.url}/auth` } = {}) {
  const deployment = deploymentFile({ product: fake.url, auth });
  return startHarness({ args: ["--deployment", deployment, "--secrets", secrets], env: home });
}

test("a fresh start is signed out and get_account sends nothing", async () => {
  await withFake(async (fake) => {
    const harness = harnessFor(fake);
    assert.deepEqual((await harness.call("auth_status")).ok, {
      authenticated: false,
      email: null,
      verification_required: false,
    });
    assert.deepEqual((await harness.call("get_account")).err, { code: "unauthorized", message: "Sign in to use AI" });
    assert.deepEqual(await fake.log(), []);
    await harness.close();
  });
});

test("password sign-in, account summary, and the session restored after a restart", async () => {
  await withFake(async (fake) => {
    const home = tempHome();
    const secrets = `file:${join(home.HOME, "secrets.json")}`;
    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u1", "tok-1", "ref-1") });
    await fake.script("GET", "/v1/me", { body: summary });

    const first = harnessFor(fake, { secrets, home });
    assert.deepEqual((await first.call("auth_sign_in", { email: " u1@example.com ", password: " pw " })).ok, {
      authenticated: true,
      email: "u1@example.com",
      verification_required: false,
    });
    assert.deepEqual((await first.call("get_account")).ok, {
      email: "u1@example.com",
      account_type: "personal",
      organization: null,
      default_model: null,
    });
    await first.close();

    const [signIn, me] = await fake.log();
    assert.equal(signIn.body, '{"email":" u1@example.com ","password":" pw "}'); // sent exactly as typed
    assert.equal(signIn.headers.apikey, "pk-harness-0123456789");
    assert.equal(signIn.headers.authorization, "Bearer pk-harness-0123456789");
    assert.equal(me.headers.authorization, "Bearer tok-1");

    // A new process finds the stored sign-in and refreshes it on first use.
    await fake.script("POST", "/auth/auth/v1/token?grant_type=refresh_token", { body: session("u1", "tok-2", "ref-2") });
    await fake.script("GET", "/v1/me", { body: summary });
    const second = harnessFor(fake, { secrets, home });
    assert.deepEqual((await second.call("auth_status")).ok, {
      authenticated: true,
      email: null,
      verification_required: false,
    });
    assert.equal((await second.call("get_account")).ok.email, "u1@example.com");
    assert.equal((await second.call("auth_status")).ok.email, "u1@example.com");
    await second.close();
    const log = await fake.log();
    assert.equal(log[2].body, '{"refresh_token":"ref-1"}');
    assert.equal(log[3].headers.authorization, "Bearer tok-2");
  });
});

test("sign-up: a session, a confirmation to come, or an account that exists", async () => {
  await withFake(async (fake) => {
    const harness = harnessFor(fake);
    const signup = "/auth/auth/v1/signup";
    await fake.script("POST", signup, { body: { user: { id: "u2", identities: [] } } });
    await fake.script("POST", signup, { body: { user: { id: "u2", identities: [{ id: "i" }] } } });
    await fake.script("POST", signup, { text: "not json" });
    await fake.script("POST", signup, { body: { access_token: null } });
    await fake.script("POST", signup, { body: session("u2", "tok", "ref") });
    const args = { email: "u2@example.com", password: "pw" };

    assert.deepEqual((await harness.call("auth_sign_up", args)).err, {
      code: "conflict",
      message: "An account already exists for this email. Sign in with your password or reset it.",
    });
    const pending = { authenticated: false, email: "u2@example.com", verification_required: true };
    assert.deepEqual((await harness.call("auth_sign_up", args)).ok, pending);
    assert.deepEqual((await harness.call("auth_sign_up", args)).ok, pending);
    const nullToken = (await harness.call("auth_sign_up", args)).err;
    assert.equal(nullToken.code, "parse");
    assert.match(nullToken.message, /^Invalid authentication response: access_token: /);
    assert.equal((await harness.call("auth_status")).ok.authenticated, false);
    assert.deepEqual((await harness.call("auth_sign_up", args)).ok, {
      authenticated: true,
      email: "u2@example.com",
      verification_required: false,
    });
    await harness.close();
  });
});

test("e-mail code sign-in and a password change", async () => {
  await withFake(async (fake) => {
    const harness = harnessFor(fake);
    await fake.script("POST", "/auth/auth/v1/otp", { body: {} });
    await fake.script("POST", "/auth/auth/v1/verify", { status: 400, body: { msg: "Token has expired or is invalid" } });
    await fake.script("POST", "/auth/auth/v1/verify", { body: { ...session("u3", "tok-3", "ref-3"), user: { id: "u3" } } });
    await fake.script("PUT", "/auth/auth/v1/user", { body: { email: "new@example.com" } });

    assert.deepEqual((await harness.call("auth_send_otp", { email: "u3@example.com" })).ok, {
      authenticated: false,
      email: "u3@example.com",
      verification_required: false,
    });
    assert.deepEqual((await harness.call("auth_verify_otp", { email: "u3@example.com", token: "000000" })).err, {
      code: "unauthorized",
      message: "Token has expired or is invalid",
    });
    // The reply's user has no e-mail: the typed address stands.
    assert.equal((await harness.call("auth_verify_otp", { email: "u3@example.com", token: "123456" })).ok.email, "u3@example.com");
    assert.deepEqual((await harness.call("auth_update_password", { password: "n3w" })).ok, {
      authenticated: true,
      email: "new@example.com",
      verification_required: false,
    });
    const log = await fake.log();
    assert.equal(log[0].body, '{"create_user":true,"email":"u3@example.com"}');
    assert.equal(log[2].body, '{"email":"u3@example.com","token":"123456","type":"email"}');
    assert.equal(log[3].headers.authorization, "Bearer tok-3");
    assert.equal((await harness.call("auth_verify_otp", { email: "x" })).err,
      "invalid args `token` for command `auth_verify_otp`: command auth_verify_otp missing required key token");

    await fake.script("POST", "/auth/auth/v1/logout?scope=local", { status: 204, text: "" });
    assert.equal((await harness.call("auth_sign_out")).ok, null);
    const logout = (await fake.log()).at(-1);
    assert.equal(logout.target, "/auth/auth/v1/logout?scope=local");
    assert.equal(logout.headers.authorization, "Bearer tok-3");
    assert.equal(logout.body, "");
    assert.deepEqual((await harness.call("auth_update_password", { password: "x" })).err, {
      code: "unauthorized",
      message: "Sign in to use AI",
    });
    await harness.close();
  });
});

test("service failures map to their codes", async () => {
  await withFake(async (fake) => {
    const harness = harnessFor(fake);
    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u4", "tok-4", "ref-4") });
    await harness.call("auth_sign_in", { email: "u4@example.com", password: "pw" });
    await fake.script("GET", "/v1/me", { status: 500, text: "boom" });
    await fake.script("GET", "/v1/me", { status: 429, body: { error: { code: "daily_limit_reached", message: "Come back tomorrow" } } });
    await fake.script("GET", "/v1/me", { body: { email: "u4@example.com", account_type: "Personal" } });
    assert.deepEqual((await harness.call("get_account")).err, { code: "http", message: "Service error (500): boom" });
    assert.deepEqual((await harness.call("get_account")).err, { code: "dailyLimitReached", message: "Come back tomorrow" });
    const invalid = (await harness.call("get_account")).err;
    assert.equal(invalid.code, "parse");
    assert.match(invalid.message, /^Invalid account response: account_type: /);
    await harness.close();
  });
});

test("sign-out with the auth service gone answers null and removes the stored token", async () => {
  await withFake(async (fake) => {
    const authService = await startFakeService();
    const home = tempHome();
    const secrets = `file:${join(home.HOME, "secrets.json")}`;
    await authService.script("POST", "/auth/v1/token?grant_type=password", { body: session("u5", "tok-5", "ref-5") });
    const harness = harnessFor(fake, { secrets, home, auth: authService.url });
    assert.equal((await harness.call("auth_sign_in", { email: "u5@example.com", password: "pw" })).ok.authenticated, true);
    await authService.close(); // the logout request now finds nobody listening
    const started = Date.now();
    assert.equal((await harness.call("auth_sign_out")).ok, null);
    assert.ok(Date.now() - started < 30000);
    assert.deepEqual((await harness.call("auth_status")).ok, { authenticated: false, email: null, verification_required: false });
    await harness.close();

    // The next process finds nothing stored; signing out again sends nothing.
    const again = harnessFor(fake, { secrets, home });
    assert.equal((await again.call("auth_status")).ok.authenticated, false);
    assert.equal((await again.call("auth_sign_out")).ok, null);
    await again.close();
    assert.deepEqual(await fake.log(), []);
  });
});

test("sign-out before the stored sign-in was restored deletes it without a logout request", async () => {
  await withFake(async (fake) => {
    const home = tempHome();
    const secrets = `file:${join(home.HOME, "secrets.json")}`;
    await fake.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u6", "tok-6", "ref-6") });
    const first = harnessFor(fake, { secrets, home });
    await first.call("auth_sign_in", { email: "u6@example.com", password: "pw" });
    await first.close();
    const second = harnessFor(fake, { secrets, home });
    assert.equal((await second.call("auth_sign_out")).ok, null);
    assert.equal((await second.call("auth_status")).ok.authenticated, false);
    await second.close();
    assert.equal((await fake.log()).length, 1);
  });
});
