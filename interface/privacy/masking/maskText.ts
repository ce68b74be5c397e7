import type { PrivateTerm } from "../../editor/privacyMarks";
import { isPiiKind, isWrittenForm, placeholderFor, placeholdersIn } from "./placeholders";
import { PrivacyDetectorError } from "./privacyErrors";
import type { PrivacyVault } from "./privacyVault";
import { findTermOccurrences, fixedTermCollector, isWholeWord, manualTermList, type KindedTerm, type TermOccurrence } from "./termSearch";
import { isWhite } from "./textViews";
import { sortStable } from "./sortStable";

// Masking one text: each private value becomes its numbered placeholder.

export interface DetectedSpan {
  start: number;
  end: number;
  kind: string;
  text: string;
  confidence: number;
}

/** The screening model as the masker uses it. */
export interface PrivacyDetector {
  detect(text: string): Promise<readonly DetectedSpan[]>;
}

export type SpanSource = "manual" | "detector" | "known";

export interface MaskSpan {
  start: number;
  end: number;
  kind: string;
  text: string;
  source: SpanSource;
  id?: number;
}

export interface MaskedSpan extends MaskSpan {
  id: number;
}

export interface MaskingResult {
  text: string;
  spans: MaskedSpan[];
  candidates: MaskSpan[];
}

export interface MaskTextOptions {
  vault: PrivacyVault;
  detector: PrivacyDetector;
  manualTerms: readonly PrivateTerm[];
}

interface Range {
  start: number;
  end: number;
}

/** Whether the text is white space only, as `trim` tells it, without making the trimmed text. */
function allWhite(text: string): boolean {
  for (let i = 0; i < text.length; i++) if (!isWhite(text.charCodeAt(i))) return false;
  return true;
}

function validDetectorSpans(text: string, spans: unknown): MaskSpan[] {
  if (!Array.isArray(spans)) throw new PrivacyDetectorError();
  const valid: MaskSpan[] = [];
  // Indexed: a block's few spans are read faster so than through an iterator.
  const list = spans as Partial<DetectedSpan>[];
  for (let i = 0; i < list.length; i++) {
    const span = list[i];
    const { start, end, kind } = span ?? {};
    if (
      !isPiiKind(kind) ||
      !Number.isInteger(start) ||
      !Number.isInteger(end) ||
      start! < 0 ||
      start! >= end! ||
      end! > text.length ||
      // The slice compared without cutting it out.
      typeof span.text !== "string" ||
      span.text.length !== end! - start! ||
      !text.startsWith(span.text, start)
    ) {
      throw new PrivacyDetectorError();
    }
    if (!allWhite(span.text)) valid.push({ start: start!, end: end!, kind, text: span.text, source: "detector" });
  }
  return valid;
}

/** Adds text[from, to) of the span, trimmed of white space, to `accepted` and `replaced` when anything is left. */
function addPiece(text: string, span: MaskSpan, from: number, to: number, accepted: Range[], replaced: MaskSpan[]): void {
  while (from < to && isWhite(text.charCodeAt(from))) from += 1;
  while (to > from && isWhite(text.charCodeAt(to - 1))) to -= 1;
  if (from >= to) return;
  // A span left whole is its own piece: pieces are only read.
  const piece: MaskSpan = from === span.start && to === span.end ? span : { start: from, end: to, kind: span.kind, text: text.slice(from, to), source: span.source };
  accepted.push(piece);
  replaced.push(piece);
}

/** Adds the pieces of the span that no accepted range covers, each trimmed of white space, to `accepted` and `replaced`. */
function addUncoveredPieces(text: string, span: MaskSpan, accepted: Range[], replaced: MaskSpan[]): void {
  let covered = false;
  for (let i = 0; i < accepted.length; i++) {
    const range = accepted[i]!;
    if (range.start < span.end && span.start < range.end) {
      // A value found again where it was accepted already leaves nothing uncovered.
      if (range.start <= span.start && span.end <= range.end) return;
      covered = true;
    }
  }
  // Most spans overlap nothing accepted before them: the span itself, trimmed.
  if (!covered) return addPiece(text, span, span.start, span.end, accepted, replaced);
  const covering = accepted.filter((r) => r.start < span.end && span.start < r.end);
  sortStable(covering, (a, b) => a.start - b.start);
  let at = span.start;
  for (const range of covering) {
    if (range.start > at) addPiece(text, span, at, range.start, accepted, replaced);
    at = Math.max(at, range.end);
  }
  if (at < span.end) addPiece(text, span, at, span.end, accepted, replaced);
}

/** Whether one of the spans lies at exactly [start, end). */
function spanAt(spans: readonly MaskSpan[], start: number, end: number): boolean {
  for (let i = 0; i < spans.length; i++) if (spans[i]!.start === start && spans[i]!.end === end) return true;
  return false;
}

// A text's detected spans are mostly a few (a block's): searched for value by
// value, as `findTermOccurrences` searches a few values, without the lists and
// sets that many spans need.
const FEW_DETECTED = 8;

/**
 * Whole-word copies of the detected values at other places in the text, each
 * under the kind it was first found as. `known`: the vault's whole-word hits in
 * the text (`occurrences`), by value and then position, which hold every copy
 * of a value the vault has.
 */
function furtherCopies(text: string, detected: readonly MaskSpan[], known: readonly TermOccurrence[], vault: PrivacyVault): TermOccurrence[] {
  if (detected.length <= FEW_DETECTED) {
    // The first span of each value, longest value first.
    const firsts: MaskSpan[] = [];
    for (let d = 0; d < detected.length; d++) {
      const span = detected[d]!;
      let seen = span.text === "";
      for (let i = 0; i < firsts.length && !seen; i++) seen = firsts[i]!.text === span.text;
      if (!seen) firsts.push(span);
    }
    sortStable(firsts, (x, y) => y.text.length - x.text.length);
    const found: TermOccurrence[] = [];
    for (let f = 0; f < firsts.length; f++) {
      const { text: value, kind } = firsts[f]!;
      if (vault.has(value)) {
        // Most detected values were met in a block before: their copies are the vault's hits, not searched again.
        for (let k = 0; k < known.length; k++) {
          const { start, end, text: hit } = known[k]!;
          if (hit === value && !spanAt(detected, start, end)) found.push({ start, end, kind, text: value });
        }
        continue;
      }
      for (let at = text.indexOf(value); at !== -1; at = text.indexOf(value, at + 1)) {
        const end = at + value.length;
        if (isWholeWord(text, at, end) && !spanAt(detected, at, end)) found.push({ start: at, end, kind, text: value });
      }
    }
    return found;
  }
  const firstKinds = new Map<string, string>();
  for (const span of detected) if (!firstKinds.has(span.text)) firstKinds.set(span.text, span.kind);
  // A span's start and end, both within the text, make one number (a string only past where numbers stay exact).
  const width = text.length + 1;
  const key = width <= 2 ** 26 ? (start: number, end: number): number | string => start * width + end : (start: number, end: number) => `${start}:${end}`;
  const detectedAt = new Set<number | string>();
  for (const span of detected) detectedAt.add(key(span.start, span.end));
  const values: KindedTerm[] = [];
  for (const [value, kind] of firstKinds) values.push({ value, kind });
  return findTermOccurrences(text, values).filter((o) => !detectedAt.has(key(o.start, o.end)));
}

export interface ScreenedSpans {
  /** The spans that win, in the order they were accepted. */
  accepted: MaskSpan[];
  candidates: MaskSpan[];
}

/**
 * The spans of one text, group by group, earlier groups winning: `leading`
 * (already private), the manual terms anywhere, the vault's values as whole
 * words, the detector's spans, then further whole-word copies of what it found.
 */
export function screenSpans(
  text: string,
  { leading = [], manualTerms, vault, detected, kept = [] }: { leading?: readonly MaskSpan[]; manualTerms: readonly PrivateTerm[]; vault: PrivacyVault; detected: readonly MaskSpan[]; kept?: readonly Range[] },
): ScreenedSpans {
  const accepted: Range[] = kept.length === 0 ? [] : [...kept];
  const replaced: MaskSpan[] = [];
  const candidates: MaskSpan[] = [];
  // Earlier groups win over later ones, and within a group the earlier span.
  const add = (span: MaskSpan) => {
    candidates.push(span);
    addUncoveredPieces(text, span, accepted, replaced);
  };
  const addFound = (found: readonly TermOccurrence[], source: SpanSource) => {
    for (let i = 0; i < found.length; i++) {
      const o = found[i]!;
      add({ start: o.start, end: o.end, kind: o.kind, text: o.text, source });
    }
  };
  for (let i = 0; i < leading.length; i++) add(leading[i]!);
  // Manual terms are masked inside longer words too: the user said the text
  // itself is private. A fixed list is found in the vault's own pass.
  const manualList = manualTermList(manualTerms);
  const collector = fixedTermCollector(manualList);
  const known = vault.occurrencesWith(text, collector);
  addFound(collector === null ? findTermOccurrences(text, manualList, false) : collector.take(), "manual");
  addFound(known, "known");
  for (let i = 0; i < detected.length; i++) add(detected[i]!);
  // Most texts hold nothing the detector found: nothing is made for them.
  if (detected.length > 0) addFound(furtherCopies(text, detected, known, vault), "known");
  return { accepted: replaced, candidates };
}

/** The placeholders of the text this vault gave, in their exact form: they stay as they are. */
export function keptPlaceholders(text: string, vault: PrivacyVault): Range[] {
  const kept: Range[] = [];
  // A placeholder read in the written form is exactly the text of its own kind and id.
  for (const p of placeholdersIn(text)) if (isWrittenForm(p) && vault.entry(p.id)?.kind === p.kind) kept.push(p);
  return kept;
}

/** A text's spans, numbered in the vault, from what the detector found in it: `maskText` once the detector has answered. */
export function numberedSpans(
  text: string,
  { vault, manualTerms, kept, found }: { vault: PrivacyVault; manualTerms: readonly PrivateTerm[]; kept: Range[]; found: unknown },
): { spans: MaskedSpan[]; candidates: MaskSpan[] } {
  const detected = validDetectorSpans(text, found);
  const { accepted: replaced, candidates } = screenSpans(text, { manualTerms, vault, detected, kept });
  // Ids in order of first position, so a text's values number from its start.
  sortStable(replaced, (a, b) => a.start - b.start);
  const spans: MaskedSpan[] = [];
  for (let i = 0; i < replaced.length; i++) {
    const { start, end, kind, text: value, source } = replaced[i]!;
    spans.push({ start, end, kind, text: value, source, id: vault.idFor(value, kind) });
  }
  return { spans, candidates };
}

/** The text with each span replaced by its placeholder; the vault's kind is the first one the value was seen under. */
export function withPlaceholders(text: string, spans: readonly MaskedSpan[], vault: PrivacyVault): string {
  // Joined as it is built: the engine copies the characters only once the text is read.
  let masked = "";
  let at = 0;
  for (const span of spans) {
    masked += text.slice(at, span.start) + placeholderFor(vault.entry(span.id)?.kind ?? span.kind, span.id);
    at = span.end;
  }
  return masked + text.slice(at);
}

export async function maskText(text: string, { vault, detector, manualTerms }: MaskTextOptions): Promise<MaskingResult> {
  if (text === "") return { text: "", spans: [], candidates: [] };
  // Read before the detector answers, as the vault stood when the text was given.
  const kept = keptPlaceholders(text, vault);
  const found = await detector.detect(text);
  const { spans, candidates } = numberedSpans(text, { vault, manualTerms, kept, found });
  return { text: withPlaceholders(text, spans, vault), spans, candidates };
}
