import type { TokenRange } from "./tokenSpans";

// Turning the model's per-token labels into entity spans. Labels follow the
// BIO scheme ("B-PER" begins, "I-PER" continues, "O" is nothing); a word split
// into several pieces takes the label of its first piece, so an entity never
// ends inside a word, and punctuation at an entity's edges is left out.

export interface TokenLabel {
  /** Index into the label list. */
  label: number;
  confidence: number;
}

export interface EntitySpan {
  start: number;
  end: number;
  /** The label's entity name without its B-/I- prefix, as the model writes it. */
  entity: string;
  confidence: number;
}

const WORD_CHAR = /[\p{L}\p{N}\p{M}]/u;

/** Whether the UTF-16 unit at `at` starts a letter, digit or mark; ASCII is answered without the regex. */
function isWordChar(text: string, at: number): boolean {
  const code = text.charCodeAt(at);
  if (code < 0x80) return (code >= 0x30 && code <= 0x39) || ((code | 0x20) >= 0x61 && (code | 0x20) <= 0x7a);
  return WORD_CHAR.test(text[at]!);
}

function splitLabel(name: string): { tag: "B" | "I" | "O"; entity: string } {
  const match = /^([BIES])-(.+)$/.exec(name);
  if (!match) return { tag: "O", entity: "" };
  const tag = match[1] === "B" || match[1] === "S" ? "B" : "I";
  return { tag, entity: match[2]! };
}

/**
 * Whether token `i` continues the word of the token before it: no space
 * marker, no gap in the text, and letters or digits on both sides.
 */
function continuesWord(text: string, tokens: readonly string[], ranges: readonly TokenRange[], i: number): boolean {
  if (i === 0 || tokens[i]!.startsWith("▁")) return false;
  const before = ranges[i - 1]!;
  const here = ranges[i]!;
  if (here.start >= here.end || before.end !== here.start || before.start >= before.end) return false;
  return isWordChar(text, here.start) && isWordChar(text, before.end - 1);
}

/** Entity spans from per-token labels; confidence is the mean over the words of the span. */
export function decodeEntities(
  text: string,
  tokens: readonly string[],
  ranges: readonly TokenRange[],
  labels: readonly TokenLabel[],
  labelNames: readonly string[],
): EntitySpan[] {
  // The label list is short, so each name is split once rather than once per word.
  const parsed = labelNames.map(splitLabel);
  const outside = splitLabel("O");
  const spans: EntitySpan[] = [];
  let open: (EntitySpan & { words: number; sum: number }) | null = null;
  const close = () => {
    if (open) {
      // Punctuation the model swept in at either edge is not part of a name.
      let { start, end } = open;
      while (start < end && !isWordChar(text, start)) start++;
      while (end > start && !isWordChar(text, end - 1)) end--;
      if (end > start) spans.push({ start, end, entity: open.entity, confidence: open.sum / open.words });
    }
    open = null;
  };
  const takeWord = (start: number, end: number, label: TokenLabel) => {
    const { tag, entity } = parsed[label.label] ?? outside;
    if (tag === "O") {
      close();
      return;
    }
    if (tag === "I" && open && open.entity === entity) {
      open.end = end;
      open.words++;
      open.sum += label.confidence;
      return;
    }
    close();
    open = { start, end, entity, confidence: 0, words: 1, sum: label.confidence };
  };

  // Words are gathered as the tokens pass and each is decoded once the next one begins.
  let inWord = false;
  let wordStart = 0;
  let wordEnd = 0;
  let wordLabel: TokenLabel = { label: 0, confidence: 0 };
  for (let i = 0; i < tokens.length; i++) {
    const range = ranges[i]!;
    if (range.end <= range.start) continue;
    if (inWord && continuesWord(text, tokens, ranges, i)) {
      wordEnd = range.end;
      continue;
    }
    if (inWord) takeWord(wordStart, wordEnd, wordLabel);
    inWord = true;
    wordStart = range.start;
    wordEnd = range.end;
    wordLabel = labels[i]!;
  }
  if (inWord) takeWord(wordStart, wordEnd, wordLabel);
  close();
  return spans;
}

/** The indexes of the labels that mark no entity; the decoder never reads their probability. */
export function outsideLabels(labelNames: readonly string[]): ReadonlySet<number> {
  const outside = new Set<number>();
  labelNames.forEach((name, i) => {
    if (splitLabel(name).tag === "O") outside.add(i);
  });
  return outside;
}

/**
 * The label and its softmax probability for each row of logits. A row whose
 * label is in `unscored` gets confidence 0 instead: its softmax is the costly
 * part, and no span is ever made of such a row.
 */
export function labelRows(logits: ArrayLike<number>, rows: number, width: number, offset = 0, unscored?: ReadonlySet<number>): TokenLabel[] {
  const out: TokenLabel[] = new Array(rows);
  const unscoredRows: TokenLabel[] = [];
  for (let r = 0; r < rows; r++) {
    const base = (offset + r) * width;
    let best = 0;
    let max = -Infinity;
    for (let k = 0; k < width; k++) {
      const value = logits[base + k]!;
      if (value > max) {
        max = value;
        best = k;
      }
    }
    if (unscored?.has(best)) {
      // One shared row per such label: most tokens are outside any entity.
      out[r] = (unscoredRows[best] ??= { label: best, confidence: 0 });
      continue;
    }
    let sum = 0;
    for (let k = 0; k < width; k++) sum += Math.exp(logits[base + k]! - max);
    out[r] = { label: best, confidence: 1 / sum };
  }
  return out;
}
