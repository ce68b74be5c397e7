import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { ReviewComment } from "../changes/records";
import { textContentHash } from "../formats/contentHash";
import type { TemplateRecord } from "../formats/templateRecord";
import type { DraftQuestion, DraftSection, SectionRead } from "./draftLedger";
import { blocksMarkdown } from "./placeDraft";
import { settledStatus } from "./questionOperations";
import { NodeCache } from "../changes/nodeCaches";

// A published draft's record kept in step with the document after every
// transaction: question places follow the review decisions on the changes
// made from answers, and a section is marked as possibly out of date while a
// section it read has changed since.

type Rec = Record<string, unknown>;

interface RevisionEntry {
  sectionId: string;
  state: string;
  commentIds: string[];
  reads?: SectionRead[];
}

const published = (record: TemplateRecord) => record.kind === "generated" && record.phase === "published";

const WAITING = new Set(["pending", "working", "proposed"]);

/** A comment's change is waiting for a decision while the comment is pending, working or proposed. */
export const pendingIn = (comments: readonly ReviewComment[]) => {
  const byId = new Map(comments.map((comment) => [comment.id, comment.status]));
  return (commentId: string) => WAITING.has(byId.get(commentId) ?? "");
};

type Resolution = NonNullable<DraftQuestion["resolution"]>;

/**
 * Resolutions taken away when a place reopened (an undo took back the accepted
 * change), by question id. Each is kept with the changes that had closed the
 * question's places, so only the same changes accepted again (a redo) bring it
 * back; an answer's later update makes a new resolution.
 */
export type UndoneResolutions = Map<string, { changes: string; resolution: Resolution }>;

/** The changes a question's places wait on: the latest update's proposals at the latest answer, by place. */
function closingChanges(question: DraftQuestion, latest: number): Map<string, DraftQuestion["proposals"]> {
  const byPlace = new Map<string, DraftQuestion["proposals"]>();
  for (const location of question.locations) {
    const ofAnswer = question.proposals.filter((proposal) => proposal.locationId === location.id && proposal.answerRevision === latest);
    const update = Math.max(0, ...ofAnswer.map((proposal) => proposal.update ?? 0));
    byPlace.set(location.id, ofAnswer.filter((proposal) => (proposal.update ?? 0) === update));
  }
  return byPlace;
}

const changesKey = (question: DraftQuestion, byPlace: Map<string, DraftQuestion["proposals"]>) =>
  question.locations
    .filter((location) => location.state !== "waived")
    .flatMap((location) => (byPlace.get(location.id) ?? []).map((proposal) => proposal.commentId))
    .sort()
    .join(" ");

/** A question's places and resolution as the decisions on its latest update's changes leave them. */
export function followDecisions(
  question: DraftQuestion,
  statusOf: (commentId: string) => string | undefined,
  now: number,
  undone: UndoneResolutions = new Map(),
): DraftQuestion {
  const latest = question.answers.at(-1)?.revision;
  const byHand = question.resolution?.kind === "manual" || (question.resolution?.kind === "waived" && question.locations.some((l) => l.state !== "waived"));
  if (latest === undefined || question.supersededBy !== undefined || byHand) return question;
  const byPlace = closingChanges(question, latest);
  let changed = false;
  const locations = question.locations.map((location) => {
    if (location.state === "waived") return location;
    const last = byPlace.get(location.id)!;
    const addressed = last.length > 0 && last.every((proposal) => statusOf(proposal.commentId) === "accepted");
    const state = addressed ? "addressed" : "open";
    if (state === location.state) return location;
    changed = true;
    return { ...location, state } as typeof location;
  });
  const pending = (commentId: string) => WAITING.has(statusOf(commentId) ?? "");
  const allClosed = locations.length > 0 && locations.every((location) => location.state !== "open");
  let next: DraftQuestion = changed ? { ...question, locations } : question;
  if (allClosed && next.resolution === undefined) {
    const kind = locations.every((location) => location.state === "waived") ? "waived" : "applied";
    const earlier = undone.get(question.id);
    const restored = earlier && earlier.resolution.kind === kind && earlier.changes === changesKey(next, byPlace) ? earlier.resolution : null;
    undone.delete(question.id);
    next = { ...next, status: "resolved", resolution: restored ?? { kind, at: now } };
  } else if (!allClosed && next.resolution !== undefined) {
    undone.set(question.id, { changes: changesKey(question, byPlace), resolution: next.resolution });
    const { resolution: _resolution, ...rest } = next;
    next = { ...rest, status: settledStatus(rest, pending) };
  } else if (next.resolution === undefined) {
    const status = settledStatus(next, pending);
    if (status !== next.status) next = { ...next, status };
  }
  return next;
}

function followAll(record: TemplateRecord, comments: readonly ReviewComment[], now: number, undone: UndoneResolutions): TemplateRecord {
  if (!published(record) || !Array.isArray(record.questions)) return record;
  const byId = new Map(comments.map((comment) => [comment.id, comment.status]));
  const statusOf = (commentId: string) => byId.get(commentId);
  const questions = record.questions as unknown as DraftQuestion[];
  let changed = false;
  const next = questions.map((question) => {
    const followed = followDecisions(question, statusOf, now, undone);
    if (followed !== question) changed = true;
    return followed;
  });
  return changed ? { ...record, questions: next as unknown as Rec[] } : record;
}

// The document's top-level blocks with their positions, listed once per
// document, so a section's blocks are found without walking from the start.
const blockLists = new NodeCache<{ starts: number[]; blocks: PmNode[] }>();

function blocksIn(doc: PmNode, from: number, to: number): PmNode[] {
  let list = blockLists.get(doc);
  if (!list) {
    list = { starts: [], blocks: [] };
    const { starts, blocks } = list;
    doc.forEach((node, offset) => {
      starts.push(offset);
      blocks.push(node);
    });
    blockLists.set(doc, list);
  }
  const first = (pos: number) => {
    let low = 0;
    let high = list!.starts.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (list!.starts[mid]! < pos) low = mid + 1;
      else high = mid;
    }
    return low;
  };
  return list.blocks.slice(first(from), first(to));
}

// A section's body hash is taken again only when its blocks changed: the editor keeps unchanged nodes.
const bodyHashes = new NodeCache<{ blocks: PmNode[]; hash: string }>();
const EMPTY_HASH = textContentHash("");

function bodyHashOf(doc: PmNode, section: { bodyFrom: number; bodyTo: number } | null): string | null {
  if (!section) return null;
  const blocks = blocksIn(doc, section.bodyFrom, section.bodyTo);
  if (blocks.length === 0) return EMPTY_HASH;
  const cached = bodyHashes.get(blocks[0]!);
  if (cached && cached.blocks.length === blocks.length && cached.blocks.every((block, i) => block === blocks[i])) return cached.hash;
  const hash = textContentHash(blocksMarkdown(blocks));
  bodyHashes.set(blocks[0]!, { blocks, hash });
  return hash;
}

/**
 * The reads a section's state depends on: those of its latest revision whose
 * changes were all accepted or that changed nothing, else those of its draft.
 */
function readsOf(section: DraftSection, revisions: readonly RevisionEntry[], statusOf: (commentId: string) => string | undefined): SectionRead[] {
  for (let i = revisions.length - 1; i >= 0; i--) {
    const revision = revisions[i]!;
    if (revision.sectionId !== section.sectionId || revision.state !== "generated" || !revision.reads) continue;
    if (revision.commentIds.every((id) => statusOf(id) === "accepted")) return revision.reads;
  }
  return section.reads ?? [];
}

function dependencyState(record: TemplateRecord, doc: PmNode, comments: readonly ReviewComment[], sectionAt: (id: string) => { bodyFrom: number; bodyTo: number } | null): TemplateRecord {
  if (!published(record) || !Array.isArray(record.sections)) return record;
  const byId = new Map(comments.map((comment) => [comment.id, comment.status]));
  const statusOf = (commentId: string) => byId.get(commentId);
  const revisions = (Array.isArray(record.revisions) ? record.revisions : []) as unknown as RevisionEntry[];
  const sections = record.sections as unknown as DraftSection[];
  let changed = false;
  const next = sections.map((section) => {
    if (section.state !== "generated" && section.state !== "stale") return section;
    const moved = readsOf(section, revisions, statusOf).some((read) => {
      const hash = bodyHashOf(doc, sectionAt(read.sectionId));
      return hash !== null && hash !== read.hash;
    });
    const state = moved ? "stale" : "generated";
    if (state === section.state) return section;
    changed = true;
    return { ...section, state } as DraftSection;
  });
  return changed ? { ...record, sections: next as unknown as Rec[] } : record;
}

export interface DraftRefresh {
  refresh(record: TemplateRecord, editor: Editor, comments: readonly ReviewComment[], sessionId: string): TemplateRecord;
  followComments(record: TemplateRecord, comments: readonly ReviewComment[], sessionId: string): TemplateRecord;
}

/** The refresh with its last answer kept: the same document, comments and record give the same record back. */
export function createDraftRefresh(sectionAt: (doc: PmNode, id: string) => { bodyFrom: number; bodyTo: number } | null, now: () => number = () => Date.now()): DraftRefresh {
  let last: { record: TemplateRecord; doc: PmNode; comments: readonly ReviewComment[]; result: TemplateRecord } | null = null;
  // Undone resolutions come back only while the document stays open: one list per document session.
  const undoneBySession = new Map<string, UndoneResolutions>();
  const undoneIn = (sessionId: string) => {
    let undone = undoneBySession.get(sessionId);
    if (!undone) undoneBySession.set(sessionId, (undone = new Map()));
    return undone;
  };
  return {
    refresh(record, editor, comments, sessionId) {
      const doc = editor.state.doc;
      if (last && last.record === record && last.doc === doc && last.comments === comments) return last.result;
      if (last && last.result === record && last.doc === doc && last.comments === comments) return record;
      const result = dependencyState(followAll(record, comments, now(), undoneIn(sessionId)), doc, comments, (id) => sectionAt(doc, id));
      last = { record, doc, comments, result };
      return result;
    },
    followComments: (record, comments, sessionId) => followAll(record, comments, now(), undoneIn(sessionId)),
  };
}
