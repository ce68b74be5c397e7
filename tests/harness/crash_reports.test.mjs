import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, splitEnvelope, startFakeService, testCertificates } from "./fake_service.mjs";
import { sleep, startHarness, tempHome, until } from "./harness.mjs";
import { session } from "./sync_devices.mjs";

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

async function start({ sync = false } = {}) {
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
  const switches = join(home.HOME, "switches.json");
  writeFileSync(switches, JSON.stringify({ cloud_sync_enabled: sync, voice_editing_enabled: false }));
  const open = () =>
    startHarness({
      args: ["--deployment", deployment, "--switches", switches, "--secrets", "memory"],
      env: { ...home, SENTRY_DSN: `https://publickey@${HOST}/42` },
    });
  const posts = async () => (await fake.log()).filter((r) => r.method === "POST" && r.target === TARGET);
  const installId = () =>
    JSON.parse(readFileSync(join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "settings.json"), "utf8")).install_id;
  const folder = join(home.XDG_DATA_HOME, "com.harrowfields.korvel");
  return { fake, plain, home, open, posts, installId, folder, close: async () => (await fake.close(), await plain.close()) };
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

// What must never reach the service, whatever member of an event carries it.
const SENTINELS = {
  sentence: "The parties agree to merge on Friday at noon.",
  path: "/home/ada/Contracts/merger.mdann",
  email: "ada.lovelace@example.org",
  token: "tok_live_77aa88bb99cc00dd",
};

/** A page event the typed reading accepts, with one hostile change. */
function hostileEvent(id, change) {
  const event = {
    event_id: id,
    platform: "javascript",
    level: "error",
    timestamp: 1765857600.5,
    tags: { flow: "save", handled: "true", code: "timeout" },
    exception: {
      values: [
        {
          type: "TypeError",
          stacktrace: { frames: [{ abs_path: "app://localhost/assets/index-DMTG0Z1h.js", function: "save", lineno: 1, colno: 2 }] },
          mechanism: { type: "onerror", handled: false },
        },
      ],
    },
    sdk: { name: "sentry.javascript.browser", version: "10.71.0" },
    fingerprint: ["handled_error", "save", "timeout"],
  };
  change(event);
  return event;
}

function envelopeOf(event, items = []) {
  const payload = JSON.stringify(event);
  const lines = [JSON.stringify({ event_id: event.event_id }), JSON.stringify({ type: "event", length: Buffer.byteLength(payload) }), payload];
  for (const item of items) lines.push(JSON.stringify({ type: item.type }), item.payload);
  return `${lines.join("\n")}\n`;
}

const { sentence, path, email, token } = SENTINELS;
const frame0 = (e) => e.exception.values[0].stacktrace.frames[0];
const HOSTILE = [
  ["an unknown member", (e) => (e.note = sentence)],
  ["spans", (e) => (e.spans = [{ op: "db", description: path, data: { user: email } }])],
  ["measurements", (e) => (e.measurements = { [email]: { value: 1, unit: token } })],
  ["_meta", (e) => (e._meta = { message: { "": { rem: [[sentence, "x"]] } } })],
  ["transaction_info", (e) => (e.transaction_info = { source: path })],
  ["start_timestamp as text", (e) => (e.start_timestamp = token)],
  ["free-text level", (e) => (e.level = sentence)],
  ["a text timestamp", (e) => (e.timestamp = path)],
  ["an event_id that is not hexadecimal", (e) => (e.event_id = token)],
  ["an unknown member of an exception value", (e) => (e.exception.values[0].note = email)],
  ["mechanism.source and unknown mechanism members", (e) => Object.assign(e.exception.values[0].mechanism, { source: path, synthetic: sentence, exception_id: token })],
  ["unknown and mistyped frame members", (e) => Object.assign(frame0(e), { note: token, lineno: sentence, in_app: email, platform: path, debug_id: token })],
  ["nested members of a stack trace", (e) => Object.assign(e.exception.values[0].stacktrace, { registers: { rip: token }, lang: sentence, snapshot: { path } })],
  ["contexts", (e) => (e.contexts = { trace: { trace_id: token, op: sentence }, device: { name: email } })],
  ["a 1 MiB string", (e) => (e.blob = `${"x".repeat(1 << 20)}${sentence}`)],
  ["members named like known ones in another case", (e) => Object.assign(e, { Message: sentence, USER: { email }, Level: path, Tags: { token }, EXCEPTION: { values: [{ type: token }] } })],
  ["tags named like known ones in another case", (e) => Object.assign(e.tags, { Flow: sentence, CODE: token, note: path })],
  ["the page's own user and sdk members", (e) => Object.assign(e, { user: { id: email, username: sentence }, sdk: { name: "sentry.javascript.browser", version: "10.71.0", settings: { infer_ip: token }, extra: path } })],
];

test("hostile page events reach the ingest only as the rules build them, and with consent off nothing leaves", async () => {
  const env = await start();
  try {
    await env.fake.script("POST", TARGET, { status: 200, times: 0 });
    const harness = env.open();
    const send = async (envelope) => assert.equal((await harness.call("plugin:sentry|envelope", { envelope })).ok, null);
    // A breadcrumb whose members are free text where the protocol has words and numbers.
    const crumb = { category: "navigation", level: sentence, timestamp: path, type: token, message: email };
    assert.equal((await harness.call("plugin:sentry|breadcrumb", { breadcrumb: crumb })).ok, null);
    const ids = HOSTILE.map((_, n) => `${n + 1}`.padStart(32, "a"));
    for (const [n, [, change]] of HOSTILE.entries()) await send(envelopeOf(hostileEvent(ids[n], change)));
    // The raw path: a breadcrumbs element that is no object fails the typed reading.
    const raw = hostileEvent("f".repeat(32), (e) => {
      e.breadcrumbs = [sentence, { category: "error", level: token, timestamp: email, data: { path } }];
      e.debug_meta = { images: [{ type: "sourcemap", code_file: "app://localhost/assets/index-DMTG0Z1h.js", debug_id: "0".repeat(32), note: sentence }], sdk_info: { path } };
      e.surplus = { token };
    });
    await send(envelopeOf(raw));
    const posts = await until(async () => (await env.posts()).length === HOSTILE.length + 1 && (await env.posts()), "every report");
    for (const [n, post] of posts.entries()) {
      for (const [name, sentinel] of Object.entries(SENTINELS)) assert.equal(post.body.includes(sentinel), false, `${HOSTILE[n]?.[0] ?? "raw"}: ${name}`);
      const { header, items } = splitEnvelope(post.body);
      assert.equal(items.length, 1);
      const event = items[0].payload;
      assert.match(event.event_id, /^[0-9a-f]{32}$/);
      assert.equal(header.event_id, event.event_id);
      assert.equal(event.exception.values[0].type, "TypeError");
      assert.ok(["error", undefined].includes(event.level), event.level);
      assert.ok(event.timestamp === undefined || typeof event.timestamp === "number");
      const allowed = ["event_id", "timestamp", "level", "platform", "server_name", "release", "environment", "user", "tags", "breadcrumbs", "exception", "stacktrace", "fingerprint", "sdk", "debug_meta"];
      assert.deepEqual(Object.keys(event).filter((key) => !allowed.includes(key)), [], HOSTILE[n]?.[0]);
      assert.deepEqual(Object.keys(event.exception.values[0]).sort(), ["mechanism", "stacktrace", "type"]);
      assert.deepEqual(event.exception.values[0].mechanism, { type: "onerror", handled: false });
      assert.deepEqual(event.tags, { flow: "save", handled: "true", code: "timeout" });
      assert.deepEqual(event.breadcrumbs.values.at(-1), n < HOSTILE.length ? { type: "navigation", category: "navigation" } : { type: "error", category: "error" });
    }
    const ids1 = posts.slice(0, HOSTILE.length).map((p) => splitEnvelope(p.body).items[0].payload.event_id);
    assert.deepEqual(ids1.filter((id, n) => id !== ids[n]).length, 1, "only the event id that is not hexadecimal was replaced");
    assert.deepEqual(splitEnvelope(posts.at(-1).body).items[0].payload.debug_meta, {
      images: [{ type: "sourcemap", code_file: "app://localhost/assets/index-DMTG0Z1h.js", debug_id: "0".repeat(32) }],
    });

    // Consent withdrawn: every hostile event is answered, none is posted; the next one after opting in is the only one.
    await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH });
    assert.equal((await harness.call("set_telemetry_enabled", { enabled: false, generation: 1, rendererEpoch: EPOCH })).ok.applied, true);
    for (const [n, [, change]] of HOSTILE.entries()) await send(envelopeOf(hostileEvent(ids[n], change)));
    await send(envelopeOf(raw));
    assert.equal((await harness.call("set_telemetry_enabled", { enabled: true, generation: 2, rendererEpoch: EPOCH })).ok.applied, true);
    await send(envelopeOf(hostileEvent("e".repeat(32), () => {})));
    const after = await until(async () => (await env.posts()).length > posts.length && (await env.posts()), "the report after opting in");
    assert.equal(after.length, posts.length + 1);
    assert.equal(splitEnvelope(after.at(-1).body).header.event_id, "e".repeat(32));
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

test("a crash is sent once at the next start with consent, and never without", async () => {
  const env = await start();
  const pending = join(env.folder, "crash-pending");
  try {
    await env.fake.script("POST", TARGET, { status: 200, times: 0 });
    let harness = env.open();
    await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH });
    const before = Math.floor(Date.now() / 1000);
    harness.send({ cmd: "debug_crash", args: { kind: "segv" }, id: 99 });
    assert.equal(await harness.exited, null);
    assert.equal(statSync(pending).mode & 0o777, 0o600);
    assert.doesNotMatch(readFileSync(pending, "utf8"), /home|\/tmp\//);
    assert.equal((await env.posts()).length, 0);

    harness = env.open();
    const [post] = await until(async () => (await env.posts()).length === 1 && (await env.posts()), "the crash report");
    assert.equal(existsSync(pending), false);
    const event = splitEnvelope(post.body).items[0].payload;
    assert.equal(event.level, "fatal");
    assert.equal(event.platform, "native");
    assert.deepEqual(event.user, { id: env.installId() });
    assert.ok(event.timestamp >= before && event.timestamp <= Date.now() / 1000, "the crash's own time");
    const [exception] = event.exception.values;
    assert.equal(exception.type, "panic");
    assert.deepEqual(exception.mechanism, { type: "panic", handled: false });
    // The crashing thread, named: the command's own code, with its source file and line.
    const named = exception.stacktrace.frames.filter((f) => f.filename === "src/crash_reporting/native.cpp");
    assert.ok(named.length > 0 && named.every((f) => /^_Z/.test(f.function) && f.lineno > 0), JSON.stringify(exception.stacktrace));
    assert.equal(post.body.includes(env.folder), false);

    // An uncaught exception is reported before the abort, and the abort adds no second report.
    harness.send({ cmd: "debug_crash", args: { kind: "terminate" }, id: 98 });
    await harness.exited;
    assert.equal((await env.posts()).length, 2);
    assert.equal(splitEnvelope((await env.posts())[1].body).items[0].payload.exception.values[0].type, "panic");
    assert.equal(existsSync(pending), false);

    // Consent withdrawn before the next start: the crash's file goes unsent.
    harness = env.open();
    await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH });
    harness.send({ cmd: "debug_crash", args: { kind: "abort" }, id: 97 });
    await harness.exited;
    assert.equal(existsSync(pending), true);
    writeFileSync(join(env.folder, "telemetry-disabled"), "disabled\n");
    harness = env.open();
    assert.equal((await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH })).ok.consented, false);
    assert.equal(existsSync(pending), false);
    // And while it is off, a crash writes nothing at all.
    harness.send({ cmd: "debug_crash", args: { kind: "segv" }, id: 96 });
    await harness.exited;
    assert.equal(existsSync(pending), false);
    assert.equal((await env.posts()).length, 2);
  } finally {
    await env.close();
  }
});

test("a SENTRY_DSN that fails the endpoint check leaves the program without the relay; none at all keeps it", async () => {
  const home = tempHome();
  const call = async (env) => {
    const harness = startHarness({ env: { ...home, ...env } });
    const answers = [
      await harness.call("plugin:sentry|envelope", { envelope: pageEnvelope("0123456789abcdef0123456789abcdef") }),
      await harness.call("plugin:sentry|breadcrumb", { breadcrumb: { category: "navigation" } }),
    ];
    await harness.close();
    return answers;
  };
  for (const dsn of [`https://publickey@${HOST}:8443/42`, `https://publickey@${HOST}/42?x=1`, "http://publickey@o42.ingest.sentry.io/42"])
    assert.deepEqual((await call({ SENTRY_DSN: dsn })).map((answer) => answer.err), ["plugin sentry not found", "plugin sentry not found"], dsn);
  assert.deepEqual((await call({})).map((answer) => answer.ok), [null, null]);
});

test("a failing sync pass is reported once for its streak, with only the words the rules allow", async () => {
  const env = await start({ sync: true });
  try {
    await env.fake.script("POST", TARGET, { status: 200, times: 0 });
    const harness = env.open();
    await env.plain.script("POST", "/auth/auth/v1/token?grant_type=password", { body: session("u1") });
    assert.equal((await harness.call("auth_sign_in", { email: "u1@example.com", password: "pw" })).ok.authenticated, true);
    const library = join(env.home.HOME, "Library");
    mkdirSync(library);
    await env.plain.documents({ config: { offline: true } });
    const generation = (await harness.call("get_sync_status", { path: null })).ok.access_generation;
    assert.equal((await harness.call("set_sync_enabled", { enabled: true, folder: library, expectedGeneration: generation })).ok.enabled, true);
    const [post] = await until(async () => (await env.posts()).length >= 1 && (await env.posts()), "the sync failure report");
    const event = splitEnvelope(post.body).items[0].payload;
    assert.equal(event.platform, "native");
    assert.deepEqual(event.tags, { handled: "true", flow: "sync", code: "http", stage: "cycle" });
    assert.deepEqual(event.fingerprint, ["sync_failure", "cycle", "http"]);
    assert.deepEqual(event.exception.values.map((value) => [value.type, value.mechanism]), [["AppError", { type: "generic", handled: true }]]);
    assert.deepEqual(event.user, { id: env.installId() });
    assert.equal(post.body.includes(library), false);
    // Another pass fails the same way: the streak is already reported.
    const failedPasses = () => env.plain.log().then((log) => log.filter((r) => r.target.startsWith("/v1/documents")).length);
    const seen = await failedPasses();
    await harness.call("sync_now", { expectedGeneration: (await harness.call("get_sync_status", { path: null })).ok.access_generation });
    await until(async () => (await failedPasses()) > seen, "a second failed pass");
    await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH });
    assert.equal((await env.posts()).length, 1);
    await harness.close();
  } finally {
    await env.close();
  }
});
