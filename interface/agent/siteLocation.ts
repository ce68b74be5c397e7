import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { NodeCache } from "../changes/nodeCaches";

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

export interface DocumentText {
  text: string;
  /** Per run of text: its offset in `text`, its length and its document position. */
  runAt: Int32Array;
  runLength: Int32Array;
  runPos: Int32Array;
}

const readings = new NodeCache<DocumentText>();

/**
 * The document as the planner's quotes are matched against it: text outside
 * pending insertions, deleted text kept, a line break for every text block
 * begun between two runs of text.
 */
export function documentText(doc: PmNode): DocumentText {
  const cached = readings.get(doc);
  if (cached) return cached;
  const insertion = doc.type.schema.marks.insertion;
  const parts: string[] = [];
  const runAt: number[] = [];
  const runLength: number[] = [];
  const runPos: number[] = [];
  let length = 0;
  let blocksBegun = 0;
  const walk = (parent: PmNode, start: number) => {
    let pos = start;
    for (let i = 0; i < parent.childCount; i++) {
      const node = parent.child(i);
      if (node.isText) {
        const value = node.text!;
        if (!(insertion && insertion.isInSet(node.marks))) {
          if (length > 0 && blocksBegun > 0) {
            const breaks = blocksBegun === 1 ? "\n" : "\n".repeat(blocksBegun);
            parts.push(breaks);
            length += breaks.length;
          }
          blocksBegun = 0;
          const last = runAt.length - 1;
          if (last >= 0 && runAt[last]! + runLength[last]! === length && runPos[last]! + runLength[last]! === pos) runLength[last]! += value.length;
          else {
            runAt.push(length);
            runLength.push(value.length);
            runPos.push(pos);
          }
          parts.push(value);
          length += value.length;
        }
      } else if (!node.isLeaf) {
        if (node.isTextblock) blocksBegun++;
        walk(node, pos + 1);
      }
      pos += node.nodeSize;
    }
  };
  walk(doc, 0);
  const reading = { text: parts.join(""), runAt: Int32Array.from(runAt), runLength: Int32Array.from(runLength), runPos: Int32Array.from(runPos) };
  readings.set(doc, reading);
  return reading;
}

/** The document position of the text's character at `index`; null for an inserted line break. */
function positionAt(reading: DocumentText, index: number): number | null {
  const { runAt, runLength, runPos } = reading;
  let low = 0;
  let high = runAt.length - 1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (index < runAt[mid]!) high = mid - 1;
    else if (index >= runAt[mid]! + runLength[mid]!) low = mid + 1;
    else return runPos[mid]! + (index - runAt[mid]!);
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

// Loose matching compares texts with their white space runs collapsed. Rather
// than collapse the document, the collapsed quote becomes a pattern in which
// each space stands for any run of white space, so matches are found in the
// document's own text at their own places.

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");

function patternMatches(text: string, wanted: string, flags: string): { start: number; end: number }[] {
  const pattern = new RegExp(wanted.split(" ").map(escapeRegExp).join("\\s+"), flags);
  const found: { start: number; end: number }[] = [];
  for (let match = pattern.exec(text); match !== null; match = pattern.exec(text)) {
    found.push({ start: match.index, end: match.index + match[0].length });
    pattern.lastIndex = match.index + 1;
  }
  return found;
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
  const sensitive = patternMatches(text, wanted, "gu");
  const found = sensitive.length > 0 ? sensitive : patternMatches(text, wanted, "giu");
  return found.map((match) => ({ ...match, exact: false }));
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
