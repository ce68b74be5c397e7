import * as ort from "onnxruntime-web/wasm";
import { Tokenizer } from "@huggingface/tokenizers";
import { MODEL_KINDS, PATTERN_KINDS, meetsThreshold, resolveOverlaps, type DetectedSpan } from "../detectionPolicy";
import { patternMatches } from "../patternRecognisers";
import { decodeEntities, labelRows, outsideLabels, type TokenLabel } from "./bioDecoding";
import { alignTokens } from "./tokenSpans";
import { bestWindowOf, planWindows } from "./tokenWindows";

// The screening model as the worker runs it: the tokenizer, the token
// classifier in ONNX Runtime, our pattern recognisers, and the policy that
// keeps a match only for the kinds and confidences the masker trusts.

/** Runs the token classifier over one window of ids; answers its logits, `width` per token. */
export type Classify = (ids: readonly number[]) => Promise<{ logits: ArrayLike<number>; width: number }>;

export interface ScreeningOptions {
  /** Tokens the model reads at once, special tokens included. */
  maxTokens?: number;
  /** Tokens two neighbouring windows share. */
  overlap?: number;
}

const LABEL_KINDS: Record<string, string> = {
  PER: "PERSON",
  PERSON: "PERSON",
  ORG: "ORG",
  ORGANIZATION: "ORG",
  LOC: "LOCATION",
  LOCATION: "LOCATION",
  GPE: "LOCATION",
  DATE: "DATE",
  MISC: "ADDRESS",
};

export function kindOfEntity(entity: string): string | undefined {
  return LABEL_KINDS[entity.toUpperCase()];
}

export interface TokenizerLike {
  encode(text: string, options?: { add_special_tokens?: boolean }): { ids: number[]; tokens: string[] };
  normalizer: { normalize(text: string): string } | null;
}

export class ScreeningModel {
  private readonly prefix: number[];
  private readonly suffix: number[];
  private readonly windowSize: number;
  private readonly overlap: number;
  private readonly outside: ReadonlySet<number>;
  private readonly kinds = new Map<string, string | undefined>();

  constructor(
    readonly tokenizer: TokenizerLike,
    readonly classify: Classify,
    private readonly labelNames: readonly string[],
    options: ScreeningOptions = {},
  ) {
    // The special tokens around a sequence, learnt from the tokenizer's own template.
    const bare = tokenizer.encode("a", { add_special_tokens: false }).ids;
    const framed = tokenizer.encode("a", { add_special_tokens: true }).ids;
    const at = framed.findIndex((_, i) => bare.every((id, k) => framed[i + k] === id));
    this.prefix = at < 0 ? [] : framed.slice(0, at);
    this.suffix = at < 0 ? [] : framed.slice(at + bare.length);
    const maxTokens = options.maxTokens ?? 512;
    this.windowSize = maxTokens - this.prefix.length - this.suffix.length;
    if (this.windowSize < 1) throw new RangeError("The model's window leaves no room for text.");
    this.overlap = Math.min(options.overlap ?? 128, this.windowSize - 1);
    this.outside = outsideLabels(labelNames);
  }

  /** The kind of an entity name, remembered: the label list names only a few. */
  private kindOf(entity: string): string | undefined {
    if (!this.kinds.has(entity)) this.kinds.set(entity, kindOfEntity(entity));
    return this.kinds.get(entity);
  }

  /** The model's entities in `text`, mapped to kinds, before any policy. */
  async entities(text: string): Promise<DetectedSpan[]> {
    const { ids, tokens } = this.tokenizer.encode(text, { add_special_tokens: false });
    if (ids.length === 0) return [];
    const normaliser = this.tokenizer.normalizer;
    const ranges = alignTokens(text, tokens, normaliser ? (part) => normaliser.normalize(part) : undefined);
    let labels: TokenLabel[];
    if (ids.length <= this.windowSize) {
      // Most paragraphs fit one window, where every token takes that window's labels.
      const { logits, width } = await this.classify(this.prefix.concat(ids, this.suffix));
      labels = labelRows(logits, ids.length, width, this.prefix.length, this.outside);
    } else {
      const windows = planWindows(ids.length, this.windowSize, this.overlap);
      const best = bestWindowOf(ids.length, windows);
      labels = new Array(ids.length);
      for (let w = 0; w < windows.length; w++) {
        const { start, end } = windows[w]!;
        const { logits, width } = await this.classify(this.prefix.concat(ids.slice(start, end), this.suffix));
        const rows = labelRows(logits, end - start, width, this.prefix.length, this.outside);
        for (let i = start; i < end; i++) if (best[i] === w) labels[i] = rows[i - start]!;
      }
    }
    const spans: DetectedSpan[] = [];
    for (const entity of decodeEntities(text, tokens, ranges, labels, this.labelNames)) {
      const kind = this.kindOf(entity.entity);
      if (kind) spans.push({ start: entity.start, end: entity.end, kind, text: text.slice(entity.start, entity.end), confidence: entity.confidence });
    }
    return spans;
  }

  /** Everything the policy keeps, as one non-overlapping list in text order. */
  async detect(text: string): Promise<DetectedSpan[]> {
    const patterns = patternMatches(text).filter((span) => PATTERN_KINDS.includes(span.kind) && meetsThreshold(span));
    const model = (await this.entities(text)).filter((span) => MODEL_KINDS.includes(span.kind) && meetsThreshold(span));
    return resolveOverlaps([...patterns, ...model]);
  }
}

/** ONNX Runtime set to run here: its WebAssembly build, one thread, no proxy worker. */
export function configureRuntime(wasmBinary: ArrayBuffer): void {
  ort.env.wasm.wasmBinary = wasmBinary;
  ort.env.wasm.numThreads = 1;
  ort.env.wasm.proxy = false;
}

export function readTokenizer(tokenizerFile: Uint8Array): TokenizerLike {
  const tokenizerJson: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(tokenizerFile));
  return new Tokenizer(tokenizerJson as object, {}) as unknown as TokenizerLike;
}

/** The token classifier of an ONNX model in ONNX Runtime's WebAssembly build. */
export async function modelClassifier(model: Uint8Array, labelNames: readonly string[]): Promise<Classify> {
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ["wasm"],
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    graphOptimizationLevel: "all",
  });
  if (!session) throw new Error("The NER model did not initialise.");
  const output = session.outputNames.includes("logits") ? "logits" : session.outputNames[0]!;
  const wantsTypes = session.inputNames.includes("token_type_ids");
  const classify: Classify = async (ids) => {
    const shape = [1, ids.length];
    const feeds: Record<string, ort.Tensor> = {
      input_ids: new ort.Tensor("int64", BigInt64Array.from(ids, (id) => BigInt(id)), shape),
      attention_mask: new ort.Tensor("int64", new BigInt64Array(ids.length).fill(1n), shape),
    };
    if (wantsTypes) feeds.token_type_ids = new ort.Tensor("int64", new BigInt64Array(ids.length), shape);
    const result = await session.run(feeds);
    const logits = result[output]!;
    const width = logits.dims[logits.dims.length - 1]!;
    if (width !== labelNames.length) throw new Error(`The model gives ${width} labels, but ${labelNames.length} are pinned.`);
    return { logits: logits.data as Float32Array, width };
  };
  return classify;
}

/** Builds the screening model from the two verified files. */
export async function buildScreeningModel(
  model: Uint8Array,
  tokenizerFile: Uint8Array,
  labelNames: readonly string[],
  options: ScreeningOptions = {},
): Promise<ScreeningModel> {
  const tokenizer = readTokenizer(tokenizerFile);
  return new ScreeningModel(tokenizer, await modelClassifier(model, labelNames), labelNames, options);
}
