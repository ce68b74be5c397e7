// The screening model's road in the real window against the fake hub, with the
// tiny model's test pins: the page downloads it with progress, reads both files
// back through the one-time binary answers, and after a restart the status is
// ready with no request to the hub.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { hubTarget, writeTinyModel } from "../fakes/tiny_model.mjs";
import { deploymentFile, startFakeService } from "../harness/fake_service.mjs";
import { startApp, startDisplay } from "./app.mjs";

let display;
before(async () => (display = await startDisplay()));
after(() => display?.stop());

test("download with progress, read back in 8 MiB pieces, ready after a restart without fetching", async () => {
  const tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  const fake = await startFakeService();
  const home = mkdtempSync(join(tmpdir(), "korvel-privacy-"));
  await fake.script("GET", hubTarget(tiny.pins, "model"), { status: 302, text: "", headers: { Location: "/cdn/model" } });
  await fake.script("GET", "/cdn/model", { file: tiny.model, contentType: "application/octet-stream" });
  await fake.script("GET", hubTarget(tiny.pins, "tokenizer"), { file: tiny.tokenizer, chunked: true, pieceBytes: 64 });
  const env = {
    KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, hub: fake.url }),
    KORVEL_PRIVACY_PINS_FILE: tiny.pinsFile,
  };
  let app = await startApp({ executable: "korvel-dev", display: display.display, home, env });
  try {
    const page = app.page;
    assert.deepEqual(await page.evaluate(() => window.korvelTestPrivacyPins), tiny.pins);
    const run = await page.evaluate(async () => {
      const host = window.korvelHost;
      const events = [];
      const channel = host.channel((json) => events.push(JSON.parse(json)));
      const status = JSON.parse(await host.invoke("privacy_model_download", JSON.stringify({ onProgress: { __korvelChannel: channel.id } })));
      const pins = window.korvelTestPrivacyPins;
      const digests = [];
      for (const file of pins.files) {
        const whole = new Uint8Array(file.size);
        for (let offset = 0; offset < file.size; offset += 8388608) {
          const length = Math.min(8388608, file.size - offset);
          const answer = await host.invokeBytes("privacy_model_read", JSON.stringify({ file: file.name, offset, length }));
          if (answer.bytes.byteLength !== answer.length || answer.length !== length) throw new Error("short read");
          whole.set(new Uint8Array(answer.bytes), offset);
        }
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", whole));
        digests.push([...digest].map((b) => b.toString(16).padStart(2, "0")).join(""));
      }
      // A token is served once.
      const token = JSON.parse(await host.invoke("privacy_model_read", JSON.stringify({ file: "model", offset: 0, length: 16 })));
      const fetchOnce = () => new Promise((done) => {
        const request = new XMLHttpRequest();
        request.open("GET", `app://localhost/__bytes/${token.token}`);
        request.responseType = "arraybuffer";
        request.onload = () => done(request.status === 200 ? request.response.byteLength : -request.status);
        request.onerror = () => done("error");
        request.send();
      });
      const twice = [await fetchOnce(), await fetchOnce()];
      const refused = await host.invokeBytes("privacy_model_read", JSON.stringify({ file: "model", offset: 0, length: 0 }))
        .then(() => null, (error) => error);
      return { status, events, digests, twice, refused };
    });
    assert.equal(run.status.ready, true);
    assert.equal(run.status.downloading, false);
    const last = run.events.filter((e) => e.file === "model").at(-1);
    assert.deepEqual(last, { file: "model", index: 0, count: 2, received: tiny.pins.files[0].size, total: tiny.pins.files[0].size });
    assert.ok(run.events.filter((e) => e.file === "tokenizer").length > 1, JSON.stringify(run.events));
    assert.deepEqual(run.digests, tiny.pins.files.map((f) => f.sha256));
    assert.equal(run.twice[0], 16);
    assert.notEqual(run.twice[1], 16);
    assert.deepEqual(run.refused, { code: "blocked", message: "A privacy model read must ask for between 1 and 8388608 bytes" });
    assert.equal((await fake.log()).length, 3);
    await app.stop();

    app = await startApp({ executable: "korvel-dev", display: display.display, home, env });
    const status = await app.page.evaluate(async () => JSON.parse(await window.korvelHost.invoke("privacy_model_status", "{}")));
    assert.equal(status.ready, true);
    assert.equal((await fake.log()).length, 3);
  } finally {
    await app.stop();
    await fake.close();
  }
});

test("a model larger than one piece reads back whole and in order", async () => {
  // 8 MiB and a bit: the first answer is a full piece served in many engine
  // reads, the second a short one; each byte differs from its neighbours'.
  const size = 8388608 + 70000;
  const model = Buffer.alloc(size);
  for (let i = 0; i < size; i++) model[i] = (i * 7 + (i >> 16)) & 255;
  const tokenizer = Buffer.from('{"model":{"type":"Unigram","vocab":[]}}');
  const home = mkdtempSync(join(tmpdir(), "korvel-privacy-"));
  const folder = join(home, "data", "com.harrowfields.korvel", "privacy-model");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, "model"), model, { mode: 0o600 });
  writeFileSync(join(folder, "tokenizer"), tokenizer, { mode: 0o600 });
  const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
  const pinsFile = join(home, "pins.json");
  writeFileSync(pinsFile, JSON.stringify({
    repository: "korvel-test/two-pieces",
    revision: "c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9",
    labels: ["O"],
    files: [
      { name: "model", hubPath: "onnx/model_quantized.onnx", size, sha256: sha256(model) },
      { name: "tokenizer", hubPath: "tokenizer.json", size: tokenizer.length, sha256: sha256(tokenizer) },
    ],
    notices: [],
  }));
  const app = await startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_PRIVACY_PINS_FILE: pinsFile } });
  try {
    const read = await app.page.evaluate(async (size) => {
      const host = window.korvelHost;
      if (!JSON.parse(await host.invoke("privacy_model_status", "{}")).ready) return "not ready";
      const whole = new Uint8Array(size);
      const lengths = [];
      for (let offset = 0; offset < size; offset += 8388608) {
        const length = Math.min(8388608, size - offset);
        const answer = await host.invokeBytes("privacy_model_read", JSON.stringify({ file: "model", offset, length }));
        lengths.push(answer.bytes.byteLength);
        whole.set(new Uint8Array(answer.bytes), offset);
      }
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", whole));
      return { lengths, sha256: [...digest].map((b) => b.toString(16).padStart(2, "0")).join("") };
    }, size);
    assert.deepEqual(read, { lengths: [8388608, 70000], sha256: sha256(model) });
  } finally {
    await app.stop();
  }
});
