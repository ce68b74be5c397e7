import type { Editor } from "@tiptap/core";
import { commentState, type CommentMessage, type ReviewComment } from "../changes/records";
import { acceptChange, rejectChange } from "../changes/resolveChange";
import { commentSpans, hasTrackedChange, liveProposalIdOf, removeCommentMark, renderedProposal } from "../changes/reviewMarkQueries";
import type { DocumentSession } from "../session/documentSession";
import type { TemplateController } from "../session/templateController";
import type { UsageSignal } from "../ui/usageSignals";
import { findPendingOverlap, threadInstruction, type RunOperations } from "./agentPorts";
import { blankCountOf, fillFirstNotice, normaliseBlankValue, setBlankValue } from "./blankServices";

// What the cards do with a comment: accept and reject its change (the blanks
// filled first, an authoring template's check, a drafted document's
// questions after), run the agent again, archive, delete, reply, refine,
// escalate a discussion into an edit, and fill a blank.

export const ESCALATE_OVERLAP = "This text overlaps another pending change — resolve it first.";
export const SMOOTH_WORDING_REQUEST =
  "Smooth the wording around the values I filled in, so the sentence reads naturally. Keep each filled-in value exactly as written, and change nothing else.";

export interface ReviewAgent {
  accept(id: string): void;
  reject(id: string): void;
  retry(id: string): void;
  cancel(id: string): void;
  archive(id: string): void;
  remove(id: string): void;
  reply(id: string, text: string): void;
  refine(id: string, text: string): void;
  escalate(id: string, text?: string): void;
  setWritable(writable: boolean): void;
  fillBlank(commentId: string, blankId: string, value: string | null): boolean;
  smoothWording(id: string): void;
}

export interface CardActionDeps {
  session: DocumentSession;
  editor: Editor;
  runs: RunOperations;
  templates: Pick<TemplateController, "checkAcceptTemplate" | "afterAccept">;
  /** Comments brought back by undo, with the time they were archived. */
  unarchived: Map<string, number>;
  recordSignal: UsageSignal;
  now: () => number;
}

export function createCardActions({ session, editor, runs, templates, unarchived, recordSignal, now }: CardActionDeps): ReviewAgent {
  const find = (id: string) => session.read().comments.find((comment) => comment.id === id);
  const live = () => !editor.isDestroyed;

  const acceptedAfter = (comment: ReviewComment): string | undefined => {
    const proposals = comment.messages.filter((message) => message.kind === "proposal");
    const counts = blankCountOf(editor.state.doc, comment.id);
    if (proposals.some((message) => (message.blanks?.length ?? 0) > 0) || counts.open + counts.filled > 0) {
      return renderedProposal(editor, comment.id) ?? comment.proposedText;
    }
    const liveId = liveProposalIdOf(editor, comment.id);
    const rendered = renderedProposal(editor, comment.id);
    const match =
      (liveId !== null ? proposals.find((message) => message.proposalId === liveId) : undefined) ??
      [...proposals].reverse().find((message) => message.rendered === rendered);
    return match?.text ?? comment.proposedText;
  };

  const resolve = (id: string, outcome: "accepted" | "rejected") => {
    const comment = find(id);
    if (!comment) return;
    unarchived.delete(id);
    const after = outcome === "rejected" ? comment.proposedText : acceptedAfter(comment);
    // Without the change in the document there is nothing to resolve: recording
    // one would write a history the text never had.
    if (!hasTrackedChange(editor, id)) {
      if (comment.status === "proposed") session.dispatch({ type: "patch", id, patch: { status: "cancelled" } });
      return;
    }
    const done = outcome === "accepted" ? acceptChange(editor, id) : rejectChange(editor, id);
    if (!done) return;
    const event: Parameters<typeof session.history.push>[0] = { type: outcome, commentId: id };
    if (comment.spanTextAsSent !== undefined) event.before = comment.spanTextAsSent;
    if (after !== undefined) event.after = after;
    session.history.push(event);
    recordSignal(outcome === "accepted" ? "Comment.accepted" : "Comment.rejected");
    session.dispatch({ type: "patch", id, patch: { status: outcome, notice: undefined } });
    session.setDirty(true);
  };

  const userMessage = (text: string): CommentMessage => ({ role: "user", text: text.trim(), ts: now() });

  /** Shared steps of reply, refine and smooth wording: the record with the new message, or nothing. */
  const addMessage = (id: string, text: string, needsProposal: boolean): ReviewComment | undefined => {
    const comment = find(id);
    if (!live() || text.trim() === "" || !comment || (needsProposal && comment.status !== "proposed")) return undefined;
    const message = userMessage(text);
    session.dispatch({ type: "appendMessage", id, message });
    session.setDirty(true);
    return { ...comment, messages: [...comment.messages, message] };
  };

  const agent: ReviewAgent = {
    accept(id) {
      const comment = find(id);
      if (!live() || !comment) return;
      const open = blankCountOf(editor.state.doc, id).open;
      if (open > 0) {
        session.dispatch({ type: "patch", id, patch: { notice: `${fillFirstNotice(open)}.` } });
        return;
      }
      if (session.templateKind() === "authoring") {
        const check = templates.checkAcceptTemplate(id);
        if (!check.ok) {
          const first = check.findings[0];
          const notice = `Accepting this would break the template${first ? `: ${first.message}` : "."} Reject it or ask for a revision.`;
          session.dispatch({ type: "patch", id, patch: { notice } });
          return;
        }
      }
      resolve(id, "accepted");
      if (session.templateKind() === "generated") templates.afterAccept(id);
    },
    reject(id) {
      if (live()) resolve(id, "rejected");
    },
    retry(id) {
      const comment = find(id);
      if (!live() || !comment) return;
      if (comment.status === "proposed" || comment.messages.some((message) => message.kind === "proposal")) {
        void runs.runRefine(editor, id, comment);
      } else if (comment.mode === "thread" && !comment.instruction) {
        void runs.runThread(editor, id, comment);
      } else {
        void runs.runEdit(editor, id, comment.instruction ?? comment.messages[0]?.text ?? "", comment);
      }
    },
    cancel(id) {
      if (live()) runs.cancelComment(id);
    },
    archive(id) {
      const comment = find(id);
      if (!live() || !comment || !commentState(comment).canArchive || hasTrackedChange(editor, id)) return;
      removeCommentMark(editor, id);
      session.dispatch({ type: "archive", id, at: now() });
      recordSignal("Comment.archived");
      session.setDirty(true);
    },
    remove(id) {
      if (!live() || !find(id)) return;
      unarchived.delete(id);
      if (hasTrackedChange(editor, id)) rejectChange(editor, id);
      else removeCommentMark(editor, id);
      session.dispatch({ type: "remove", id });
      recordSignal("Comment.deleted");
      session.setDirty(true);
    },
    reply(id, text) {
      const record = addMessage(id, text, false);
      if (record) void runs.runThread(editor, id, record);
    },
    refine(id, text) {
      const record = addMessage(id, text, true);
      if (record) void runs.runRefine(editor, id, record);
    },
    smoothWording(id) {
      agent.refine(id, SMOOTH_WORDING_REQUEST);
    },
    escalate(id, text) {
      const comment = find(id);
      if (!live() || !comment) return;
      const added = text !== undefined && text.trim() !== "" ? userMessage(text) : null;
      const messages = added ? [...comment.messages, added] : comment.messages;
      const spans = commentSpans(editor.state.doc);
      const span = spans.get(id);
      const others = session.read().comments.filter((other) => other.id !== id);
      if (span && findPendingOverlap(span, others, spans)) {
        const patch: Partial<ReviewComment> = { status: "error", errorMessage: ESCALATE_OVERLAP };
        if (added) {
          patch.messages = messages;
          if (comment.instruction) patch.instruction = threadInstruction(messages);
        }
        session.dispatch({ type: "patch", id, patch });
        session.setDirty(true);
        return;
      }
      const instruction = threadInstruction(messages);
      session.dispatch({ type: "patch", id, patch: added ? { instruction, messages } : { instruction } });
      if (added) session.setDirty(true);
      void runs.runEdit(editor, id, instruction, { ...comment, instruction, messages });
    },
    setWritable(writable) {
      runs.setWritable(writable);
    },
    fillBlank(commentId, blankId, value) {
      if (!live()) return false;
      const normalised = value === null ? null : normaliseBlankValue(value);
      if (value !== null && normalised === null) return false;
      if (!setBlankValue(editor, blankId, normalised)) return false;
      const comment = find(commentId);
      if (comment?.notice?.startsWith("Fill the") && blankCountOf(editor.state.doc, commentId).open === 0) {
        session.dispatch({ type: "patch", id: commentId, patch: { notice: undefined } });
      }
      return true;
    },
  };
  return agent;
}
