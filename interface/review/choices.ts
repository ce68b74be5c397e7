import { isObject } from "../formats/recordChecks";
import { toneLabel, type ChoiceScopeKind, type EditChoices, type Formality, type LengthDirection, type Warmth } from "../agent/turnChoices";

// Edit choices: cue words found on the device while the user types a suggestion,
// the precise choices they open, and reading the record that travels with the
// comment (`agent/turnChoices.ts` holds the record and its prompt).

export type CueKind = "shorter" | "longer" | "tone" | "scope";

export interface ChoiceCue {
  kind: CueKind;
  from: number;
  to: number;
  text: string;
}

export interface ChoiceDraft {
  length?: { direction: LengthDirection; percent: number };
  tone?: { warmth: Warmth; formality: Formality };
  scope?: { kind: ChoiceScopeKind; label: string };
}

export const LENGTH_BOUNDS: Record<LengthDirection, [number, number]> = { shorter: [35, 95], longer: [110, 250] };

const CUE_PHRASES: Record<CueKind, string[]> = {
  shorter: ["tighten", "tighter", "shorten", "shorter", "trim", "condense", "more concise", "concise", "cut it down", "less wordy", "briefer"],
  longer: ["expand", "lengthen", "longer", "elaborate", "flesh out", "more detail"],
  tone: ["warmer", "warm", "friendlier", "friendly", "softer", "more formal", "less formal", "formal", "more casual", "casual", "professional", "cooler", "tone"],
  scope: ["this paragraph", "this sentence", "these sentences", "the paragraph", "the sentence"],
};

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

const CUE_PATTERNS = Object.entries(CUE_PHRASES)
  .flatMap(([kind, phrases]) =>
    phrases.map((phrase) => {
      const words = phrase.split(" ");
      const source = words.map(escapeRegExp).join("\\s+");
      return { kind: kind as CueKind, words: words.length, source, pattern: new RegExp(source, "giu") };
    }),
  )
  .sort((a, b) => b.words - a.words || b.source.length - a.source.length);

const WORD_EDGE = /[\p{L}\p{N}'\u2019-]/u;

export function findChoiceCues(text: string): ChoiceCue[] {
  const kept: ChoiceCue[] = [];
  for (const { kind, pattern } of CUE_PATTERNS) {
    pattern.lastIndex = 0;
    for (const match of text.matchAll(pattern)) {
      const from = match.index!;
      const to = from + match[0].length;
      const before = from > 0 ? text[from - 1]! : "";
      const after = to < text.length ? text[to]! : "";
      if ((before && WORD_EDGE.test(before)) || (after && WORD_EDGE.test(after))) continue;
      if (kept.some((cue) => cue.from < to && from < cue.to)) continue;
      kept.push({ kind, from, to, text: match[0] });
    }
  }
  return kept.sort((a, b) => a.from - b.from);
}

export function countWords(text: string): number {
  return text.split(/\s+/).filter((piece) => piece !== "").length;
}

const roundHalfUp = (value: number) => Math.floor(value + 0.5);

export function targetWordCount(words: number, percent: number): number {
  return Math.max(1, roundHalfUp((words * percent) / 100));
}

function holdPercent(direction: LengthDirection, percent: number): number {
  const [low, high] = LENGTH_BOUNDS[direction];
  return Math.min(high, Math.max(low, roundHalfUp(percent)));
}

export function buildChoices(draft: ChoiceDraft, instruction: string, commentedText: string): EditChoices | undefined {
  const kinds = new Set(findChoiceCues(instruction).map((cue) => cue.kind));
  const record: EditChoices = { v: 1 };
  const length = draft.length;
  if (length && (length.direction === "shorter" || length.direction === "longer") && kinds.has(length.direction)) {
    const sourceWords = countWords(commentedText);
    const targetWords = targetWordCount(sourceWords, holdPercent(length.direction, length.percent));
    const fits = length.direction === "shorter" ? targetWords < sourceWords : targetWords > sourceWords;
    if (sourceWords > 0 && fits) record.length = { direction: length.direction, targetWords, sourceWords };
  }
  if (draft.tone && kinds.has("tone")) record.tone = { ...draft.tone };
  if (draft.scope) record.scope = { ...draft.scope };
  return record.length || record.tone || record.scope ? record : undefined;
}

// Checks


const isDirection = (value: unknown): value is LengthDirection => value === "shorter" || value === "longer";
const isWarmth = (value: unknown): value is Warmth => value === "warm" || value === "cool";
const isFormality = (value: unknown): value is Formality => value === "formal" || value === "casual";
const isScopeKind = (value: unknown): value is ChoiceScopeKind => value === "selection" || value === "sentence" || value === "paragraph";
const isCount = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 1 && (value as number) <= 100_000;
export const isScopeLabel = (value: unknown): value is string => typeof value === "string" && /^[a-z0-9 ]{1,40}$/.test(value);

function readTone(value: unknown): EditChoices["tone"] | null {
  return isObject(value) && isWarmth(value.warmth) && isFormality(value.formality) ? { warmth: value.warmth, formality: value.formality } : null;
}

function readScope(value: unknown): EditChoices["scope"] | null {
  return isObject(value) && isScopeKind(value.kind) && isScopeLabel(value.label) ? { kind: value.kind, label: value.label } : null;
}

export function readChoices(value: unknown): EditChoices | undefined {
  if (!isObject(value) || value.v !== 1) return undefined;
  const record: EditChoices = { v: 1 };
  if (value.length !== undefined) {
    const length = value.length;
    if (!isObject(length) || !isDirection(length.direction) || !isCount(length.targetWords) || !isCount(length.sourceWords)) return undefined;
    const ordered = length.direction === "shorter" ? length.targetWords < length.sourceWords : length.targetWords > length.sourceWords;
    if (!ordered) return undefined;
    record.length = { direction: length.direction, targetWords: length.targetWords, sourceWords: length.sourceWords };
  }
  if (value.tone !== undefined) {
    const tone = readTone(value.tone);
    if (!tone) return undefined;
    record.tone = tone;
  }
  if (value.scope !== undefined) {
    const scope = readScope(value.scope);
    if (!scope) return undefined;
    record.scope = scope;
  }
  return record;
}

export function readChoiceDraft(text: string): ChoiceDraft {
  if (text === "") return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isObject(value)) return {};
  const draft: ChoiceDraft = {};
  const length = value.length;
  if (isObject(length) && isDirection(length.direction) && typeof length.percent === "number" && Number.isFinite(length.percent)) {
    draft.length = { direction: length.direction, percent: holdPercent(length.direction, length.percent) };
  }
  const tone = readTone(value.tone);
  if (tone) draft.tone = tone;
  const scope = readScope(value.scope);
  if (scope) draft.scope = scope;
  return draft;
}

export function writeChoiceDraft(draft: ChoiceDraft): string {
  if (!draft.length && !draft.tone && !draft.scope) return "";
  const out: ChoiceDraft = {};
  if (draft.length) out.length = draft.length;
  if (draft.tone) out.tone = draft.tone;
  if (draft.scope) out.scope = draft.scope;
  return JSON.stringify(out);
}

// Texts

export interface ChoiceChip {
  lead: string;
  value: string;
  tail: string;
}

export function choiceChips(record: EditChoices | undefined): ChoiceChip[] {
  if (!record) return [];
  const chips: ChoiceChip[] = [];
  if (record.length) {
    chips.push({
      lead: record.length.direction === "shorter" ? "Shorter, to " : "Longer, to ",
      value: `about ${record.length.targetWords} words`,
      tail: ".",
    });
  }
  if (record.tone) {
    const label = toneLabel(record.tone.warmth, record.tone.formality);
    chips.push({ lead: "", value: label[0]!.toUpperCase() + label.slice(1), tail: "." });
  }
  if (record.scope) chips.push({ lead: "Changing ", value: record.scope.label, tail: "." });
  return chips;
}

export type ChooserKind = "shorter" | "longer" | "tone" | "scope";

export function choiceQuestion(kind: ChooserKind): string {
  switch (kind) {
    case "shorter":
      return "How tight?";
    case "longer":
      return "How much longer?";
    case "tone":
      return "Which tone?";
    case "scope":
      return "How far should it reach?";
  }
}

// Values of the choosers

export const BEAD_LIMIT = 48;

/** Per bead, whether it is dimmed (shorter) and how many extra beads there are (longer). */
export function lengthBeads(words: number, direction: LengthDirection, percent: number | null): { dimmed: boolean[]; extra: number } {
  const count = Math.min(BEAD_LIMIT, words);
  const dimmed = new Array<boolean>(count).fill(false);
  if (percent === null) return { dimmed, extra: 0 };
  if (direction === "longer") return { dimmed, extra: Math.min(BEAD_LIMIT, Math.round((count * (percent - 100)) / 100)) };
  const keep = Math.round((count * percent) / 100);
  const order = [...dimmed.keys()].sort((a, b) => ((a * 7919) % 31) - ((b * 7919) % 31) || a - b);
  for (const index of order.slice(0, Math.max(0, count - keep))) dimmed[index] = true;
  return { dimmed, extra: 0 };
}

export const TONE_SAMPLES: Record<`${Warmth}-${Formality}`, string> = {
  "cool-formal": "This note sets out the current position.",
  "warm-formal": "We're glad to share where things stand.",
  "cool-casual": "Quick update on where things stand.",
  "warm-casual": "Good news — here's where things stand.",
};

// The intra-turn options ("korvel.intraTurn")

