import type { Editor } from "@tiptap/core";
import type { ToolContext } from "../agent/agentTools";
import type { ChatMessage, ChatReply, ToolCall, ToolSchema } from "../agent/chatTypes";
import type { ToolResult } from "../agent/toolLoop";
import { textContentHash } from "../formats/contentHash";
import { validateTemplateState, type GeneratedTemplateState, type TemplateRecord } from "../formats/templateRecord";
import { draftDocument, type DraftDocumentResult, type DraftEvidence, type DraftingPorts } from "./draftDocument";
import { ledgerOf, updateDraftRun, type DraftErrorCategory, type DraftLedger, type DraftQuestion, type DraftSection } from "./draftLedger";
import type { DraftInputs } from "./draftPlan";
import type { TurnPrivacyGate } from "../agent/agentTurn";
import { checkSectionBody, type BodyMasker } from "./draftReplies";
import { CancelledError, DraftingGate, otherAgentWork, type RequestRateLimiter, type Sleep } from "./draftRuns";
import { runAnswerUpdate, UPDATE_MESSAGES, type AnswerUpdateContext } from "./answerUpdate";
import { publishDraft, taskSectionBodies } from "./placeDraft";
import { reportError } from "../ui/errorReports";
import {
  answerQuestion, dismissQuestion, reopenQuestion, resolveQuestion, restoreLocation, unresolveQuestion, waiveLocation, type ResolutionKind,
} from "./questionOperations";

// The drafting of the open document as the user drives it: start, resume,
// cancel, place the draft in one step, or keep what is available. One run
// handle at most per document; every late step checks it is still current.

export type DraftActivity = "idle" | "drafting" | "publishing" | "revising";

export interface DraftStatus {
  activity: DraftActivity;
  message: string | null;
  error: DraftErrorCategory | null;
}

/** A drafted document the session made or reopened, live while the same record is open. */
export interface LivenessHandle {
  readonly sessionId: string;
  readonly instanceId: string;
  readonly sourceHash: string;
  isLive(): boolean;
}

export type DraftingOutcome =
  | { ok: true; handle?: LivenessHandle }
  | { ok: false; reason: "stale" | "busy" | "invalid" | "checkpoint" | "cancelled"; message?: string };

/** What the controller asks of the session's file layer. */
export interface DraftingTransitions {
  transitionTemplateToDraft(sessionId: string, revision: number, inputs: DraftInputs): Promise<DraftingOutcome>;
  draftFromPendingTemplate(viewId: string, inputs: DraftInputs): Promise<DraftingOutcome>;
  resumeTemplateRun(): LivenessHandle | null;
}

/** The part of the document session drafting works with. */
export interface DraftingSession {
  readonly runs: Map<string, { runId: string; controller: AbortController }>;
  persistence: { checkpoint?(): Promise<boolean> } | null;
  mutationRef: number;
  read(): { id: string; practice: boolean; template: TemplateRecord | null; batches: readonly { status: string }[]; comments: readonly { id: string; status: string }[] };
  updateTemplate(change: (record: TemplateRecord | null) => TemplateRecord | null): void;
  takeFreshInstance(): boolean;
}

/** Privacy mode's steps of a drafting run, over the document's masker. */
export type DraftPrivacyGate = Omit<TurnPrivacyGate, "maskTexts"> & {
  mask(text: string): Promise<string>;
  bodyMasker(): BodyMasker;
  /**
   * Before an update from an answer: prepares the release of text marked Not
   * private, which an update cannot carry into a section it rewrites, so text
   * marked so inside a task section's body (`taskBodies`, read after the
   * preparation) stops it; later requests then check the release first.
   */
  prepareUpdate?(taskBodies: () => readonly { from: number; to: number }[]): Promise<void>;
};

/** Privacy mode for one drafting run, taken as it starts. */
export interface DraftPrivacy {
  /** None while privacy mode was known to be off at the start. */
  gate: DraftPrivacyGate | null;
  /** Throws once privacy mode may be on in a run that began without it. */
  assertUnchanged(): void;
  isPrivacyError(error: unknown): boolean;
}

export interface DraftingControllerPorts {
  /** Privacy mode for a run about to start; without it nothing is masked. */
  privacy?(signal: AbortSignal): DraftPrivacy;
  session: DraftingSession;
  editor: Editor;
  transitions(): DraftingTransitions | null;
  chat(messages: ChatMessage[], tools: ToolSchema[] | undefined, runId: string, signal: AbortSignal): Promise<ChatReply>;
  executeTool(call: ToolCall, context: ToolContext, nextCite: () => number): Promise<ToolResult>;
  searchAvailable(): Promise<boolean>;
  cancelRun(runId: string): Promise<unknown>;
  limiter(): RequestRateLimiter;
  now(): number;
  sleep: Sleep;
  randomId(): string;
  reportError?(error: unknown, flow: "agent"): void;
  /** Where the changes an answer brings are proposed: the review's comments and history. */
  review?: AnswerUpdateContext<RunHandle>["review"];
}

export interface TemplateDraftingActions {
  status(): DraftStatus;
  staleSections(): string[];
  draft(args: { sessionId: string; revision: number; inputs: DraftInputs }): Promise<void>;
  draftFromPending(viewId: string, inputs: DraftInputs): Promise<void>;
  startDraft(handle: LivenessHandle): Promise<void>;
  resumeDraft(): Promise<void>;
  cancelDraft(): void;
  keepAvailableDraft(): Promise<void>;
  /** Writes the sections of the question's open places again with its latest answer, as changes to review. */
  updateFromAnswer(questionId: string): Promise<void>;
  /** Status changes, which are not session commits. */
  subscribeDrafting(listener: () => void): () => void;
  /** The operations on the questions; `questions()` of the record controller lists them. */
  questionActions: QuestionActions;
}

/** A person's answers and decisions on the drafting agent's questions; each does nothing when it does not apply. */
export interface QuestionActions {
  answer(id: string, text: string): void;
  dismiss(id: string): void;
  reopen(id: string): void;
  resolve(id: string, kind: ResolutionKind, note?: string): void;
  unresolve(id: string): void;
  waive(id: string, locationId: string): void;
  restore(id: string, locationId: string): void;
}

export const MESSAGES = {
  starting: "Starting the draft…",
  drafting: "Drafting…",
  placing: "Placing the draft…",
  budget: "Paused — this draft used its request allowance. Resume to continue.",
  deadline: "Paused — drafting ran out of time. Resume to continue.",
  rateLimited: "Paused — the service asked us to slow down. Resume to continue.",
  failed: "Drafting stopped before every section was written. Resume to retry the rest.",
  cancelled: "Drafting cancelled. Resume to continue, or keep what is available.",
  checkpoint: "Drafting stopped: its progress couldn't be saved for recovery. Your work so far is kept.",
  notOpen: "Drafting stopped: the document it was writing is no longer open.",
  tooLarge: "A section's instructions and evidence are too large to send. Shorten the evidence and try again.",
  nothing: "This template has nothing to draft.",
  unexpected: "Drafting stopped unexpectedly. Resume to continue.",
  finalCheck: "A drafted section didn't pass its final check, so the draft wasn't placed. Resume to redraft it.",
  changed: "The draft couldn't be placed: the document changed while it was being written. Your edits are kept; nothing was overwritten.",
  keepFailed: "The draft couldn't be placed. Try again.",
  invalid: "This template has problems to fix before it can draft a document.",
  newCheckpoint: "The new document couldn't be saved for recovery, so drafting didn't start. It is open; nothing was sent.",
  busy: "Finish what is in progress first.",
  templateChanged: "The template changed. Try again.",
  recoveryFailed: "The recovery checkpoint failed",
  noLongerOpen: "This draft's document is no longer open",
} as const;

interface RunHandle {
  key: string;
  runId: string;
  controller: AbortController;
  sessionId: string;
  instanceId: string;
  sourceHash: string;
  pageRead: boolean;
}

const generatedOf = (record: TemplateRecord | null): GeneratedTemplateState | null =>
  record?.kind === "generated" ? (record as unknown as GeneratedTemplateState) : null;

/** The number of questions still open: unresolved, less superseded ones with no open place. */
export function openQuestionCount(questions: readonly DraftQuestion[]): number {
  return questions.filter((question) => {
    if (question.resolution !== undefined || question.status === "resolved") return false;
    if (question.supersededBy !== undefined && !question.locations.some((location) => location.state === "open")) return false;
    return true;
  }).length;
}

export function draftReadyMessage(open: number): string {
  return open === 0 ? "Draft ready." : `Draft ready — ${open} question${open === 1 ? "" : "s"}; missing details are marked.`;
}

/** The question operations over a session's drafted record; a proposal waits while its comment is undecided. */
export function questionActionsOf(session: Pick<DraftingSession, "read" | "updateTemplate">, now: () => number): QuestionActions {
  const pendingProposal = (commentId: string) =>
    session.read().comments.some((comment) => comment.id === commentId && (comment.status === "proposed" || comment.status === "pending" || comment.status === "working"));
  const changeQuestion = (id: string, change: (question: DraftQuestion) => DraftQuestion) =>
    session.updateTemplate((current) => {
      const state = generatedOf(current);
      if (!state) return current;
      const list = state.questions as unknown as DraftQuestion[];
      const at = list.findIndex((question) => question.id === id);
      if (at < 0) return current;
      const next = change(list[at]);
      if (next === list[at]) return current;
      const questions = list.slice();
      questions[at] = next;
      return { ...current!, questions: questions as unknown as Record<string, unknown>[] };
    });
  return {
    answer: (id, text) => changeQuestion(id, (question) => answerQuestion(question, text, now())),
    dismiss: (id) => changeQuestion(id, (question) => dismissQuestion(question, now())),
    reopen: (id) => changeQuestion(id, reopenQuestion),
    resolve: (id, kind, note) => changeQuestion(id, (question) => resolveQuestion(question, kind, note, now())),
    unresolve: (id) => changeQuestion(id, (question) => unresolveQuestion(question, pendingProposal)),
    waive: (id, locationId) => changeQuestion(id, (question) => waiveLocation(question, locationId, now())),
    restore: (id, locationId) => changeQuestion(id, (question) => restoreLocation(question, locationId, pendingProposal)),
  };
}

export function createTemplateDraftingController(ports: DraftingControllerPorts): TemplateDraftingActions {
  const { session, editor } = ports;
  let status: DraftStatus & { sessionId: string | null } = { activity: "idle", message: null, error: null, sessionId: null };
  let handle: RunHandle | null = null;
  let starting: { token: number; cancelled: boolean } | null = null;
  let tokens = 0;
  const listeners = new Set<() => void>();
  const gate = new DraftingGate(
    ports.limiter,
    () => otherAgentWork({ runKeys: () => session.runs.keys(), batchStatuses: () => session.read().batches.map((batch) => batch.status) }),
    ports.sleep,
  );

  // The views read the status through a store, so it keeps its identity until it changes.
  const IDLE: DraftStatus = Object.freeze({ activity: "idle", message: null, error: null });
  let shown: DraftStatus = IDLE;
  const setStatus = (activity: DraftActivity, message: string | null, error: DraftErrorCategory | null = null) => {
    status = { activity, message, error, sessionId: session.read().id };
    shown = Object.freeze({ activity, message, error });
    for (const listener of [...listeners]) listener();
  };
  const record = () => generatedOf(session.read().template);
  const report = (error: unknown) =>
    ports.reportError ? ports.reportError(error, "agent") : reportError(error, { flow: "agent", handled: true });

  const isCurrent = (h: RunHandle): boolean => {
    const now = record();
    return handle === h && session.read().id === h.sessionId && now?.instanceId === h.instanceId && now.pinned.sourceHash === h.sourceHash && !editor.isDestroyed;
  };
  const mayAct = (h: RunHandle): boolean => isCurrent(h) && !h.controller.signal.aborted && session.runs.get(h.key)?.runId === h.runId;

  const recoveryCheckpoint = async () => {
    const persistence = session.persistence;
    if (!persistence?.checkpoint) return;
    if (!(await persistence.checkpoint())) throw new Error(MESSAGES.recoveryFailed);
  };
  const withLedger = (current: TemplateRecord, ledger: DraftLedger): TemplateRecord => ({
    ...current,
    run: ledger.run as unknown as Record<string, unknown>,
    sections: ledger.sections as unknown as Record<string, unknown>[],
    questions: ledger.questions as unknown as Record<string, unknown>[],
    nextOrdinal: ledger.nextOrdinal,
  });
  const storeLedger = (ledger: DraftLedger) =>
    session.updateTemplate((current) => (current?.kind === "generated" ? withLedger(current, ledger) : current));
  /** Whether the record with this ledger still passes the file's own check, so the document would reopen. */
  const passesRecordCheck = (ledger: DraftLedger): boolean => {
    const current = session.read().template;
    if (current?.kind !== "generated") return false;
    try {
      validateTemplateState(withLedger(current, ledger));
      return true;
    } catch {
      return false;
    }
  };

  const newHandle = (state: GeneratedTemplateState, fresh = false): RunHandle => {
    const h: RunHandle = {
      key: `template:${ports.randomId()}`,
      runId: (fresh ? null : (state.run as { id?: string } | null)?.id) ?? ports.randomId(),
      controller: new AbortController(),
      sessionId: session.read().id,
      instanceId: state.instanceId,
      sourceHash: state.pinned.sourceHash,
      pageRead: false,
    };
    handle = h;
    session.runs.set(h.key, { runId: h.runId, controller: h.controller });
    return h;
  };
  const releaseHandle = (h: RunHandle) => {
    if (session.runs.get(h.key)?.runId === h.runId) session.runs.delete(h.key);
    if (handle === h) handle = null;
  };

  const resultMessage = (result: DraftDocumentResult): { message: string; error: DraftErrorCategory | null } => {
    switch (result.kind) {
      case "paused":
        return { message: MESSAGES[result.reason], error: result.reason };
      case "failed":
        return { message: MESSAGES.failed, error: result.reason };
      case "cancelled":
        return { message: MESSAGES.cancelled, error: null };
      case "stopped":
        return result.reason === "checkpoint" ? { message: MESSAGES.checkpoint, error: "stale" } : { message: MESSAGES.notOpen, error: "stale" };
      case "refused":
        return { message: result.reason === "contextTooLarge" ? MESSAGES.tooLarge : MESSAGES.nothing, error: result.reason === "contextTooLarge" ? "budget" : null };
      default:
        return { message: "", error: null };
    }
  };

  /** Places every generated section; keeping what is available skips sections a person typed into. */
  const place = async (h: RunHandle, ledger: DraftLedger, { keep, gate }: { keep: boolean; gate: DraftPrivacyGate | null }): Promise<void> => {
    const state = record();
    if (!state || state.phase !== "staging") return;
    const endCancelled = async () => {
      storeLedger(updateDraftRun(ledger, { state: "cancelled", error: undefined }, ports.now()));
      setStatus("idle", MESSAGES.cancelled);
      await recoveryCheckpoint().catch(() => undefined);
    };
    if (!mayAct(h)) return endCancelled();
    if (gate) {
      // Under privacy mode each body is also read in its masked form, whose placeholders must stay text.
      for (const section of ledger.sections) {
        if (section.state !== "generated") continue;
        const staged = section.staged ?? "";
        const masked = await gate.mask(staged);
        // A run cancelled while its bodies were being masked ends as cancelled, not with a check's verdict.
        if (!mayAct(h)) return endCancelled();
        const checked = checkSectionBody(masked, staged, gate.bodyMasker());
        if (!checked.ok) {
          setStatus("idle", MESSAGES.finalCheck, checked.category);
          return;
        }
      }
      if (record() !== state) return;
    }
    const published = publishDraft(editor, state.pinned.contract, ledger, { keep, now: ports.now() });
    if (!published.ok && published.failure === "check") {
      setStatus("idle", MESSAGES.finalCheck, published.category);
      return;
    }
    if (!published.ok) {
      storeLedger(updateDraftRun(ledger, { state: "paused", error: "stale" }, ports.now()));
      setStatus("idle", MESSAGES.changed, "stale");
      await recoveryCheckpoint().catch(() => undefined);
      return;
    }
    const { sections, questions, bodyHashes } = published;
    const baseline = { commitId: ports.randomId(), runId: ledger.run.id, publishedAt: ports.now(), bodyHashes };
    const run = { ...ledger.run, state: "published", updatedAt: ports.now() };
    delete (run as { error?: unknown }).error;
    session.updateTemplate((current) => {
      if (current?.kind !== "generated") return current;
      return {
        ...current,
        phase: "published",
        run,
        sections: sections as unknown as Record<string, unknown>[],
        questions: questions as unknown as Record<string, unknown>[],
        nextOrdinal: ledger.nextOrdinal,
        baseline,
      };
    });
    setStatus("idle", draftReadyMessage(openQuestionCount(questions)));
    await recoveryCheckpoint().catch(() => undefined);
  };

  /** The ports every request chain of a handle uses: it stops as soon as the handle may no longer act, and masks under privacy mode. */
  const drafting = (h: RunHandle, privacy: DraftPrivacy | null): DraftingPorts => {
    const privacyGate = privacy?.gate ?? null;
    const mayStillSend = () => {
      privacy?.assertUnchanged();
      privacyGate?.verify?.(false);
    };
    return {
      now: ports.now,
      sleep: ports.sleep,
      mintId: ports.randomId,
      signal: h.controller.signal,
      limiter: gate,
      chat: async (messages, tools, signal) => {
        if (!mayAct(h)) throw new CancelledError();
        mayStillSend();
        await privacyGate?.guard(messages);
        return ports.chat(messages, tools, h.runId, signal);
      },
      executeTool: async (call, offered, snapshot, nextCite) => {
        if (!mayAct(h)) throw new CancelledError();
        mayStillSend();
        const context = { docMarkdown: "", runId: h.runId, offered: new Set(offered), templateSections: snapshot, ...(privacyGate ? { privacy: privacyGate.tools } : {}) };
        const result = await ports.executeTool(call, context, nextCite);
        if (call.function.name === "web_fetch" && result.display.error === undefined) h.pageRead = true;
        return privacyGate ? privacyGate.maskToolResult(result) : result;
      },
      screen: (text) => (privacyGate ? privacyGate.mask(text) : text),
      restore: (text) => (privacyGate ? privacyGate.restore(text) : text),
      validateBody: async ({ masked, restored }) => {
        const checked = checkSectionBody(masked, restored, privacyGate?.bodyMasker());
        return checked.ok ? { ok: true } : { ok: false, category: checked.category };
      },
      ...(privacyGate
        ? { screenToolCalls: (calls: ToolCall[]) => privacyGate.screenToolCalls(calls), screenAssistantText: (text: string) => privacyGate.screenAssistantText(text) }
        : {}),
      ...(privacy ? { isPrivacyError: (error: unknown) => privacy.isPrivacyError(error) } : {}),
      hash: textContentHash,
      cancelInFlight: () => void ports.cancelRun(h.runId).catch(() => undefined),
    };
  };

  const run = async (h: RunHandle, state: GeneratedTemplateState, search: boolean, privacy: DraftPrivacy | null): Promise<void> => {
    const notOpen = () => {
      if (!isCurrent(h)) throw new Error(MESSAGES.noLongerOpen);
    };
    const privacyGate = privacy?.gate ?? null;
    const result = await draftDocument(
      {
        runId: h.runId,
        contract: state.pinned.contract,
        brief: state.brief,
        evidence: state.evidence as DraftEvidence[],
        search,
        privacy: privacyGate !== null,
        ...(state.run ? { ledger: ledgerOf(state as unknown as Parameters<typeof ledgerOf>[0], h.runId, ports.now()) } : {}),
      },
      {
        ...drafting(h, privacy),
        checkpoint: async (ledger) => {
          notOpen();
          storeLedger(ledger);
          await recoveryCheckpoint();
        },
        commitResult: async (ledger) => {
          if (!isCurrent(h) || h.pageRead) return false;
          if (!passesRecordCheck(ledger)) return "invalid";
          storeLedger(ledger);
          await recoveryCheckpoint();
          return isCurrent(h);
        },
      },
    );
    if (result.kind === "ready" && isCurrent(h) && !h.pageRead) {
      setStatus("publishing", MESSAGES.placing);
      await place(h, result.ledger, { keep: false, gate: privacyGate });
      return;
    }
    if (result.kind === "stopped" && result.reason === "stale") {
      setStatus("idle", null);
      return;
    }
    if (!isCurrent(h)) return;
    if (result.kind !== "refused" && result.kind !== "ready") storeLedger(result.ledger);
    const { message, error } = resultMessage(result);
    setStatus("idle", message, error);
  };

  const startDraft = async (liveness: LivenessHandle): Promise<void> => {
    if (editor.isDestroyed || handle || starting || !liveness.isLive() || session.read().practice) return;
    const state = record();
    if (!state || state.phase !== "staging") return;
    const start = { token: ++tokens, cancelled: false };
    starting = start;
    const sessionId = session.read().id;
    setStatus("drafting", MESSAGES.starting);
    let search = false;
    if (state.search) {
      try {
        search = await ports.searchAvailable();
      } catch (error) {
        report(error);
      }
    }
    const now = record();
    const goAhead = starting === start && !start.cancelled && session.read().id === sessionId && now?.instanceId === state.instanceId && now.phase === "staging" && !handle && liveness.isLive();
    if (starting === start) starting = null;
    if (!goAhead) {
      if (start.cancelled) setStatus("idle", MESSAGES.cancelled);
      else if (status.activity === "drafting" && status.sessionId === sessionId) setStatus("idle", null);
      return;
    }
    // A drafted document that came from disk may be open elsewhere too: it drafts as a new instance.
    if (session.takeFreshInstance()) {
      const instanceId = ports.randomId();
      session.updateTemplate((current) => (current?.kind === "generated" ? { ...current, instanceId } : current));
    }
    const fresh = record()!;
    const h = newHandle(fresh);
    setStatus("drafting", MESSAGES.drafting);
    let privacy: DraftPrivacy | null = null;
    try {
      privacy = ports.privacy?.(h.controller.signal) ?? null;
      await run(h, fresh, search, privacy);
    } catch (error) {
      setStatus("idle", MESSAGES.unexpected, "transport");
      if (privacy?.isPrivacyError(error) !== true) report(error);
    } finally {
      releaseHandle(h);
      if (status.activity !== "idle" && status.sessionId === h.sessionId) setStatus("idle", status.message, status.error);
    }
  };

  const outcomeMessage = (outcome: Extract<DraftingOutcome, { ok: false }>): { message: string; error: DraftErrorCategory | null } => {
    if (outcome.message) return { message: outcome.message, error: null };
    switch (outcome.reason) {
      case "invalid":
        return { message: MESSAGES.invalid, error: null };
      case "checkpoint":
        return { message: MESSAGES.newCheckpoint, error: "stale" };
      case "busy":
        return { message: MESSAGES.busy, error: null };
      default:
        return { message: MESSAGES.templateChanged, error: null };
    }
  };

  const afterOutcome = async (outcome: DraftingOutcome): Promise<void> => {
    if (outcome.ok) {
      if (outcome.handle) await startDraft(outcome.handle);
      return;
    }
    if (outcome.reason === "cancelled" || handle || starting) return;
    const { message, error } = outcomeMessage(outcome);
    setStatus("idle", message, error);
  };

  const questions = questionActionsOf(session, ports.now);

  const searchFor = async (state: GeneratedTemplateState): Promise<boolean> => {
    if (!state.search) return false;
    try {
      return await ports.searchAvailable();
    } catch (error) {
      report(error);
      return false;
    }
  };
  const updateContext: AnswerUpdateContext<RunHandle> = {
    editor,
    session,
    review: ports.review ?? null,
    record,
    isCurrent,
    ports: (h) => drafting(h, null),
    privacy: false,
    search: searchFor,
    setStatus: (message, error, activity = "idle") => setStatus(activity, message, error),
    checkpoint: recoveryCheckpoint,
    passes: (next) => {
      try {
        validateTemplateState(next);
        return true;
      } catch {
        return false;
      }
    },
    now: ports.now,
    randomId: ports.randomId,
  };
  const updateFromAnswer = async (questionId: string): Promise<void> => {
    const state = record();
    if (editor.isDestroyed || handle || starting || !state || state.phase !== "published" || session.read().practice) return;
    const question = (state.questions as unknown as DraftQuestion[]).find((candidate) => candidate.id === questionId);
    if (!question || question.resolution !== undefined || question.status === "resolved" || question.answers.length === 0) return;
    if (!question.locations.some((location) => location.state === "open")) return;
    const h = newHandle(state, true);
    const privacy = ports.privacy?.(h.controller.signal) ?? null;
    try {
      const gate = privacy?.gate ?? null;
      const prepareRelease = async () => gate?.prepareUpdate?.(() => taskSectionBodies(editor.state.doc, state.pinned.contract));
      await runAnswerUpdate({ ...updateContext, ports: (x) => drafting(x, privacy), privacy: gate !== null, prepareRelease }, h, questionId);
    } catch (error) {
      const privacyFailure = privacy?.isPrivacyError(error) === true;
      setStatus("idle", error instanceof Error && error.message ? error.message : UPDATE_MESSAGES.unexpected, privacyFailure ? "privacy" : "transport");
      if (!privacyFailure) report(error);
    } finally {
      releaseHandle(h);
      if (status.activity !== "idle" && status.sessionId === h.sessionId) setStatus("idle", status.message, status.error);
    }
  };

  return {
    updateFromAnswer,
    questionActions: questions,
    status: () => (status.sessionId === session.read().id ? shown : IDLE),
    staleSections: () => ((record()?.sections ?? []) as unknown as DraftSection[]).filter((section) => section.state === "stale").map((section) => section.sectionId),
    async draft({ sessionId, revision, inputs }) {
      const transitions = ports.transitions();
      if (!transitions) return;
      await afterOutcome(await transitions.transitionTemplateToDraft(sessionId, revision, inputs));
    },
    async draftFromPending(viewId, inputs) {
      const transitions = ports.transitions();
      if (!transitions) return;
      await afterOutcome(await transitions.draftFromPendingTemplate(viewId, inputs));
    },
    startDraft,
    async resumeDraft() {
      const liveness = ports.transitions()?.resumeTemplateRun();
      if (liveness) await startDraft(liveness);
    },
    cancelDraft() {
      if (handle) {
        const h = handle;
        if (session.runs.get(h.key)?.runId === h.runId) session.runs.delete(h.key);
        h.controller.abort();
        void ports.cancelRun(h.runId).catch(() => undefined);
        return;
      }
      if (starting) {
        starting.cancelled = true;
        starting = null;
        setStatus("idle", MESSAGES.cancelled);
      }
    },
    async keepAvailableDraft() {
      const state = record();
      if (handle || starting || !state || state.phase !== "staging" || editor.isDestroyed) return;
      const h = newHandle(state);
      const privacy = ports.privacy?.(h.controller.signal) ?? null;
      try {
        const ledger = ledgerOf(state as unknown as Parameters<typeof ledgerOf>[0], ports.randomId(), ports.now());
        setStatus("publishing", MESSAGES.placing);
        await place(h, { ...ledger, run: { ...ledger.run, id: ports.randomId() } }, { keep: true, gate: privacy?.gate ?? null });
      } catch (error) {
        const privacyFailure = privacy?.isPrivacyError(error) === true;
        setStatus("idle", MESSAGES.keepFailed, privacyFailure ? "privacy" : "validation");
        if (!privacyFailure) report(error);
      } finally {
        releaseHandle(h);
        if (status.activity !== "idle") setStatus("idle", status.message, status.error);
      }
    },
    subscribeDrafting(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
