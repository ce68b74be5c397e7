import type { Editor } from "@tiptap/core";
import type { ReviewBatch, ReviewComment, ReviewEvent } from "../changes/records";
import type { Piece } from "../changes/reviewMarkQueries";
import type { TemplateKind } from "../formats/templateRecord";
import type { TurnRelease } from "./agentTurn";
import type { ChatMessage, ToolCall } from "./chatTypes";
import type { EditChoices } from "./turnChoices";

// The feedback pass's ports: what it needs of the review that drives it (the
// document session, the comment list, the agent's runs, privacy mode), and
// what it offers the review. The review implements the one and calls the other.

export interface FeedbackBatchManager {
  /** The pass running now, or the finished one not yet let go of. */
  readonly batch: ReviewBatch | null;
  runFeedback(request: string): void;
  cancelBatch(): void;
  dismissBatch(): void;
  resetForDocumentChange(): void;
  retrySites(batchId: string): void;
  subscribe(listener: () => void): () => void;
}

/** What a pass reads and changes of the document session. */
export interface FeedbackSession {
  readonly cancelOperations: { add(cancel: () => void): unknown };
  read(): { readonly batches: readonly ReviewBatch[]; readonly comments: readonly ReviewComment[]; readonly practice: boolean };
  setBatches(batches: ReviewBatch[]): void;
  templateKind(): TemplateKind | null;
}

/** The changes a pass makes to the comment list. */
export type FeedbackCommentAction =
  | { type: "add"; comment: ReviewComment }
  | { type: "patch"; id: string; patch: Partial<ReviewComment> }
  | { type: "archive"; id: string; at: number };

/** The agent's runs a pass starts and cancels, one per comment it posts. */
export interface FeedbackRuns {
  runEdit(editor: Editor, commentId: string, instruction: string, comment?: ReviewComment, options?: { choices?: EditChoices; docMarkdown?: string }): Promise<void>;
  cancelComment(commentId: string): void;
}

export interface FeedbackDeps {
  session: FeedbackSession;
  editor: Editor;
  dispatch: (action: FeedbackCommentAction) => void;
  history: { push(event: Omit<ReviewEvent, "ts">): void };
  setDirty: (dirty: boolean) => void;
  /** Usage signals; the number is the run's duration in milliseconds. */
  recordSignal?: (type: string, payload?: Record<string, string>, value?: number) => void;
  comments: () => readonly ReviewComment[];
  runs: FeedbackRuns;
  /** The review's rule for work the agent still has in hand over a range. */
  findPendingOverlap: (range: Piece, comments: readonly ReviewComment[], spans: ReadonlyMap<string, Piece>) => ReviewComment | undefined;
  /** Privacy mode for one pass, taken as it starts. */
  passPrivacy?: (signal: AbortSignal) => FeedbackPassPrivacy;
}

/** Masking of a pass's outgoing texts while privacy mode may be on. */
export interface FeedbackPrivacy {
  /** The document as sent: masked block by block. */
  maskDocument(): Promise<string>;
  mask(text: string): Promise<string>;
  /** Throws when the request went stale or would carry private text. */
  guard(messages: readonly ChatMessage[]): void;
  restore(text: string): string;
  screenToolCalls(calls: ToolCall[]): Promise<ToolCall[]>;
  screenAssistantText(text: string): Promise<string>;
  /** Text marked Not private, released into the planner's request as an agent turn releases it. */
  release?: TurnRelease | null;
}

/** Privacy mode as one pass sees it, taken when the pass starts. */
export interface FeedbackPassPrivacy {
  /** None while privacy mode was known to be off at the start. */
  gate: FeedbackPrivacy | null;
  /** Throws once privacy mode may be on in a pass that began without it. */
  assertUnchanged(): void;
  /** The failure reason of a privacy error, which is also reported; null for any other error. */
  blocked(error: unknown): "privacy" | null;
}

export type FeedbackBatchFactory = (deps: FeedbackDeps) => FeedbackBatchManager;
