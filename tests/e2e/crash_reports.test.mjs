// Crash reports from the real window: a failure thrown in the page reaches the
// report service (the TLS fake through the test route) without the user's
// text, password or provider key, and a native crash ends the window and is
// sent once by the next start.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { deploymentFile, splitEnvelope, startFakeService } from "../harness/fake_service.mjs";
import { until } from "../harness/harness.mjs";
import { exitOf, focusEditor, newDocumentFromWelcome, startDevAppInKeyring, startDisplay, xdotool } from "./app.mjs";
import { startReportService } from "./report_service.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

const SENTENCE = "The parties agree to merge on Friday at noon";
const PASSWORD = "pw-Marigold-4417";
const PROVIDER_KEY = "sk-own-Quillon-9083";

test("a page failure arrives without the user's text, password or provider key, and a native crash is sent once after the restart", async () => {
  const reports = await startReportService();
  const plain = await startFakeService();
  await plain.script("POST", "/auth/auth/v1/token?grant_type=password", {
    body: { access_token: "tok-crash", refresh_token: "ref-crash", expires_in: 3600, user: { id: "u-ada", email: "ada@example.com" } },
  });
  await plain.script("GET", "/v1/me", { body: { email: "ada@example.com", account_type: "personal" }, times: 0 });
  const home = mkdtempSync(join(tmpdir(), "korvel-crash-"));
  const folder = join(home, "data", "com.harrowfields.korvel");
  const deployment = deploymentFile({
    product: plain.url,
    auth: `${plain.url}/auth`,
    telemetry: plain.url,
    extra: reports.deployment,
  });
  const start = () =>
    startDevAppInKeyring({ display: display.display, home, env: { KORVEL_DEPLOYMENT_FILE: deployment, SENTRY_DSN: reports.dsn } });
  const events = async () =>
    (await reports.envelopes()).map((body) => ({ body, event: splitEnvelope(body).items[0].payload }));
  let app = await start();
  try {
    // What a report must never carry: the document's text, typed with the
    // real keyboard, the account's password and a stored provider key.
    const { page } = app;
    const signedIn = await page.evaluate((password) => window.korvelHost.invoke("auth_sign_in", JSON.stringify({ email: "ada@example.com", password })), PASSWORD);
    assert.equal(JSON.parse(signedIn).authenticated, true);
    await page.evaluate(
      ([baseUrl, apiKey]) =>
        window.korvelHost.invoke(
          "set_settings",
          JSON.stringify({ baseUrl, model: "own-model", providerMode: "custom", apiKey, searchEnabled: false, searchApiKey: null }),
        ),
      [`${plain.url}/own/v1`, PROVIDER_KEY],
    );
    assert.equal(JSON.parse(await page.evaluate(() => window.korvelHost.invoke("get_settings", "{}"))).has_api_key, true);
    await newDocumentFromWelcome(page);
    await focusEditor(display.display, page);
    await xdotool(display.display, "type", "--delay", "15", SENTENCE);
    await page.waitForFunction((text) => document.querySelector(".doc-editor").textContent.includes(text), SENTENCE, { timeout: 30000 });

    // Until the stored consent has reached the page, its reports stay in the page: throw until one arrives.
    let n = 0;
    const [first] = await until(
      async () => {
        const sent = await events();
        if (sent.length > 0) return sent;
        await app.page.evaluate(([text, i]) => setTimeout(() => {
          throw new Error(`${text} (${i})`);
        }), [SENTENCE, n++]);
        return false;
      },
      "a page report",
      30000,
    );
    for (const secret of [SENTENCE, PASSWORD, PROVIDER_KEY, home]) assert.equal(first.body.includes(secret), false, `the report holds ${secret}`);
    assert.equal(first.event.platform, "javascript");
    assert.equal(first.event.exception.values[0].type, "Error");
    assert.equal(first.event.exception.values[0].value, undefined);
    const installId = JSON.parse(readFileSync(join(folder, "settings.json"), "utf8")).install_id;
    assert.match(installId, /^[0-9a-f-]{36}$/);
    assert.equal(first.event.user.id, installId);

    // A native crash: the window ends, and only the next start sends it.
    // Deferred, so that the evaluation has returned before the window ends.
    await app.page.evaluate(() => void setTimeout(() => window.korvelHost.invoke("debug_crash", JSON.stringify({ kind: "segv" })), 200));
    await exitOf(app, 20000);
    assert.equal(existsSync(join(folder, "crash-pending")), true);
    // Page errors thrown while waiting may still arrive; the crash itself may not.
    const fatalReports = async () => (await events()).filter((e) => e.event.level === "fatal");
    assert.equal((await fatalReports()).length, 0);
    app = await start();
    await until(async () => (await fatalReports()).length > 0, "the native report", 30000);
    const fatal = await fatalReports();
    assert.equal(fatal.length, 1);
    assert.equal(fatal[0].event.exception.values[0].type, "panic");
    assert.equal(fatal[0].event.user.id, first.event.user.id);
    assert.equal(existsSync(join(folder, "crash-pending")), false);
  } finally {
    await app.stop();
    await reports.close();
    await plain.close();
  }
});
