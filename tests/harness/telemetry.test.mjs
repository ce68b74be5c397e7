import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { sleep, startHarness, tempHome, until } from "./harness.mjs";

const EPOCH = "3f2b8c1a-9d4e-4f5a-8b6c-7d8e9f0a1b2c";

test("usage signals reach the ingestion service, and withdrawing consent stops them for good", async () => {
  const fake = await startFakeService();
  const home = tempHome();
  const folder = join(home.XDG_DATA_HOME, "com.harrowfields.korvel");
  const queue = join(folder, "telemetry-queue.json");
  const deployment = deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, telemetry: fake.url });
  const start = () =>
    startHarness({ args: ["--deployment", deployment, "--secrets", "memory", "--telemetry-interval-ms", "300"], env: home });
  const posts = async () => (await fake.log()).filter((r) => r.method === "POST" && r.target === "/v2/");
  try {
    // The first refusal is held until the test has read the queue; two more follow.
    await fake.script("POST", "/v2/", { status: 503, hold: "read" });
    await fake.script("POST", "/v2/", { status: 503, times: 2 });
    await fake.script("POST", "/v2/", { status: 200, times: 0 });
    let harness = start();
    // A refused post leaves the queue as it was: the first post carried exactly its bytes.
    const [first] = await until(async () => (await posts()).length >= 1 && (await posts()), "the first post");
    const bytes = readFileSync(queue, "utf8");
    assert.equal(first.body, bytes);
    assert.equal(first.headers["content-type"], "application/json");
    const launched = JSON.parse(bytes);
    assert.deepEqual(launched.map((s) => s.type), ["App.launched"]);
    const settings = JSON.parse(readFileSync(join(folder, "settings.json"), "utf8"));
    assert.equal(launched[0].clientUser, settings.install_id);
    assert.equal(launched[0].payload["TelemetryDeck.Device.platform"], "Linux");
    await fake.release("read");
    // A 503 keeps the batch: it is sent again until it is accepted, and the file goes.
    await until(async () => (await posts()).length >= 4, "the accepted post");
    assert.equal((await posts())[3].body, bytes);
    await until(() => !existsSync(queue), "the queue file to go");

    assert.equal((await harness.call("send_signal", { kind: "Document.saved", payload: { commentCount: "2" } })).ok, null);
    const saved = await until(
      async () => (await posts()).find((p) => p.body.includes("Document.saved")),
      "Document.saved to be posted",
    );
    assert.deepEqual(JSON.parse(saved.body)[0].payload.commentCount, "2");
    assert.equal(JSON.parse(saved.body)[0].floatValue, undefined);
    const refused = await harness.call("send_signal", { kind: "Document.saved", payload: { commentCount: 2 } });
    assert.match(refused.err, /invalid args `payload` for command `send_signal`/);

    assert.deepEqual((await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH })).ok, {
      consented: true,
      anonymous_id: settings.install_id,
    });
    assert.deepEqual(
      (await harness.call("set_telemetry_enabled", { enabled: false, generation: 1, rendererEpoch: EPOCH })).ok,
      { applied: true, generation: 1 },
    );
    assert.equal(readFileSync(join(folder, "telemetry-disabled"), "utf8"), "disabled\n");
    assert.equal(JSON.parse(readFileSync(join(folder, "settings.json"), "utf8")).telemetry_enabled, false);
    assert.equal(existsSync(queue), false);
    const sent = (await posts()).length;
    assert.equal((await harness.call("send_signal", { kind: "Document.saved", payload: {} })).ok, null);
    assert.equal(existsSync(queue), false);
    await sleep(1200);
    await harness.close();

    harness = start();
    assert.deepEqual((await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH })).ok, {
      consented: false,
      anonymous_id: settings.install_id,
    });
    assert.equal(existsSync(queue), false);
    await sleep(1200);
    assert.equal((await posts()).length, sent);

    // Opting in again sends again.
    assert.deepEqual(
      (await harness.call("set_telemetry_enabled", { enabled: true, generation: 1, rendererEpoch: EPOCH })).ok,
      { applied: true, generation: 1 },
    );
    assert.equal(existsSync(join(folder, "telemetry-disabled")), false);
    await harness.call("send_signal", { kind: "Comment.accepted", payload: {} });
    await until(async () => (await posts()).some((p) => p.body.includes("Comment.accepted")), "a post after opting in");
    assert.deepEqual((await harness.call("get_crash_reporting_state", { rendererEpoch: EPOCH })).ok.consented, true);
    await harness.close();
  } finally {
    await fake.close();
  }
});
