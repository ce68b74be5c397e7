import { textContentHash } from "./contentHash";
import {
  arrayOf, boolean, type Check, exactly, invalid, isObject, mapOf, nullable, number, oneOf, record, string, stringOf,
} from "./recordChecks";
import { parseTemplate, TEMPLATE_SOURCE_BYTES, type TemplateContract } from "./templateFile";

// The `template` record of a `.mdann` file: an "authoring" record marks a template
// being edited; a "generated" record pins the template a document was drafted
// from with the whole drafting state. Checked member by member, then across
// members, then the pinned source is parsed again and must agree with its contract.

export const TEMPLATE_STATE_VERSION = 1;
const MAX_ORIGINAL_IMPORT_CHARS = 1_048_576;
const MAX_EVIDENCE_CHARS = 200_000;

/** A template record as the session carries it, before or without its full check. */
export type TemplateKind = "authoring" | "generated";

export interface TemplateRecord {
  kind: TemplateKind;
  [key: string]: unknown;
}

export interface AuthoringTemplateState {
  stateVersion: 1;
  kind: "authoring";
  syntaxVersion: 1;
  authoringId: string;
  originalImport?: { text: string; hash: string };
}

export interface GeneratedTemplateState {
  stateVersion: 1;
  kind: "generated";
  instanceId: string;
  pinned: { syntaxVersion: 1; source: string; sourceHash: string; contract: TemplateContract; lineage?: { authoringId: string } };
  brief: string;
  evidence: { id: string; label: string; text: string }[];
  search: boolean;
  phase: "staging" | "published";
  run: Record<string, unknown> | null;
  sections: Record<string, unknown>[];
  baseline?: Record<string, unknown>;
  questions: Record<string, unknown>[];
  nextOrdinal: number;
  revisions: Record<string, unknown>[];
}

export type TemplateState = AuthoringTemplateState | GeneratedTemplateState;

// Value kinds of the record.
const id = stringOf(1, 128);
const text = stringOf(0, 20_000);
const count: Check<number> = (value, path) => (Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : invalid(path));
const positiveCount: Check<number> = (value, path) => (Number.isSafeInteger(value) && (value as number) >= 1 ? (value as number) : invalid(path));
const time: Check<number> = (value, path) => (number(value, path) >= 0 ? (value as number) : invalid(path));
const level: Check<number> = (value, path) => (Number.isInteger(value) && (value as number) >= 1 && (value as number) <= 6 ? (value as number) : invalid(path));
const longText = stringOf(0, TEMPLATE_SOURCE_BYTES);
const syntaxVersion = exactly(1, " (unsupported version)");

const errorKind = oneOf(
  "transport", "timeout", "unconfigured", "dailyLimit", "rateLimited", "parse", "validation",
  "resource", "leakage", "privacy", "budget", "deadline", "stale", "cancelled",
);
const workState = oneOf("queued", "running", "generated", "failed", "cancelled", "interrupted", "stale");
const read = record({ sectionId: id, hash: id });

const contractSection = record(
  { id, parentId: nullable(id), level, title: longText, titleText: longText, instructions: longText, after: arrayOf(id, 64), task: boolean },
  { authorId: stringOf(0, 64) },
);
const pinned = record(
  { syntaxVersion, source: longText, sourceHash: id, contract: record({ syntaxVersion, preamble: longText, sections: arrayOf(contractSection, 64) }) },
  { lineage: record({ authoringId: id }) },
);
const evidenceItem = record({ id, label: text, text: string });
const run = record(
  {
    id, state: oneOf("queued", "running", "paused", "interrupted", "failed", "cancelled", "published"),
    startedAt: time, updatedAt: time, reservedAttempts: count, webLookups: count, coordination: oneOf("pending", "done", "skipped"),
  },
  { error: errorKind },
);
const sectionState = record(
  { sectionId: id, state: workState, attempts: count, updatedAt: time },
  {
    coverage: oneOf("complete", "partial", "needs_input"), error: errorKind, staged: stringOf(0, 1_000_000), bodyHash: id,
    reads: arrayOf(read, 256), evidenceIds: arrayOf(id, 256), generationIds: arrayOf(id, 256), keptOut: oneOf("typed"),
  },
);
const baseline = record({ commitId: id, runId: id, publishedAt: time, bodyHashes: mapOf(id, 64) });

const anchor: Check = (value, path) => {
  if (!isObject(value)) return invalid(path);
  switch (value.kind) {
    case "section":
      return { kind: "section" };
    case "point":
      return record({ kind: string, pos: count }, { before: text })(value, path);
    case "range": {
      const range = record({ kind: string, from: count, to: count, text })(value, path);
      return (range.to as number) > (range.from as number) ? range : invalid(`${path}.to`);
    }
    default:
      return invalid(`${path}.kind`);
  }
};
const hint: Check = (value, path) => {
  if (!isObject(value)) return invalid(path);
  if (value.kind === "section") return { kind: "section" };
  if (value.kind === "after") return record({ kind: string, quote: text })(value, path);
  return invalid(`${path}.kind`);
};
const location = record({ id, sectionId: id, anchor, state: oneOf("open", "addressed", "waived") }, { hint });
const question = record(
  {
    id, ordinal: count, sectionId: id, attemptId: id, text, blocking: boolean, choices: arrayOf(text, 32), label: text,
    locations: arrayOf(location, 64), status: oneOf("open", "answered", "updatePending", "resolved"),
    answers: arrayOf(record({ revision: positiveCount, text, at: time }), 256),
    proposals: arrayOf(record({ commentId: id, answerRevision: positiveCount, locationId: id }, { update: positiveCount }), 256),
  },
  {
    key: stringOf(1, 64), reason: text, dismissedAt: time,
    resolution: record({ kind: oneOf("applied", "manual", "waived"), at: time }, { note: text }), supersededBy: id,
  },
);
const revision = record(
  { id, sectionId: id, state: workState, commentIds: arrayOf(id, 256), startedAt: time, updatedAt: time },
  { questionId: id, answerRevision: positiveCount, error: errorKind, reads: arrayOf(read, 256) },
);

const authoring = record(
  { stateVersion: number, kind: string, syntaxVersion, authoringId: id },
  { originalImport: record({ text: stringOf(0, MAX_ORIGINAL_IMPORT_CHARS), hash: id }) },
);
const generated = record(
  {
    stateVersion: number, kind: string, instanceId: id, pinned, brief: stringOf(0, 20_000), evidence: arrayOf(evidenceItem, 16),
    search: boolean, phase: oneOf("staging", "published"), run: nullable(run), sections: arrayOf(sectionState, 64),
    questions: arrayOf(question, 1_024), nextOrdinal: count, revisions: arrayOf(revision, 1_024),
  },
  { baseline },
);

type Rec = Record<string, unknown>;
const list = (value: unknown) => value as Rec[];

/** The ids of the items under `key`; the first repeat fails with `fault`. */
function uniqueIds(items: Rec[], key: string, fault: () => never): Set<string> {
  const ids = new Set<string>();
  for (const item of items) {
    if (ids.has(item[key] as string)) fault();
    ids.add(item[key] as string);
  }
  return ids;
}

function crossCheck(state: Rec, path: string): void {
  const at = (suffix: string): never => invalid(path + suffix);
  const contractIds = uniqueIds(list((state.pinned as Rec & { contract: Rec }).contract.sections), "id", () => at(".pinned.contract.sections (duplicate id)"));
  const knownReads = (reads: unknown, prefix: string) =>
    list(reads ?? []).forEach((entry, j) => {
      if (!contractIds.has(entry.sectionId as string)) at(`${prefix}.reads[${j}].sectionId (unknown section)`);
    });

  const evidenceIds = uniqueIds(list(state.evidence), "id", () => at(".evidence (duplicate id)"));
  const evidenceChars = list(state.evidence).reduce((sum, item) => sum + (item.text as string).length, 0);
  if (evidenceChars > MAX_EVIDENCE_CHARS) at(".evidence (too large)");

  uniqueIds(list(state.sections), "sectionId", () => at(".sections (duplicate id)"));
  list(state.sections).forEach((section, i) => {
    if (!contractIds.has(section.sectionId as string)) at(`.sections[${i}].sectionId (unknown section)`);
    knownReads(section.reads, `.sections[${i}]`);
    ((section.evidenceIds ?? []) as string[]).forEach((evidenceId, j) => {
      if (!evidenceIds.has(evidenceId)) at(`.sections[${i}].evidenceIds[${j}] (unknown evidence)`);
    });
    if (state.phase === "published" && section.staged !== undefined) at(`.sections[${i}].staged (after publication)`);
  });

  if ((state.baseline !== undefined) !== (state.phase === "published")) at(".baseline (does not match phase)");
  if (state.baseline !== undefined) {
    for (const key of Object.keys((state.baseline as Rec).bodyHashes as Rec)) {
      if (!contractIds.has(key)) at(".baseline.bodyHashes (unknown section)");
    }
  }

  const questions = list(state.questions);
  uniqueIds(questions, "id", () => at(".questions (duplicate id)"));
  const byId = new Map(questions.map((q) => [q.id as string, q]));
  uniqueIds(questions.flatMap((q) => list(q.locations)), "id", () => at(".questions locations (duplicate id)"));

  const ordinals = new Set<number>();
  questions.forEach((q, i) => {
    const ordinal = q.ordinal as number;
    if (ordinals.has(ordinal) || ordinal >= (state.nextOrdinal as number)) at(`.questions[${i}].ordinal`);
    ordinals.add(ordinal);
    if (!contractIds.has(q.sectionId as string)) at(`.questions[${i}].sectionId (unknown section)`);
    list(q.locations).forEach((loc, j) => {
      if (!contractIds.has(loc.sectionId as string)) at(`.questions[${i}].locations[${j}].sectionId (unknown section)`);
    });
    const revisions = list(q.answers).map((answer) => answer.revision as number);
    revisions.forEach((value, j) => {
      if (j > 0 && value <= revisions[j - 1]!) at(`.questions[${i}].answers[${j}].revision`);
    });
    const ownLocations = new Set(list(q.locations).map((loc) => loc.id as string));
    list(q.proposals).forEach((proposal, j) => {
      if (!revisions.includes(proposal.answerRevision as number)) at(`.questions[${i}].proposals[${j}].answerRevision`);
      if (!ownLocations.has(proposal.locationId as string)) at(`.questions[${i}].proposals[${j}].locationId`);
    });
    if ((q.resolution !== undefined) !== (q.status === "resolved")) at(`.questions[${i}].resolution (does not match status)`);
    if ((q.status === "answered" || q.status === "updatePending") && revisions.length === 0) at(`.questions[${i}].answers (status needs an answer)`);
    if (q.supersededBy !== undefined && (q.supersededBy === q.id || !byId.has(q.supersededBy as string))) at(`.questions[${i}].supersededBy`);
  });

  for (const q of questions) {
    let current: Rec | undefined = q;
    for (let steps = 0; current?.supersededBy !== undefined; steps++) {
      if (steps >= questions.length) at(".questions (supersession cycle)");
      current = byId.get(current.supersededBy as string);
    }
  }

  uniqueIds(list(state.revisions), "id", () => at(".revisions (duplicate id)"));
  list(state.revisions).forEach((rev, i) => {
    if (!contractIds.has(rev.sectionId as string)) at(`.revisions[${i}].sectionId (unknown section)`);
    knownReads(rev.reads, `.revisions[${i}]`);
    const q = rev.questionId === undefined ? undefined : byId.get(rev.questionId as string);
    if (rev.questionId !== undefined && !q) at(`.revisions[${i}].questionId`);
    if (rev.answerRevision !== undefined && !(q && list(q.answers).some((answer) => answer.revision === rev.answerRevision))) {
      at(`.revisions[${i}].answerRevision`);
    }
  });
}

/** The record with its known members only; throws `InvalidAt` at the first violation. */
function checkedState(value: unknown, path: string): Rec {
  if (!isObject(value)) return invalid(path);
  if (value.stateVersion !== TEMPLATE_STATE_VERSION) return invalid(`${path}.stateVersion (unsupported version)`);
  if (value.kind === "authoring") return authoring(value, path);
  if (value.kind !== "generated") return invalid(`${path}.kind`);
  const state = generated(value, path);
  crossCheck(state, path);
  return state;
}

export function validateTemplateState(value: unknown, path = "file.template"): void {
  checkedState(value, path);
}

function sameStructure(stored: TemplateContract, parsed: TemplateContract): boolean {
  if (stored.syntaxVersion !== parsed.syntaxVersion || stored.sections.length !== parsed.sections.length) return false;
  return stored.sections.every((a, i) => {
    const b = parsed.sections[i]!;
    return a.id === b.id && a.authorId === b.authorId && a.parentId === b.parentId && a.level === b.level && a.title === b.title
      && a.titleText === b.titleText && a.task === b.task && a.after.length === b.after.length && a.after.every((x, j) => x === b.after[j]);
  });
}

/** Checks and normalises the record; a generated record takes the contract of its re-parsed source. */
export function readTemplateState(value: unknown, path = "file.template"): TemplateState {
  const state = checkedState(value, path);
  if (state.kind === "authoring") {
    const original = state.originalImport as { text: string; hash: string } | undefined;
    if (original && textContentHash(original.text) !== original.hash) delete state.originalImport;
    return state as unknown as AuthoringTemplateState;
  }
  const pin = state.pinned as GeneratedTemplateState["pinned"];
  if (textContentHash(pin.source) !== pin.sourceHash) invalid(`${path}.pinned.sourceHash`);
  const parsed = parseTemplate(pin.source);
  if (!parsed.ok) return invalid(`${path}.pinned.source (does not parse)`);
  if (!sameStructure(pin.contract, parsed.contract)) invalid(`${path}.pinned.contract (does not match its source)`);
  return { ...state, pinned: { ...pin, contract: parsed.contract } } as unknown as GeneratedTemplateState;
}

const UNFINISHED = new Set(["queued", "running"]);

function interrupted<T extends Rec>(items: T[]): T[] {
  return items.some((item) => UNFINISHED.has(item.state as string))
    ? items.map((item) => (UNFINISHED.has(item.state as string) ? { ...item, state: "interrupted" } : item))
    : items;
}

/** Work that was queued or running when the document was saved cannot still be running. */
export function interruptTemplateWork(state: TemplateState): TemplateState {
  if (state.kind !== "generated") return state;
  const runState = state.run && UNFINISHED.has(state.run.state as string) ? { ...state.run, state: "interrupted" } : state.run;
  const sections = interrupted(state.sections);
  const revisions = interrupted(state.revisions);
  if (runState === state.run && sections === state.sections && revisions === state.revisions) return state;
  return { ...state, run: runState, sections, revisions };
}

/** The record of a template opened for editing; the text it came from is kept when given. */
export function authoringTemplateState(authoringId: string, originalText?: string): AuthoringTemplateState {
  const state: AuthoringTemplateState = { stateVersion: 1, kind: "authoring", syntaxVersion: 1, authoringId };
  if (originalText !== undefined && originalText.length <= MAX_ORIGINAL_IMPORT_CHARS) {
    state.originalImport = { text: originalText, hash: textContentHash(originalText) };
  }
  return state;
}

