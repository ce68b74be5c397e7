import * as ort from "onnxruntime-web/wasm";
import { Tokenizer } from "@huggingface/tokenizers";
import { MODEL_KINDS, PATTERN_KINDS, meetsThreshold, resolveOverlaps, type DetectedSpan } from "../detectionPolicy";
import { patternMatches } from "../patternRecognisers";
import { decodeEntities, labelRows, outsideLabels, type TokenLabel } from "./bioDecoding";
import { alignTokens, type TokenRange } from "./tokenSpans";
import { bestWindowOf, planWindows } from "./tokenWindows";

// The screening model as the worker runs it: the tokenizer, the token
// classifier in ONNX Runtime, our pattern recognisers, and the policy that
// keeps a match only for the kinds and confidences the masker trusts.

/** Runs the token classifier over one window of ids; answers its logits, `width` per token. */
export type Classify = (ids: readonly number[]) => Promise<{ logits: ArrayLike<number>; width: number }>;

/**
 * Runs the token classifier once over several windows, each padded to the
 * longest with its attention mask off past its end; answers the logits row by
 * row, `length` tokens of `width` each.
 */
export type ClassifyBatch = (rows: readonly (readonly number[])[]) => Promise<{ logits: ArrayLike<number>; width: number; length: number }>;

export interface ScreeningOptions {
  /** Tokens the model reads at once, special tokens included. */
  maxTokens?: number;
  /** Tokens two neighbouring windows share. */
  overlap?: number;
  /** Lets paragraphs waiting together share one run of the classifier. */
  classifyBatch?: ClassifyBatch;
}

// A run of the classifier costs the same set-up however few tokens it reads,
// so short paragraphs waiting together are read in one run. Only paragraphs of
// near the same length share one, so padding adds little work, and a run is
// kept small enough that its activations stay modest.
const BATCH_ROWS = 16;
const BATCH_TOKENS = 2048;
const BATCH_LONGEST = 256;
const BATCH_SPREAD = 1.25;

interface Prepared {
  text: string;
  ids: number[];
  tokens: string[];
  ranges: TokenRange[];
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
  /** Dropped once a shared run fails: a model exported for one row at a time refuses them all. */
  private classifyBatch: ClassifyBatch | undefined;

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
    this.classifyBatch = options.classifyBatch;
  }

  /** The kind of an entity name, remembered: the label list names only a few. */
  private kindOf(entity: string): string | undefined {
    if (!this.kinds.has(entity)) this.kinds.set(entity, kindOfEntity(entity));
    return this.kinds.get(entity);
  }

  /** The tokens of `text` and where each sits in it. */
  private prepare(text: string): Prepared {
    const { ids, tokens } = this.tokenizer.encode(text, { add_special_tokens: false });
    const normaliser = this.tokenizer.normalizer;
    const ranges = ids.length === 0 ? [] : alignTokens(text, tokens, normaliser ? (part) => normaliser.normalize(part) : undefined);
    return { text, ids, tokens, ranges };
  }

  /** Each token's label, from one run of the classifier per window. */
  private async labelsOf({ ids }: Prepared): Promise<TokenLabel[]> {
    if (ids.length <= this.windowSize) {
      // Most paragraphs fit one window, where every token takes that window's labels.
      const { logits, width } = await this.classify(this.framed(ids));
      return labelRows(logits, ids.length, width, this.prefix.length, this.outside);
    }
    const windows = planWindows(ids.length, this.windowSize, this.overlap);
    const best = bestWindowOf(ids.length, windows);
    const labels = new Array<TokenLabel>(ids.length);
    for (let w = 0; w < windows.length; w++) {
      const { start, end } = windows[w]!;
      const { logits, width } = await this.classify(this.framed(ids.slice(start, end)));
      const rows = labelRows(logits, end - start, width, this.prefix.length, this.outside);
      for (let i = start; i < end; i++) if (best[i] === w) labels[i] = rows[i - start]!;
    }
    return labels;
  }

  private framed(ids: readonly number[]): number[] {
    return this.prefix.concat(ids, this.suffix);
  }

  /** The decoded entities of a prepared text, mapped to kinds, before any policy. */
  private entitySpans({ text, tokens, ranges }: Prepared, labels: readonly TokenLabel[]): DetectedSpan[] {
    const spans: DetectedSpan[] = [];
    for (const entity of decodeEntities(text, tokens, ranges, labels, this.labelNames)) {
      const kind = this.kindOf(entity.entity);
      if (kind) spans.push({ start: entity.start, end: entity.end, kind, text: text.slice(entity.start, entity.end), confidence: entity.confidence });
    }
    return spans;
  }

  /** The model's entities in `text`, mapped to kinds, before any policy. */
  async entities(text: string): Promise<DetectedSpan[]> {
    const prepared = this.prepare(text);
    if (prepared.ids.length === 0) return [];
    return this.entitySpans(prepared, await this.labelsOf(prepared));
  }

  /** Everything the policy keeps of the pattern matches and the model's entities, as one non-overlapping list in text order. */
  private kept(text: string, entities: readonly DetectedSpan[]): DetectedSpan[] {
    const patterns = patternMatches(text).filter((span) => PATTERN_KINDS.includes(span.kind) && meetsThreshold(span));
    const model = entities.filter((span) => MODEL_KINDS.includes(span.kind) && meetsThreshold(span));
    return resolveOverlaps([...patterns, ...model]);
  }

  /** Everything the policy keeps, as one non-overlapping list in text order. */
  async detect(text: string): Promise<DetectedSpan[]> {
    return this.kept(text, await this.entities(text));
  }

  /**
   * What `detect` finds in each text, in order; texts that fit one window
   * share runs of the classifier when it can read several at once.
   */
  async detectMany(texts: readonly string[]): Promise<DetectedSpan[][]> {
    const batch = this.classifyBatch;
    if (!batch || texts.length < 2) {
      const found: DetectedSpan[][] = [];
      for (const text of texts) found.push(await this.detect(text));
      return found;
    }
    const prepared = texts.map((text) => this.prepare(text));
    const labels = new Array<TokenLabel[] | undefined>(prepared.length);
    const frame = this.prefix.length + this.suffix.length;
    const fitting = prepared
      .map((_, i) => i)
      .filter((i) => {
        const count = prepared[i]!.ids.length;
        return count > 0 && count <= this.windowSize && count + frame <= BATCH_LONGEST;
      })
      .sort((a, b) => prepared[a]!.ids.length - prepared[b]!.ids.length);
    for (let from = 0; from < fitting.length; ) {
      // Sorted by length, so the last of a group is its longest.
      const shortest = prepared[fitting[from]!]!.ids.length;
      let to = from + 1;
      while (to < fitting.length && to - from < BATCH_ROWS) {
        const longest = prepared[fitting[to]!]!.ids.length;
        if (longest > shortest * BATCH_SPREAD || (to - from + 1) * (longest + frame) > BATCH_TOKENS) break;
        to++;
      }
      const group = fitting.slice(from, to);
      from = to;
      if (group.length === 1) continue;
      let read: Awaited<ReturnType<ClassifyBatch>>;
      try {
        read = await batch(group.map((i) => this.framed(prepared[i]!.ids)));
      } catch (error) {
        this.classifyBatch = undefined;
        throw error;
      }
      const { logits, width, length } = read;
      group.forEach((i, row) => {
        labels[i] = labelRows(logits, prepared[i]!.ids.length, width, row * length + this.prefix.length, this.outside);
      });
    }
    const found: DetectedSpan[][] = [];
    for (let i = 0; i < prepared.length; i++) {
      const p = prepared[i]!;
      const entities = p.ids.length === 0 ? [] : this.entitySpans(p, labels[i] ?? (await this.labelsOf(p)));
      found.push(this.kept(p.text, entities));
    }
    return found;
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

/** The token classifier of an ONNX model in ONNX Runtime's WebAssembly build, for one window or several at once. */
export async function modelClassifier(model: Uint8Array, labelNames: readonly string[]): Promise<{ classify: Classify; classifyBatch: ClassifyBatch }> {
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ["wasm"],
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    graphOptimizationLevel: "all",
  });
  if (!session) throw new Error("The NER model did not initialise.");
  const output = session.outputNames.includes("logits") ? "logits" : session.outputNames[0]!;
  const wantsTypes = session.inputNames.includes("token_type_ids");
  const run = async (ids: BigInt64Array, mask: BigInt64Array, shape: [number, number]) => {
    const feeds: Record<string, ort.Tensor> = {
      input_ids: new ort.Tensor("int64", ids, shape),
      attention_mask: new ort.Tensor("int64", mask, shape),
    };
    if (wantsTypes) feeds.token_type_ids = new ort.Tensor("int64", new BigInt64Array(ids.length), shape);
    const result = await session.run(feeds);
    const logits = result[output]!;
    const width = logits.dims[logits.dims.length - 1]!;
    if (width !== labelNames.length) throw new Error(`The model gives ${width} labels, but ${labelNames.length} are pinned.`);
    return { logits: logits.data as Float32Array, width };
  };
  const classify: Classify = (ids) => run(BigInt64Array.from(ids, (id) => BigInt(id)), new BigInt64Array(ids.length).fill(1n), [1, ids.length]);
  const classifyBatch: ClassifyBatch = async (rows) => {
    const length = Math.max(...rows.map((row) => row.length));
    // Padding is never attended to, so the id it holds does not matter; 0 is in every vocabulary.
    const ids = new BigInt64Array(rows.length * length);
    const mask = new BigInt64Array(rows.length * length);
    rows.forEach((row, r) => {
      for (let k = 0; k < row.length; k++) {
        ids[r * length + k] = BigInt(row[k]!);
        mask[r * length + k] = 1n;
      }
    });
    return { ...(await run(ids, mask, [rows.length, length])), length };
  };
  return { classify, classifyBatch };
}

/** Builds the screening model from the two verified files. */
export async function buildScreeningModel(
  model: Uint8Array,
  tokenizerFile: Uint8Array,
  labelNames: readonly string[],
  options: ScreeningOptions = {},
): Promise<ScreeningModel> {
  const tokenizer = readTokenizer(tokenizerFile);
  const { classify, classifyBatch } = await modelClassifier(model, labelNames);
  return new ScreeningModel(tokenizer, classify, labelNames, { classifyBatch, ...options });
}
