import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { StateStore } from "../../ui/stateStore";
import { blockText, maskDocumentBlocks } from "../masking";
import { PrivacyReleaseError } from "../masking";
import { markValuesPrivate, planNotPrivate } from "./privacyEditing";
import { privacyScanSummary, scanFacts } from "./privacyHighlight";
import type { PrivacyMasker } from "../masking";
import { releaseConflicts } from "./privacyRelease";
import type { PrivateTerm } from "../../editor/privacyMarks";
import { blockPrivateRuns, documentPrivateTerms, forEachTextBlock, validNotPrivateSpans } from "./privateMarks";
import { releasableFragments } from "./releaseFragments";
import { isWholeWord } from "../masking";

// Before text marked Not private is sent, every private value near it is
// looked for: where released text would give away a value kept private
// elsewhere, the user chooses, once for the request, whether to leave the
// shown copies as they are or to make every copy private.

export interface ChoiceOccurrence {
  from: number;
  to: number;
  text: string;
  /** The 1-based number of its text block. */
  block: number;
  duplicateValues: string[];
  /** The block's text from 55 characters before to 55 after it. */
  context: string;
}

export interface ChoicePlan {
  doc: PmNode;
  occurrences: ChoiceOccurrence[];
  /** Every loose copy of the occurrences' texts in the document. */
  all: { from: number; to: number; text: string }[];
}

export interface ChoiceScan {
  /** The exact texts of loose copies of the terms, protected for this request. */
  protectedTerms: PrivateTerm[];
  plan: ChoicePlan | null;
}

/** A text's loose form (lower case, white space collapsed) with, per character of it, where it came from. */
function looseForm(text: string): { text: string; from: number[]; to: number[] } {
  let out = "";
  const from: number[] = [];
  const to: number[] = [];
  for (let i = 0; i < text.length; ) {
    const code = text.codePointAt(i)!;
    const width = code > 0xffff ? 2 : 1;
    const ch = String.fromCodePoint(code);
    if (/\s/.test(ch)) {
      let j = i;
      while (j < text.length && /\s/.test(text[j]!)) j++;
      if (out !== "" && j < text.length) {
        out += " ";
        from.push(i);
        to.push(j);
      }
      i = j;
      continue;
    }
    const lower = ch.normalize("NFKC").toLowerCase();
    for (const unit of lower) {
      out += unit;
      from.push(i);
      to.push(i + width);
    }
    i += width;
  }
  return { text: out, from, to };
}

/** Case and white-space variants of `needle` in `text`, as ranges of `text`. */
export function looseOccurrences(text: string, needle: string, wholeWord = false): { start: number; end: number }[] {
  const hay = looseForm(text);
  const want = looseForm(needle).text;
  const found: { start: number; end: number }[] = [];
  if (want === "") return found;
  for (let at = hay.text.indexOf(want); at !== -1; at = hay.text.indexOf(want, at + 1)) {
    const start = hay.from[at]!;
    const end = hay.to[at + want.length - 1]!;
    if (!wholeWord || isWholeWord(text, start, end)) found.push({ start, end });
  }
  return found;
}

interface Block {
  node: PmNode;
  pos: number;
  text: string;
  number: number;
}

function textBlocks(doc: PmNode): Block[] {
  const blocks: Block[] = [];
  forEachTextBlock(doc, (node, pos) => blocks.push({ node, pos, text: blockText(node), number: blocks.length + 1 }));
  return blocks;
}

const contextOf = (block: Block, start: number, end: number) => block.text.slice(Math.max(0, start - 55), Math.min(block.text.length, end + 55));

/** Which private values near released text need the user's choice before the request may go. */
export async function scanPrivacyConflicts(doc: PmNode, masker: Pick<PrivacyMasker, "maskBlocks" | "vault">): Promise<ChoiceScan> {
  const spans = validNotPrivateSpans(doc);
  const terms = documentPrivateTerms(doc);
  const protectedTerms: PrivateTerm[] = [];
  if (spans.length === 0 && terms.length === 0) return { protectedTerms, plan: null };
  const blocks = textBlocks(doc);
  const needs: { from: number; to: number; text: string; block: Block }[] = [];
  const runsOf = new Map(blocks.map((block) => [block.pos, blockPrivateRuns(block.node, block.pos)]));
  const runs = [...runsOf.values()].flat();
  const spanAt = (from: number, to: number) => spans.find((span) => span.from <= from && to <= span.to);
  const overlapsRun = (from: number, to: number) => runs.some((run) => run.start < to && from < run.end);
  const seen = new Set<string>();
  for (const term of terms) {
    const looselyMarked = runs.some((run) => looseOccurrences(run.value, term.value).length > 0);
    for (const block of blocks) {
      for (const hit of looseOccurrences(block.text, term.value)) {
        const from = block.pos + 1 + hit.start;
        const to = block.pos + 1 + hit.end;
        const exact = block.text.slice(hit.start, hit.end);
        if (!seen.has(exact)) {
          seen.add(exact);
          protectedTerms.push(term.kind ? { value: exact, kind: term.kind } : { value: exact });
        }
        if (!looselyMarked || overlapsRun(from, to)) continue;
        const span = spanAt(from, to);
        if (span?.duplicateConsent?.values.includes(term.value)) continue;
        needs.push({ from, to, text: exact, block });
      }
    }
  }
  if (spans.length > 0) {
    const masked = await maskDocumentBlocks(doc, masker);
    const byPos = new Map(masked.map((block) => [block.pos, block]));
    // What is kept private outside the released text, by kind and text.
    const kept = new Map<string, { value: string; kind: string }>();
    for (const block of masked) {
      const base = block.pos + 1;
      for (const candidate of [...block.candidates, ...block.spans]) {
        const span = spanAt(base + candidate.start, base + candidate.end);
        if (span && !(candidate.source === "manual" && span.manualConsent === null)) continue;
        kept.set(`${candidate.kind}\u0000${candidate.text}`, { value: candidate.text, kind: candidate.kind });
      }
    }
    for (const span of spans) {
      const blockPos = doc.resolve(span.from).before();
      const block = blocks.find((b) => b.pos === blockPos);
      const screened = byPos.get(blockPos);
      if (!block || !screened) continue;
      const base = blockPos + 1;
      const allowed = new Set(span.duplicateConsent?.values ?? []);
      const values = [...kept.values()].filter((value) => !allowed.has(value.value));
      const { fragments, revealed } = releasableFragments(block.text, { start: span.from - base, end: span.to - base }, screened.candidates, span.manualConsent !== null);
      for (const fragment of fragments) {
        if (!releaseConflicts(values, [fragment.text], revealed)) continue;
        const inFragment = (needle: string, whole: boolean) =>
          looseOccurrences(fragment.text, needle, whole).map((hit) => ({ start: fragment.start + hit.start, end: fragment.start + hit.end }));
        const hits = values.flatMap((value) => inFragment(value.value, value.kind !== "MANUAL"));
        for (const shown of revealed) if (releaseConflicts(values, [], [shown])) hits.push(...inFragment(shown, true));
        for (const hit of hits) needs.push({ from: base + hit.start, to: base + hit.end, text: block.text.slice(hit.start, hit.end), block });
      }
    }
    if (needs.length === 0) return { protectedTerms, plan: null };
    return { protectedTerms, plan: choicePlan(doc, needs, spans, [...kept.values()], blocks) };
  }
  return { protectedTerms, plan: needs.length === 0 ? null : choicePlan(doc, needs, spans, [], blocks) };
}

function choicePlan(
  doc: PmNode,
  needs: { from: number; to: number; text: string; block: Block }[],
  spans: ReturnType<typeof validNotPrivateSpans>,
  kept: readonly { value: string; kind: string }[],
  blocks: readonly Block[],
): ChoicePlan {
  needs.sort((a, b) => a.from - b.from || b.to - a.to);
  const merged: typeof needs = [];
  for (const need of needs) {
    const last = merged[merged.length - 1];
    if (last && need.from < last.to) {
      if (need.to > last.to) {
        last.to = need.to;
        last.text = last.block.text.slice(last.from - last.block.pos - 1, last.to - last.block.pos - 1);
      }
    } else merged.push({ ...need });
  }
  const occurrences = merged.map((need): ChoiceOccurrence => {
    const start = need.from - need.block.pos - 1;
    const values = new Set<string>();
    for (const span of spans) if (span.from <= need.from && need.to <= span.to) for (const value of span.duplicateConsent?.values ?? []) values.add(value);
    for (const value of kept) if (releaseConflicts([value], [need.text], [])) values.add(value.value);
    values.add(need.text);
    return { from: need.from, to: need.to, text: need.text, block: need.block.number, duplicateValues: [...values], context: contextOf(need.block, start, start + need.text.length) };
  });
  const all: ChoicePlan["all"] = [];
  const listed = new Set<string>();
  for (const occurrence of occurrences) {
    for (const block of blocks) {
      for (const hit of looseOccurrences(block.text, occurrence.text)) {
        const key = `${block.pos + 1 + hit.start}:${block.pos + 1 + hit.end}`;
        if (listed.has(key)) continue;
        listed.add(key);
        all.push({ from: block.pos + 1 + hit.start, to: block.pos + 1 + hit.end, text: block.text.slice(hit.start, hit.end) });
      }
    }
  }
  return { doc, occurrences, all };
}

export type PrivacyChoice = "private" | "leave";

export interface PendingPrivacyChoice {
  plan: ChoicePlan;
  choose(choice: PrivacyChoice): void;
  cancel(): void;
}

class PendingChoiceCell extends StateStore<PendingPrivacyChoice | null> {
  /** How many dialogs are mounted to show a pending choice. */
  hosts = 0;
  set(next: PendingPrivacyChoice | null): void {
    this.publish(next);
  }
}

/** The page's one pending privacy choice. */
export const pendingPrivacyChoice = new PendingChoiceCell(null);

/**
 * Shows the choice and waits for it. While it waits, every change of the
 * editor (and, every quarter second, the rest of the request) is checked;
 * a failure ends the choice with that error.
 */
export function askPrivacyChoice(editor: Editor, plan: ChoicePlan, verify: () => void): Promise<PrivacyChoice> {
  if (pendingPrivacyChoice.snapshot() !== null) return Promise.reject(new PrivacyReleaseError("busy"));
  if (pendingPrivacyChoice.hosts === 0) return Promise.reject(new PrivacyReleaseError("conflict"));
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (outcome: { choice: PrivacyChoice } | { error: unknown }) => {
      if (settled) return;
      settled = true;
      editor.off("transaction", check);
      editor.off("destroy", check);
      clearInterval(timer);
      if (pendingPrivacyChoice.snapshot() === pending) pendingPrivacyChoice.set(null);
      if ("choice" in outcome) resolve(outcome.choice);
      else reject(outcome.error);
    };
    const check = () => {
      try {
        if (editor.isDestroyed || editor.state.doc !== plan.doc) throw new PrivacyReleaseError("stale");
        verify();
      } catch (error) {
        finish({ error });
      }
    };
    const pending: PendingPrivacyChoice = {
      plan,
      choose: (choice) => {
        check();
        finish({ choice });
      },
      cancel: () => finish({ error: new PrivacyReleaseError("cancelled") }),
    };
    const timer = setInterval(check, 250);
    editor.on("transaction", check);
    editor.on("destroy", check);
    pendingPrivacyChoice.set(pending);
  });
}

/** Applies the user's choice as one ordinary, undoable edit. */
export function applyPrivacyChoice(editor: Editor, plan: ChoicePlan, choice: PrivacyChoice): void {
  if (editor.isDestroyed || editor.state.doc !== plan.doc) throw new PrivacyReleaseError("stale");
  const summary = privacyScanSummary(editor.state);
  const scan = scanFacts(editor.state);
  if (scan && (summary.scanning || !summary.complete || summary.failed)) throw new PrivacyReleaseError("scanning");
  if (choice === "private") {
    let tr;
    try {
      tr = markValuesPrivate(editor.state, [...new Set(plan.all.map((occurrence) => occurrence.text))]);
    } catch {
      throw new PrivacyReleaseError("unsupported");
    }
    editor.view.dispatch(tr);
    return;
  }
  const values = [...new Set(plan.occurrences.flatMap((occurrence) => occurrence.duplicateValues))];
  const made = planNotPrivate(editor.state, plan.occurrences.map(({ from, to }) => ({ from, to })), { everywhere: true, duplicateValues: values, scan });
  if ("reason" in made) throw new PrivacyReleaseError(made.reason === "scanning" ? "scanning" : "unsupported");
  editor.view.dispatch(made.tr);
}
