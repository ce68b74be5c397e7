import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { hubTarget, writeTinyModel } from "../fakes/tiny_model.mjs";
import { deploymentFile, startFakeService } from "./fake_service.mjs";
import { startHarness, tempHome } from "./harness.mjs";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

async function readWhole(harness, file, size, piece) {
  const parts = [];
  for (let offset = 0; offset < size; offset += piece) {
    const answer = await harness.call("privacy_model_read", { file, offset, length: Math.min(piece, size - offset) });
    assert.ok(answer.okBytes !== undefined, JSON.stringify(answer));
    parts.push(Buffer.from(answer.okBytes, "base64"));
  }
  return Buffer.concat(parts);
}

test("the tiny model downloads with progress, reads back in pieces, and is ready again after a restart", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  const home = tempHome();
  const args = ["--deployment", deploymentFile({ product: fake.url, auth: fake.url, hub: fake.url }),
    "--privacy-pins", tiny.pinsFile];
  try {
    await fake.script("GET", hubTarget(tiny.pins, "model"), { file: tiny.model, contentType: "application/octet-stream" });
    await fake.script("GET", hubTarget(tiny.pins, "tokenizer"), { file: tiny.tokenizer, chunked: true, pieceBytes: 100 });
    const first = startHarness({ args, env: home });
    const answer = await first.call("privacy_model_download", { onProgress: { __korvelChannel: 4 } });
    assert.equal(answer.ok?.ready, true, JSON.stringify(answer));
    assert.equal(answer.ok.downloading, false);
    const events = first.lines.filter((line) => line.channel === 4).map((line) => line.message);
    assert.deepEqual(events.at(-1), {
      file: "tokenizer", index: 1, count: 2, received: tiny.pins.files[1].size, total: tiny.pins.files[1].size,
    });
    assert.ok(events.some((e) => e.file === "model" && e.received === e.total));

    for (const [index, file] of ["model", "tokenizer"].entries()) {
      const bytes = await readWhole(first, file, tiny.pins.files[index].size, 1000);
      assert.equal(sha256(bytes), tiny.pins.files[index].sha256, file);
    }
    assert.deepEqual((await first.call("privacy_model_read", { file: "model", offset: 0, length: 8388609 })).err, {
      code: "blocked", message: "A privacy model read must ask for between 1 and 8388608 bytes",
    });
    const log = await fake.log();
    assert.equal(log.length, 2);
    assert.equal(log[0].headers["user-agent"], "Korvel/0.1.6");
    await first.close();

    const second = startHarness({ args, env: home });
    const status = await second.call("privacy_model_status");
    assert.equal(status.ok?.ready, true, JSON.stringify(status));
    assert.deepEqual(status.ok.files.map((f) => [f.name, f.present]), [["model", true], ["tokenizer", true]]);
    assert.equal((await second.call("privacy_model_cancel_download")).ok, false);
    await second.close();
    assert.equal((await fake.log()).length, 2);
  } finally {
    await fake.close();
  }
});

test("with the shipped pins nothing is fetched and nothing is present", async () => {
  const fake = await startFakeService();
  const harness = startHarness({ args: ["--deployment", deploymentFile({ product: fake.url, auth: fake.url, hub: fake.url })] });
  try {
    const answer = await harness.call("privacy_model_download", { onProgress: { __korvelChannel: 1 } });
    assert.deepEqual(answer.err, {
      code: "notConfigured",
      message: "This version of Korvel names no verified screening model, so it can't be downloaded.",
    });
    const status = (await harness.call("privacy_model_status")).ok;
    assert.deepEqual([status.ready, status.repository, status.totalBytes], [false, "", 295392825]);
    assert.deepEqual((await harness.call("privacy_model_read", { file: "tokenizer", offset: 0, length: 1 })).err, {
      code: "notFound", message: "The privacy model is not downloaded, or failed verification.",
    });
    assert.deepEqual(await fake.log(), []);
  } finally {
    await harness.close();
    await fake.close();
  }
});
