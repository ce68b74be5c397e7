import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { ReviewComment } from "../changes/records";
import { textContentHash } from "../formats/contentHash";
import type { TemplateRecord } from "../formats/templateRecord";
import type { DraftQuestion, DraftSection, SectionRead } from "./draftLedger";
import { sectionBodyMarkdown } from "./placeDraft";
import { settledStatus } from "./questionOperations";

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

/** A question's places and resolution as the decisions on its latest update's changes leave them. */
export function followDecisions(question: DraftQuestion, statusOf: (commentId: string) => string | undefined, now: number): DraftQuestion {
  const latest = question.answers.at(-1)?.revision;
  const byHand = question.resolution?.kind === "manual" || (question.resolution?.kind === "waived" && question.locations.some((l) => l.state !== "waived"));
  if (latest === undefined || question.supersededBy !== undefined || byHand) return question;
  let changed = false;
  const locations = question.locations.map((location) => {
    if (location.state === "waived") return location;
    const ofAnswer = question.proposals.filter((proposal) => proposal.locationId === location.id && proposal.answerRevision === latest);
    const update = Math.max(0, ...ofAnswer.map((proposal) => proposal.update ?? 0));
    const last = ofAnswer.filter((proposal) => (proposal.update ?? 0) === update);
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
    next = { ...next, status: "resolved", resolution: { kind, at: now } };
  } else if (!allClosed && next.resolution !== undefined) {
    const { resolution: _resolution, ...rest } = next;
    next = { ...rest, status: settledStatus(rest, pending) };
  } else if (next.resolution === undefined) {
    const status = settledStatus(next, pending);
    if (status !== next.status) next = { ...next, status };
  }
  return next;
}

function followAll(record: TemplateRecord, comments: readonly ReviewComment[], now: number): TemplateRecord {
  if (!published(record) || !Array.isArray(record.questions)) return record;
  const byId = new Map(comments.map((comment) => [comment.id, comment.status]));
  const statusOf = (commentId: string) => byId.get(commentId);
  const questions = record.questions as unknown as DraftQuestion[];
  let changed = false;
  const next = questions.map((question) => {
    const followed = followDecisions(question, statusOf, now);
    if (followed !== question) changed = true;
    return followed;
  });
  return changed ? { ...record, questions: next as unknown as Rec[] } : record;
}

// A section's body hash is taken again only when its blocks changed: the editor keeps unchanged nodes.
const bodyHashes = new WeakMap<PmNode, { blocks: PmNode[]; hash: string }>();
const EMPTY_HASH = textContentHash("");

export function bodyHashOf(doc: PmNode, sectionId: string, section: { bodyFrom: number; bodyTo: number } | null): string | null {
  if (!section) return null;
  const blocks: PmNode[] = [];
  doc.nodesBetween(section.bodyFrom, section.bodyTo, (node, pos) => {
    if (pos >= section.bodyFrom && pos < section.bodyTo) blocks.push(node);
    return false;
  });
  if (blocks.length === 0) return EMPTY_HASH;
  const cached = bodyHashes.get(blocks[0]!);
  if (cached && cached.blocks.length === blocks.length && cached.blocks.every((block, i) => block === blocks[i])) return cached.hash;
  const hash = textContentHash(sectionBodyMarkdown(doc, sectionId));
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
      const hash = bodyHashOf(doc, read.sectionId, sectionAt(read.sectionId));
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
  refresh(record: TemplateRecord, editor: Editor, comments: readonly ReviewComment[]): TemplateRecord;
  followComments(record: TemplateRecord, comments: readonly ReviewComment[]): TemplateRecord;
}

/** The refresh with its last answer kept: the same document, comments and record give the same record back. */
export function createDraftRefresh(sectionAt: (doc: PmNode, id: string) => { bodyFrom: number; bodyTo: number } | null, now: () => number = Date.now): DraftRefresh {
  let last: { record: TemplateRecord; doc: PmNode; comments: readonly ReviewComment[]; result: TemplateRecord } | null = null;
  return {
    refresh(record, editor, comments) {
      const doc = editor.state.doc;
      if (last && last.record === record && last.doc === doc && last.comments === comments) return last.result;
      if (last && last.result === record && last.doc === doc && last.comments === comments) return record;
      const result = dependencyState(followAll(record, comments, now()), doc, comments, (id) => sectionAt(doc, id));
      last = { record, doc, comments, result };
      return result;
    },
    followComments: (record, comments) => followAll(record, comments, now()),
  };
}
