import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";

// Finding the passage a planned site quotes. The planner read Markdown; the
// document is rich text with pending proposals in it, so a quote is sought in
// the document's plain reading, exactly first and then loosely (Markdown
// syntax taken out, white space collapsed, then letter case ignored).

export const CONTEXT_WINDOW = 160;

export type LocateFailure = "not-found" | "ambiguous";

export interface SiteQuote {
  quote: string;
  instruction: string;
  context?: string;
}

export interface LocatedSite<S extends SiteQuote = SiteQuote> {
  site: S;
  range: { from: number; to: number };
  /** The document text the quote matched, block breaks as line breaks. */
  text: string;
}

export type QuoteMatch = { ok: true; start: number; end: number } | { ok: false; reason: LocateFailure };
export type LocateResult = { ok: true; range: { from: number; to: number }; text: string } | { ok: false; reason: LocateFailure };

// The document's plain reading

interface Run {
  /** Offset of the run in the text. */
  at: number;
  length: number;
  pos: number;
}

export interface DocumentText {
  text: string;
  runs: Run[];
}

const readings = new WeakMap<PmNode, DocumentText>();

/**
 * The document as the planner's quotes are matched against it: text outside
 * pending insertions, deleted text kept, a line break for every text block
 * begun between two runs of text.
 */
export function documentText(doc: PmNode): DocumentText {
  const cached = readings.get(doc);
  if (cached) return cached;
  const parts: string[] = [];
  const runs: Run[] = [];
  let length = 0;
  let blocksBegun = 0;
  doc.descendants((node, pos) => {
    if (node.isTextblock) {
      blocksBegun++;
      return true;
    }
    if (!node.isText) return !node.isInline;
    if (node.marks.some((mark) => mark.type.name === "insertion")) return false;
    const value = node.text ?? "";
    if (value === "") return false;
    if (length > 0 && blocksBegun > 0) {
      const breaks = "\n".repeat(blocksBegun);
      parts.push(breaks);
      length += breaks.length;
    }
    blocksBegun = 0;
    const last = runs[runs.length - 1];
    if (last && last.at + last.length === length && last.pos + last.length === pos) last.length += value.length;
    else runs.push({ at: length, length: value.length, pos });
    parts.push(value);
    length += value.length;
    return false;
  });
  const reading = { text: parts.join(""), runs };
  readings.set(doc, reading);
  return reading;
}

/** The document position of the text's character at `index`; null for an inserted line break. */
function positionAt(reading: DocumentText, index: number): number | null {
  const { runs } = reading;
  let low = 0;
  let high = runs.length - 1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    const run = runs[mid]!;
    if (index < run.at) high = mid - 1;
    else if (index >= run.at + run.length) low = mid + 1;
    else return run.pos + (index - run.at);
  }
  return null;
}

// Quotes as plain text

const ASCII_PUNCTUATION = /[!-/:-@[-`{-~]/;
const LINE_MARKERS = /^\s*(?:(?:>\s*)+|#{1,6}\s+|[-*+]\s+|\d{1,9}[.)]\s+)*/;
const LINK = /!?\[([^\]]*)\]\([^)]*\)/g;
const isWordChar = (char: string | undefined) => char !== undefined && /[\p{L}\p{N}]/u.test(char);

function reduceOutsideCode(text: string): string {
  const source = text.replace(LINK, "$1");
  const out: { char: string; literal: boolean }[] = [];
  for (let i = 0; i < source.length; i++) {
    const char = source[i]!;
    const next = source[i + 1];
    if (char === "\\" && next !== undefined && ASCII_PUNCTUATION.test(next)) {
      out.push({ char: next, literal: true });
      i++;
    } else if (char === "~" && next === "~") i++;
    else if (char === "*" || char === "`") continue;
    else out.push({ char, literal: false });
  }
  // An underscore at a word's edge is emphasis; one inside a word is the word's own.
  return out
    .filter((entry, index) => {
      if (entry.literal || entry.char !== "_") return true;
      let before = index - 1;
      while (before >= 0 && out[before]!.char === "_" && !out[before]!.literal) before--;
      let after = index + 1;
      while (after < out.length && out[after]!.char === "_" && !out[after]!.literal) after++;
      return isWordChar(out[before]?.char) && isWordChar(out[after]?.char);
    })
    .map((entry) => entry.char)
    .join("")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&amp;/g, "&");
}

/** A quote with its Markdown taken out: what it reads as in the rich-text document. */
export function reduceMarkdown(quote: string): string {
  return quote
    .split("\n")
    .map((line) => {
      const body = line.replace(LINE_MARKERS, "");
      const pieces = body.split(/(`[^`\n]+`)/);
      return pieces.map((piece, index) => (index % 2 === 1 ? piece.slice(1, -1) : reduceOutsideCode(piece))).join("");
    })
    .join("\n");
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

// The document's text with white space collapsed, mapped back to the text.

interface Collapsed {
  text: string;
  /** For each character of `text`, its index in the source text. */
  origin: Int32Array;
  lower: string | null;
}

let lastCollapsed: { source: string; collapsed: Collapsed } | null = null;

function collapsedOf(source: string): Collapsed {
  if (lastCollapsed && lastCollapsed.source === source) return lastCollapsed.collapsed;
  const origin = new Int32Array(source.length);
  const chars: string[] = [];
  let count = 0;
  let pendingSpace = false;
  for (let i = 0; i < source.length; i++) {
    const char = source[i]!;
    if (/\s/.test(char)) {
      if (count > 0) pendingSpace = true;
      continue;
    }
    if (pendingSpace) {
      origin[count++] = i - 1;
      chars.push(" ");
      pendingSpace = false;
    }
    origin[count++] = i;
    chars.push(char);
  }
  const collapsed = { text: chars.join(""), origin: origin.subarray(0, count), lower: null };
  lastCollapsed = { source, collapsed };
  return collapsed;
}

/** Lower case that keeps every character's place: one whose lower case is longer stays as it is. */
function sameLengthLower(text: string): string {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  let out = "";
  for (const char of text) {
    const low = char.toLowerCase();
    out += low.length === char.length ? low : char;
  }
  return out;
}

function occurrences(haystack: string, needle: string): number[] {
  const found: number[] = [];
  if (needle === "") return found;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) found.push(at);
  return found;
}

interface Candidate {
  start: number;
  end: number;
  exact: boolean;
}

function looseMatches(text: string, quote: string): Candidate[] {
  const wanted = collapse(reduceMarkdown(quote));
  if (wanted === "") return [];
  const collapsed = collapsedOf(text);
  const toCandidate = (at: number): Candidate => ({
    start: collapsed.origin[at]!,
    end: collapsed.origin[at + wanted.length - 1]! + 1,
    exact: false,
  });
  const sensitive = occurrences(collapsed.text, wanted);
  if (sensitive.length > 0) return sensitive.map(toCandidate);
  collapsed.lower ??= sameLengthLower(collapsed.text);
  return occurrences(collapsed.lower, sameLengthLower(wanted)).map(toCandidate);
}

/** Where in the plain text the quote is, told apart by the words just before it when it occurs more than once. */
export function matchQuote(text: string, quote: string, context?: string): QuoteMatch {
  const wanted = quote.trim();
  if (wanted === "") return { ok: false, reason: "not-found" };
  const exact: Candidate[] = occurrences(text, wanted).map((start) => ({ start, end: start + wanted.length, exact: true }));
  const loose = looseMatches(text, wanted).filter((match) => !exact.some((hit) => match.start < hit.end && hit.start < match.end));
  const all = [...exact, ...loose];
  if (all.length === 0) return { ok: false, reason: "not-found" };
  const win = (match: Candidate): QuoteMatch => ({ ok: true, start: match.start, end: match.end });

  const lead = context === undefined ? "" : collapse(reduceMarkdown(context));
  if (lead !== "") {
    const placed = all.filter((match) => collapse(text.slice(Math.max(0, match.start - CONTEXT_WINDOW), match.start)).endsWith(lead));
    if (placed.length === 1) return win(placed[0]!);
    if (placed.length > 1) return { ok: false, reason: "ambiguous" };
  }
  if (exact.length === 1) return win(exact[0]!);
  if (all.length === 1) return win(all[0]!);
  return { ok: false, reason: "ambiguous" };
}

/** Whether the range holds an inline node other than text, such as an image or a blank. */
function holdsInlineObject(doc: PmNode, from: number, to: number): boolean {
  let found = false;
  doc.nodesBetween(from, to, (node) => {
    if (found) return false;
    if (node.isInline && !node.isText) found = true;
    return !found;
  });
  return found;
}

/** The document range of a site's quote. */
export function locateSite(editor: Editor, quote: string, context?: string): LocateResult {
  const doc = editor.state.doc;
  const reading = documentText(doc);
  const match = matchQuote(reading.text, quote, context);
  if (!match.ok) return match;
  const from = positionAt(reading, match.start);
  const last = positionAt(reading, match.end - 1);
  if (from === null || last === null || holdsInlineObject(doc, from, last + 1)) return { ok: false, reason: "not-found" };
  return { ok: true, range: { from, to: last + 1 }, text: reading.text.slice(match.start, match.end) };
}

/** Keeps sites in plan order, leaving out each one that overlaps a site already kept. */
export function dropOverlappingSites<S extends SiteQuote>(located: readonly LocatedSite<S>[]): { kept: LocatedSite<S>[]; overlapping: LocatedSite<S>[] } {
  const kept: LocatedSite<S>[] = [];
  const overlapping: LocatedSite<S>[] = [];
  for (const site of located) {
    const clash = kept.some((other) => site.range.from < other.range.to && other.range.from < site.range.to);
    (clash ? overlapping : kept).push(site);
  }
  return { kept, overlapping };
}
