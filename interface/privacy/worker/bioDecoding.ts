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
  return WORD_CHAR.test(text[here.start]!) && WORD_CHAR.test(text[before.end - 1]!);
}

/** Entity spans from per-token labels; confidence is the mean over the words of the span. */
export function decodeEntities(
  text: string,
  tokens: readonly string[],
  ranges: readonly TokenRange[],
  labels: readonly TokenLabel[],
  labelNames: readonly string[],
): EntitySpan[] {
  interface Word {
    start: number;
    end: number;
    label: TokenLabel;
  }
  const words: Word[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const range = ranges[i]!;
    if (range.end <= range.start) continue;
    const last = words[words.length - 1];
    if (last && continuesWord(text, tokens, ranges, i)) last.end = range.end;
    else words.push({ start: range.start, end: range.end, label: labels[i]! });
  }

  const spans: EntitySpan[] = [];
  let open: (EntitySpan & { words: number; sum: number }) | null = null;
  const close = () => {
    if (open) {
      // Punctuation the model swept in at either edge is not part of a name.
      let { start, end } = open;
      while (start < end && !WORD_CHAR.test(text[start]!)) start++;
      while (end > start && !WORD_CHAR.test(text[end - 1]!)) end--;
      if (end > start) spans.push({ start, end, entity: open.entity, confidence: open.sum / open.words });
    }
    open = null;
  };
  for (const word of words) {
    const { tag, entity } = splitLabel(labelNames[word.label.label] ?? "O");
    if (tag === "O") {
      close();
      continue;
    }
    if (tag === "I" && open && open.entity === entity) {
      open.end = word.end;
      open.words++;
      open.sum += word.label.confidence;
      continue;
    }
    close();
    open = { start: word.start, end: word.end, entity, confidence: 0, words: 1, sum: word.label.confidence };
  }
  close();
  return spans;
}

/** The label and its softmax probability for each row of logits. */
export function labelRows(logits: ArrayLike<number>, rows: number, width: number, offset = 0): TokenLabel[] {
  const out: TokenLabel[] = [];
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
    let sum = 0;
    for (let k = 0; k < width; k++) sum += Math.exp(logits[base + k]! - max);
    out.push({ label: best, confidence: 1 / sum });
  }
  return out;
}
