import type { Editor } from "@tiptap/core";
import { errorMessage } from "../host/errors";
import { invoke } from "../host/invoke";
import type { AgentPort, AgentProposal, AgentRequest, AgentReply, RunManagerDeps, RunManagerFactory, RunOperations, RunOptions } from "./agentPorts";
import { applyProposalInEditor, checkCommentPieces } from "./applyProposal";
import { CANCELLED_NOTICE } from "./documentSession";
import type { CommentMessage, ReviewComment } from "./records";
import { revertChange } from "./resolveChange";
import { commentedText, hasTrackedChange, renderedProposal } from "./reviewMarkQueries";

// One run per comment: starting a run supersedes the comment's earlier one, whose
// results are then dropped. The agent itself answers through an `AgentPort`.

export const TEXT_GONE = "The commented text is no longer in the document";
export const TEXT_CHANGED = "The commented text changed while the agent was working — retry to get a new proposal.";

export interface RunManagerServices {
  cancelRun(runId: string): Promise<unknown>;
  randomId(): string;
  now(): number;
}

const defaultServices: RunManagerServices = {
  cancelRun: (runId) => invoke("cancel_run", { runId }),
  randomId: () => crypto.randomUUID(),
  now: () => Date.now(),
};

interface Run {
  runId: string;
  controller: AbortController;
}

class Superseded extends Error {}

export function createRunManager(agent: AgentPort, services: Partial<RunManagerServices> = {}): RunManagerFactory {
  const use = { ...defaultServices, ...services };
  return (deps: RunManagerDeps): RunOperations => new RunManager(agent, use, deps);
}

class RunManager implements RunOperations {
  private writable = true;

  constructor(
    private readonly agent: AgentPort,
    private readonly services: RunManagerServices,
    private readonly deps: RunManagerDeps,
  ) {}

  private find(commentId: string): ReviewComment | undefined {
    return this.deps.session.read().comments.find((comment) => comment.id === commentId);
  }

  private patch(commentId: string, patch: Partial<ReviewComment>): void {
    this.deps.dispatch({ type: "patch", id: commentId, patch });
  }

  private askHostToCancel(runId: string): void {
    try {
      this.services.cancelRun(runId).catch(() => {});
    } catch {
      // The host may be gone; the run is aborted on this side anyway.
    }
  }

  private start(commentId: string): Run {
    const runs = this.deps.session.runs;
    const earlier = runs.get(commentId);
    if (earlier) {
      earlier.controller.abort();
      this.askHostToCancel(earlier.runId);
    }
    const run = { runId: this.services.randomId(), controller: new AbortController() };
    runs.set(commentId, run);
    return run;
  }

  /** Ends the run's bookkeeping; throws when a newer run or a cancel took its place. */
  private settle(commentId: string, run: Run): void {
    const runs = this.deps.session.runs;
    if (runs.get(commentId) !== run || run.controller.signal.aborted) throw new Superseded();
    runs.delete(commentId);
  }

  private appendTools(commentId: string, tools: CommentMessage | undefined): void {
    if (tools) this.deps.dispatch({ type: "appendMessage", id: commentId, message: tools });
  }

  private recordProposal(editor: Editor, commentId: string, before: string, result: AgentProposal, proposalId: string, docMarkdown?: string): void {
    this.deps.dispatch({
      type: "appendProposal",
      id: commentId,
      proposal: {
        text: result.text,
        rendered: renderedProposal(editor, commentId),
        ts: this.services.now(),
        sourceUrls: result.sourceUrls,
        docMarkdown,
        proposalId,
        generation: result.generation ?? null,
        blanks: result.blanks,
      },
    });
    this.deps.history.push({ type: "proposed", commentId, before, after: result.text });
  }

  async runEdit(editor: Editor, commentId: string, instruction: string, comment?: ReviewComment, options: RunOptions = {}): Promise<void> {
    if (!this.writable) return;
    const spanText = commentedText(editor, commentId);
    if (spanText === null) {
      this.patch(commentId, { status: "error", errorMessage: TEXT_GONE });
      return;
    }
    const run = this.start(commentId);
    this.patch(commentId, { status: "working", spanTextAsSent: spanText, notice: undefined });
    const record = comment ?? this.find(commentId);
    try {
      const result = await this.agent.edit({
        commentId,
        runId: run.runId,
        signal: run.controller.signal,
        comment: record,
        spanText,
        instruction,
        choices: options.choices ?? (record?.choices as RunOptions["choices"]),
        docMarkdown: options.docMarkdown,
      });
      this.settle(commentId, run);
      this.appendTools(commentId, result.tools);
      if (commentedText(editor, commentId) !== spanText) {
        this.patch(commentId, { status: "stale", errorMessage: TEXT_CHANGED });
        return;
      }
      const proposalId = this.services.randomId();
      let applied: boolean;
      try {
        applied = applyProposalInEditor(editor, commentId, result.text, { proposalId, blanks: result.placements });
      } catch (error) {
        this.patch(commentId, { status: "error", errorMessage: `Couldn't apply the proposal: ${errorMessage(error)}` });
        return;
      }
      if (!applied) {
        this.patch(commentId, { status: "error", errorMessage: `Couldn't apply the proposal: ${TEXT_GONE}.` });
        return;
      }
      this.recordProposal(editor, commentId, spanText, result, proposalId, options.docMarkdown);
    } catch (error) {
      if (error instanceof Superseded || !this.ownsOrDrop(commentId, run)) return;
      const changed = commentedText(editor, commentId) !== spanText;
      this.patch(commentId, { status: changed ? "stale" : "error", errorMessage: errorMessage(error) });
    }
  }

  private request(editor: Editor, commentId: string, run: Run, comment: ReviewComment): AgentRequest {
    return { commentId, runId: run.runId, signal: run.controller.signal, comment, spanText: commentedText(editor, commentId) ?? "" };
  }

  async runThread(editor: Editor, commentId: string, comment: ReviewComment): Promise<void> {
    if (!this.writable) return;
    const run = this.start(commentId);
    this.patch(commentId, { status: "working" });
    try {
      const reply = await this.agent.thread(this.request(editor, commentId, run, comment));
      this.settle(commentId, run);
      this.appendReply(commentId, reply, "pending");
    } catch (error) {
      if (error instanceof Superseded || !this.ownsOrDrop(commentId, run)) return;
      this.patch(commentId, { status: "error", errorMessage: errorMessage(error) });
    }
  }

  async runRefine(editor: Editor, commentId: string, comment: ReviewComment): Promise<void> {
    if (!this.writable) return;
    const wasProposed = comment.status === "proposed";
    const run = this.start(commentId);
    this.patch(commentId, { status: "working", errorMessage: undefined, notice: undefined });
    const failedStatus = wasProposed ? "proposed" : "error";
    try {
      const result = await this.agent.refine(this.request(editor, commentId, run, comment));
      this.settle(commentId, run);
      if (result.kind === "reply") {
        this.appendReply(commentId, result, failedStatus);
        return;
      }
      this.appendTools(commentId, result.tools);
      this.revise(editor, commentId, comment, result);
    } catch (error) {
      if (error instanceof Superseded || !this.ownsOrDrop(commentId, run)) return;
      this.patch(commentId, { status: failedStatus, errorMessage: errorMessage(error) });
    }
  }

  /** Swaps the live proposal for the revision as one undo step with the revert. */
  private revise(editor: Editor, commentId: string, comment: ReviewComment, result: AgentProposal): void {
    const before = comment.spanTextAsSent ?? commentedText(editor, commentId) ?? "";
    const proposalId = this.services.randomId();
    try {
      checkCommentPieces(editor, commentId);
      if (hasTrackedChange(editor, commentId)) revertChange(editor, commentId);
      if (!applyProposalInEditor(editor, commentId, result.text, { proposalId, blanks: result.placements, joinPrevious: true })) {
        throw new Error(TEXT_GONE);
      }
    } catch (error) {
      if (comment.proposedText !== undefined && !hasTrackedChange(editor, commentId)) {
        try {
          applyProposalInEditor(editor, commentId, comment.proposedText, { proposalId: comment.liveProposalId ?? null, joinPrevious: true });
        } catch {
          // The earlier proposal no longer fits either; the message below says what failed.
        }
      }
      this.patch(commentId, {
        status: hasTrackedChange(editor, commentId) ? "proposed" : "error",
        errorMessage: `Couldn't apply the revision: ${errorMessage(error)}`,
      });
      return;
    }
    this.recordProposal(editor, commentId, before, result, proposalId);
  }

  private appendReply(commentId: string, reply: AgentReply, status: ReviewComment["status"]): void {
    this.appendTools(commentId, reply.tools);
    this.deps.dispatch({
      type: "appendMessage",
      id: commentId,
      message: { role: "agent", text: reply.text, ts: this.services.now() },
      patch: { status, errorMessage: undefined },
    });
    this.deps.history.push({ type: "agent_replied", commentId });
  }

  /** After a failure: true when the run is still the comment's own (and ends it). */
  private ownsOrDrop(commentId: string, run: Run): boolean {
    try {
      this.settle(commentId, run);
      return true;
    } catch {
      return false;
    }
  }

  cancelComment(commentId: string): void {
    const run = this.deps.session.runs.get(commentId);
    if (!run) return;
    run.controller.abort();
    this.askHostToCancel(run.runId);
    this.deps.session.runs.delete(commentId);
    const editor = this.deps.editor;
    this.patch(
      commentId,
      !editor.isDestroyed && hasTrackedChange(editor, commentId)
        ? { status: "proposed", errorMessage: undefined, notice: CANCELLED_NOTICE }
        : { status: "cancelled", errorMessage: undefined },
    );
  }

  setWritable(writable: boolean): void {
    this.writable = writable;
    if (writable) return;
    for (const commentId of [...this.deps.session.runs.keys()]) {
      if (this.find(commentId)) this.cancelComment(commentId);
    }
  }
}
