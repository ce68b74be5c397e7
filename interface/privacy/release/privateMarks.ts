import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import type { Transform } from "@tiptap/pm/transform";
import {
  isPrivacyKind, manualTermsBasis, readDuplicateConsent, readManualConsent, type DuplicateConsent, type ManualConsent, type PrivateTerm,
} from "../../editor/privacyMarks";
import { blocksMarkedOrWritten } from "../screening";
import { blockText } from "../masking";
import { hasPlaceholder } from "../masking";
import { runIndex } from "./runIndex";
import { NodeCache } from "../../changes/nodeCaches";

// What the document's private and Not private marks say, read from one
// version of the document: the private runs and terms, the Not private spans
// that still count, their consents, and the record the file keeps.

export const REGISTER_ATTR = "korvelPrivateTerms";
export const MAX_NOT_PRIVATE_SPANS = 100;
export const MAX_TERM_LENGTH = 512;
export const MAX_RELEASABLE = 1_000;

export interface PrivateRun {
  /** The trimmed range, whose text is the value. */
  from: number;
  to: number;
  /** The whole range of the run. */
  start: number;
  end: number;
  value: string;
  kind: string;
  run: unknown;
}

export interface NotPrivateRun {
  id: string;
  from: number;
  to: number;
  text: string;
  /** The text recorded when the span was made; null when its pieces disagree. */
  recorded: string | null;
  tracked: boolean;
  manualConsent: ManualConsent | null;
  duplicateConsent: DuplicateConsent | null;
}

export interface NotPrivateRecordEntry {
  id: string;
  from: number;
  to: number;
  text: string;
  manualConsent?: ManualConsent;
  duplicateConsent?: DuplicateConsent;
}

const TRACKED = new Set(["insertion", "deletion"]);
const normalKind = (kind: unknown) => (isPrivacyKind(kind) ? kind : "MANUAL");

/** A term as written: the kind only when it is a valid kind other than "MANUAL". */
export function termOf(value: string, kind: unknown): PrivateTerm {
  const normal = normalKind(kind);
  return normal === "MANUAL" ? { value } : { value, kind: normal };
}

/** Whether a text may be a manual term. */
export function isManualTermValue(value: string): boolean {
  const trimmed = value.trim();
  return trimmed !== "" && trimmed.length <= MAX_TERM_LENGTH && !value.includes("\n");
}

/** Whether a text may go out as written: short, one line, trimmed, and with nothing that reads as a marker or placeholder. */
export function isReleasable(text: string): boolean {
  return (
    text !== "" && text.trim() === text && text.length <= MAX_RELEASABLE && !/[\n\ufffc\ue000\ue001]/.test(text) && !hasPlaceholder(text)
  );
}

/** Calls back for each text block with its position and text (one U+FFFC per inline leaf). */
export function forEachTextBlock(doc: PmNode, visit: (block: PmNode, pos: number) => void): void {
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    visit(node, pos);
    return false;
  });
}

/** The private runs of one text block, in order. */
export function blockPrivateRuns(block: PmNode, pos: number): PrivateRun[] {
  const runs: PrivateRun[] = [];
  let current: { start: number; end: number; kind: string; run: unknown; text: string } | null = null;
  const close = () => {
    if (!current) return;
    const lead = current.text.length - current.text.trimStart().length;
    const value = current.text.trim();
    if (value !== "") runs.push({ from: current.start + lead, to: current.start + lead + value.length, start: current.start, end: current.end, value, kind: current.kind, run: current.run });
    current = null;
  };
  let offset = pos + 1;
  block.forEach((child) => {
    const mark = child.isText ? child.marks.find((m) => m.type.name === "private") : undefined;
    if (!mark) close();
    else {
      const kind = normalKind(mark.attrs.kind);
      if (current && (current.kind !== kind || current.run !== mark.attrs.run || current.end !== offset)) close();
      if (!current) current = { start: offset, end: offset, kind, run: mark.attrs.run, text: "" };
      current.text += child.text!;
      current.end = offset + child.nodeSize;
    }
    offset += child.nodeSize;
  });
  close();
  return runs;
}

const privateRunIndex = runIndex(blockPrivateRuns, (run, by) => ({ ...run, from: run.from + by, to: run.to + by, start: run.start + by, end: run.end + by }));

/** Every private run of the document. */
export function manualPrivateSpans(doc: PmNode): readonly PrivateRun[] {
  return privateRunIndex.runs(doc);
}

/** The register's valid entries: non-blank, distinct values, kinds normalised. */
export function registeredTerms(doc: PmNode): PrivateTerm[] {
  const raw = doc.attrs[REGISTER_ATTR];
  if (!Array.isArray(raw)) return [];
  const seen = new Set<string>();
  const terms: PrivateTerm[] = [];
  for (const entry of raw as unknown[]) {
    const value = (entry as { value?: unknown } | null)?.value;
    if (typeof value !== "string" || value.trim() === "" || seen.has(value)) continue;
    seen.add(value);
    terms.push(termOf(value, (entry as { kind?: unknown }).kind));
  }
  return terms;
}

const termsCache = new NodeCache<PrivateTerm[]>();

/** The register's terms, then the value of every private run not already listed. */
export function documentPrivateTerms(doc: PmNode): PrivateTerm[] {
  let terms = termsCache.get(doc);
  if (!terms) {
    terms = registeredTerms(doc);
    const seen = new Set(terms.map((term) => term.value));
    for (const run of manualPrivateSpans(doc)) {
      if (seen.has(run.value)) continue;
      seen.add(run.value);
      terms.push(termOf(run.value, run.kind));
    }
    termsCache.set(doc, terms);
  }
  return terms;
}

export function consentBasis(terms: readonly PrivateTerm[]): string {
  return manualTermsBasis(terms.map((term) => ({ value: term.value, kind: normalKind(term.kind) })));
}

const basisCache = new NodeCache<string>();

/** The consent basis of the document's terms, kept per document node. */
export function documentConsentBasis(doc: PmNode): string {
  let basis = basisCache.get(doc);
  if (basis === undefined) basisCache.set(doc, (basis = consentBasis(documentPrivateTerms(doc))));
  return basis;
}

/** Every occurrence of the exact text in the document's text blocks, overlapping ones included. */
export function findTextOccurrences(doc: PmNode, text: string): { from: number; to: number }[] {
  const found: { from: number; to: number }[] = [];
  if (text === "") return found;
  forEachTextBlock(doc, (block, pos) => {
    const inner = blockText(block);
    for (let at = inner.indexOf(text); at !== -1; at = inner.indexOf(text, at + 1)) found.push({ from: pos + 1 + at, to: pos + 1 + at + text.length });
  });
  return found;
}

/** The Not private runs of one text block: adjacent pieces with the same id. */
export function blockNotPrivateRuns(block: PmNode, pos: number): NotPrivateRun[] {
  const runs: NotPrivateRun[] = [];
  let current: (NotPrivateRun & { consents: string }) | null = null;
  const close = () => {
    if (current) runs.push(current);
    current = null;
  };
  let offset = pos + 1;
  block.forEach((child) => {
    const mark = child.isText ? child.marks.find((m) => m.type.name === "notPrivate") : undefined;
    if (!mark) close();
    else {
      const id = typeof mark.attrs.id === "string" ? mark.attrs.id : "";
      if (current && (current.id !== id || current.to !== offset)) close();
      const recorded = typeof mark.attrs.text === "string" ? mark.attrs.text : null;
      const manualConsent = readManualConsent(mark.attrs.manualConsent);
      const duplicateConsent = readDuplicateConsent(mark.attrs.duplicateConsent);
      const consents = JSON.stringify([manualConsent, duplicateConsent]);
      const tracked = child.marks.some((m) => TRACKED.has(m.type.name));
      if (!current) current = { id, from: offset, to: offset, text: "", recorded, tracked: false, manualConsent, duplicateConsent, consents };
      else {
        if (current.recorded !== recorded) current.recorded = null;
        if (current.consents !== consents) current.manualConsent = current.duplicateConsent = null;
      }
      current.text += child.text!;
      current.to = offset + child.nodeSize;
      current.tracked ||= tracked;
    }
    offset += child.nodeSize;
  });
  close();
  return runs.map(({ consents: _consents, ...run }: NotPrivateRun & { consents?: string }) => run);
}

const notPrivateRunIndex = runIndex(blockNotPrivateRuns, (run, by) => ({ ...run, from: run.from + by, to: run.to + by }));

/** Every Not private run of the document. */
export function notPrivateRuns(doc: PmNode): readonly NotPrivateRun[] {
  return notPrivateRunIndex.runs(doc);
}

/**
 * Carries the run lists of `tr.before` over to `tr.doc`, looking again only
 * at what the transaction's steps reached; the editor calls it for every
 * transaction, so that no keystroke walks the whole document.
 */
export function followRuns(tr: Transform): void {
  if (!tr.docChanged) return;
  privateRunIndex.follow(tr);
  notPrivateRunIndex.follow(tr);
}

const validCache = new NodeCache<NotPrivateRun[]>();

/** The spans that count: a unique id, unchanged and releasable text, no tracked change; the first 100; consents only on the current basis. */
export function validNotPrivateSpans(doc: PmNode): NotPrivateRun[] {
  let valid = validCache.get(doc);
  if (valid) return valid;
  const runs = notPrivateRuns(doc);
  const uses = new Map<string, number>();
  for (const run of runs) uses.set(run.id, (uses.get(run.id) ?? 0) + 1);
  const basis = documentConsentBasis(doc);
  const onBasis = <T extends ManualConsent>(consent: T | null) => (consent && consent.basis === basis ? consent : null);
  valid = [];
  for (const run of runs) {
    if (valid.length === MAX_NOT_PRIVATE_SPANS) break;
    if (run.id === "" || uses.get(run.id) !== 1 || run.tracked || run.recorded !== run.text || !isReleasable(run.text)) continue;
    valid.push({ ...run, manualConsent: onBasis(run.manualConsent), duplicateConsent: onBasis(run.duplicateConsent) });
  }
  validCache.set(doc, valid);
  return valid;
}

/** The Not private runs that do not count: a repeated id, a fault of their own, or a place past the first 100. */
export function uncountedNotPrivateRuns(doc: PmNode): NotPrivateRun[] {
  const counted = new Set(validNotPrivateSpans(doc).map((span) => span.from));
  return notPrivateRuns(doc).filter((run) => !counted.has(run.from));
}

/** Whether a change may have made spans elsewhere stop counting: the blocks it wrote or marked hold a Not private run. */
export function changeReachesNotPrivate(tr: Transaction): boolean {
  return blocksMarkedOrWritten(tr).some((pos) => {
    const block = tr.doc.nodeAt(pos);
    return block !== null && block.isTextblock && blockNotPrivateRuns(block, pos).length > 0;
  });
}

/** The valid Not private spans as the document file keeps them. */
export function notPrivateRecord(doc: PmNode): NotPrivateRecordEntry[] {
  return validNotPrivateSpans(doc).map((span) => {
    const entry: NotPrivateRecordEntry = { id: span.id, from: span.from, to: span.to, text: span.text };
    if (span.manualConsent) entry.manualConsent = span.manualConsent;
    if (span.duplicateConsent) entry.duplicateConsent = span.duplicateConsent;
    return entry;
  });
}
