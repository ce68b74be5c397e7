// How long screening a whole document takes in the real window, with the tiny
// test model: the page's `detect` (a warmed-up detector, none of the
// document's paragraphs in its cache) over a document of 1,000 paragraphs and
// 50,000 words, against the floor measured in the same run and the same
// worker: tokenizing the same paragraphs and running the model's session once
// on each. Target: at most 1.5x.
//   node bench/privacy/detect.mjs [runs]
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { writeTinyModel } from "../../tests/fakes/tiny_model.mjs";
import { startApp, startDisplay } from "../../tests/e2e/app.mjs";
import { reportGoals } from "../goals.mjs";

const runs = Number(process.argv[2] ?? 3);
const PARAGRAPHS = 1000;
const WORDS_PER_PARAGRAPH = 50;

// A document in the shape of ordinary prose, with names, places and numbers
// here and there; each variant's paragraphs differ, so no answer is cached.
function documentText(variant) {
  const plain = "the a of in at and to works lives met for is report meeting budget project review quarter draft notes client team".split(" ");
  const special = ["Ann Smith", "Acme Corp", "Paris", "John Jones", "London", "DE89 3704 0044 0532 0130 00", "ann@example.com", "2024-03-15"];
  let seed = 7;
  // In 32-bit integers: a product past 2^53 loses its low bits in a double,
  // and the document came out as little but "Ann Smith" and the plain words.
  const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 8;
  const paragraphs = [];
  for (let p = 0; p < PARAGRAPHS; p++) {
    const words = [];
    while (words.length < WORDS_PER_PARAGRAPH) {
      if (next() % 12 === 0) words.push(...special[next() % special.length].split(" "));
      else words.push(plain[next() % plain.length]);
    }
    words.length = WORDS_PER_PARAGRAPH - 1;
    paragraphs.push(`${words.join(" ")} ${variant}-${p}.`);
  }
  return paragraphs.join("\n\n");
}

const home = mkdtempSync(join(tmpdir(), "korvel-bench-detect-"));
const tiny = writeTinyModel(join(home, "tiny"));
const folder = join(home, "data", "com.harrowfields.korvel", "privacy-model");
mkdirSync(folder, { recursive: true, mode: 0o700 });
writeFileSync(join(folder, "model"), tiny.modelBytes, { mode: 0o600 });
writeFileSync(join(folder, "tokenizer"), tiny.tokenizerBytes, { mode: 0o600 });

const display = await startDisplay();
const app = await startApp({ executable: "korvel-dev", display: display.display, home, env: { KORVEL_PRIVACY_PINS_FILE: tiny.pinsFile } });
try {
  const { page } = app;
  // The chunks of the running build, found from the page's own script.
  const chunks = await page.evaluate(async () => {
    const read = (url) => new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open("GET", url);
      request.onload = () => resolve(request.responseText);
      request.onerror = reject;
      request.send();
    });
    const base = new URL("/assets/", location.href).href;
    const find = (text, name) => {
      const match = new RegExp(`${name}-[\\w-]+\\.js`).exec(text);
      if (!match) throw new Error(`no ${name} chunk`);
      return base + match[0];
    };
    // The window's code loads after the start frame's script: follow its chunks.
    let main = await read(document.querySelector("script[type=module]").src);
    if (!/detectorWorker-/.test(main)) main = await read(find(main, "App"));
    const detector = find(main, "detectorWorker");
    const worker = find(await read(detector), "privacyWorker");
    return { detector, screening: find(await read(worker), "screeningModel") };
  });
  // One detector for the whole bench; a first document warms it up as a user's first screening would not be measured.
  await page.evaluate(async ({ url, text }) => {
    const { startDetectorWorker } = await import(url);
    window.__benchDetector = await startDetectorWorker({ signal: new AbortController().signal, onProgress() {}, onLost() {} });
    await window.__benchDetector.detect(text);
  }, { url: chunks.detector, text: documentText("warm") });
  // The detector's worker is the newest one; the floor runs there, on a model built from the same files.
  const worker = page.workers().at(-1);
  await worker.evaluate(async ({ url, model, tokenizer, labels, paragraphs }) => {
    const { buildScreeningModel } = await import(url);
    self.__benchModel = await buildScreeningModel(new Uint8Array(model), new Uint8Array(tokenizer), labels);
    for (const paragraph of paragraphs) await self.__benchModel.classify(self.__benchModel.tokenizer.encode(paragraph, { add_special_tokens: true }).ids);
  }, { url: chunks.screening, model: [...tiny.modelBytes], tokenizer: [...tiny.tokenizerBytes], labels: tiny.pins.labels, paragraphs: documentText("warm").split("\n\n") });

  const results = [];
  let text = "";
  for (let run = 0; run < runs; run++) {
    text = documentText(`run${run}`);
    const { detectMs, spans } = await page.evaluate(async (text) => {
      const started = performance.now();
      const found = await window.__benchDetector.detect(text);
      return { detectMs: performance.now() - started, spans: found.length };
    }, text);
    const floorMs = await worker.evaluate(async (paragraphs) => {
      const started = performance.now();
      for (const paragraph of paragraphs) {
        const { ids } = self.__benchModel.tokenizer.encode(paragraph, { add_special_tokens: true });
        await self.__benchModel.classify(ids);
      }
      return performance.now() - started;
    }, text.split("\n\n"));
    results.push({ detectMs, floorMs, spans });
    console.log(`run ${run + 1}: detect ${detectMs.toFixed(0)} ms, floor ${floorMs.toFixed(0)} ms (${(detectMs / floorMs).toFixed(2)}×), ${spans} spans`);
  }
  const best = (key) => Math.min(...results.map((r) => r[key]));
  const ratio = best("detectMs") / best("floorMs");
  const words = text.split(/\s+/).length;
  console.log(`${PARAGRAPHS} paragraphs, ${words} words: best detect ${best("detectMs").toFixed(0)} ms, best floor ${best("floorMs").toFixed(0)} ms`);
  const met = ratio <= 1.5;
  reportGoals([[`detect is ${ratio.toFixed(2)}× the floor <= 1.5×`, met]]);
} finally {
  await app.stop();
  display.stop();
}
