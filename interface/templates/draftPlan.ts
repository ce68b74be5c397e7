import type { JSONContent } from "@tiptap/core";
import type { GeneratedTemplateState } from "../formats/templateRecord";
import type { TemplateContract, TemplateDiagnostic, TemplateSection } from "../formats/templateFile";
import { templateDiagnosticsOf, templateSourceOf } from "../formats/templateSource";
import { newDraftSection } from "./draftLedger";

// What drafting takes from a template: its compiled contract, the order in which
// its sections are written, and a new generated record made from the user's inputs.

export type CompiledTemplate =
  | { ok: true; source: string; hash: string; contract: TemplateContract; diagnostics: TemplateDiagnostic[] }
  | { ok: false; source: string; diagnostics: TemplateDiagnostic[] };

export interface DraftInputs {
  brief: string;
  evidence: { label: string; text: string }[];
  search: boolean;
}

/** The template an editor document holds, compiled; an unwritable directive fails the compile. */
export function compileTemplate(doc: JSONContent): CompiledTemplate {
  const result = templateSourceOf(doc);
  if (!result.ok || !result.contract || result.contentHash === undefined) {
    return { ok: false, source: result.text, diagnostics: result.diagnostics };
  }
  return { ok: true, source: result.text, hash: result.contentHash, contract: result.contract, diagnostics: result.diagnostics };
}

/** The template source with every diagnostic, without compiling it. */
export function templateDiagnostics(doc: JSONContent): { source: string; diagnostics: TemplateDiagnostic[] } {
  const { text, diagnostics } = templateDiagnosticsOf(doc);
  return { source: text, diagnostics };
}

export const DEPENDENCY_NOT_TASK = "A dependency must be another task section";
export const DEPENDENCY_CYCLE = "The dependencies form a cycle";

export type DraftingOrder = { ok: true; order: string[] } | { ok: false; message: string };

export function taskSections(contract: TemplateContract): TemplateSection[] {
  return contract.sections.filter((section) => section.task);
}

/**
 * The task sections in dependency order: of the sections whose dependencies are
 * all placed, the one earliest in the outline goes next.
 */
export function draftingOrder(contract: TemplateContract): DraftingOrder {
  const tasks = taskSections(contract);
  const index = new Map(tasks.map((section, at) => [section.id, at]));
  const waiting = tasks.map(() => 0);
  const dependants: number[][] = tasks.map(() => []);
  for (const [at, section] of tasks.entries()) {
    for (const dependency of new Set(section.after)) {
      const from = index.get(dependency);
      if (from === undefined || from === at) return { ok: false, message: DEPENDENCY_NOT_TASK };
      waiting[at] += 1;
      dependants[from].push(at);
    }
  }
  // Few sections: a scan for the lowest ready index keeps the rule obvious.
  const placed: string[] = [];
  const done = tasks.map(() => false);
  for (;;) {
    const next = waiting.findIndex((count, at) => count === 0 && !done[at]);
    if (next < 0) break;
    done[next] = true;
    placed.push(tasks[next].id);
    for (const dependant of dependants[next]) waiting[dependant] -= 1;
  }
  return placed.length === tasks.length ? { ok: true, order: placed } : { ok: false, message: DEPENDENCY_CYCLE };
}

const BRIEF_LIMIT = 20_000;
const EVIDENCE_ITEMS = 16;
const EVIDENCE_CHARS = 200_000;
const LABEL_LIMIT = 20_000;

const withCommas = (value: number): string => value.toLocaleString("en-US");

/** The message of the first limit the inputs break, or nothing. */
export function checkDraftInputs(inputs: DraftInputs): string | undefined {
  if (inputs.brief.length > BRIEF_LIMIT) return `The request is longer than ${withCommas(BRIEF_LIMIT)} characters.`;
  if (inputs.evidence.length > EVIDENCE_ITEMS) return `At most ${EVIDENCE_ITEMS} evidence items can be supplied.`;
  if (inputs.evidence.reduce((sum, item) => sum + item.text.length, 0) > EVIDENCE_CHARS) {
    return `The evidence is longer than ${withCommas(EVIDENCE_CHARS)} characters in all.`;
  }
  if (inputs.evidence.some((item) => item.label.length > LABEL_LIMIT)) return "An evidence label is too long.";
  return undefined;
}

/** The first `limit` code points of a text, so a cut never leaves half a surrogate pair. */
export function codePointPrefix(text: string, limit: number): string {
  let units = 0;
  let points = 0;
  for (const point of text) {
    if (points === limit) break;
    units += point.length;
    points += 1;
  }
  return text.slice(0, units);
}

/** The drafted document's name: its first level-1 title, trimmed and cut to 120 characters. */
export function draftTitle(contract: TemplateContract | undefined): string {
  const title = contract?.sections.find((section) => section.level === 1)?.titleText.trim() ?? "";
  return title === "" ? "Untitled draft" : codePointPrefix(title, 120);
}

/** A new generated record: the compiled template pinned, the inputs, one queued entry per task section. */
export function newGeneratedTemplate(
  compiled: Extract<CompiledTemplate, { ok: true }>,
  inputs: DraftInputs,
  authoringId: string,
  now: number,
  newId: () => string,
): GeneratedTemplateState {
  return {
    stateVersion: 1,
    kind: "generated",
    instanceId: newId(),
    pinned: {
      syntaxVersion: 1,
      source: compiled.source,
      sourceHash: compiled.hash,
      contract: compiled.contract,
      lineage: { authoringId },
    },
    brief: inputs.brief,
    evidence: inputs.evidence.map((item, at) => ({ id: `e${at + 1}`, label: item.label, text: item.text })),
    search: inputs.search,
    phase: "staging",
    run: null,
    sections: taskSections(compiled.contract).map((section) => ({ ...newDraftSection(section.id, now) })),
    questions: [],
    nextOrdinal: 1,
    revisions: [],
  };
}

/** The number of proposals waiting in a document: distinct comment ids on tracked insertions and deletions. */
export function countPendingProposals(doc: JSONContent): number {
  const ids = new Set<string>();
  const visit = (node: JSONContent): void => {
    for (const mark of node.marks ?? []) {
      if (mark.type !== "insertion" && mark.type !== "deletion") continue;
      const id = mark.attrs?.commentId;
      if (typeof id === "string") ids.add(id);
    }
    for (const child of node.content ?? []) visit(child);
  };
  visit(doc);
  return ids.size;
}

export interface PendingTemplateView {
  id: string;
  displayName: string;
  origin: "mdannt" | "session";
  runnable: boolean;
  outline: { id: string; level: number; titleText: string; task: boolean }[] | null;
  sections: { headings: number; tasks: number };
  pendingProposals: number;
  diagnostics: TemplateDiagnostic[];
}

/** What the drafting dialog shows of a template waiting to be drafted from; no contract when it did not compile. */
export function pendingTemplateView(
  id: string,
  displayName: string,
  origin: "mdannt" | "session",
  contract: TemplateContract | undefined,
  diagnostics: TemplateDiagnostic[],
  pendingProposals: number,
): PendingTemplateView {
  const sections = contract?.sections ?? [];
  const tasks = sections.filter((section) => section.task).length;
  return {
    id,
    displayName,
    origin,
    runnable: contract !== undefined && tasks > 0,
    outline: contract
      ? sections.map((section) => ({ id: section.id, level: section.level, titleText: section.titleText, task: section.task }))
      : null,
    sections: { headings: sections.length, tasks },
    pendingProposals,
    diagnostics,
  };
}
