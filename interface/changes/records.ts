import type { BlankPlacement } from "./proposalBlanks";

// The review of a document as plain records, kept by the document session and
// saved in the document file.

export type CommentMode = "edit" | "thread";
export type CommentStatus = "pending" | "working" | "proposed" | "accepted" | "rejected" | "error" | "stale" | "cancelled";

export interface GenerationReceipt {
  id: string;
  receipt?: string;
  receiptExpiresAt?: string;
  model?: string;
}

export interface ToolTurnResult {
  cite?: string | number;
  title?: string;
  url?: string;
  [key: string]: unknown;
}

export interface ToolTurn {
  id: string;
  name: string;
  arguments?: unknown;
  result?: unknown;
  url?: string;
  results?: ToolTurnResult[];
  [key: string]: unknown;
}

/** A blank of a proposal, as its message records it. */
export type ProposalBlank = Omit<BlankPlacement, "char"> & Record<string, unknown>;

export interface CommentMessage {
  role: "user" | "agent";
  text: string;
  ts: number;
  kind?: "proposal" | "tools";
  rendered?: string | null;
  proposalId?: string;
  generation?: GenerationReceipt;
  blanks?: ProposalBlank[];
  toolTurns?: ToolTurn[];
}

export interface ReviewComment {
  id: string;
  mode: CommentMode;
  status: CommentStatus;
  messages: CommentMessage[];
  spanTextAsSent?: string;
  errorMessage?: string;
  notice?: string;
  instruction?: string;
  batchId?: string;
  proposedText?: string;
  liveProposalId?: string;
  archivedAt?: number;
  choices?: unknown;
}

export type ReviewEventType = "posted" | "agent_replied" | "proposed" | "accepted" | "rejected";

export interface ReviewEvent {
  type: ReviewEventType;
  commentId: string;
  ts: number;
  before?: string;
  after?: string;
}

export type BatchStatus = "planning" | "running" | "done" | "error" | "cancelled" | "interrupted";

export interface ReviewBatch {
  id: string;
  status: BatchStatus;
  siteIds: string[];
  skipped: { reason: "not-found" | "ambiguous" | "overlap" | "oversized" | "reviewed"; quote: string }[];
  startedAt: number;
  feedback?: string;
  errorMessage?: string;
  note?: string;
  dismissedAt?: number;
  completedAt?: number;
  parentId?: string;
}

export interface CommentState {
  archived: boolean;
  executing: boolean;
  proposal: boolean;
  resolved: boolean;
  outstanding: boolean;
  canArchive: boolean;
}

export function commentState(comment: ReviewComment): CommentState {
  const archived = comment.archivedAt !== undefined;
  const executing = comment.status === "working" || (comment.mode === "edit" && comment.status === "pending");
  const proposal = comment.status === "proposed" || (comment.status === "working" && comment.proposedText !== undefined);
  const resolved = comment.status === "accepted" || comment.status === "rejected";
  return {
    archived,
    executing,
    proposal,
    resolved,
    outstanding: !archived && (executing || proposal || (!resolved && comment.mode === "edit")),
    canArchive: !executing && !proposal,
  };
}

/** The last accept or reject of a comment, unless a newer proposal came after it. */
export function lastResolution(events: readonly ReviewEvent[], commentId: string): "accepted" | "rejected" | undefined {
  for (let i = events.length - 1; i >= 0; i--) {
    const event = events[i]!;
    if (event.commentId !== commentId) continue;
    if (event.type === "accepted" || event.type === "rejected") return event.type;
    if (event.type === "proposed") return undefined;
  }
  return undefined;
}
