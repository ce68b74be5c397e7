import type { Editor, JSONContent } from "@tiptap/core";
import { summarizeToolTurns } from "../agent/agentTools";
import type { AgentTurnRequest, AgentTurnResult, TurnPrivacyGate, TurnRelease, TurnTexts } from "../agent/agentTurn";
import { buildEditMessages, buildRefineMessages, buildThreadMessages, type AgentMode, type AgentTarget, type BuilderOptions } from "../agent/prompts";
import {
  applyFailed, BLANKS_EDITED, blanksAllowed, checkReplySpan, EMPTY_REPLY, HEADING_IN_DRAFT, PAGE_READ_IN_EDIT, PAGE_READ_NOTICE,
  parseRefineReply, placeBlankCharacters, readReplyBlanks, REVISION_KEPT_PREVIOUS, revisionFailed, UNTRACKABLE, type IdentifiedBlank,
} from "../agent/replyProtocol";
import { reviseSectionProposal } from "../agent/sectionRevisions";
import { CancelledError } from "../agent/toolLoop";
import { blankValues, fillMarkers, keepMentionsFound, liveProposalMessage, proposalContext, type BlankSpec, type ParsedBlank } from "../editor/blanks";
import { errorText, failureSignalReason, friendlyErrorMessage } from "../host/errors";
import { assertPrivacyUnchanged, privacyGateFor, type PrivacyMasker } from "../privacy/masking";
import { isPrivacyBlock, isPrivacyError, privacyBlockReason } from "../privacy/masking";
import { reportError } from "../ui/errorReports";
import { showPrivacyMessage } from "../privacy/privacyActions";
import { maskDocumentMarkdown } from "../privacy/masking";
import { requestStaleness } from "../privacy/masking";
import { replySpanPrivacy } from "./replyPrivacy";
import { turnPrivacyGate, turnRelease } from "./turnPrivacy";
import { privacyReleaseFor } from "../privacy/release";
import type { PrivateTerm } from "../editor/privacyMarks";
import { invoke } from "../host/invoke";
import type { RunManagerDeps, RunManagerFactory, RunOperations, RunOptions } from "./agentPorts";
import type { AgentPort } from "../agent/agentTurn";
import { checkCommentPieces } from "../changes/applyProposal";
import { applyProposalInEditor } from "../editor/changeMarkdown";
import { readChoices } from "./choices";
import type { EditChoices } from "../agent/turnChoices";
import { CANCELLED_NOTICE } from "../session/documentSession";
import { documentMarkdown } from "../editor/changeMarkdown";
import type { CommentMessage, CommentStatus, GenerationReceipt, ReviewComment, ToolTurn } from "../changes/records";
import { revertChange } from "../changes/resolveChange";
import { commentedText, hasTrackedChange, liveProposalIdOf, renderedProposal } from "../changes/reviewMarkQueries";

// One run per comment: starting a run supersedes the comment's earlier one on
// both tiers, and results of superseded or cancelled runs are dropped. The agent
// turn comes from the `AgentPort`; what its text may do to the document is
// decided here, by the reply protocol.

export const TEXT_GONE = "The commented text is no longer in the document";
const TEXT_ABSENT = "(text no longer present)";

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
  startedAt: number;
  /** The document's masker for this run, when privacy mode may be on as it starts. */
  privacy?: PrivacyMasker | null;
}

type FailureReason = "stale" | "parse" | "apply" | "privacy" | "unconfigured" | "timeout" | "dailyLimit" | "http";

function targetOf(kind: string | null): Exclude<AgentTarget, "document" | "generate"> | undefined {
  if (kind === "authoring") return "template-edit";
  if (kind === "generated") return "document-edit";
  return undefined;
}

/** One more than the highest citation number the comment's stored tool turns gave out. */
function startCite(comment: ReviewComment | undefined): number {
  let highest = 0;
  for (const message of comment?.messages ?? []) {
    for (const turn of message.toolTurns ?? []) {
      for (const hit of turn.results ?? []) {
        const cite = Number(hit.cite);
        if (Number.isFinite(cite) && cite > highest) highest = cite;
      }
    }
  }
  return highest + 1;
}

const proposalBlanks = (message: CommentMessage | null | undefined) => ((message?.blanks ?? []) as unknown as BlankSpec[]);
const hadBlanks = (comment: ReviewComment | undefined) =>
  (comment?.messages ?? []).some((message) => message.kind === "proposal" && (message.blanks?.length ?? 0) > 0);

/** What a refine turn must not find changed when it lands: the shown text, proposal and blank values. */
function blankState(editor: Editor, commentId: string): string {
  const values = blankValues(editor.state.doc, commentId);
  if (values.size === 0) return "";
  return JSON.stringify({ shown: renderedProposal(editor, commentId), proposalId: liveProposalIdOf(editor, commentId), values: [...values] });
}

/**
 * The thread a refine turn sends: up to the live proposal and the newest message
 * when a newer proposal exists; the live proposal shows its filled values.
 */
function refineThread(comment: ReviewComment, live: CommentMessage | null, values: ReadonlyMap<string, string | null>, allowed: boolean): CommentMessage[] {
  const messages = comment.messages;
  const liveIndex = live ? messages.indexOf(live) : -1;
  const newer = liveIndex >= 0 && messages.some((message, index) => index > liveIndex && message.kind === "proposal");
  const kept = newer ? [...messages.slice(0, liveIndex + 1), messages[messages.length - 1]!] : [...messages];
  return kept.map((message) => {
    if (message !== live) return message;
    const blanks = proposalBlanks(message);
    const { body, open } = fillMarkers(message.text, blanks, (blank) => values.get(blank.id));
    const shown: CommentMessage = { ...message, text: body };
    if (allowed && open.length > 0) shown.blanks = open as unknown as CommentMessage["blanks"];
    else delete shown.blanks;
    return shown;
  });
}

export function createRunManager(agent: AgentPort, services: Partial<RunManagerServices> = {}): RunManagerFactory {
  const use = { ...defaultServices, ...services };
  return (deps: RunManagerDeps): RunOperations => new RunManager(agent, use, deps);
}


interface Placed {
  /** The replacement as recorded, blank markers included. */
  text: string;
  /** The replacement as applied, a placeholder character per blank. */
  applied: string;
  proposalId: string | null;
  placements: ReturnType<typeof placeBlankCharacters>["blanks"];
  blanks: IdentifiedBlank[];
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

  private signal(type: string, run: Run | null, payload?: Record<string, string>): void {
    this.deps.recordSignal?.(type, payload, run ? this.services.now() - run.startedAt : 0);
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
    const run = { runId: this.services.randomId(), controller: new AbortController(), startedAt: this.services.now() };
    runs.set(commentId, run);
    return run;
  }

  private isCurrent(commentId: string, run: Run): boolean {
    return this.deps.session.runs.get(commentId) === run && !run.controller.signal.aborted;
  }

  private finish(commentId: string, run: Run): void {
    if (this.deps.session.runs.get(commentId) === run) this.deps.session.runs.delete(commentId);
  }

  private target(): Exclude<AgentTarget, "document" | "generate"> | undefined {
    return targetOf(this.deps.session.templateKind());
  }

  /** Runs the turn; answers null when the run was cancelled, superseded or failed (the failure is shown). */
  private async turn(
    commentId: string,
    run: Run,
    mode: AgentMode,
    texts: TurnTexts,
    build: AgentTurnRequest["build"],
    record: ReviewComment | undefined,
    failedStatus: CommentStatus,
  ): Promise<AgentTurnResult | null> {
    const practice = this.deps.session.read().practice;
    const onToolTurns = (turns: ToolTurn[]) => {
      if (turns.length === 0 || !this.isCurrent(commentId, run) || !this.writable) return;
      const message: CommentMessage = { role: "agent", kind: "tools", text: summarizeToolTurns(turns), toolTurns: turns, ts: this.services.now() };
      this.deps.dispatch({ type: "appendMessage", id: commentId, message });
      this.deps.setDirty(true);
    };
    const target = this.target();
    const privacyMode = practice ? undefined : this.deps.privacy;
    // Values the release protects for this request alone join the masker's terms.
    const protectedTerms: PrivateTerm[] = [];
    const masker = privacyMode ? privacyGateFor(this.deps.session, privacyMode, () => protectedTerms) : null;
    run.privacy = masker;
    const editor = this.deps.editor;
    let gate: TurnPrivacyGate | null = null;
    let release: TurnRelease | null = null;
    if (masker && privacyMode) {
      const signal = run.controller.signal;
      const staleness = requestStaleness(this.deps.session, editor, privacyMode, () => (signal.aborted ? new CancelledError() : null));
      gate = turnPrivacyGate(masker, staleness);
      // The live document is masked block by block; a text handed in from elsewhere is masked as it is.
      if (!editor.isDestroyed && texts.docMarkdown === documentMarkdown(editor)) {
        texts = { ...texts, maskedDocument: () => maskDocumentMarkdown(editor, masker) };
        const session = this.deps.session;
        release = turnRelease(privacyReleaseFor(editor, masker, { staleness, sessionTerms: () => session.read().privacyTerms, protectedTerms, commentId }));
      }
    }
    try {
      const result = await this.agent.runTurn({
        mode,
        ...(target ? { target } : {}),
        texts,
        build,
        startCite: startCite(record),
        runId: run.runId,
        signal: run.controller.signal,
        onToolTurns,
        practice,
        gate,
        release,
        ...(privacyMode ? { assertPrivacyUnchanged: () => assertPrivacyUnchanged(masker, privacyMode) } : {}),
      });
      if (!this.isCurrent(commentId, run) || !this.writable) return null;
      this.finish(commentId, run);
      return result;
    } catch (error) {
      if (error instanceof CancelledError || !this.isCurrent(commentId, run)) return null;
      this.finish(commentId, run);
      // Only the reason word is recorded, never any text of the request.
      if (isPrivacyError(error)) {
        if (isPrivacyBlock(error)) this.deps.recordSignal?.("Privacy.blocked", { path: "chat", reason: privacyBlockReason(error) });
        // The privacy panel opens with it, beside what can be done about it.
        showPrivacyMessage(error.message);
      }
      this.patch(commentId, { status: failedStatus, errorMessage: friendlyErrorMessage(error) });
      if (mode !== "thread") this.signal("Agent.editFailed", run, { reason: isPrivacyError(error) ? "privacy" : failureSignalReason(error) });
      // Privacy refusals are the user's own setting at work, and the practice document is a rehearsal.
      if (!isPrivacyError(error) && !practice) reportError(error, { flow: "agent", handled: true });
      return null;
    }
  }

  private fail(commentId: string, run: Run, status: CommentStatus, message: string, reason?: FailureReason): void {
    this.patch(commentId, { status, errorMessage: message });
    if (reason) this.signal("Agent.editFailed", run, { reason });
  }

  /** Ids, kept mentions and placeholder characters for the reply's blanks. */
  private place(text: string, blanks: readonly ParsedBlank[], mentionTexts: readonly string[], avoid: readonly string[], withId: boolean): Placed {
    const identified = blanks.map((blank) => ({ ...blank, id: `blank-${this.services.randomId()}`, mentions: keepMentionsFound(blank.mentions, mentionTexts) }));
    const placed = placeBlankCharacters(text, identified, avoid);
    return { text, applied: placed.text, proposalId: withId ? this.services.randomId() : null, placements: placed.blanks, blanks: identified };
  }

  private record(editor: Editor, commentId: string, run: Run, before: string, placed: Placed, result: AgentTurnResult, docMarkdown: string): void {
    this.signal("Agent.editSucceeded", run);
    this.deps.history.push({ type: "proposed", commentId, before, after: placed.text });
    let generation: GenerationReceipt | null = null;
    if (result.generation && placed.proposalId) {
      const { id, receipt, receiptExpiresAt } = result.generation;
      generation = { id, receipt, receiptExpiresAt };
    }
    this.deps.dispatch({
      type: "appendProposal",
      id: commentId,
      proposal: {
        text: placed.text,
        rendered: renderedProposal(editor, commentId),
        ts: this.services.now(),
        sourceUrls: result.sourceUrls,
        docMarkdown,
        proposalId: placed.proposalId,
        generation,
        blanks: placed.blanks.length > 0 ? (placed.blanks as unknown as CommentMessage["blanks"]) : undefined,
      },
    });
  }

  /** The commented text; when it left the document the comment fails at once, with no turn. */
  private spanOrFail(editor: Editor, commentId: string): string | null {
    const spanText = commentedText(editor, commentId);
    if (spanText === null) {
      this.patch(commentId, { status: "error", errorMessage: TEXT_GONE });
      this.signal("Agent.editFailed", null, { reason: "stale" });
    }
    return spanText;
  }

  async runEdit(editor: Editor, commentId: string, instruction: string, comment?: ReviewComment, options: RunOptions = {}): Promise<void> {
    if (!this.writable) return;
    const spanText = this.spanOrFail(editor, commentId);
    if (spanText === null) return;
    const docMarkdown = options.docMarkdown ?? documentMarkdown(editor);
    const record = comment ?? this.find(commentId);
    const target = this.target();
    const allowed = blanksAllowed(editor, commentId, { target, practice: this.deps.session.read().practice, comment: record, userTexts: [spanText, instruction] });
    const choices: EditChoices | undefined = options.choices ?? readChoices(record?.choices);
    this.patch(commentId, { status: "working", spanTextAsSent: spanText, notice: undefined });
    const run = this.start(commentId);
    const build = (opts: BuilderOptions, texts: TurnTexts) =>
      buildEditMessages(texts.docMarkdown, texts.spanText, texts.instruction ?? "", { ...opts, blanks: allowed, ...(choices ? { choices } : {}) });
    const result = await this.turn(commentId, run, "edit", { docMarkdown, spanText, instruction }, build, comment, "error");
    if (!result) return;

    if (result.fetched) return this.fail(commentId, run, "error", PAGE_READ_IN_EDIT);
    const read = readReplyBlanks({ text: result.text, masked: result.resourceReply }, run.privacy ?? null, allowed, hadBlanks(record), spanText);
    if (!read.ok) return this.fail(commentId, run, "error", read.message, "parse");
    const grammar = this.deps.session.templateKind() === "authoring" ? "template" : "document";
    const replyChecks = run.privacy ? replySpanPrivacy(run.privacy, editor, commentId, grammar) : null;
    const checked = checkReplySpan(editor, commentId, read.text, { spanText, docMarkdown }, replyChecks, result.resourceReply, target);
    if (!checked.ok) {
      const reason = checked.refusal !== undefined ? "privacy" : checked.kind === "parse" ? "parse" : "stale";
      return this.fail(commentId, run, checked.kind === "stale" ? "stale" : "error", checked.message, reason);
    }
    let placed: Placed;
    let applied: boolean;
    try {
      placed = this.place(checked.text, read.blanks, [docMarkdown, instruction], [spanText, checked.current], result.generation !== undefined || allowed);
      applied = applyProposalInEditor(editor, commentId, placed.applied, {
        proposalId: placed.proposalId,
        grammar,
        blanks: placed.placements,
        ...(replyChecks ? { validate: replyChecks.validate } : {}),
      });
    } catch (error) {
      if (!this.deps.session.read().practice) reportError(error, { flow: "comment", handled: true });
      return this.fail(commentId, run, "error", applyFailed(errorText(error)), "apply");
    }
    if (!applied) {
      const message = target === "document-edit" && commentedText(editor, commentId) !== null ? HEADING_IN_DRAFT : TEXT_GONE;
      return this.fail(commentId, run, "error", message, "apply");
    }
    this.record(editor, commentId, run, spanText, placed, result, docMarkdown);
  }

  async runThread(editor: Editor, commentId: string, comment: ReviewComment): Promise<void> {
    if (!this.writable) return;
    const spanText = commentedText(editor, commentId) ?? TEXT_ABSENT;
    const docMarkdown = documentMarkdown(editor);
    this.patch(commentId, { status: "working", notice: undefined });
    const run = this.start(commentId);
    const build = (opts: BuilderOptions, texts: TurnTexts) => buildThreadMessages(texts.docMarkdown, texts.spanText, texts.thread ?? [], opts);
    const result = await this.turn(commentId, run, "thread", { docMarkdown, spanText, thread: comment.messages }, build, comment, "error");
    if (!result) return;
    this.appendReply(commentId, run, result.text, { status: "pending", errorMessage: undefined });
  }

  private appendReply(commentId: string, run: Run, text: string, patch: Partial<ReviewComment>): void {
    this.signal("Agent.replied", run);
    this.deps.dispatch({ type: "appendMessage", id: commentId, message: { role: "agent", text, ts: this.services.now() }, patch });
    this.deps.history.push({ type: "agent_replied", commentId });
    this.deps.setDirty(true);
  }

  async runRefine(editor: Editor, commentId: string, comment: ReviewComment): Promise<void> {
    if (!this.writable) return;
    const spanText = this.spanOrFail(editor, commentId);
    if (spanText === null) return;
    const wasProposed = comment.status === "proposed";
    const fallback: CommentStatus = wasProposed ? "proposed" : "error";
    const userTexts = [spanText, ...comment.messages.filter((message) => message.role === "user").map((message) => message.text)];
    const target = this.target();
    const allowed = blanksAllowed(editor, commentId, { target, practice: this.deps.session.read().practice, comment, userTexts });
    const live = liveProposalMessage(comment, proposalContext(editor.state.doc, commentId));
    const values = blankValues(editor.state.doc, commentId);
    const thread = refineThread(comment, live, values, allowed);
    const stateBefore = blankState(editor, commentId);
    const docMarkdown = documentMarkdown(editor);
    const choices = readChoices(comment.choices);

    this.patch(commentId, { status: "working", spanTextAsSent: spanText, errorMessage: undefined, notice: undefined });
    const run = this.start(commentId);
    const build = (opts: BuilderOptions, texts: TurnTexts) =>
      buildRefineMessages(texts.docMarkdown, texts.spanText, texts.thread ?? [], { ...opts, blanks: allowed, ...(choices ? { choices } : {}) });
    const result = await this.turn(commentId, run, "refine", { docMarkdown, spanText, thread }, build, comment, fallback);
    if (!result) return;

    const reply = parseRefineReply(result.text);
    if (reply.kind === "reply" || result.fetched) {
      if (reply.text.trim() === "") return this.fail(commentId, run, fallback, EMPTY_REPLY, "parse");
      const status: CommentStatus = live || hasTrackedChange(editor, commentId) ? fallback : "error";
      const patch: Partial<ReviewComment> = { status, errorMessage: undefined };
      if (reply.kind === "replacement") patch.notice = PAGE_READ_NOTICE;
      return this.appendReply(commentId, run, reply.text, patch);
    }
    const masked = result.resourceReply !== undefined ? parseRefineReply(result.resourceReply).text : undefined;
    const read = readReplyBlanks({ text: reply.text, masked }, run.privacy ?? null, allowed, hadBlanks(comment), spanText);
    if (!read.ok) return this.fail(commentId, run, fallback, read.message, "parse");
    const replyChecks = run.privacy ? replySpanPrivacy(run.privacy, editor, commentId, "document") : null;
    const checked = checkReplySpan(editor, commentId, read.text, { spanText, docMarkdown }, replyChecks, masked, target);
    if (!checked.ok) {
      const status: CommentStatus = checked.kind === "deleted" ? "error" : checked.kind === "stale" ? (wasProposed ? "proposed" : "stale") : fallback;
      const reason = checked.refusal !== undefined ? "privacy" : checked.kind === "parse" ? "parse" : "stale";
      return this.fail(commentId, run, status, checked.message, reason);
    }
    if (blankState(editor, commentId) !== stateBefore) {
      return this.fail(commentId, run, hasTrackedChange(editor, commentId) ? "proposed" : "error", BLANKS_EDITED);
    }
    const mentionTexts = [docMarkdown, spanText, ...userTexts];
    let placed: Placed;
    try {
      placed = this.place(checked.text, read.blanks, mentionTexts, [spanText, checked.current], result.generation !== undefined || allowed);
    } catch (error) {
      return this.fail(commentId, run, fallback, errorText(error), "apply");
    }
    const sectionId = this.revisedSection(commentId);
    if (sectionId !== null) {
      if (!this.reviseSection(editor, commentId, sectionId, placed, run)) return;
    } else if (!this.revise(editor, commentId, comment, live, values, placed, [spanText, checked.current], run, replyChecks?.validate)) return;
    this.record(editor, commentId, run, spanText, placed, result, docMarkdown);
  }

  /** The section whose drafting revision holds the comment, in a drafted document. */
  private revisedSection(commentId: string): string | null {
    const template = this.deps.session.read().template;
    if (template?.kind !== "generated" || !Array.isArray(template.revisions)) return null;
    for (const revision of template.revisions as { sectionId?: unknown; commentIds?: unknown }[]) {
      if (typeof revision.sectionId === "string" && Array.isArray(revision.commentIds) && revision.commentIds.includes(commentId)) return revision.sectionId;
    }
    return null;
  }

  /** A drafted section's change is revised block by block; a failure leaves the old change in place. */
  private reviseSection(editor: Editor, commentId: string, sectionId: string, placed: Placed, run: Run): boolean {
    const result = reviseSectionProposal(editor, { markdown: placed.applied, sectionId, commentId, proposalId: placed.proposalId });
    if (result.ok) return true;
    const message =
      result.reason === "untrackable"
        ? UNTRACKABLE
        : result.reason === "invalid-body" && (result.detail === "heading" || result.detail === "directive")
          ? HEADING_IN_DRAFT
          : REVISION_KEPT_PREVIOUS;
    this.fail(commentId, run, hasTrackedChange(editor, commentId) ? "proposed" : "error", message, "apply");
    return false;
  }

  /** Swaps the live proposal for the revision in one undo step; on failure shows the previous one again. */
  private revise(
    editor: Editor,
    commentId: string,
    comment: ReviewComment,
    live: CommentMessage | null,
    values: ReadonlyMap<string, string | null>,
    placed: Placed,
    avoid: readonly string[],
    run: Run,
    validate?: (content: JSONContent) => void,
  ): boolean {
    try {
      checkCommentPieces(editor, commentId);
      if (hasTrackedChange(editor, commentId)) revertChange(editor, commentId);
      const options = { proposalId: placed.proposalId, blanks: placed.placements, joinPrevious: true, ...(validate ? { validate } : {}) };
      if (!applyProposalInEditor(editor, commentId, placed.applied, options)) throw new Error(TEXT_GONE);
      return true;
    } catch (error) {
      const previousText = live?.text ?? comment.proposedText;
      let restored = false;
      if (previousText !== undefined && !hasTrackedChange(editor, commentId)) {
        try {
          const previous = placeBlankCharacters(previousText, proposalBlanks(live) as IdentifiedBlank[], avoid, values);
          restored = applyProposalInEditor(editor, commentId, previous.text, {
            proposalId: live?.proposalId ?? comment.liveProposalId ?? null,
            blanks: previous.blanks,
            joinPrevious: true,
          });
        } catch {
          // The earlier proposal no longer fits either; the message below says what failed.
        }
      }
      if (restored) this.fail(commentId, run, "proposed", REVISION_KEPT_PREVIOUS, "apply");
      else this.fail(commentId, run, hasTrackedChange(editor, commentId) ? "proposed" : "error", revisionFailed(errorText(error)), "apply");
      return false;
    }
  }

  cancelComment(commentId: string): void {
    const run = this.deps.session.runs.get(commentId);
    if (!run) return;
    this.deps.session.runs.delete(commentId);
    run.controller.abort();
    this.askHostToCancel(run.runId);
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
    for (const commentId of [...this.deps.session.runs.keys()]) this.cancelComment(commentId);
  }
}
