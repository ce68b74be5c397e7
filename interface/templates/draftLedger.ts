import type { TemplateContract } from "../formats/templateFile";

// The part of a generated template record that a drafting run changes: the run,
// one entry per task section and the questions asked. Every operation returns a
// new ledger and leaves its input as it was.

export type DraftErrorCategory =
  | "transport" | "timeout" | "unconfigured" | "dailyLimit" | "rateLimited" | "parse" | "validation"
  | "resource" | "leakage" | "privacy" | "budget" | "deadline" | "stale" | "cancelled";

export type RunState = "queued" | "running" | "paused" | "interrupted" | "failed" | "cancelled" | "published";
export type SectionState = "queued" | "running" | "generated" | "failed" | "cancelled" | "interrupted" | "stale";
export type Coverage = "complete" | "partial" | "needs_input";

export interface DraftRun {
  id: string;
  state: RunState;
  startedAt: number;
  updatedAt: number;
  reservedAttempts: number;
  webLookups: number;
  coordination: "pending" | "done" | "skipped";
  error?: DraftErrorCategory;
}

export interface SectionRead {
  sectionId: string;
  hash: string;
}

export interface DraftSection {
  sectionId: string;
  state: SectionState;
  attempts: number;
  updatedAt: number;
  coverage?: Coverage;
  error?: DraftErrorCategory;
  staged?: string;
  bodyHash?: string;
  reads?: SectionRead[];
  evidenceIds?: string[];
  generationIds?: string[];
  /** Set when keeping the available draft left this section's draft out because a person had typed there. */
  keptOut?: "typed";
}

export type AnchorHint = { kind: "section" } | { kind: "after"; quote: string };

export type LocationAnchor =
  | { kind: "section" }
  | { kind: "point"; pos: number; before: string }
  | { kind: "range"; from: number; to: number; text: string };

export interface QuestionLocation {
  id: string;
  sectionId: string;
  anchor: LocationAnchor;
  state: "open" | "addressed" | "waived";
  hint?: AnchorHint;
}

export interface DraftQuestion {
  id: string;
  ordinal: number;
  sectionId: string;
  attemptId: string;
  text: string;
  reason?: string;
  blocking: boolean;
  choices: string[];
  label: string;
  locations: QuestionLocation[];
  status: "open" | "answered" | "updatePending" | "resolved";
  answers: { revision: number; text: string; at: number }[];
  proposals: { commentId: string; answerRevision: number; locationId: string; update?: number }[];
  key?: string;
  dismissedAt?: number;
  resolution?: { kind: "applied" | "manual" | "waived"; at: number; note?: string };
  supersededBy?: string;
}

/** A question as a section reply asks it. */
export interface ReplyQuestion {
  key: string;
  text: string;
  blocking: boolean;
  choices: string[];
  reason?: string;
  label?: string;
  anchorHint?: AnchorHint;
}

/** A section reply that passed the reply checks. */
export interface ValidatedSectionReply {
  outcome: Coverage;
  bodyMarkdown: string;
  questions: ReplyQuestion[];
  evidenceIds: string[];
}

export interface SectionCorrection {
  sectionId: string;
  bodyMarkdown: string;
  questions?: ReplyQuestion[];
  evidenceIds?: string[];
}

export interface DraftLedger {
  run: DraftRun;
  sections: DraftSection[];
  questions: DraftQuestion[];
  nextOrdinal: number;
}

/** The ledger's fields as a generated record keeps them. */
export interface LedgerRecord {
  run: unknown;
  sections: unknown[];
  questions: unknown[];
  nextOrdinal: number;
}

export const NO_SUCH_SECTION = "No such task section in this draft";
export const ONLY_DRAFTED_CORRECTED = "Only a drafted section can be corrected";

const taskIds = (contract: TemplateContract): string[] => contract.sections.filter((section) => section.task).map((section) => section.id);

export function newDraftSection(sectionId: string, now: number): DraftSection {
  return { sectionId, state: "queued", attempts: 0, updatedAt: now };
}

function newRun(runId: string, now: number): DraftRun {
  return { id: runId, state: "queued", startedAt: now, updatedAt: now, reservedAttempts: 0, webLookups: 0, coordination: "pending" };
}

export function newDraftLedger(runId: string, contract: TemplateContract, now: number, nextOrdinal = 1): DraftLedger {
  return { run: newRun(runId, now), sections: taskIds(contract).map((id) => newDraftSection(id, now)), questions: [], nextOrdinal };
}

/** A ledger taken up again: work that was running is interrupted, the sections follow the contract's tasks. */
export function resumeDraftLedger(ledger: DraftLedger, contract: TemplateContract, now: number): DraftLedger {
  const tasks = taskIds(contract);
  const isTask = new Set(tasks);
  const existing = new Map(ledger.sections.map((entry) => [entry.sectionId, entry]));
  const sections = tasks.map((id) => {
    const entry = existing.get(id);
    if (!entry) return newDraftSection(id, now);
    return entry.state === "running" ? { ...entry, state: "interrupted" as const, updatedAt: now } : entry;
  });
  const questions = ledger.questions.flatMap((question) => {
    if (!isTask.has(question.sectionId)) return [];
    const locations = question.locations.filter((location) => isTask.has(location.sectionId));
    if (locations.length === 0) return [];
    return [locations.length === question.locations.length ? question : { ...question, locations }];
  });
  const run = ledger.run.state === "running" ? { ...ledger.run, state: "interrupted" as const } : ledger.run;
  return { ...ledger, run, sections, questions };
}

/** The record's ledger, with a new queued run when it has none. */
export function ledgerOf(record: LedgerRecord, runId: string, now: number): DraftLedger {
  const run = (record.run as DraftRun | null) ?? newRun(runId, now);
  return {
    run,
    sections: record.sections as DraftSection[],
    questions: record.questions as DraftQuestion[],
    nextOrdinal: record.nextOrdinal,
  };
}

export function updateDraftSection(
  ledger: DraftLedger,
  sectionId: string,
  change: (entry: DraftSection) => DraftSection,
): DraftLedger {
  const at = ledger.sections.findIndex((entry) => entry.sectionId === sectionId);
  if (at < 0) throw new Error(NO_SUCH_SECTION);
  const sections = ledger.sections.slice();
  sections[at] = change(sections[at]);
  return { ...ledger, sections };
}

function without<T extends object, K extends keyof T>(value: T, key: K): T {
  const copy = { ...value };
  delete copy[key];
  return copy;
}

export function markSectionRunning(ledger: DraftLedger, sectionId: string, now: number): DraftLedger {
  return updateDraftSection(ledger, sectionId, (entry) => ({ ...without(entry, "error"), state: "running", updatedAt: now }));
}

export function countSectionAttempt(ledger: DraftLedger, sectionId: string, now: number): DraftLedger {
  return updateDraftSection(ledger, sectionId, (entry) => ({ ...entry, attempts: entry.attempts + 1, updatedAt: now }));
}

/** A section's new state; only a failed or interrupted section keeps an error. */
export function setSectionState(
  ledger: DraftLedger,
  sectionId: string,
  state: SectionState,
  now: number,
  error?: DraftErrorCategory,
): DraftLedger {
  return updateDraftSection(ledger, sectionId, (entry) => {
    const next: DraftSection = { ...without(entry, "error"), state, updatedAt: now };
    if (error !== undefined && (state === "failed" || state === "interrupted")) next.error = error;
    return next;
  });
}

/** Merges a patch into the run; a patch naming `error` without a value clears it. */
export function updateDraftRun(ledger: DraftLedger, patch: Partial<DraftRun>, now: number): DraftLedger {
  const run: DraftRun = { ...ledger.run, ...patch, updatedAt: now };
  if ("error" in patch && patch.error === undefined) delete run.error;
  return { ...ledger, run };
}

/**
 * A short label for a question: white space collapsed; at most 48 characters,
 * else 47 cut back to a space past the 24th, then "…".
 */
export function questionLabel(text: string): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  if (collapsed.length <= 48) return collapsed;
  let cut = collapsed.slice(0, 47);
  const space = cut.lastIndexOf(" ");
  if (space > 24) cut = cut.slice(0, space);
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return `${cut}…`;
}

function coverageFor(body: string, blocking: boolean, otherwise: Coverage): Coverage {
  if (body.trim() === "") return "needs_input";
  return blocking ? "partial" : otherwise;
}

/** A section reply's questions put into the ledger: this section's old locations go first. */
export function mergeReplyQuestions(
  ledger: DraftLedger,
  sectionId: string,
  attemptId: string,
  asked: ReplyQuestion[],
  newId: () => string,
): DraftLedger {
  const questions: DraftQuestion[] = ledger.questions.flatMap((question) => {
    const locations = question.locations.filter((location) => location.sectionId !== sectionId);
    if (locations.length === 0) return [];
    return [locations.length === question.locations.length ? question : { ...question, locations }];
  });
  let nextOrdinal = ledger.nextOrdinal;
  for (const reply of asked) {
    const location: QuestionLocation = { id: newId(), sectionId, anchor: { kind: "section" }, state: "open" };
    if (reply.anchorHint) location.hint = reply.anchorHint;
    const same = questions.findIndex((question) => question.status === "open" && question.key !== undefined && question.key === reply.key);
    if (same >= 0) {
      const question = questions[same];
      questions[same] = { ...question, locations: [...question.locations, location], blocking: question.blocking || reply.blocking };
      continue;
    }
    questions.push(newQuestion(reply, { id: newId(), ordinal: nextOrdinal, sectionId, attemptId }, location));
    nextOrdinal += 1;
  }
  return { ...ledger, questions, nextOrdinal };
}

/** A fresh open question for a reply's question, at its first place. */
export function newQuestion(
  reply: ReplyQuestion,
  at: { id: string; ordinal: number; sectionId: string; attemptId: string },
  location: QuestionLocation,
): DraftQuestion {
  const question: DraftQuestion = {
    ...at,
    text: reply.text,
    blocking: reply.blocking,
    choices: reply.choices,
    label: reply.label ?? questionLabel(reply.text),
    locations: [location],
    status: "open",
    answers: [],
    proposals: [],
    key: reply.key,
  };
  if (reply.reason !== undefined) question.reason = reply.reason;
  return question;
}

/** What staging a body records beside it: its hash, the sections it read, the generation that wrote it. */
export interface StagedWrite {
  bodyHash: string;
  reads: SectionRead[];
  generationId?: string;
  now: number;
}

function appendGeneration(entry: DraftSection, generationId: string | undefined): string[] | undefined {
  if (generationId === undefined) return entry.generationIds;
  return [...(entry.generationIds ?? []), generationId];
}

/** A drafted section's reply recorded: its questions merged, its body staged. */
export function recordSectionResult(
  ledger: DraftLedger,
  sectionId: string,
  attemptId: string,
  reply: ValidatedSectionReply,
  staging: StagedWrite,
  newId: () => string,
): DraftLedger {
  const { bodyHash, reads, generationId, now } = staging;
  const merged = mergeReplyQuestions(ledger, sectionId, attemptId, reply.questions, newId);
  return updateDraftSection(merged, sectionId, (entry) => {
    const next: DraftSection = {
      ...without(entry, "error"),
      state: "generated",
      updatedAt: now,
      coverage: reply.outcome,
      staged: reply.bodyMarkdown,
      bodyHash,
      reads,
      evidenceIds: reply.evidenceIds,
    };
    const generationIds = appendGeneration(entry, generationId);
    if (generationIds) next.generationIds = generationIds;
    return next;
  });
}

/** A consistency correction applied to a drafted section; its coverage follows the new body and questions. */
export function applyCorrection(
  ledger: DraftLedger,
  correction: SectionCorrection,
  attemptId: string,
  staging: StagedWrite,
  newId: () => string,
): DraftLedger {
  const { bodyHash, reads, generationId, now } = staging;
  const entry = ledger.sections.find((section) => section.sectionId === correction.sectionId);
  if (!entry) throw new Error(NO_SUCH_SECTION);
  if (entry.state !== "generated") throw new Error(ONLY_DRAFTED_CORRECTED);
  const sectionId = correction.sectionId;
  const withQuestions = correction.questions
    ? mergeReplyQuestions(ledger, sectionId, attemptId, correction.questions, newId)
    : ledger;
  const blocking = correction.questions
    ? correction.questions.some((question) => question.blocking)
    : withQuestions.questions.some(
        (question) => question.blocking && question.locations.some((location) => location.sectionId === sectionId),
      );
  const coverage = correction.questions
    ? coverageFor(correction.bodyMarkdown, blocking, "complete")
    : coverageFor(correction.bodyMarkdown, blocking, entry.coverage ?? "complete");
  return updateDraftSection(withQuestions, sectionId, (current) => {
    const next: DraftSection = { ...current, updatedAt: now, coverage, staged: correction.bodyMarkdown, bodyHash, reads };
    if (correction.evidenceIds) next.evidenceIds = correction.evidenceIds;
    const generationIds = appendGeneration(current, generationId);
    if (generationIds) next.generationIds = generationIds;
    return next;
  });
}
