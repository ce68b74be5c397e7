// How long the page takes to read the screening model through the host, in the
// real window: a test-pinned file of the real model's size (278,294,552 bytes)
// read in 34 pieces of 8 MiB by `privacy_model_read` (invoke, one-time token,
// XHR), against the XHR alone of the same pieces through the one-time address,
// in the same run. Target: at most 2x.
// The runs go while the bench's debugger is detached: attached, its network
// domain keeps a copy of every response body in the page, work the window never
// does for its users, and the page only hears the host's next answer once that
// copy is made. That lands in the timed call of the first loop but in the
// untimed one of the second (measured: a call took 34 ms attached, 8 ms not).
//   node bench/privacy/model_read.mjs [runs]
import { createHash, randomBytes } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startApp, startDisplay } from "../../tests/e2e/app.mjs";
import { reportGoals } from "../goals.mjs";

const MODEL_SIZE = 278294552;
const PIECE = 8388608;
const runs = Number(process.argv[2] ?? 3);

function writePinnedFile(path, size) {
  const hash = createHash("sha256");
  const fd = openSync(path, "w", 0o600);
  const block = randomBytes(4 * 1024 * 1024);
  for (let written = 0; written < size; ) {
    const piece = block.subarray(0, Math.min(block.length, size - written));
    writeSync(fd, piece);
    hash.update(piece);
    written += piece.length;
  }
  closeSync(fd);
  return hash.digest("hex");
}

const home = mkdtempSync(join(tmpdir(), "korvel-bench-privacy-"));
const folder = join(home, "data", "com.harrowfields.korvel", "privacy-model");
mkdirSync(folder, { recursive: true, mode: 0o700 });
const tokenizer = Buffer.from('{"model":{"type":"Unigram","vocab":[]}}');
writeFileSync(join(folder, "tokenizer"), tokenizer, { mode: 0o600 });
const pins = {
  repository: "korvel-bench/full-size",
  revision: "c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9",
  labels: ["O"],
  files: [
    { name: "model", hubPath: "onnx/model_quantized.onnx", size: MODEL_SIZE, sha256: writePinnedFile(join(folder, "model"), MODEL_SIZE) },
    { name: "tokenizer", hubPath: "tokenizer.json", size: tokenizer.length, sha256: createHash("sha256").update(tokenizer).digest("hex") },
  ],
  notices: [],
};
const pinsFile = join(home, "pins.json");
writeFileSync(pinsFile, JSON.stringify(pins));

const display = await startDisplay();
const app = await startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_PRIVACY_PINS_FILE: pinsFile } });
try {
  // The first check hashes the file once; the reads after it answer from the cache.
  const ready = await app.page.evaluate(async () => JSON.parse(await window.korvelHost.invoke("privacy_model_status", "{}")).ready);
  if (!ready) throw new Error("the test-pinned model is not ready");
  // The page starts once the debugger has gone, and marks its title when done;
  // the debugging address's target list shows titles without attaching.
  const DONE = "korvel-bench-model-read-done";
  await app.page.evaluate(({ size, piece, runs, done }) => {
    const measure = async () => {
      const host = window.korvelHost;
      const args = (offset) => JSON.stringify({ file: "model", offset, length: Math.min(piece, size - offset) });
      const results = [];
      for (let run = 0; run < runs; run++) {
        let pieces = 0;
        let started = performance.now();
        for (let offset = 0; offset < size; offset += piece) {
          const answer = await host.invokeBytes("privacy_model_read", args(offset));
          if (answer.bytes.byteLength !== answer.length) throw new Error("short read");
          pieces += 1;
        }
        const read = performance.now() - started;
        // The same pieces, timing only the transfer from the one-time address.
        let xhr = 0;
        for (let offset = 0; offset < size; offset += piece) {
          const { token } = JSON.parse(await host.invoke("privacy_model_read", args(offset)));
          started = performance.now();
          await new Promise((done, fail) => {
            const request = new XMLHttpRequest();
            request.open("GET", `app://localhost/__bytes/${token}`);
            request.responseType = "arraybuffer";
            request.onload = () => (request.status === 200 ? done() : fail(new Error(String(request.status))));
            request.onerror = () => fail(new Error("xhr failed"));
            request.send();
          });
          xhr += performance.now() - started;
        }
        results.push({ pieces, readMs: Math.round(read), xhrMs: Math.round(xhr) });
      }
      return results;
    };
    window.korvelBenchModelRead = null;
    setTimeout(() => {
      measure()
        .then((results) => (window.korvelBenchModelRead = { results }))
        .catch((error) => (window.korvelBenchModelRead = { error: String(error?.message ?? error) }))
        .finally(() => (document.title = done));
    }, 1000);
  }, { size: MODEL_SIZE, piece: PIECE, runs, done: DONE });
  await app.browser.close();
  // A page that never marks its title (a crashed renderer) ends the bench instead of holding it.
  const giveUp = Date.now() + 10 * 60_000;
  for (;;) {
    if (Date.now() > giveUp) throw new Error("the model read did not finish within 10 minutes");
    await new Promise((wake) => setTimeout(wake, 250));
    const targets = await (await fetch(`${app.debuggingUrl}/json/list`)).json();
    if (targets.some((target) => target.title === DONE)) break;
  }
  const browser = await chromium.connectOverCDP(app.debuggingUrl, { noDefaults: true });
  const page = browser.contexts()[0].pages().find((p) => p.url().startsWith("app://localhost/"));
  const outcome = await page.evaluate(() => window.korvelBenchModelRead);
  await browser.close();
  if (outcome.error) throw new Error(outcome.error);
  const { results } = outcome;
  const ratios = results.map((r) => r.readMs / r.xhrMs).sort((a, b) => a - b);
  const ratio = ratios[Math.floor(ratios.length / 2)]; // the median run
  console.log(JSON.stringify({ bytes: MODEL_SIZE, runs: results, ratio: Number(ratio.toFixed(2)), target: 2, met: ratio <= 2 }));
  reportGoals([[`reading the model through the host is ${ratio.toFixed(2)}× the transfer alone <= 2×`, ratio <= 2]]);
} finally {
  await app.stop();
  display.stop();
  rmSync(home, { recursive: true, force: true });
}
