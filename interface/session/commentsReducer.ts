import { allowedLinks, linkNotice, unsourcedLinks } from "./linkCheck";
import type { CommentMessage, GenerationReceipt, ProposalBlank, ReviewComment } from "../changes/records";

/** What the reconcile action knows of the document after a transaction. */
export interface ReconcileContext {
  live(commentId: string): boolean;
  /** Whether the comment had insertion or deletion marks in the document before the transaction. */
  wasLive(commentId: string): boolean;
  spans(commentId: string): boolean;
  spanSurvived(commentId: string): boolean;
  lastResolution(commentId: string): "accepted" | "rejected" | undefined;
  renderedProposal(commentId: string): string | null;
  liveProposalId(commentId: string): string | null;
  /** Archive times of comments un-archived by an undo, kept across one document's transactions. */
  unarchived: Map<string, number>;
}

export interface AppendedProposal {
  text: string;
  rendered: string | null;
  ts: number;
  sourceUrls?: string[];
  docMarkdown?: string;
  proposalId?: string | null;
  generation?: GenerationReceipt | null;
  blanks?: ProposalBlank[];
}

export type CommentsAction =
  | { type: "set"; comments: ReviewComment[] }
  | { type: "add"; comment: ReviewComment }
  | { type: "patch"; id: string; patch: Partial<ReviewComment> }
  | { type: "appendMessage"; id: string; message: CommentMessage; patch?: Partial<ReviewComment> }
  | { type: "appendProposal"; id: string; proposal: AppendedProposal }
  | { type: "archive"; id: string; at: number }
  | { type: "remove"; id: string }
  | { type: "reconcile"; ctx: ReconcileContext };

/** A patch field set to undefined clears the field. */
function patched(comment: ReviewComment, patch: Partial<ReviewComment>): ReviewComment {
  const next: Record<string, unknown> = { ...comment };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as ReviewComment;
}

function replaceComment(comments: ReviewComment[], id: string, change: (comment: ReviewComment) => ReviewComment): ReviewComment[] {
  const index = comments.findIndex((comment) => comment.id === id);
  if (index < 0) return comments;
  const next = [...comments];
  next[index] = change(comments[index]!);
  return next;
}

function appendProposal(comment: ReviewComment, proposal: AppendedProposal): ReviewComment {
  const links = unsourcedLinks(proposal.text, allowedLinks(proposal.sourceUrls ?? [], proposal.docMarkdown ?? "", comment));
  const message: CommentMessage = { role: "agent", kind: "proposal", text: proposal.text, ts: proposal.ts };
  // The file stores `rendered` only as text; a proposal with no rendered form leaves it out.
  if (proposal.rendered !== null) message.rendered = proposal.rendered;
  if (proposal.proposalId) message.proposalId = proposal.proposalId;
  if (proposal.generation) message.generation = proposal.generation;
  if (proposal.blanks && proposal.blanks.length > 0) message.blanks = proposal.blanks;
  const next = patched(comment, {
    status: "proposed",
    proposedText: proposal.text,
    liveProposalId: proposal.proposalId ?? undefined,
    errorMessage: undefined,
    notice: links.length > 0 ? linkNotice(links) : undefined,
  });
  return { ...next, messages: [...comment.messages, message] };
}

export function commentsReducer(comments: ReviewComment[], action: CommentsAction): ReviewComment[] {
  switch (action.type) {
    case "set":
      return action.comments;
    case "add":
      return [...comments, action.comment];
    case "patch":
      return replaceComment(comments, action.id, (comment) => patched(comment, action.patch));
    case "appendMessage":
      return replaceComment(comments, action.id, (comment) => {
        const next = action.patch ? patched(comment, action.patch) : comment;
        return { ...next, messages: [...next.messages, action.message] };
      });
    case "appendProposal":
      return replaceComment(comments, action.id, (comment) => appendProposal(comment, action.proposal));
    case "archive":
      return replaceComment(comments, action.id, (comment) => ({ ...comment, archivedAt: action.at }));
    case "remove":
      return comments.some((comment) => comment.id === action.id) ? comments.filter((comment) => comment.id !== action.id) : comments;
    case "reconcile":
      return reconcileComments(comments, action.ctx);
  }
}

const proposalMessages = (comment: ReviewComment) => comment.messages.filter((message) => message.kind === "proposal");

function chooseLiveProposal(comment: ReviewComment, ctx: ReconcileContext): ReviewComment {
  const proposals = proposalMessages(comment);
  const liveId = ctx.liveProposalId(comment.id);
  if (liveId !== null) {
    const message = proposals.find((candidate) => candidate.proposalId === liveId);
    if (!message || (comment.proposedText === message.text && comment.liveProposalId === liveId)) return comment;
    return { ...comment, proposedText: message.text, liveProposalId: liveId };
  }
  const rendered = ctx.renderedProposal(comment.id);
  const matching = proposals.filter((message) => (message.rendered ?? null) === rendered).reverse();
  const message = matching.find((candidate) => !candidate.proposalId) ?? matching[0];
  if (!message || (comment.proposedText === message.text && comment.liveProposalId === undefined)) return comment;
  return patched(comment, { proposedText: message.text, liveProposalId: undefined });
}

function reconcileOne(comment: ReviewComment, ctx: ReconcileContext): ReviewComment {
  const live = ctx.live(comment.id);
  const span = ctx.spans(comment.id);
  if (comment.archivedAt !== undefined) {
    if (!live && !span) return comment;
    ctx.unarchived.set(comment.id, comment.archivedAt);
    comment = patched(comment, { archivedAt: undefined });
  } else if (ctx.unarchived.has(comment.id) && !live && !span) {
    const at = ctx.unarchived.get(comment.id)!;
    ctx.unarchived.delete(comment.id);
    return { ...comment, archivedAt: at };
  }

  // A proposal taken back by an undo comes back with the redo.
  if ((comment.status === "accepted" || comment.status === "rejected" || comment.status === "cancelled") && live) {
    comment = { ...comment, status: "proposed" };
    if (proposalMessages(comment).length <= 1) return comment;
  }

  if (comment.status === "proposed" && !span && ctx.spanSurvived(comment.id)) {
    const resolution = ctx.lastResolution(comment.id);
    if (resolution) comment = { ...comment, status: resolution };
  }

  // The tracked change left the document (its apply undone, its text deleted):
  // the card no longer offers a change that accepting would only pretend to make.
  if (comment.status === "proposed" && !live && ctx.wasLive(comment.id)) {
    return { ...comment, status: "cancelled" };
  }

  if (comment.status === "proposed" && live && proposalMessages(comment).length > 1) {
    comment = chooseLiveProposal(comment, ctx);
  }
  return comment;
}

/** Brings the records back in line with the marks after a document change. */
export function reconcileComments(comments: ReviewComment[], ctx: ReconcileContext): ReviewComment[] {
  const relevant = comments.some(
    (comment) =>
      comment.status === "accepted" || comment.status === "rejected" || comment.status === "proposed" || comment.status === "cancelled" ||
      comment.archivedAt !== undefined || ctx.unarchived.has(comment.id),
  );
  if (!relevant) return comments;
  let changed = false;
  const next = comments.map((comment) => {
    const result = reconcileOne(comment, ctx);
    if (result !== comment) changed = true;
    return result;
  });
  return changed ? next : comments;
}
