// A tiny token-classification model in the pinned model's form, for tests: an
// ONNX graph (input_ids and attention_mask in, logits out) that tags a handful
// of words, its tokenizer file (Unigram over Metaspace pieces with the
// <s> … </s> template) and the pin file naming both by size and digest.
//   node tests/fakes/tiny_model.mjs OUTDIR   writes model.onnx, tokenizer.json, pins.json
import { createHash } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import onnxProto from "onnx-proto";

const { onnx } = onnxProto;

export const TINY_REPOSITORY = "korvel-test/tiny-pii";
export const TINY_REVISION = "c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9";
export const TINY_LABELS = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"];

// Notices in the pinned form, so the terms dialog has entries to show.
export const TINY_NOTICES = [
  {
    title: "Tiny test model card",
    licence: "MIT",
    source: "tests/fakes/tiny_model.mjs",
    text: "A token-classification model of a few dozen words, written by Korvel's tests. It tags names, organisations and places it knows by heart.",
  },
  {
    title: "Tiny tokenizer notice",
    licence: "MIT",
    source: "tests/fakes/tiny_model.mjs",
    text: "A Unigram vocabulary over Metaspace pieces, written by Korvel's tests.",
  },
];

const SPECIAL = ["<s>", "<pad>", "</s>", "<unk>"];
// Each word piece with the label the model gives it.
const WORDS = [
  ["▁Alice", "B-PER"], ["▁Ann", "B-PER"], ["▁Bob", "B-PER"], ["▁John", "B-PER"], ["▁Smith", "I-PER"], ["▁Jones", "I-PER"],
  ["▁Acme", "B-ORG"], ["▁Corp", "I-ORG"], ["▁Ltd", "I-ORG"],
  ["▁Paris", "B-LOC"], ["▁London", "B-LOC"], ["▁York", "I-LOC"], ["▁New", "O"],
  ["▁the", "O"], ["▁a", "O"], ["▁of", "O"], ["▁in", "O"], ["▁at", "O"], ["▁and", "O"], ["▁to", "O"],
  ["▁works", "O"], ["▁lives", "O"], ["▁met", "O"], ["▁for", "O"], ["▁is", "O"], ["▁", "O"],
  ..."abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?'-@".split("").map((c) => [c, "O"]),
];

function tokenizerJson() {
  const vocab = [...SPECIAL.map((token) => [token, 0]), ...WORDS.map(([piece], i) => [piece, -1 - i / 100])];
  const added = SPECIAL.map((content, id) => ({
    id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: true,
  }));
  return {
    version: "1.0",
    truncation: null,
    padding: null,
    added_tokens: added,
    normalizer: null,
    pre_tokenizer: { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true },
    post_processor: {
      type: "TemplateProcessing",
      single: [{ SpecialToken: { id: "<s>", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } },
        { SpecialToken: { id: "</s>", type_id: 0 } }],
      pair: [{ SpecialToken: { id: "<s>", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } },
        { SpecialToken: { id: "</s>", type_id: 0 } }, { SpecialToken: { id: "</s>", type_id: 0 } },
        { Sequence: { id: "B", type_id: 0 } }, { SpecialToken: { id: "</s>", type_id: 0 } }],
      special_tokens: Object.fromEntries(
        ["<s>", "</s>"].map((token) => [token, { id: token, ids: [SPECIAL.indexOf(token)], tokens: [token] }]),
      ),
    },
    decoder: { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true },
    model: { type: "Unigram", unk_id: SPECIAL.indexOf("<unk>"), vocab, byte_fallback: false },
  };
}

function modelBytes() {
  const { DataType } = onnx.TensorProto;
  const vocabSize = SPECIAL.length + WORDS.length;
  const labels = TINY_LABELS.length;
  // One row of logits per token id: a clear winner for its label, "O" for the specials.
  const weights = new Float32Array(vocabSize * labels);
  for (let id = 0; id < vocabSize; id += 1) {
    const label = id < SPECIAL.length ? "O" : WORDS[id - SPECIAL.length][1];
    weights[id * labels + TINY_LABELS.indexOf(label)] = 6;
  }
  const dim = (value) => (typeof value === "number" ? { dimValue: value } : { dimParam: value });
  const tensorType = (elemType, dims) => ({ tensorType: { elemType, shape: { dim: dims.map(dim) } } });
  const graph = onnx.GraphProto.create({
    name: "tiny-token-classification",
    input: [
      { name: "input_ids", type: tensorType(DataType.INT64, ["batch", "sequence"]) },
      { name: "attention_mask", type: tensorType(DataType.INT64, ["batch", "sequence"]) },
    ],
    output: [{ name: "logits", type: tensorType(DataType.FLOAT, ["batch", "sequence", labels]) }],
    initializer: [
      {
        name: "weights", dims: [vocabSize, labels], dataType: DataType.FLOAT,
        rawData: new Uint8Array(weights.buffer),
      },
      { name: "last_axis", dims: [1], dataType: DataType.INT64, int64Data: [2] },
    ],
    node: [
      { opType: "Gather", input: ["weights", "input_ids"], output: ["scores"], name: "lookup" },
      {
        opType: "Cast", input: ["attention_mask"], output: ["mask"], name: "mask_as_float",
        attribute: [{ name: "to", type: onnx.AttributeProto.AttributeType.INT, i: DataType.FLOAT }],
      },
      { opType: "Unsqueeze", input: ["mask", "last_axis"], output: ["mask3"], name: "mask_per_label" },
      { opType: "Mul", input: ["scores", "mask3"], output: ["logits"], name: "masked" },
    ],
  });
  const model = onnx.ModelProto.create({
    irVersion: 8,
    producerName: "korvel-tests",
    opsetImport: [{ domain: "", version: 13 }],
    graph,
  });
  return Buffer.from(onnx.ModelProto.encode(model).finish());
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** Writes the three files into `dir`; answers their paths, the pins and the bytes. */
export function writeTinyModel(dir) {
  mkdirSync(dir, { recursive: true });
  const model = modelBytes();
  const tokenizer = Buffer.from(JSON.stringify(tokenizerJson()), "utf8");
  const pins = {
    repository: TINY_REPOSITORY,
    revision: TINY_REVISION,
    labels: TINY_LABELS,
    files: [
      { name: "model", hubPath: "onnx/model_quantized.onnx", size: model.length, sha256: sha256(model) },
      { name: "tokenizer", hubPath: "tokenizer.json", size: tokenizer.length, sha256: sha256(tokenizer) },
    ],
    notices: TINY_NOTICES,
  };
  const paths = { model: join(dir, "model.onnx"), tokenizer: join(dir, "tokenizer.json"), pinsFile: join(dir, "pins.json") };
  writeFileSync(paths.model, model);
  writeFileSync(paths.tokenizer, tokenizer);
  writeFileSync(paths.pinsFile, JSON.stringify(pins, null, 2));
  return { ...paths, pins, modelBytes: model, tokenizerBytes: tokenizer };
}

/** The hub's path of a pinned file of these pins. */
export function hubTarget(pins, file) {
  const entry = pins.files.find((f) => f.name === file);
  return `/${pins.repository}/resolve/${pins.revision}/${entry.hubPath}`;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error("usage: tiny_model.mjs OUTDIR");
    process.exit(2);
  }
  const written = writeTinyModel(resolve(out));
  console.log(JSON.stringify({ model: written.model, tokenizer: written.tokenizer, pins: written.pinsFile }));
}
