// @vitest-environment node
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { writeTinyModel, type TinyPins } from "../../../../tests/fakes/tiny_model.mjs";
import { decodeEntities, labelRows, outsideLabels } from "./bioDecoding";
import type { FromWorker, ToWorker } from "./messages";
import { ScreeningModel, buildScreeningModel, configureRuntime, modelClassifier, readTokenizer, type Classify, type ClassifyBatch } from "./screeningModel";
import { alignTokens } from "./tokenSpans";
import { bestWindowOf, planWindows } from "./tokenWindows";
import type { DetectedSpan } from "../detectionPolicy";
import { PrivacyWorkerHost, type LoadedModel, type WorkerDeps } from "./workerHost";

const wasm = readFileSync("node_modules/onnxruntime-web/dist/ort-wasm-simd-threaded.wasm");
let tiny: ReturnType<typeof writeTinyModel>;
let pins: TinyPins;

beforeAll(() => {
  configureRuntime(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength) as ArrayBuffer);
  tiny = writeTinyModel(mkdtempSync(join(tmpdir(), "korvel-tiny-")));
  pins = tiny.pins;
});

const sha256 = async (bytes: Uint8Array) => createHash("sha256").update(bytes).digest("hex");

function workerOnTinyModel(build: WorkerDeps["build"] = (model, tokenizer, labels) => buildScreeningModel(model, tokenizer, labels)) {
  const posted: FromWorker[] = [];
  let closed = false;
  const host = new PrivacyWorkerHost({ post: (m) => posted.push(m), close: () => (closed = true), digest: sha256, build, now: () => 0 });
  const send = (message: ToWorker) => host.receive(message);
  const files = pins.files.map(({ name, size, sha256 }) => ({ name, size, sha256 }));
  const bytesOf = (name: string) => (name === "model" ? tiny.modelBytes : tiny.tokenizerBytes);
  const piece = (name: string, from: number, to: number) => {
    const bytes = bytesOf(name).slice(from, to);
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  };
  const loadAll = (chunk = 1000) => {
    send({ type: "begin", session: "s1", files, labels: pins.labels });
    for (const { name, size } of files) for (let at = 0; at < size; at += chunk) send({ type: "chunk", name, offset: at, bytes: piece(name, at, Math.min(size, at + chunk)) });
    send({ type: "load" });
  };
  return { host, send, posted, files, piece, loadAll, closed: () => closed };
}

describe("the privacy worker on the tiny model", () => {
  it("loads from pieces, then finds what the policy keeps, with offsets into the text asked", async () => {
    const worker = workerOnTinyModel();
    worker.send({ type: "detect", id: 1, text: "Ann Smith" });
    worker.loadAll(333);
    const cases: [string, { kind: string; text: string }[]][] = [
      ["Ann Smith", [{ kind: "PERSON", text: "Ann Smith" }]],
      ["Pay DE89 3704 0044 0532 0130 00 today", [{ kind: "IBAN", text: "DE89 3704 0044 0532 0130 00" }]],
      ["Card 4111 1111 1111 1112 on file", []],
      ["INFORMATION", []],
      ["John Smith works at Acme Corp, in New York.", [
        { kind: "PERSON", text: "John Smith" }, { kind: "ORG", text: "Acme Corp" }, { kind: "LOCATION", text: "York" },
      ]],
    ];
    cases.forEach(([text], i) => worker.send({ type: "detect", id: i + 2, text }));
    await worker.host.idle();
    expect(worker.posted[0]).toEqual({ type: "detectFailed", session: "", id: 1, message: "The model is not loaded.", code: "notLoaded" });
    expect(worker.posted[1]).toEqual({ type: "ready", session: "s1", loadMs: 0 });
    cases.forEach(([text, expected], i) => {
      const answer = worker.posted[i + 2]!;
      expect(answer).toMatchObject({ type: "spans", session: "s1", id: i + 2 });
      const spans = (answer as Extract<FromWorker, { type: "spans" }>).spans;
      expect(spans.map(({ kind, text: found }) => ({ kind, text: found })), text).toEqual(expected);
      for (const span of spans) {
        expect(text.slice(span.start, span.end)).toBe(span.text);
        expect(span.confidence).toBeGreaterThan(0.7);
      }
    });
  });

  it("refuses pieces and files that do not match their pins", async () => {
    const table: [string, (w: ReturnType<typeof workerOnTinyModel>) => void, string][] = [
      ["another file", (w) => w.send({ type: "chunk", name: "weights", offset: 0, bytes: new ArrayBuffer(4) }), "Unexpected model file: weights"],
      ["past the size", (w) => w.send({ type: "chunk", name: "tokenizer", offset: w.files[1]!.size - 2, bytes: new ArrayBuffer(4) }), "The tokenizer file overran its pinned size."],
      ["a missing piece", (w) => {
        w.send({ type: "chunk", name: "model", offset: 0, bytes: w.piece("model", 0, w.files[0]!.size) });
        w.send({ type: "chunk", name: "tokenizer", offset: 0, bytes: w.piece("tokenizer", 0, 100) });
        w.send({ type: "load" });
      }, `The tokenizer file arrived incomplete (100 of ${0} bytes).`],
      ["a changed byte", (w) => {
        const model = new Uint8Array(w.piece("model", 0, w.files[0]!.size));
        model[model.length - 1] ^= 1;
        w.send({ type: "chunk", name: "model", offset: 0, bytes: model.buffer });
        w.send({ type: "chunk", name: "tokenizer", offset: 0, bytes: w.piece("tokenizer", 0, w.files[1]!.size) });
        w.send({ type: "load" });
      }, "The model file did not verify against its pinned hash; it was not loaded."],
    ];
    for (const [name, act, message] of table) {
      const worker = workerOnTinyModel();
      worker.send({ type: "begin", session: "s2", files: worker.files, labels: pins.labels });
      act(worker);
      await worker.host.idle();
      expect(worker.posted, name).toEqual([{ type: "failed", message: message.replace("of 0 bytes", `of ${worker.files[1]!.size} bytes`) }]);
    }
  });

  it("reports a build failure naming WebAssembly as unsupported, and drops the model after a runtime trap", async () => {
    const refused = workerOnTinyModel(async () => {
      throw new Error("CompileError: WebAssembly.instantiate(): refused by policy");
    });
    refused.loadAll(100_000);
    await refused.host.idle();
    expect(refused.posted).toEqual([{ type: "failed", message: "CompileError: WebAssembly.instantiate(): refused by policy", code: "unsupported" }]);

    let calls = 0;
    const trapping = workerOnTinyModel(async () => ({
      detect: async () => {
        calls++;
        if (calls === 1) throw new Error("one bad input");
        throw new WebAssembly.RuntimeError("unreachable");
      },
    }));
    trapping.loadAll(100_000);
    for (const id of [1, 2, 3]) trapping.send({ type: "detect", id, text: "x" });
    trapping.send({ type: "dispose" });
    await trapping.host.idle();
    expect(trapping.posted.slice(1).map((m) => m.type === "detectFailed" && m.code)).toEqual(["inference", "runtime", "notLoaded"]);
    expect(trapping.closed()).toBe(true);
  });

  it("reads long paragraphs in windows of at most the model's size and keeps names that straddle two windows", async () => {
    const tokenizer = readTokenizer(tiny.tokenizerBytes);
    const real = await modelClassifier(tiny.modelBytes, pins.labels);
    const lengths: number[] = [];
    const classify: Classify = (ids) => {
      lengths.push(ids.length);
      return real.classify(ids);
    };
    const model = new ScreeningModel(tokenizer, classify, pins.labels, { maxTokens: 8, overlap: 2 });
    const text = "the the the the the Ann Smith the a Bob Jones and Acme Ltd";
    const spans = await model.detect(text);
    expect(spans.map((s) => [s.kind, s.text, s.start])).toEqual([
      ["PERSON", "Ann Smith", text.indexOf("Ann")],
      ["PERSON", "Bob Jones", text.indexOf("Bob")],
      ["ORG", "Acme Ltd", text.indexOf("Acme")],
    ]);
    expect(lengths.length).toBeGreaterThan(2);
    expect(Math.max(...lengths)).toBe(8);
  });
});

describe("paragraphs read together", () => {
  // Paragraphs of names, plain words and structured values, of many lengths,
  // some blank and some past a small window.
  function seededTexts(seed: number, count: number): string[] {
    const words = [
      "Ann", "Smith", "John", "Jones", "Bob", "Alice", "Acme", "Corp", "Ltd", "Paris", "London", "New", "York",
      "the", "a", "of", "met", "works", "report", "budget", "Héllo", "😀", "at", ",", ".",
      "DE89 3704 0044 0532 0130 00", "ann@example.com", "2024-03-15", "4111 1111 1111 1111", "10.0.0.1",
    ];
    const next = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 8;
    return Array.from({ length: count }, () => {
      if (next() % 23 === 0) return "   ";
      const length = 1 + (next() % 7 === 0 ? 40 + (next() % 40) : next() % 25);
      return Array.from({ length }, () => words[next() % words.length]).join(next() % 5 === 0 ? "  " : " ");
    });
  }

  async function differences(options: { maxTokens?: number; overlap?: number }, classifyBatch: ClassifyBatch): Promise<number> {
    const tokenizer = readTokenizer(tiny.tokenizerBytes);
    const { classify } = await modelClassifier(tiny.modelBytes, pins.labels);
    const plain = new ScreeningModel(tokenizer, classify, pins.labels, options);
    const together = new ScreeningModel(tokenizer, classify, pins.labels, { ...options, classifyBatch });
    let differing = 0;
    for (let round = 0; round < 12; round++) {
      const texts = seededTexts(round + 1, 16);
      const alone: DetectedSpan[][] = [];
      for (const text of texts) alone.push(await plain.detect(text));
      const found = await together.detectMany(texts);
      differing += found.filter((spans, i) => JSON.stringify(spans) !== JSON.stringify(alone[i])).length;
    }
    return differing;
  }

  it("finds exactly what reading each alone finds, and the comparison catches padding on the wrong side", async () => {
    const { classifyBatch } = await modelClassifier(tiny.modelBytes, pins.labels);
    for (const options of [{}, { maxTokens: 48, overlap: 8 }]) {
      const rows: number[] = [];
      const lengths: number[] = [];
      const counted: ClassifyBatch = (batch) => {
        rows.push(batch.length);
        lengths.push(...batch.map((row) => row.length));
        return classifyBatch(batch);
      };
      expect(await differences(options, counted), JSON.stringify(options)).toBe(0);
      // The comparison only means something if paragraphs did share runs; none may pass the model's window.
      expect(Math.max(...rows)).toBeGreaterThan(2);
      expect(Math.max(...lengths)).toBeLessThanOrEqual(options.maxTokens ?? 512);
    }
    // Tokens shifted right by the padding: the labels read back are another row's.
    const padFirst: ClassifyBatch = (batch) => {
      const longest = Math.max(...batch.map((row) => row.length));
      return classifyBatch(batch.map((row) => [...new Array<number>(longest - row.length).fill(0), ...row]));
    };
    expect(await differences({}, padFirst)).toBeGreaterThan(0);
  });

  it("reads one at a time from then on once a shared run fails", async () => {
    const tokenizer = readTokenizer(tiny.tokenizerBytes);
    const { classify } = await modelClassifier(tiny.modelBytes, pins.labels);
    let shared = 0;
    const refusing: ClassifyBatch = async () => {
      shared++;
      throw new Error("Got invalid dimensions for input: input_ids, index: 0, Got: 4 Expected: 1");
    };
    const model = new ScreeningModel(tokenizer, classify, pins.labels, { classifyBatch: refusing });
    const texts = ["Ann Smith met Bob", "John Jones of Acme Corp", "Alice in Paris", "Bob in London"];
    await expect(model.detectMany(texts)).rejects.toThrow("invalid dimensions");
    const alone: DetectedSpan[][] = [];
    for (const text of texts) alone.push(await model.detect(text));
    expect(await model.detectMany(texts)).toEqual(alone);
    expect(shared).toBe(1);
  });

  function workerWith(model: LoadedModel) {
    const worker = workerOnTinyModel(async () => model);
    worker.loadAll(100_000);
    return worker;
  }
  const spansOf = (text: string): DetectedSpan[] => [{ start: 0, end: text.length, kind: "PERSON", text, confidence: 0.9 }];
  const answers = (posted: FromWorker[]) =>
    posted.slice(1).map((m) => (m.type === "spans" ? m.id : m.type === "detectFailed" ? `${m.id} ${m.code}` : m.type));

  it("answers detections that waited together in order, at most 16 at once, without passing other messages", async () => {
    const batches: number[] = [];
    const worker = workerWith({
      detect: async (text) => spansOf(text),
      detectMany: async (texts) => {
        batches.push(texts.length);
        return texts.map(spansOf);
      },
    });
    for (let id = 1; id <= 18; id++) worker.send({ type: "detect", id, text: `t${id}` });
    // A load with nothing received fails; it marks the place it was sent.
    worker.send({ type: "load" });
    for (let id = 19; id <= 21; id++) worker.send({ type: "detect", id, text: `t${id}` });
    worker.send({ type: "dispose" });
    await worker.host.idle();
    expect(batches).toEqual([16, 2, 3]);
    expect(answers(worker.posted)).toEqual([...Array.from({ length: 18 }, (_, i) => i + 1), "failed", 19, 20, 21]);
    const spans = worker.posted.filter((m): m is Extract<FromWorker, { type: "spans" }> => m.type === "spans");
    expect(spans.every((m) => m.spans[0]!.text === `t${m.id}`)).toBe(true);
    expect(worker.closed()).toBe(true);
  });

  it("fails only the detection that fails when reading together fails, and after a trap fails the rest as not loaded", async () => {
    const failing = workerWith({
      detect: async (text) => {
        if (text === "bad") throw new Error("this one cannot be read");
        return spansOf(text);
      },
      detectMany: async () => {
        throw new Error("the batch could not be read");
      },
    });
    for (const [id, text] of [[1, "a"], [2, "bad"], [3, "c"]] as const) failing.send({ type: "detect", id, text });
    await failing.host.idle();
    expect(answers(failing.posted)).toEqual([1, "2 inference", 3]);

    const trapping = workerWith({
      detect: async (text) => spansOf(text),
      detectMany: async () => {
        throw new WebAssembly.RuntimeError("unreachable");
      },
    });
    for (const id of [1, 2, 3]) trapping.send({ type: "detect", id, text: "x" });
    await trapping.host.idle();
    trapping.send({ type: "detect", id: 4, text: "x" });
    await trapping.host.idle();
    expect(answers(trapping.posted)).toEqual(["1 runtime", "2 notLoaded", "3 notLoaded", "4 notLoaded"]);
  });
});

describe("token offsets", () => {
  it.each([
    ["plain words", "Ann  Smith,", ["▁Ann", "▁", "▁Smith", ","], undefined, ["Ann", "", "Smith", ","]],
    ["unknown characters", "Héllo", ["▁", "H", "é", "l", "l", "o"], undefined, ["", "H", "é", "l", "l", "o"]],
    ["byte pieces", "a€b", ["▁a", "<0xE2>", "<0x82>", "<0xAC>", "b"], undefined, ["a", "€", "€", "€", "b"]],
    ["a normaliser that rewrites", "ﬁne ＡＢ", ["▁fine", "▁AB"], (s: string) => s.normalize("NFKC"), ["ﬁne", "ＡＢ"]],
    ["surrogate pairs", "😀 Ann", ["▁", "😀", "▁Ann"], undefined, ["", "😀", "Ann"]],
  ])("%s", (_name, text, tokens, normalise, expected) => {
    const ranges = alignTokens(text, tokens, normalise);
    expect(ranges.map((r) => text.slice(r.start, r.end))).toEqual(expected);
  });
});

describe("BIO decoding", () => {
  const names = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG"];
  const decode = (text: string, tokens: string[], labels: number[]) =>
    decodeEntities(text, tokens, alignTokens(text, tokens), labels.map((label) => ({ label, confidence: 0.9 })), names).map(
      (e) => [e.entity, text.slice(e.start, e.end)],
    );

  it.each([
    ["a continuation without a beginning opens an entity", "Smith said", ["▁Smith", "▁said"], [2, 0], [["PER", "Smith"]]],
    ["pieces of one word follow its first piece", "Annabel left", ["▁Ann", "abel", "▁left"], [1, 0, 0], [["PER", "Annabel"]]],
    ["punctuation after a name is not part of it", "Ann, Bob", ["▁Ann", ",", "▁Bob"], [1, 2, 1], [["PER", "Ann"], ["PER", "Bob"]]],
    ["a new beginning splits two names", "Ann Bob", ["▁Ann", "▁Bob"], [1, 1], [["PER", "Ann"], ["PER", "Bob"]]],
    ["another type ends the entity", "Ann Acme", ["▁Ann", "▁Acme"], [1, 4], [["PER", "Ann"], ["ORG", "Acme"]]],
  ])("%s", (_name, text, tokens, labels, expected) => {
    expect(decode(text, tokens, labels)).toEqual(expected);
  });

  it("gives each token its most likely label with its probability", () => {
    const rows = labelRows([0, 0, 6, 1, 0, 0], 2, 3);
    expect(rows.map((r) => r.label)).toEqual([2, 0]);
    expect(rows[0]!.confidence).toBeCloseTo(Math.exp(6) / (Math.exp(6) + 2), 6);
  });

  it("decodes the same entities when the probabilities of outside rows are left out", () => {
    const labels = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG"];
    const text = "Ann Smith met Bob at Acme Corp, and Annabel left";
    const tokens = ["▁Ann", "▁Smith", "▁met", "▁Bob", "▁at", "▁Acme", "▁Corp", ",", "▁and", "▁Ann", "abel", "▁left"];
    const ranges = alignTokens(text, tokens);
    let seed = 5;
    const next = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) >>> 8) / 8_388_608;
    for (let round = 0; round < 200; round++) {
      const logits = Array.from({ length: (tokens.length + 1) * labels.length }, () => next() * 8 - 4);
      const full = labelRows(logits, tokens.length, labels.length, 1);
      const lean = labelRows(logits, tokens.length, labels.length, 1, outsideLabels(labels));
      expect(lean.map((r) => r.label)).toEqual(full.map((r) => r.label));
      lean.forEach((row, i) => {
        if (row.label !== 0) expect(row.confidence).toBe(full[i]!.confidence);
      });
      expect(decodeEntities(text, tokens, ranges, lean, labels)).toEqual(decodeEntities(text, tokens, ranges, full, labels));
    }
    expect(outsideLabels(["O", "B-PER", "I-PER", "S-LOC", "E-LOC", "X"])).toEqual(new Set([0, 5]));
  });
});

describe("windows", () => {
  it.each([
    [5, 8, 2, [[0, 5]]],
    [8, 8, 2, [[0, 8]]],
    [9, 8, 2, [[0, 8], [6, 9]]],
    [20, 8, 2, [[0, 8], [6, 14], [12, 20]]],
    [0, 8, 2, []],
  ])("%i tokens in windows of %i overlapping by %i", (count, size, overlap, expected) => {
    const windows = planWindows(count, size, overlap);
    expect(windows.map((w) => [w.start, w.end])).toEqual(expected);
    const best = bestWindowOf(count, windows);
    expect(best.every((w) => w >= 0)).toBe(true);
  });

  it("takes a token from the window where it sits farthest from an edge", () => {
    // Token 7 sits at the last place of window 0 and the second of window 1.
    expect(bestWindowOf(14, planWindows(14, 8, 2))[7]).toBe(1);
    expect(bestWindowOf(14, planWindows(14, 8, 2))[3]).toBe(0);
  });
});
