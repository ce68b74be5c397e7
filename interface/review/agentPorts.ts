import type { PrivacyModeSource } from "../privacy/masking";
import type { Editor } from "@tiptap/core";
import type { EditChoices } from "../agent/turnChoices";
import type { FeedbackBatchFactory } from "../agent/feedbackPorts";
import type { CommentsAction } from "../session/commentsReducer";
import type { DocumentSession } from "../session/documentSession";
import type { CommentMessage, ReviewComment } from "../changes/records";
import type { Piece } from "../changes/reviewMarkQueries";
import type { FileLayer } from "../session/fileOperations";
import type { TemplateController } from "../session/templateController";
import type { TemplateDraftingActions } from "../templates/draftingController";

// The neighbours the review controller creates and drives: the agent's run
// manager and feedback-batch manager, the template controller, the voice
// controller and the file layer. Each is a factory the controller calls once
// with what it owns; the defaults stand in until the real ones exist. The
// feedback-batch manager is the agent's, the template controller and the file
// layer the session's; each room declares their interfaces
// (`agent/feedbackPorts.ts`, `session/templateController.ts`,
// `session/fileOperations.ts`).

export interface RunOptions {
  choices?: EditChoices;
  docMarkdown?: string;
}

export interface RunOperations {
  runEdit(editor: Editor, commentId: string, instruction: string, comment?: ReviewComment, options?: RunOptions): Promise<void>;
  runThread(editor: Editor, commentId: string, comment: ReviewComment): Promise<void>;
  runRefine(editor: Editor, commentId: string, comment: ReviewComment): Promise<void>;
  cancelComment(commentId: string): void;
  setWritable(writable: boolean): void;
}

export interface ReviewHistory {
  push: DocumentSession["history"]["push"];
  lastResolution: DocumentSession["history"]["lastResolution"];
}

export type { PrivacyModeSource };

export interface RunManagerDeps {
  session: DocumentSession;
  editor: Editor;
  dispatch: (action: CommentsAction) => void;
  history: ReviewHistory;
  setDirty: (dirty: boolean) => void;
  /** Usage signals; the number is the run's duration in milliseconds. */
  recordSignal?: (type: string, payload?: Record<string, string>, value?: number) => void;
  /** Privacy mode, when the page has it: every request of a run is masked while it may be on. */
  privacy?: PrivacyModeSource;
}

export type RunManagerFactory = (deps: RunManagerDeps) => RunOperations;

/** The review's template controller: the record's questions, and drafting the document from its template. */
export type ReviewTemplateController = TemplateController & TemplateDraftingActions;

export type TemplateControllerFactory = (deps: RunManagerDeps & { file: FileLayer }) => ReviewTemplateController;

export interface VoiceController {
  dispose(): void;
}

export interface VoiceDeps extends RunManagerDeps {
  comments: () => readonly ReviewComment[];
  runEdit: RunOperations["runEdit"];
  runThread: RunOperations["runThread"];
  /** The composer operations the voice controller's actions use. */
  openComposer(): void;
  fillComposer(request: { mode: "edit" | "thread"; text: string }): void;
}

export type VoiceControllerFactory = (deps: VoiceDeps) => VoiceController;

// Shared rules of agent work

const IN_HAND = new Set(["pending", "working", "proposed", "stale", "error"]);

/** The first comment the agent still has in hand whose span overlaps the range. */
export function findPendingOverlap(
  range: Piece,
  comments: readonly ReviewComment[],
  spans: ReadonlyMap<string, Piece>,
): ReviewComment | undefined {
  return comments.find((comment) => {
    if (comment.mode !== "edit" && !comment.instruction) return false;
    if (!IN_HAND.has(comment.status)) return false;
    const span = spans.get(comment.id);
    return span !== undefined && span.from < range.to && range.from < span.to;
  });
}

function sourceLine(message: CommentMessage): string {
  const sources: string[] = [];
  for (const turn of message.toolTurns ?? []) {
    if (turn.results && turn.results.length > 0) {
      for (const result of turn.results) sources.push(`[${result.cite ?? ""}] ${result.title ?? ""} — ${result.url ?? ""}`);
    } else if (typeof turn.url === "string") {
      const title = typeof turn.title === "string" && turn.title !== "" ? turn.title : turn.url;
      sources.push(`${title} — ${turn.url}`);
    }
  }
  return sources.length > 0 ? `Sources: ${sources.join("; ")}` : message.text;
}

export function threadInstruction(messages: readonly CommentMessage[]): string {
  const lines = messages.map((message) =>
    message.kind === "tools" ? sourceLine(message) : `${message.role === "agent" ? "Agent" : "User"}: ${message.text}`,
  );
  return ["Apply the change discussed in this comment thread:", "", ...lines].join("\n");
}

// Stand-ins until the neighbours exist: no agent runs and no batches.

export const idleRunManager: RunManagerFactory = () => ({
  runEdit: async () => {},
  runThread: async () => {},
  runRefine: async () => {},
  cancelComment: () => {},
  setWritable: () => {},
});

const IDLE_STATUS = { activity: "idle", message: null, error: null } as const;

/** Drafting where no drafting is wired: nothing starts, the status stays idle. */
export const noDrafting: TemplateDraftingActions = {
  status: () => IDLE_STATUS,
  staleSections: () => [],
  draft: async () => {},
  draftFromPending: async () => {},
  startDraft: async () => {},
  resumeDraft: async () => {},
  cancelDraft: () => {},
  keepAvailableDraft: async () => {},
  updateFromAnswer: async () => {},
  subscribeDrafting: () => () => {},
  questionActions: { answer: () => {}, dismiss: () => {}, reopen: () => {}, resolve: () => {}, unresolve: () => {}, waive: () => {}, restore: () => {} },
};

export const idleFeedbackBatches: FeedbackBatchFactory = () => ({
  batch: null,
  runFeedback: () => {},
  cancelBatch: () => {},
  dismissBatch: () => {},
  resetForDocumentChange: () => {},
  retrySites: () => {},
  subscribe: () => () => {},
});
