import type { Editor } from "@tiptap/core";
import { proposeSectionRevision, type ReportedHunk } from "../agent/sectionRevisions";
import { UNTRACKABLE } from "../agent/replyProtocol";
import { documentMarkdown } from "../editor/changeMarkdown";
import { renderedProposal } from "../changes/reviewMarkQueries";
import { revertChange } from "../changes/resolveChange";
import type { GenerationReceipt, ReviewComment } from "../changes/records";
import { textContentHash } from "../formats/contentHash";
import type { GeneratedTemplateState, TemplateRecord } from "../formats/templateRecord";
import type { DraftEvidence, DraftingPorts } from "./draftDocument";
import type { DraftErrorCategory, DraftQuestion, DraftSection, SectionRead } from "./draftLedger";
import { sectionBodyMarkdown } from "./placeDraft";
import { ANSWERS_PER_QUESTION } from "./questionOperations";
import { reviseSection, type ReviseSectionResult } from "./reviseSection";
import { mergeRevisionQuestions } from "./revisionQuestions";

// "Use answer and update": each section a question's open places lie in is
// written again with the answer, and what changed arrives as tracked changes
// to review, linked to the question so that accepting them resolves it.

export const UPDATE_MESSAGES = {
  updating: "Updating from your answer…",
  ready: "Changes from your answer are ready to review.",
  stillMissing:
    "Changes from your answer are ready to review, but the update says the question's fact is still missing — the question stays open for another answer.",
  moved: "The answer, this section or a section the update read changed while it was being written, so it wasn't applied. Your answer is kept — run the update again.",
  cancelled: "Update cancelled. The answer is kept.",
  failed: "The update couldn't be made. The answer is kept; try again.",
  unexpected: "The update couldn't be made. The answer is kept.",
  overlap: "Resolve the pending change in this section first.",
  notPlaced: "The update couldn't be placed in the document. The answer is kept.",
  needsMore: "The update needs more information before it can change this section.",
  unchanged: "The answer doesn't change this section.",
  notOpen: "This document is no longer open",
} as const;

// The file's reader refuses a record past these, so an update that would pass them is not applied.
const REVISIONS_PER_RECORD = 1_024;
const COMMENTS_PER_REVISION = 256;

/** The two comment changes an update makes; the review's own reducer takes them. */
export type ProposalAction =
  | { type: "add"; comment: ReviewComment }
  | {
      type: "appendProposal";
      id: string;
      proposal: { text: string; rendered: string | null; ts: number; sourceUrls?: string[]; docMarkdown?: string; proposalId?: string | null; generation?: GenerationReceipt | null };
    };

export interface UpdateHandle {
  readonly runId: string;
  readonly pageRead: boolean;
}

/** What the update needs of the drafting controller that owns the run handle and the status. */
export interface AnswerUpdateContext<H extends UpdateHandle> {
  editor: Editor;
  session: {
    read(): { comments: readonly { id: string; status: string }[] };
    updateTemplate(change: (record: TemplateRecord | null) => TemplateRecord | null): void;
  };
  /** Where the changes' comments and their history go; without it nothing can be proposed. */
  review: { dispatch(action: ProposalAction): void; pushHistory(event: { type: "proposed"; commentId: string; before: string; after: string }): void } | null;
  record(): GeneratedTemplateState | null;
  isCurrent(h: H): boolean;
  ports(h: H): DraftingPorts;
  /** Whether the requests are masked: privacy mode was on as the update began. */
  privacy: boolean;
  /** Privacy mode's preparation before the first request; throws when the update may not go on. */
  prepareRelease?(): Promise<void>;
  search(state: GeneratedTemplateState): Promise<boolean>;
  setStatus(message: string, error: DraftErrorCategory | null, activity?: "revising" | "idle"): void;
  checkpoint(): Promise<void>;
  /** Whether the record would still pass the file's own check. */
  passes(record: TemplateRecord): boolean;
  now(): number;
  randomId(): string;
}

interface Revision {
  id: string;
  sectionId: string;
  questionId: string;
  answerRevision: number;
  state: string;
  commentIds: string[];
  startedAt: number;
  updatedAt: number;
  error?: DraftErrorCategory;
  reads?: SectionRead[];
}

const questionsOf = (state: GeneratedTemplateState | null) => (state?.questions ?? []) as unknown as DraftQuestion[];
const unresolved = (question: DraftQuestion) => question.resolution === undefined && question.status !== "resolved";
const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`;

/** The answered question as it stands, when it still takes this answer. */
function sameQuestion(state: GeneratedTemplateState | null, id: string, answerRevision: number): DraftQuestion | null {
  const question = questionsOf(state).find((candidate) => candidate.id === id);
  return question && unresolved(question) && question.answers.at(-1)?.revision === answerRevision ? question : null;
}

function failedRevision(result: Exclude<ReviseSectionResult, { kind: "ok" }>, pageRead: boolean): { state: "cancelled" | "failed"; error: DraftErrorCategory } {
  if (result.kind === "cancelled") return { state: "cancelled", error: "cancelled" };
  if (result.kind === "paused" || result.kind === "failed") return { state: "failed", error: result.reason };
  if (result.kind === "stopped") return { state: "failed", error: "stale" };
  return { state: "failed", error: pageRead ? "resource" : "validation" };
}

export async function runAnswerUpdate<H extends UpdateHandle>(ctx: AnswerUpdateContext<H>, h: H, questionId: string): Promise<void> {
  const { editor } = ctx;
  const start = ctx.record();
  const asked = questionsOf(start).find((question) => question.id === questionId)!;
  const answer = asked.answers.at(-1)!;
  const sectionIds = [...new Set(asked.locations.filter((location) => location.state === "open").map((location) => location.sectionId))];
  ctx.setStatus(UPDATE_MESSAGES.updating, null, "revising");
  await ctx.prepareRelease?.();
  const search = await ctx.search(start!);
  const bodyHash = (sectionId: string) => textContentHash(sectionBodyMarkdown(editor.state.doc, sectionId));
  let reasked = false;

  const changeRevision = (id: string, change: Partial<Revision>) =>
    ctx.session.updateTemplate((current) => {
      if (current?.kind !== "generated") return current;
      const revisions = (current.revisions as unknown as Revision[]).map((revision) => (revision.id === id ? { ...revision, ...change, updatedAt: ctx.now() } : revision));
      return { ...current, revisions: revisions as unknown as Record<string, unknown>[] };
    });
  const moved = () => ctx.setStatus(UPDATE_MESSAGES.moved, "stale");

  for (const sectionId of sectionIds) {
    if (!ctx.isCurrent(h) || !sameQuestion(ctx.record(), questionId, answer.revision)) return moved();
    const question = sameQuestion(ctx.record(), questionId, answer.revision)!;
    const location = question.locations.find((candidate) => candidate.sectionId === sectionId && candidate.state === "open");
    if (!location) continue;
    const state = ctx.record()!;
    if ((state.revisions?.length ?? 0) >= REVISIONS_PER_RECORD) return ctx.setStatus(UPDATE_MESSAGES.notPlaced, "stale");
    const current = sectionBodyMarkdown(editor.state.doc, sectionId);
    const noted = textContentHash(current);
    const revisionId = ctx.randomId();
    const startedAt = ctx.now();
    const entry: Revision = { id: revisionId, sectionId, questionId, answerRevision: answer.revision, state: "queued", commentIds: [], startedAt, updatedAt: startedAt };
    ctx.session.updateTemplate((now) => (now?.kind === "generated" ? { ...now, revisions: [...((now.revisions as unknown[] | undefined) ?? []), entry as unknown as Record<string, unknown>] } : now));

    const others = questionsOf(state).filter((other) => other.id !== questionId && unresolved(other) && other.supersededBy === undefined);
    const gaps = others.flatMap((other) => {
      const open = other.locations.find((candidate) => candidate.state === "open");
      return open ? [{ sectionId: open.sectionId, key: other.id, question: other.text }] : [];
    });
    const contract = state.pinned.contract;
    const result = await reviseSection(
      {
        contract,
        sectionId,
        attemptId: revisionId,
        current,
        brief: state.brief,
        evidence: state.evidence as DraftEvidence[],
        answers: [{ sectionId, question: question.text, answer: answer.text }],
        gaps,
        others: contract.sections
          .filter((section) => section.task && section.id !== sectionId)
          .map((section) => ({ sectionId: section.id, text: sectionBodyMarkdown(editor.state.doc, section.id) })),
        search,
        privacy: ctx.privacy,
      },
      {
        ...ctx.ports(h),
        checkpoint: async () => {
          if (!ctx.isCurrent(h)) throw new Error(UPDATE_MESSAGES.notOpen);
          changeRevision(revisionId, { state: "running" });
          await ctx.checkpoint();
        },
      },
    );

    if (result.kind !== "ok" || h.pageRead) {
      const failed = result.kind === "ok" ? { state: "failed" as const, error: "resource" as const } : failedRevision(result, h.pageRead);
      if (ctx.isCurrent(h)) changeRevision(revisionId, failed);
      return ctx.setStatus(failed.state === "cancelled" ? UPDATE_MESSAGES.cancelled : UPDATE_MESSAGES.failed, failed.state === "cancelled" ? null : failed.error);
    }
    const stillSame = ctx.isCurrent(h) && sameQuestion(ctx.record(), questionId, answer.revision) === question && bodyHash(sectionId) === noted &&
      result.reads.every((read) => bodyHash(read.sectionId) === read.hash);
    const body = result.bodyMarkdown.trim();
    const takes = question.proposals.length < 256 && question.answers.length <= ANSWERS_PER_QUESTION;
    if (!stillSame || (body !== "" && !takes)) {
      if (ctx.isCurrent(h)) changeRevision(revisionId, { state: "failed", error: "stale" });
      return moved();
    }

    const merged = mergeRevisionQuestions(
      { questions: questionsOf(ctx.record()), nextOrdinal: ctx.record()!.nextOrdinal },
      result.result.questions,
      { sectionId, attemptId: revisionId, doc: editor.state.doc, answeredQuestionId: questionId, keyAliases: new Map(gaps.map((gap) => [gap.key, gap.key])) },
      ctx.randomId,
    );
    reasked ||= merged.reasked;

    // The changes go in as tracked changes, one comment per hunk.
    const mint = () => ({ commentId: ctx.randomId(), proposalId: result.generation ? ctx.randomId() : null });
    const first = mint();
    const proposed = body === "" ? null : ctx.review ? proposeSectionRevision(editor, { markdown: result.bodyMarkdown, sectionId, ...first, mintIds: mint }) : ({ ok: false, reason: "refused" } as const);
    let hunks: ReportedHunk[] = proposed?.ok ? proposed.hunks : [];
    const undo = () => {
      for (const hunk of hunks) revertChange(editor, hunk.commentId);
      hunks = [];
    };
    const updateNumber = 1 + Math.max(0, ...question.proposals.map((proposal) => proposal.update ?? 0));
    const withUpdate = (now: TemplateRecord): TemplateRecord => {
      const questions = merged.questions.map((candidate) => {
        if (candidate.id !== questionId || hunks.length === 0 || merged.reasked) return candidate;
        const links = hunks.map((hunk) => ({ commentId: hunk.commentId, answerRevision: answer.revision, locationId: location.id, update: updateNumber }));
        return { ...candidate, proposals: [...candidate.proposals, ...links], status: "updatePending" as const };
      });
      const sections = (now.sections as unknown as DraftSection[]).map((section) => (section.sectionId === sectionId ? { ...section, coverage: result.result.outcome, updatedAt: ctx.now() } : section));
      const unchanged = proposed === null || (!proposed.ok && proposed.reason === "unchanged");
      const failedToMake = hunks.length === 0 && !unchanged && body !== "";
      const revisions = (now.revisions as unknown as Revision[]).map((revision) => {
        if (revision.id !== revisionId) return revision;
        const next: Revision = { ...revision, state: failedToMake ? "failed" : "generated", commentIds: hunks.map((hunk) => hunk.commentId), updatedAt: ctx.now() };
        if (failedToMake) next.error = proposed && !proposed.ok && proposed.reason === "invalid-body" ? (proposed.detail === "resource" ? "resource" : "validation") : "stale";
        if (hunks.length > 0 || unchanged) next.reads = result.reads;
        return next;
      });
      return {
        ...now,
        questions: questions as unknown as Record<string, unknown>[],
        nextOrdinal: merged.nextOrdinal,
        sections: sections as unknown as Record<string, unknown>[],
        revisions: revisions as unknown as Record<string, unknown>[],
      };
    };
    const now = ctx.record()!;
    if (hunks.length > COMMENTS_PER_REVISION || (hunks.length > 0 && !merged.reasked && question.proposals.length + hunks.length > 256) || !ctx.passes(withUpdate(now as unknown as TemplateRecord))) {
      undo();
      changeRevision(revisionId, { state: "failed", error: "stale" });
      return ctx.setStatus(UPDATE_MESSAGES.notPlaced, "stale");
    }
    if (hunks.length > 0) recordProposals(ctx, hunks, question, answer.text, result.generation);
    ctx.session.updateTemplate((latest) => (latest?.kind === "generated" ? withUpdate(latest) : latest));
    await ctx.checkpoint().catch(() => undefined);

    if (hunks.length === 0) {
      let message: string;
      if (proposed && !proposed.ok && proposed.reason === "overlap") message = UPDATE_MESSAGES.overlap;
      else if (proposed && !proposed.ok && proposed.reason === "untrackable") message = UNTRACKABLE;
      else if (proposed && !proposed.ok && proposed.reason !== "unchanged") message = UPDATE_MESSAGES.notPlaced;
      else if (body === "") message = UPDATE_MESSAGES.needsMore;
      else message = UPDATE_MESSAGES.unchanged;
      if (merged.added > 0) message += ` ${plural(merged.added, "new question")} added.`;
      const failure = proposed && !proposed.ok && proposed.reason !== "unchanged";
      return ctx.setStatus(message, failure ? "stale" : null);
    }
  }
  ctx.setStatus(reasked ? UPDATE_MESSAGES.stillMissing : UPDATE_MESSAGES.ready, null);
}

function recordProposals<H extends UpdateHandle>(ctx: AnswerUpdateContext<H>, hunks: readonly ReportedHunk[], question: DraftQuestion, answer: string, generation: ReviseSectionGeneration): void {
  const review = ctx.review!;
  const docMarkdown = documentMarkdown(ctx.editor);
  for (const hunk of hunks) {
    const ts = ctx.now();
    const comment: ReviewComment = {
      id: hunk.commentId,
      mode: "edit",
      status: "pending",
      instruction: `Update this section from the answer to: ${question.text}`,
      spanTextAsSent: hunk.original,
      messages: [{ role: "user", text: `Use answer: ${answer}`, ts }],
    };
    review.dispatch({ type: "add", comment });
    review.pushHistory({ type: "proposed", commentId: hunk.commentId, before: hunk.original, after: hunk.markdown });
    let receipt: GenerationReceipt | null = null;
    if (generation && hunk.proposalId) receipt = { id: generation.id, receipt: generation.receipt, receiptExpiresAt: generation.receiptExpiresAt };
    review.dispatch({
      type: "appendProposal",
      id: hunk.commentId,
      proposal: { text: hunk.markdown, rendered: renderedProposal(ctx.editor, hunk.commentId), ts, sourceUrls: [], docMarkdown, proposalId: hunk.proposalId, generation: receipt },
    });
  }
}

type ReviseSectionGeneration = Extract<ReviseSectionResult, { kind: "ok" }>["generation"];
