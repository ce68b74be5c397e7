import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { EditorState, Transaction } from "@tiptap/pm/state";
import { closeHistory } from "@tiptap/pm/history";
import { Transform } from "@tiptap/pm/transform";
import { nextPrivateRunId, type DuplicateConsent, type ManualConsent, type PrivateTerm } from "../../editor/privacyMarks";
import { blockText } from "../masking";
import { scanFacts, type ScanFacts } from "./privacyHighlight";
import {
  blockNotPrivateRuns, blockPrivateRuns, consentBasis, documentPrivateTerms, findTextOccurrences, followRuns, forEachTextBlock, isManualTermValue,
  isReleasable, MAX_NOT_PRIVATE_SPANS, MAX_TERM_LENGTH, notPrivateRuns, REGISTER_ATTR, registeredTerms, termOf, validNotPrivateSpans,
  type NotPrivateRecordEntry,
} from "./privateMarks";

// The edits of the private and Not private marks. Each builds one
// transaction; those the user makes are closed off in the undo history so
// that one undo takes all of it back.

export const REVOKE_MANUAL_CONSENT = "revokeManualConsent";
export const PRIVATE_TERMS_RELEASE = "privateTermsRelease";

export const MARK_PRIVATE_MESSAGES = {
  multiline: "Select text within one paragraph to mark it private.",
  empty: "Select some text to mark it private.",
  long: "That selection is too long to be one term — mark the specific names or numbers in it instead.",
  duplicate: "That text is already marked private.",
  unavailable: "Marking isn't available in this document.",
  stale: "The document or selection changed before you confirmed, so nothing was marked. Select the text again.",
} as const;
export type MarkPrivateReason = keyof typeof MARK_PRIVATE_MESSAGES;

export const NOT_PRIVATE_MESSAGES = {
  empty: "Select some text to mark it Not private.",
  multiline: "Select text within one paragraph to mark it Not private.",
  inline: "Select text without images or line breaks to mark it Not private.",
  long: "That selection is too long — Not private covers at most 1,000 characters at a time.",
  crossing: "That selection is part of a longer private value. Select the whole value to mark it Not private.",
  proposal: "That selection holds a pending change. Accept or reject it first.",
  placeholder: "That selection can't be marked Not private — it contains text shaped like a privacy placeholder.",
  limit: "This document already has 100 Not private spans, the most it can hold. Make one private again first.",
  code: "Text in a code block can't be marked Not private.",
  unavailable: "Not private isn't available in this document.",
  stale: "The document or selection changed. Select the text again to mark it Not private.",
  overlap: "A matching occurrence overlaps a larger Not private span. Adjust or remove that span before changing all occurrences.",
  scanning: "Wait for privacy screening to finish successfully, then select the text and try again.",
} as const;
export type NotPrivateReason = keyof typeof NOT_PRIVATE_MESSAGES;
export const CROSSING_EVERYWHERE = "A matching occurrence is part of a longer private value, so nothing was changed. Use Not private here on that whole value instead.";
export const NOT_MARKABLE = "This text cannot be marked private. Shorten the selection and try again.";

const TRACKED = new Set(["insertion", "deletion"]);

// Marking terms

/**
 * Marks every occurrence of each term in the blocks given (all when none):
 * an occurrence already covered by a run is left; one that overlaps runs only
 * partly is left too, unless `containing` and it holds all of them whole.
 */
export function markTermOccurrences(
  tr: Transform,
  terms: readonly PrivateTerm[],
  { containing, blocks, preferred }: { containing: boolean; blocks?: readonly number[]; preferred?: { from: number; to: number } },
): { from: number; to: number }[] {
  const type = tr.doc.type.schema.marks.private;
  const marked: { from: number; to: number }[] = [];
  if (!type || terms.length === 0) return marked;
  const visit = (block: PmNode, pos: number) => {
    const text = blockText(block);
    const runs = blockPrivateRuns(block, pos).map((run) => ({ start: run.start, end: run.end }));
    for (const term of terms) {
      if (term.value === "") continue;
      const starts: number[] = [];
      for (let at = text.indexOf(term.value); at !== -1; at = text.indexOf(term.value, at + 1)) starts.push(pos + 1 + at);
      if (preferred && preferred.from > pos && preferred.to <= pos + block.nodeSize) {
        const first = starts.indexOf(preferred.from);
        if (first > 0) starts.unshift(...starts.splice(first, 1));
      }
      for (const from of starts) {
        const to = from + term.value.length;
        const overlapping = runs.filter((run) => run.start < to && from < run.end);
        if (overlapping.some((run) => run.start <= from && to <= run.end)) continue;
        if (overlapping.length > 0 && !(containing && overlapping.every((run) => from <= run.start && run.end <= to))) continue;
        tr.addMark(from, to, type.create({ kind: term.kind ?? "MANUAL", run: nextPrivateRunId() }));
        for (const run of overlapping) runs.splice(runs.indexOf(run), 1);
        runs.push({ start: from, end: to });
        marked.push({ from, to });
      }
    }
  };
  if (blocks) {
    for (const pos of blocks) {
      const block = tr.doc.nodeAt(pos);
      if (block?.isTextblock) visit(block, pos);
    }
  } else forEachTextBlock(tr.doc, visit);
  return marked;
}

function writeRegister(tr: Transform, terms: readonly PrivateTerm[]): void {
  const next = terms.length === 0 ? null : terms.map((term) => termOf(term.value, term.kind));
  if (JSON.stringify(tr.doc.attrs[REGISTER_ATTR] ?? null) !== JSON.stringify(next)) tr.setDocAttribute(REGISTER_ATTR, next);
}

/** Every Not private span with a consent is marked again with its id and text and no consent. */
export function revokeConsents(tr: Transaction): boolean {
  const type = tr.doc.type.schema.marks.notPrivate;
  if (!type) return false;
  let revoked = false;
  followRuns(tr);
  for (const run of notPrivateRuns(tr.doc)) {
    if (!run.manualConsent && !run.duplicateConsent) continue;
    tr.removeMark(run.from, run.to, type);
    tr.addMark(run.from, run.to, type.create({ id: run.id, text: run.recorded ?? run.text, manualConsent: null, duplicateConsent: null }));
    revoked = true;
  }
  return revoked;
}

/** Takes the Not private mark off every span that overlaps one of the ranges; the number taken off. */
function releaseSpansOver(tr: Transaction, ranges: readonly { from: number; to: number }[]): number {
  const type = tr.doc.type.schema.marks.notPrivate;
  if (!type) return 0;
  let released = 0;
  for (const run of notPrivateRuns(tr.doc)) {
    if (!ranges.some((range) => run.from < range.to && range.from < run.to)) continue;
    tr.removeMark(run.from, run.to, type);
    released += 1;
  }
  return released;
}

const hasRegister = (doc: PmNode) => Object.hasOwn(doc.type.spec.attrs ?? {}, REGISTER_ATTR) && doc.type.schema.marks.private !== undefined;

export interface MarkPrivatePlan {
  doc: PmNode;
  from: number;
  to: number;
  value: string;
  occurrences: number;
  releases: number;
  revokesConsent: boolean;
  tr: Transaction;
}

/** Mark all private on the selection: every copy of its trimmed text, now and when typed again. */
export function planMarkPrivate(state: EditorState, kind = "MANUAL"): MarkPrivatePlan | { reason: MarkPrivateReason } {
  const { doc, selection } = state;
  if (!hasRegister(doc)) return { reason: "unavailable" };
  if (selection.empty) return { reason: "empty" };
  const selected = doc.textBetween(selection.from, selection.to, "\n", "\ufffc");
  if (selected.includes("\n")) return { reason: "multiline" };
  const value = selected.trim();
  if (value === "") return { reason: "empty" };
  if (value.length > MAX_TERM_LENGTH) return { reason: "long" };
  const from = selection.from + (selected.length - selected.trimStart().length);
  const to = from + value.length;
  const terms = documentPrivateTerms(doc);
  const registered = registeredTerms(doc).some((term) => term.value === value);
  const spans = notPrivateRuns(doc);
  const overlapsSpan = spans.some((span) => span.from < selection.to && selection.from < span.to);
  const anyConsent = spans.some((span) => span.manualConsent || span.duplicateConsent);
  if (registered && !overlapsSpan && !anyConsent && wholePrivate(doc, from, to)) return { reason: "duplicate" };

  const tr = state.tr.setMeta(REVOKE_MANUAL_CONSENT, true);
  const revokesConsent = revokeConsents(tr);
  const releases = releaseSpansOver(tr, [{ from: selection.from, to: selection.to }]);
  const register = registeredTerms(tr.doc);
  if (!registered) register.push(termOf(value, kind));
  writeRegister(tr, register);
  markTermOccurrences(tr, [termOf(value, kind)], { containing: false, preferred: { from, to } });
  const after = documentPrivateTerms(tr.doc).map((term) => term.value);
  const expected = [...new Set([...terms.map((term) => term.value), value])];
  if (after.length !== expected.length || !expected.every((entry) => after.includes(entry))) return { reason: "unavailable" };
  return { doc, from, to, value, occurrences: findTextOccurrences(doc, value).length, releases, revokesConsent, tr };
}

function wholePrivate(doc: PmNode, from: number, to: number): boolean {
  let whole = true;
  doc.nodesBetween(from, to, (node) => {
    if (node.isText && !node.marks.some((mark) => mark.type.name === "private")) whole = false;
  });
  return whole;
}

/** Applies a plan the user confirmed, unless the document or selection moved since. */
export function applyMarkPrivate(editor: Editor, plan: MarkPrivatePlan): { ok: true; value: string } | { ok: false; reason: MarkPrivateReason } {
  const { state } = editor;
  if (editor.isDestroyed || state.doc !== plan.doc) return { ok: false, reason: "stale" };
  dispatchClosed(editor, plan.tr);
  return { ok: true, value: plan.value };
}

/** One undo step of its own: closed off from the edits before and after it. */
function dispatchClosed(editor: Editor, tr: Transaction): void {
  closeHistory(tr);
  editor.view.dispatch(tr);
  const after = editor.state.tr;
  closeHistory(after);
  editor.view.dispatch(after.setMeta("addToHistory", false));
}

/**
 * A document read from elsewhere with its private terms: each term registered
 * (where the document has a register) and every copy of it marked private as
 * Mark all private marks it; text already private stays as it is.
 */
export function markPrivateTerms(doc: PmNode, terms: readonly (readonly [string, string])[]): PmNode {
  if (!doc.type.schema.marks.private || terms.length === 0) return doc;
  const tr = new Transform(doc);
  const register = registeredTerms(doc);
  for (const [value, kind] of terms) {
    if (value.trim() === "") continue;
    const term = termOf(value, kind);
    if (!register.some((entry) => entry.value === value)) register.push(term);
    markTermOccurrences(tr, [term], { containing: false });
  }
  if (Object.hasOwn(doc.type.spec.attrs ?? {}, REGISTER_ATTR)) writeRegister(tr, register);
  return tr.doc;
}

/** Every copy of each value made private; used when the user chooses to keep all copies private. */
export function markValuesPrivate(state: EditorState, values: readonly string[]): Transaction {
  const tr = state.tr.setMeta(REVOKE_MANUAL_CONSENT, true);
  revokeConsents(tr);
  const terms = documentPrivateTerms(tr.doc);
  for (const value of [...new Set(values)]) {
    if (!isManualTermValue(value) || value.trim() !== value) throw new Error(NOT_MARKABLE);
    if (!terms.some((term) => term.value === value)) terms.push({ value });
    releaseSpansOver(tr, findTextOccurrences(tr.doc, value));
    markTermOccurrences(tr, [{ value }], { containing: false });
  }
  writeRegister(tr, terms);
  return tr;
}

/** Stops treating a value as private: its register entry and its runs go; copies of other terms under them stay private. */
export function unmarkPrivateTerm(editor: Editor, value: string): boolean {
  const { state } = editor;
  if (!documentPrivateTerms(state.doc).some((term) => term.value === value)) return false;
  const tr = state.tr.setMeta(PRIVATE_TERMS_RELEASE, true).setMeta(REVOKE_MANUAL_CONSENT, true);
  revokeConsents(tr);
  writeRegister(tr, registeredTerms(tr.doc).filter((term) => term.value !== value));
  const type = state.schema.marks.private!;
  forEachTextBlock(tr.doc, (block, pos) => {
    for (const run of blockPrivateRuns(block, pos)) if (run.value === value) tr.removeMark(run.start, run.end, type);
  });
  markTermOccurrences(tr, documentPrivateTerms(tr.doc), { containing: true });
  dispatchClosed(editor, tr);
  return true;
}

/** Empties the register and takes every private mark off. */
export function clearPrivateTerms(editor: Editor): boolean {
  const { state } = editor;
  const type = state.schema.marks.private;
  if (!type || documentPrivateTerms(state.doc).length === 0) return false;
  const tr = state.tr.setMeta(PRIVATE_TERMS_RELEASE, true).setMeta(REVOKE_MANUAL_CONSENT, true);
  revokeConsents(tr);
  writeRegister(tr, []);
  tr.removeMark(0, tr.doc.content.size, type);
  dispatchClosed(editor, tr);
  return true;
}

/** After a file is opened: its terms registered and every copy marked, outside the undo history. */
export function restorePrivateTerms(editor: Editor, terms: readonly PrivateTerm[]): void {
  const { state } = editor;
  if (!hasRegister(state.doc)) return;
  const tr = state.tr.setMeta(PRIVATE_TERMS_RELEASE, true).setMeta("addToHistory", false);
  revokeConsents(tr);
  tr.removeMark(0, tr.doc.content.size, state.schema.marks.private!);
  const seen = new Set<string>();
  const register: PrivateTerm[] = [];
  for (const term of terms) {
    if (term.value.trim() === "" || seen.has(term.value)) continue;
    seen.add(term.value);
    register.push(termOf(term.value, term.kind));
  }
  writeRegister(tr, register);
  markTermOccurrences(tr, register, { containing: true });
  if (tr.docChanged) editor.view.dispatch(tr);
}

// Not private

export interface NotPrivatePlan {
  tr: Transaction;
  ids: string[];
  consented: boolean;
}

/**
 * Not private on the ranges. `everywhere`: the ranges are all copies of one
 * text; `duplicateValues`: the private values the user allowed inside.
 */
export function planNotPrivate(
  state: EditorState,
  ranges: readonly { from: number; to: number }[],
  { everywhere = false, duplicateValues, scan, randomId = () => crypto.randomUUID() }: { everywhere?: boolean; duplicateValues?: readonly string[]; scan?: ScanFacts | null; randomId?: () => string } = {},
): NotPrivatePlan | { reason: NotPrivateReason } {
  const { doc } = state;
  const type = doc.type.schema.marks.notPrivate;
  if (!type) return { reason: "unavailable" };
  if (ranges.length > MAX_NOT_PRIVATE_SPANS) return { reason: "limit" };
  const valid = validNotPrivateSpans(doc);
  const inside = (span: { from: number; to: number }) => ranges.some((range) => range.from <= span.from && span.to <= range.to);
  if (everywhere && valid.filter((span) => !inside(span)).length + ranges.length > MAX_NOT_PRIVATE_SPANS) return { reason: "limit" };
  const basis = consentBasis(documentPrivateTerms(doc));
  const terms = documentPrivateTerms(doc);
  let duplicate: DuplicateConsent | null = null;
  if (duplicateValues) {
    const values = [...new Set(duplicateValues)];
    if (values.length === 0 || values.length > 256 || values.some((value) => value.trim() === "" || value.length > 10_000)) return { reason: "unavailable" };
    duplicate = { version: 1, basis, values };
  }
  const planned: { from: number; to: number; text: string; manual: ManualConsent | null }[] = [];
  const replaced = new Set<string>();
  for (const range of ranges) {
    if (range.from >= range.to) return { reason: "empty" };
    const $from = doc.resolve(range.from);
    const $to = doc.resolve(range.to);
    if (!$from.parent.isTextblock || $from.parent !== $to.parent) return { reason: "multiline" };
    const block = $from.parent;
    if (!block.type.allowsMarkType(type)) return { reason: "code" };
    const raw = doc.textBetween(range.from, range.to, "\n", "\ufffc");
    const text = raw.trim();
    if (text === "") return { reason: "empty" };
    if (/[\n\ufffc]/.test(text)) return { reason: "inline" };
    if (text.length > 1_000) return { reason: "long" };
    const from = range.from + (raw.length - raw.trimStart().length);
    const to = from + text.length;
    let tracked = false;
    doc.nodesBetween(from, to, (node) => {
      if (node.isText && node.marks.some((mark) => TRACKED.has(mark.type.name))) tracked = true;
    });
    if (tracked) return { reason: "proposal" };
    if (!isReleasable(text)) return { reason: "placeholder" };
    if (scan) {
      if (!scan.ready) return { reason: "scanning" };
      if (scan.releaseRanges(from, to).some((release) => release.from < from || release.to > to)) return { reason: "crossing" };
    }
    // Hand-marked values must be taken whole as well.
    const blockPos = $from.before();
    const privateInside: { from: number; to: number }[] = blockPrivateRuns(block, blockPos).map((run) => ({ from: run.from, to: run.to }));
    const inner = blockText(block);
    for (const term of terms) {
      for (let at = inner.indexOf(term.value); at !== -1; at = inner.indexOf(term.value, at + 1)) privateInside.push({ from: blockPos + 1 + at, to: blockPos + 1 + at + term.value.length });
    }
    const overlapping = privateInside.filter((span) => span.from < to && from < span.to);
    if (overlapping.some((span) => span.from < from || span.to > to)) return { reason: "crossing" };
    for (const span of blockNotPrivateRuns(block, blockPos)) {
      if (!(span.from < to && from < span.to)) continue;
      if (everywhere && !duplicate && (span.from < from || span.to > to)) return { reason: "overlap" };
      replaced.add(span.id);
    }
    planned.push({ from, to, text, manual: overlapping.length > 0 || duplicate ? { version: 1, basis } : null });
  }
  // With a duplicate consent, what a replaced span held outside the new ranges is kept as spans of its own.
  const kept: { from: number; to: number; text: string; manual: ManualConsent | null; duplicate: DuplicateConsent | null }[] = [];
  if (duplicate) {
    for (const span of valid) {
      if (!replaced.has(span.id)) continue;
      let pieces = [{ from: span.from, to: span.to }];
      for (const range of planned) {
        pieces = pieces.flatMap((piece) =>
          piece.to <= range.from || range.to <= piece.from ? [piece] : [{ from: piece.from, to: range.from }, { from: range.to, to: piece.to }].filter((p) => p.from < p.to),
        );
      }
      for (const piece of pieces) {
        const raw = doc.textBetween(piece.from, piece.to, "\n", "\ufffc");
        const text = raw.trim();
        if (text === "") continue;
        const from = piece.from + (raw.length - raw.trimStart().length);
        kept.push({ from, to: from + text.length, text, manual: span.manualConsent, duplicate: span.duplicateConsent });
      }
    }
  }
  const remaining = valid.filter((span) => !replaced.has(span.id)).length;
  if (remaining + planned.length + kept.length > MAX_NOT_PRIVATE_SPANS) return { reason: "limit" };

  const tr = state.tr;
  for (const span of notPrivateRuns(doc)) if (replaced.has(span.id)) tr.removeMark(span.from, span.to, type);
  const ids: string[] = [];
  for (const piece of kept) tr.addMark(piece.from, piece.to, type.create({ id: randomId(), text: piece.text, manualConsent: piece.manual, duplicateConsent: piece.duplicate }));
  for (const span of planned) {
    const id = randomId();
    ids.push(id);
    tr.removeMark(span.from, span.to, type);
    tr.addMark(span.from, span.to, type.create({ id, text: span.text, manualConsent: span.manual, duplicateConsent: duplicate }));
  }
  const made = new Set(validNotPrivateSpans(tr.doc).map((span) => span.id));
  if (!ids.every((id) => made.has(id))) return { reason: "unavailable" };
  return { tr, ids, consented: planned.some((span) => span.manual !== null) };
}

/** Not private on the selection; also says whether the same text is elsewhere in the document. */
export function markNotPrivate(
  editor: Editor,
  scan?: ScanFacts | null,
): { id: string; text: string; elsewhere: boolean; consented: boolean } | { reason: NotPrivateReason } {
  const { state } = editor;
  const { from, to } = state.selection;
  const plan = planNotPrivate(state, [{ from, to }], { scan: scan === undefined ? scanFacts(state) : scan });
  if ("reason" in plan) return plan;
  dispatchClosed(editor, plan.tr);
  const span = validNotPrivateSpans(editor.state.doc).find((candidate) => candidate.id === plan.ids[0])!;
  const lower = span.text.toLowerCase();
  let elsewhere = false;
  forEachTextBlock(editor.state.doc, (block, pos) => {
    const text = blockText(block).toLowerCase();
    for (let at = text.indexOf(lower); at !== -1 && !elsewhere; at = text.indexOf(lower, at + 1)) if (pos + 1 + at !== span.from) elsewhere = true;
  });
  return { id: span.id, text: span.text, elsewhere, consented: plan.consented };
}

export interface NotPrivateEverywherePlan {
  doc: PmNode;
  selection: { from: number; to: number };
  text: string;
  ranges: { from: number; to: number }[];
}

/** Every copy of the selection's trimmed text, overlapping copies merged. */
export function planNotPrivateEverywhere(editor: Editor): NotPrivateEverywherePlan | { reason: NotPrivateReason } {
  const { doc, selection } = editor.state;
  if (selection.empty) return { reason: "empty" };
  if (!selection.$from.sameParent(selection.$to)) return { reason: "multiline" };
  const text = doc.textBetween(selection.from, selection.to, "\n", "\ufffc").trim();
  if (text === "") return { reason: "empty" };
  const ranges: { from: number; to: number }[] = [];
  for (const found of findTextOccurrences(doc, text)) {
    const last = ranges[ranges.length - 1];
    if (last && found.from < last.to) last.to = Math.max(last.to, found.to);
    else ranges.push({ ...found });
  }
  return { doc, selection: { from: selection.from, to: selection.to }, text, ranges };
}

export function applyNotPrivateEverywhere(editor: Editor, plan: NotPrivateEverywherePlan, scan?: ScanFacts | null): { ids: string[]; consented: boolean } | { reason: NotPrivateReason } {
  const { state } = editor;
  if (state.doc !== plan.doc || state.selection.from !== plan.selection.from || state.selection.to !== plan.selection.to) return { reason: "stale" };
  const again = planNotPrivateEverywhere(editor);
  if ("reason" in again) return again;
  const made = planNotPrivate(state, again.ranges, { everywhere: true, scan: scan === undefined ? scanFacts(state) : scan });
  if ("reason" in made) return made;
  dispatchClosed(editor, made.tr);
  return { ids: made.ids, consented: made.consented };
}

export function removeNotPrivateSpan(editor: Editor, id: string): boolean {
  const type = editor.schema.marks.notPrivate;
  if (!type) return false;
  const tr = editor.state.tr;
  for (const span of notPrivateRuns(tr.doc)) if (span.id === id) tr.removeMark(span.from, span.to, type);
  if (!tr.docChanged) return false;
  dispatchClosed(editor, tr);
  return true;
}

export function removeAllNotPrivateSpans(editor: Editor): boolean {
  const type = editor.schema.marks.notPrivate;
  if (!type || notPrivateRuns(editor.state.doc).length === 0) return false;
  dispatchClosed(editor, editor.state.tr.removeMark(0, editor.state.doc.content.size, type));
  return true;
}

/** The valid span at a position, if any. */
export function notPrivateSpanAt(editor: Editor, pos: number) {
  return validNotPrivateSpans(editor.state.doc).find((span) => span.from <= pos && pos <= span.to) ?? null;
}

/** After a file is opened: its spans put back in order, skipping any that no longer fit; consents only on the restored terms' basis. */
export function restoreNotPrivateSpans(editor: Editor, spans: readonly NotPrivateRecordEntry[]): { applied: number; dropped: number } {
  const type = editor.schema.marks.notPrivate;
  if (!type) return { applied: 0, dropped: spans.length };
  const tr = editor.state.tr.setMeta("addToHistory", false);
  tr.removeMark(0, tr.doc.content.size, type);
  const doc = tr.doc;
  const basis = consentBasis(documentPrivateTerms(doc));
  const ids = new Set<string>();
  const placed: { from: number; to: number }[] = [];
  let applied = 0;
  for (const span of spans) {
    if (applied === MAX_NOT_PRIVATE_SPANS) break;
    const { id, from, to, text } = span;
    if (!Number.isSafeInteger(from) || !Number.isSafeInteger(to) || from < 0 || from >= to || to > doc.content.size) continue;
    if (!isReleasable(text) || ids.has(id) || placed.some((other) => other.from < to && from < other.to)) continue;
    const $from = doc.resolve(from);
    if (!$from.parent.isTextblock || $from.parent !== doc.resolve(to).parent || doc.textBetween(from, to, "\n", "\ufffc") !== text) continue;
    let tracked = false;
    doc.nodesBetween(from, to, (node) => {
      if (node.isText && node.marks.some((mark) => TRACKED.has(mark.type.name))) tracked = true;
    });
    if (tracked) continue;
    const onBasis = <T extends ManualConsent>(consent: T | undefined) => (consent && consent.basis === basis ? consent : null);
    tr.addMark(from, to, type.create({ id, text, manualConsent: onBasis(span.manualConsent), duplicateConsent: onBasis(span.duplicateConsent) }));
    ids.add(id);
    placed.push({ from, to });
    applied += 1;
  }
  if (tr.docChanged) editor.view.dispatch(tr);
  return { applied, dropped: spans.length - applied };
}

/** A document just opened gets its file's terms and spans back; a file without a privacy record clears both. */
export function restorePrivacyState(editor: Editor, record: { manual: readonly PrivateTerm[]; notPrivate?: readonly unknown[] } | null | undefined): void {
  restorePrivateTerms(editor, record?.manual ?? []);
  restoreNotPrivateSpans(editor, (record?.notPrivate ?? []) as NotPrivateRecordEntry[]);
}
