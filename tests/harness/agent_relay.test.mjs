import assert from "node:assert/strict";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness } from "./harness.mjs";

const hello = [{ role: "user", content: "hello" }];
const managedCancelled =
  "The managed request was cancelled after it may have reached the service; usage and outcome may still be reconciling.";

async function withSignedIn(run) {
  const fake = await startFakeService();
  const deployment = deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, search: `${fake.url}/exa` });
  const harness = startHarness({ args: ["--deployment", deployment, "--secrets", "memory"] });
  try {
    await run(fake, harness);
  } finally {
    await harness.close();
    await fake.close();
  }
}

async function signIn(fake, harness) {
  await fake.script("POST", "/auth/auth/v1/token?grant_type=password", {
    body: { access_token: "tok-1", refresh_token: "ref-1", expires_in: 3600, user: { id: "u1", email: "u1@x" } },
  });
  assert.ok((await harness.call("auth_sign_in", { email: "u1@x", password: "pw" })).ok);
}

const settings = (harness, extra) =>
  harness.call("set_settings", { baseUrl: "", model: "", searchEnabled: true, providerMode: "managed", ...extra });

test("llm_chat: signed out sends nothing; an own endpoint gets the key at the trimmed address", async () => {
  await withSignedIn(async (fake, harness) => {
    assert.deepEqual((await harness.call("llm_chat", { messages: hello })).err, {
      code: "unauthorized",
      message: "Sign in to use AI",
    });
    assert.deepEqual(await fake.log(), []);

    await signIn(fake, harness);
    assert.equal((await settings(harness, { providerMode: "custom", baseUrl: `${fake.url}///`, model: "m" })).ok, null);
    assert.equal((await settings(harness, { providerMode: "custom", baseUrl: `${fake.url}///`, model: "m", apiKey: "K" })).ok, null);
    const call = { id: "c1", function: { name: "web_search", arguments: '{"query":"x"}' } };
    await fake.script("POST", "/chat/completions", {
      body: { choices: [{ finish_reason: "tool_calls", message: { content: null, tool_calls: [call] } }] },
    });
    const answer = await harness.call("llm_chat", { messages: hello, tools: [{ type: "function" }], runId: "r0" });
    assert.deepEqual(answer.ok, {
      content: null,
      tool_calls: [{ ...call, type: "function" }],
      tools_unsupported: false,
      generation: null,
    });
    const sent = (await fake.log()).at(-1);
    assert.equal(sent.target, "/chat/completions");
    assert.equal(sent.headers.authorization, "Bearer K");
    assert.deepEqual(JSON.parse(sent.body), { messages: hello, model: "m", tools: [{ type: "function" }] });

    await fake.script("POST", "/chat/completions", { status: 502, text: "<html>Bad gateway</html>", contentType: "text/html" });
    assert.deepEqual((await harness.call("llm_chat", { messages: hello })).err, {
      code: "http",
      message: "The service returned invalid JSON",
    });
    // A malformed message is refused before anything is sent.
    const before = (await fake.log()).length;
    const refused = await harness.call("llm_chat", { messages: [{ content: "no role" }] });
    assert.match(refused.err, /^invalid args `messages` for command `llm_chat`: missing field `role`/);
    assert.equal((await fake.log()).length, before);
  });
});

test("cancel_run ends a stalled request of its run and nothing else", async () => {
  await withSignedIn(async (fake, harness) => {
    await signIn(fake, harness);
    assert.equal((await harness.call("cancel_run", { runId: "never-used" })).ok, null);
    await settings(harness, {});
    await fake.script("POST", "/v1/chat/completions", { delayMs: 8000, body: {} });
    const stalled = harness.call("llm_chat", { messages: hello, runId: "run-1" });
    const other = harness.call("get_search_availability");
    await new Promise((done) => setTimeout(done, 300));
    assert.equal((await harness.call("cancel_run", { runId: "run-1" })).ok, null);
    assert.deepEqual((await stalled).err, { code: "cancelled", message: managedCancelled });
    assert.equal((await other).ok, true);

    // An own endpoint that sends its head and then stalls on the body.
    await settings(harness, { providerMode: "custom", baseUrl: fake.url, model: "m" });
    await fake.script("POST", "/chat/completions", { stallMs: 8000, body: { choices: [] } });
    const started = Date.now();
    const custom = harness.call("llm_chat", { messages: hello, runId: "run-2" });
    await new Promise((done) => setTimeout(done, 300));
    await harness.call("cancel_run", { runId: "run-2" });
    assert.deepEqual((await custom).err, { code: "cancelled", message: "cancelled" });
    assert.ok(Date.now() - started < 4000);

    // The run id is free again: a later request under it goes through.
    await fake.script("POST", "/chat/completions", { body: { choices: [{ message: { content: "back" } }] } });
    assert.equal((await harness.call("llm_chat", { messages: hello, runId: "run-2" })).ok.content, "back");
  });
});

test("web_search and web_fetch through the product service and the search API", async () => {
  await withSignedIn(async (fake, harness) => {
    await signIn(fake, harness);
    await settings(harness, { searchEnabled: false });
    assert.equal((await harness.call("get_search_availability")).ok, false);
    assert.deepEqual((await harness.call("web_search", { query: "q" })).err, {
      code: "notConfigured",
      message: "Web search is disabled — enable it in Settings",
    });

    await settings(harness, {});
    const results = Array.from({ length: 7 }, (_, i) => ({ url: `https://s${i}.org/`, title: `T${i}` }));
    await fake.script("POST", "/v1/search", { body: { results } });
    const found = (await harness.call("web_search", { query: "q", recencyDays: null, domainType: "web", runId: "r" })).ok;
    assert.equal(found.results.length, 6);
    assert.equal(found.truncated, true);
    assert.deepEqual(found.results[0], { title: "T0", url: "https://s0.org/", site: "s0.org", snippet: "" });

    for (const [url, message] of [
      ["ftp://a/", "Only http and https pages can be read (got ftp:)"],
      ["http://localhost./", "That URL points at a private or local address, which cannot be read"],
    ])
      assert.deepEqual((await harness.call("web_fetch", { url })).err, { code: "blocked", message });

    await settings(harness, { providerMode: "custom", searchApiKey: "S" });
    const text = "x".repeat(10001);
    await fake.script("POST", "/exa/contents", { body: { results: [{ url: "https://p.org/", title: "P", text }] } });
    const page = (await harness.call("web_fetch", { url: "http://172.32.0.1/" })).ok;
    assert.deepEqual({ ...page, text: page.text.length }, { url: "https://p.org/", title: "P", text: 10000, truncated: true });
    const sent = (await fake.log()).at(-1);
    assert.equal(sent.headers["x-api-key"], "S");
    assert.deepEqual(JSON.parse(sent.body).urls, ["http://172.32.0.1/"]);
  });
});
