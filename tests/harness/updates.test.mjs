import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { fakeInstallerBytes, makeUpdateMaterial, releaseRecord } from "../fakes/update_feed.mjs";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { buildDir, startHarness, tempHome } from "./harness.mjs";

async function waitForFile(file, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (Date.now() > end) throw new Error(`${file} never appeared`);
    await new Promise((done) => setTimeout(done, 20));
  }
  return readFileSync(file, "utf8");
}

test("a signed release on the staging feed is found, downloaded with progress, verified and handed to its installer; a tampered one is refused", async () => {
  const material = makeUpdateMaterial();
  const fake = await startFakeService({ tls: { cert: material.cert, key: material.key } });
  const telemetry = await startFakeService();
  await telemetry.script("POST", "/v2/", { status: 200, times: 0 });
  const home = tempHome();
  const record = join(home.HOME, "installer-ran.txt");
  const installer = material.sign("korvel-0.2.0", fakeInstallerBytes(record));
  const deployment = deploymentFile({
    product: "http://127.0.0.1:9",
    auth: "http://127.0.0.1:9",
    telemetry: telemetry.url,
    extra: {
      test_ca_file: material.ca,
      updater: { endpoints: [`${fake.url}/stable/latest.json`], pubkey: material.pubkey, requireSignedVersion: true },
    },
  });
  const harness = startHarness({ args: ["--deployment", deployment], env: { ...home, KORVEL_UPDATE_CHANNEL: "STAGING" } });
  try {
    const status = await harness.call("update_status");
    assert.equal(status.ok.channel, "staging");

    // First a package whose bytes were changed after signing.
    await fake.script("GET", "/staging/latest.json", {
      body: releaseRecord({ url: `${fake.url}/packages/korvel-0.2.0`, signature: installer.signature }),
      times: 0,
    });
    await fake.script("GET", "/packages/korvel-0.2.0", { file: installer.file, flipAt: 20, contentType: "application/octet-stream" });
    const offered = await harness.call("update_check");
    assert.deepEqual(offered.ok, {
      phase: "available", generation: 1,
      offer: { version: "0.2.0", notes: "Faster saving.", date: "2026-12-01T09:00:00Z" },
    });
    const tampered = await harness.call("update_download", { generation: 1, onProgress: { __korvelChannel: 5 } });
    assert.equal(tampered.err?.code, "updateRejected", JSON.stringify(tampered));
    assert.match(tampered.err.message, /^The downloaded update failed verification and was not installed: /);
    assert.equal((await harness.call("update_status")).ok.phase.phase, "available");
    assert.equal(existsSync(join(home.XDG_DATA_HOME, "com.harrowfields.korvel", "updates")), false);
    assert.ok(!readdirSync(home.XDG_DATA_HOME, { recursive: true }).some((name) => String(name).includes("installer")));

    // Then the package as signed, sent in small pieces without a length.
    await fake.script("GET", "/packages/korvel-0.2.0", {
      file: installer.file, chunked: true, pieceBytes: 64, contentType: "application/octet-stream",
    });
    const ready = await harness.call("update_download", { generation: 1, onProgress: { __korvelChannel: 6 } });
    assert.equal(ready.ok?.phase, "ready", JSON.stringify(ready));
    const progress = harness.lines.filter((line) => line.channel === 6).map((line) => line.message);
    assert.ok(progress.length >= 1);
    assert.deepEqual(progress[0], { generation: 1, received: progress[0].received, total: null });
    const targets = (await fake.log()).map((entry) => entry.target);
    assert.ok(targets.every((target) => !target.startsWith("/stable/")), targets.join(" "));

    const stale = await harness.call("update_install", { generation: 7 });
    assert.equal(stale.err?.message, "That update is no longer the one on offer. Check for updates again.");
    // Nothing was delivered yet: the first periodic pass is a minute away.
    assert.deepEqual((await telemetry.log()).filter((r) => r.method === "POST"), []);
    harness.send({ cmd: "update_install", args: { generation: 1 }, id: "install" });
    assert.deepEqual(await harness.waitFor((line) => "exit" in line), { exit: 0 });
    // The signals kept so far went out before the program ended for the installer.
    const delivered = (await telemetry.log()).filter((r) => r.method === "POST" && r.target === "/v2/");
    assert.equal(delivered.length, 1);
    assert.deepEqual(JSON.parse(delivered[0].body).map((signal) => signal.type), ["App.launched"]);
    assert.equal(await harness.exited, 0);
    const ran = await waitForFile(record);
    assert.match(ran, /^version=0\.2\.0$/m);
    assert.match(ran, /^pid=\d+$/m);
    assert.match(ran, new RegExp(`^executable=${join(buildDir, "korvel-harness")}$`, "m"));
    assert.match(ran, /^cwd=.*\/com\.harrowfields\.korvel\/updates\/[A-Za-z0-9]+$/m);
  } finally {
    await harness.close().catch(() => {});
    await fake.close();
    await telemetry.close();
  }
});
