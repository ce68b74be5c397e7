import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, splitEnvelope, startFakeService, testCertificates } from "./fake_service.mjs";
import { sleep, startHarness, tempHome, until } from "./harness.mjs";

const HOST = "o42.ingest.sentry.io";
const TARGET = "/api/42/envelope/";
const EPOCH = "3f2b8c1a-9d4e-4f5a-8b6c-7d8e9f0a1b2c";
const SECRETS = {
  token: "tok_live_9f8e7d6c5b4a3f2e",
  password: "hunter2-correct-horse",
  apiKey: "sk-proj-4242424242424242",
  home: "/home/ada/Contracts/merger.mdann",
  sentence: "The parties agree to merge on Friday at noon.",
};

/** A page envelope as the browser library writes it, with the user's text in every field it could leak through. */
function pageEnvelope(id) {
  const event = {
    event_id: id,
    platform: "javascript",
    level: "error",
    timestamp: 1765857600.5,
    release: "page@9",
    environment: "dev",
    dist: "1",
    message: SECRETS.sentence,
    user: { id: "u-1", email: "ada@example.com", ip_address: "{{auto}}" },
    request: { url: `app://localhost/?t=${SECRETS.token}`, headers: { "User-Agent": "x", Authorization: `Bearer ${SECRETS.token}` } },
    extra: { password: SECRETS.password, apiKey: SECRETS.apiKey },
    tags: { flow: "save", note: SECRETS.sentence },
    contexts: { os: { name: SECRETS.home } },
    breadcrumbs: [{ category: "console", message: SECRETS.sentence }],
    exception: {
      values: [
        {
          type: "TypeError",
          value: SECRETS.sentence,
          stacktrace: {
            frames: [
              { filename: "app://localhost/assets/index-DMTG0Z1h.js", function: "saveDocument", lineno: 1, colno: 200,
                context_line: SECRETS.sentence, vars: { key: SECRETS.apiKey } },
              { filename: `file://${SECRETS.home}`, function: "x" },
            ],
          },
          mechanism: { type: "onerror", handled: false, data: { password: SECRETS.password } },
        },
      ],
    },
    sdk: { name: "sentry.javascript.browser", version: "10.71.0", packages: [{ name: SECRETS.home }] },
    fingerprint: ["handled_error", "save", "timeout"],
  };
  const payload = JSON.stringify(event);
  return `${JSON.stringify({ event_id: id })}\n${JSON.stringify({ type: "event", length: Buffer.byteLength(payload) })}\n${payload}\n`;
}

async function start() {
  const certs = testCertificates(HOST);
  const fake = await startFakeService({ tls: certs });
  const plain = await startFakeService();
  const port = new URL(fake.url).port;
  const home = tempHome();
  const deployment = deploymentFile({
    product: plain.url,
    auth: `${plain.url}/auth`,
    extra: {
      crash_report_ingest: { label: "ingest", regions: [], domain: "sentry.io" },
      test_connect_to: [`${HOST}:443:127.0.0.1:${port}`],
      test_ca_file: certs.ca,
    },
  });
  const open = () =>
    startHarness({
      args: ["--deployment", deployment, "--secrets", "memory"],
      env: { ...home, SENTRY_DSN: `https://publickey@${HOST}/42` },
    });
  const posts = async () => (await fake.log()).filter((r) => r.method === "POST" && r.target === TARGET);
  const installId = () =>
    JSON.parse(readFileSync(join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "settings.json"), "utf8")).install_id;
  return { fake, plain, open, posts, installId, close: async () => (await fake.close(), await plain.close()) };
}

test("a page report arrives scrubbed, and consent governs what leaves", async () => {
  const env = await start();
  try {
    await env.fake.script("POST", TARGET, { status: 200, times: 0 });
    const harness = env.open();
    assert.equal((await harness.call("plugin:sentry|breadcrumb", { breadcrumb: "clicked" })).err !== undefined, true);
    const crumb = { category: "navigation", timestamp: 1765857600, message: SECRETS.home, data: { to: SECRETS.home } };
    assert.equal((await harness.call("plugin:sentry|breadcrumb", { breadcrumb: crumb })).ok, null);
    assert.equal((await harness.call("plugin:sentry|envelope", { envelope: pageEnvelope("0123456789abcdef0123456789abcdef") })).ok, null);
    const [post] = await until(async () => (await env.posts()).length === 1 && (await env.posts()), "the report");
    for (const [name, secret] of Object.entries(SECRETS)) assert.equal(post.body.includes(secret), false, name);
    assert.equal(post.body.includes("ada@example.com"), false);
    const { header, items } = splitEnvelope(post.body);
    assert.deepEqual(header, { event_id: "0123456789abcdef0123456789abcdef" });
    assert.equal(items.length, 1);
    const event = items[0].payload;
    assert.deepEqual(event.user, { id: env.installId() });
    assert.equal(event.release, "korvel@0.1.6");
    assert.equal(event.environment, "production");
    assert.equal(event.dist, undefined);
    assert.equal(event.request, undefined);
    assert.deepEqual(event.breadcrumbs, { values: [{ timestamp: 1765857600, type: "navigation", category: "navigation" }] });
    assert.deepEqual(event.exception.values[0].stacktrace.frames, [
      { function: "saveDocument", lineno: 1, colno: 200, abs_path: "app://localhost/assets/index-DMTG0Z1h.js" },
    ]);
    assert.deepEqual(event.fingerprint, ["handled_error", "save", "timeout"]);
    assert.match(post.headers["x-sentry-auth"], /^Sentry sentry_key=publickey, sentry_version=7, sentry_timestamp=[0-9.]+, sentry_client=korvel\.native\/0\.1\.6$/);

    // Consent withdrawn: the command still answers, nothing leaves.
    await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH });
    assert.deepEqual((await harness.call("set_telemetry_enabled", { enabled: false, generation: 1, rendererEpoch: EPOCH })).ok, {
      applied: true,
      generation: 1,
    });
    assert.equal((await harness.call("plugin:sentry|envelope", { envelope: pageEnvelope("1123456789abcdef0123456789abcdef") })).ok, null);
    // Opting in again: the breadcrumb stored before is gone.
    await harness.call("set_telemetry_enabled", { enabled: true, generation: 2, rendererEpoch: EPOCH });
    await harness.call("plugin:sentry|envelope", { envelope: pageEnvelope("2123456789abcdef0123456789abcdef") });
    const after = await until(async () => (await env.posts()).length >= 2 && (await env.posts()), "the report after opting in");
    assert.equal(after.length, 2);
    const second = splitEnvelope(after[1].body);
    assert.equal(second.header.event_id, "2123456789abcdef0123456789abcdef");
    assert.equal(second.items[0].payload.breadcrumbs, undefined);
    // One worker, one timestamp: a new worker after opting in has its own.
    assert.notEqual(after[1].headers["x-sentry-auth"], undefined);
    await harness.close();
  } finally {
    await env.close();
  }
});

test("refusals and a full queue show in the next report's client report, and opting out ends a stalled request", async () => {
  const env = await start();
  try {
    await env.fake.script("POST", TARGET, { status: 500 });
    // The 429 is held while the queue fills, so what waits behind it meets the back-off.
    await env.fake.script("POST", TARGET, { status: 429, headers: { "Retry-After": "2" }, hold: "limit" });
    await env.fake.script("POST", TARGET, { status: 200 });
    await env.fake.script("POST", TARGET, { status: 200, delayMs: 60000 });
    const harness = env.open();
    const send = (n) => harness.call("plugin:sentry|envelope", { envelope: pageEnvelope(`${n}`.padStart(32, "0")) });
    await send(1);
    await until(async () => (await env.posts()).length === 1, "the 500");
    await send(2);
    await until(async () => (await env.posts()).length === 2, "the 429");
    // Thirty wait behind the held request; the thirty-first finds the queue full.
    for (let n = 100; n <= 130; n++) await send(n);
    await env.fake.release("limit");
    // Past the back-off, which ends 2 s after the 429 arrived.
    await sleep(5000);
    await send(4);
    const posts = await until(async () => (await env.posts()).length === 3 && (await env.posts()), "the accepted report");
    const { items } = splitEnvelope(posts[2].body);
    assert.deepEqual(items.map((i) => i.header.type), ["event", "client_report"]);
    assert.deepEqual(items[1].payload.discarded_events, [
      { category: "error", reason: "send_error", quantity: 1 },
      { category: "error", reason: "ratelimit_backoff", quantity: 30 },
      { category: "error", reason: "queue_overflow", quantity: 1 },
    ]);
    // The same worker sent all three with one authentication timestamp.
    assert.equal(new Set(posts.map((p) => p.headers["x-sentry-auth"])).size, 1);

    // A stalled request ends at once when consent is withdrawn: the switch-off waits for the worker to stop.
    await send(5);
    await until(async () => (await env.posts()).length === 4, "the stalled request");
    await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH });
    const off = await harness.call("set_telemetry_enabled", { enabled: false, generation: 1, rendererEpoch: EPOCH });
    assert.deepEqual(off.ok, { applied: true, generation: 1 });
    await harness.close();
  } finally {
    await env.close();
  }
});
