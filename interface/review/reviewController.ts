import { questionActionsOf } from "../templates/draftingController";
import { Editor, type AnyExtension } from "@tiptap/core";
import { shieldCaretFromReact } from "../editor/reactCaretShield";
import { BLOCK_CHUNKS } from "../editor/blockChunks";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { AddMarkStep, AttrStep, DocAttrStep, RemoveMarkStep, type Step } from "@tiptap/pm/transform";
import type { BlankActivation } from "../editor/changeBlank";
import { editorExtensions, type EditorSlot, type PrivacySource } from "../editor/extensions";
import type { PrivateTerm } from "../editor/privacyMarks";
import { recordUsageSignal, type UsageSignal } from "../ui/usageSignals";
import type { PrivacyModeSource } from "../privacy/privacyMasker";
import {
  idleFeedbackBatches, idleRunManager, findPendingOverlap, noDrafting, type ReviewTemplateController, threadInstruction, type RunManagerDeps, type RunManagerFactory, type RunOperations, type TemplateControllerFactory,
  type VoiceController, type VoiceControllerFactory,
} from "./agentPorts";
import type { FeedbackBatchFactory, FeedbackBatchManager } from "../agent/feedbackPorts";
import { noFileLayer, type FileLayer, type FileLayerFactory } from "../session/fileOperations";
import type { AgentPort } from "../agent/agentTurn";
import { blankCountOf, fillFirstNotice, normaliseBlankValue, setBlankValue } from "./blankServices";
import { isTyping, LineNumbers, lineNumbersPreference, setLineNumbersVisible } from "./blockNumbers";
import { buildChoices, type ChoiceDraft } from "./choices";
import { intraTurnOptions, type EditChoices } from "../agent/turnChoices";
import { ComposerScope, showComposerScope, type Range } from "./composerScope";
import { DocumentSession, type SessionState } from "../session/documentSession";
import { commentState, type CommentMessage, type CommentMode, type ReviewBatch, type ReviewComment } from "../changes/records";
import { reconcileContext } from "./reconcileContext";
import { acceptChange, rejectChange } from "../changes/resolveChange";
import { commentedText, commentSpans, hasTrackedChange, liveProposalIdOf, removeCommentMark, renderedProposal } from "../changes/reviewMarkQueries";
import { createRunManager } from "./runManager";
import { PRIVATE_TERMS_RELEASE } from "../privacy/privacyEditing";
import { documentPrivateTerms } from "../privacy/privateMarks";
import { PrivacyHighlight, refreshPrivacyScan } from "../privacy/privacyHighlight";
import { privacyScanSource } from "../privacy/privacyMasker";
import { feedbackPassPrivacy } from "./feedbackPrivacy";
import { recordTemplates } from "../session/templateController";

// The single way into the open document: it owns the session and the editor,
// keeps them in step after every transaction, turns a selection into a comment
// and carries out every review action.

export const TEXT_CHANGED_WHILE_TYPING = "The selected text changed while you were typing — reselect it and try again.";
export const OVERLAPS_PENDING = "This text overlaps a comment the agent is still working on — resolve it first.";
export const CANNOT_ATTACH = "A comment can't attach to all of this selection — try reselecting.";
export const ESCALATE_OVERLAP = "This text overlaps another pending change — resolve it first.";
export const SMOOTH_WORDING_REQUEST =
  "Smooth the wording around the values I filled in, so the sentence reads naturally. Keep each filled-in value exactly as written, and change nothing else.";

export const COMPOSER_DRAFTS = ["composer", "composer-mode", "composer-anchor", "composer-choices"] as const;

export interface ComposerState {
  range: Range;
  spanText: string;
  left: number;
  top: number;
  origin: Range;
  error?: string;
}

export interface Composer {
  readonly state: ComposerState | null;
  open(): void;
  cancel(): void;
  submit(mode: CommentMode, text: string, choices?: ChoiceDraft): void;
  setReach(range: Range): boolean;
}

export interface ReviewFeedback {
  readonly batch: ReviewBatch | null;
  readonly batches: ReviewBatch[];
  run(request: string): void;
  cancel(): void;
  dismiss(): void;
  retrySites(batchId: string): void;
  dismissBatch(batchId: string): void;
  resolveBatch(batchId: string, outcome: "accepted" | "rejected"): void;
  acceptAll(): void;
  rejectAll(): void;
}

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

export interface ReviewController {
  readonly session: DocumentSession;
  readonly editor: Editor;
  readonly comments: ReviewComment[];
  readonly composer: Composer;
  readonly file: FileLayer & { readonly dirty: boolean };
  readonly feedback: ReviewFeedback;
  readonly templates: ReviewTemplateController & { checkAccept(commentId: string): boolean };
  readonly voice: VoiceController;
  readonly agent: ReviewAgent;
  /** Called on every change a view may show: session commits, composer, editor state. */
  subscribe(listener: () => void): () => void;
  /** Raised at every change `subscribe` reports. */
  readonly version: number;
  /**
   * Whether the change just reported is typing inside one text block (with the
   * session's commit of it): views may follow it once the typing pauses.
   */
  readonly typing: boolean;
  /** The file layer's per-document reset. */
  resetForDocument(): void;
  /** The voice controller's "fill-composer": the composer panel takes it up. */
  readonly fillRequest: { mode: CommentMode; text: string; serial: number } | null;
  destroy(): void;
}

export type { UsageSignal };

export interface PrivacyPort {
  source: PrivacySource | null;
  /** The document's private terms, as the session keeps them. */
  termsOf(doc: PmNode): PrivateTerm[];
  /** Starts privacy mode once the editor is first mounted. */
  start?(): void;
  /** Privacy mode's policy, detector and state, which mask every agent request while it may be on. */
  mode?: PrivacyModeSource;
}

export interface ReviewControllerOptions {
  session?: DocumentSession;
  /** The agent; without one, comments wait as "Queued" and discussions stay open. */
  agent?: AgentPort;
  runManager?: RunManagerFactory;
  feedbackBatches?: FeedbackBatchFactory;
  fileLayer?: FileLayerFactory;
  templates?: TemplateControllerFactory;
  voice?: VoiceControllerFactory;
  /** Editor plug-ins of the editor aids; the controller adds block numbers and the composer scope. */
  slots?: Partial<Record<EditorSlot, AnyExtension[]>>;
  privacy?: PrivacyPort;
  recordSignal?: UsageSignal;
  /** Whether the "listening" option is on; read at each use. */
  listening?: () => boolean;
  element?: HTMLElement;
  now?: () => number;
  randomId?: () => string;
}

export const defaultPrivacy: PrivacyPort = {
  source: null,
  termsOf: documentPrivateTerms,
};

// A view without voice editing still numbers its blocks when the user asked for it.
const preferenceOnly: VoiceControllerFactory = ({ editor }) => {
  const follow = () => setLineNumbersVisible(editor, lineNumbersPreference.current());
  follow();
  return { dispose: lineNumbersPreference.subscribe(follow) };
};

const CONTENT_NEUTRAL_MARKS = new Set(["comment", "private", "notPrivate"]);
export const PRIVATE_TERMS_RELEASE_META = PRIVATE_TERMS_RELEASE;

/** Whether a step changes content, not just review or privacy bookkeeping. */
function isContentStep(step: Step): boolean {
  if (step instanceof AddMarkStep || step instanceof RemoveMarkStep) return !CONTENT_NEUTRAL_MARKS.has(step.mark.type.name);
  if (step instanceof DocAttrStep) return step.attr !== "korvelPrivateTerms";
  if (step instanceof AttrStep) return step.attr !== "sectionId";
  return true;
}

// What a session commit that only follows typing changes.
const TYPED_FIELDS = new Set(["revision", "file"]);

function onlyTypedInto(previous: SessionState, next: SessionState): boolean {
  if (previous.revision !== previous.savedRevision !== (next.revision !== next.savedRevision)) return false;
  return (Object.keys(next) as (keyof SessionState)[]).every((key) => TYPED_FIELDS.has(key) || previous[key] === next[key]);
}

/** The page's text of a range: blocks joined by one line break, inline objects as nothing. */
export function rangeText(doc: PmNode, range: Range): string {
  return doc.textBetween(range.from, range.to, "\n", "");
}

function readAnchor(json: string, doc: PmNode): ComposerState | null {
  try {
    const value = JSON.parse(json) as Partial<ComposerState>;
    const range = value.range;
    if (!range || typeof range.from !== "number" || typeof range.to !== "number") return null;
    if (!(range.from >= 0 && range.from < range.to && range.to <= doc.content.size) || typeof value.spanText !== "string") return null;
    const origin = value.origin && typeof value.origin.from === "number" && typeof value.origin.to === "number" ? value.origin : range;
    return {
      range: { from: range.from, to: range.to },
      spanText: value.spanText,
      left: typeof value.left === "number" ? value.left : 0,
      top: typeof value.top === "number" ? value.top : 0,
      origin: { from: origin.from, to: origin.to },
    };
  } catch {
    return null;
  }
}

export function createReviewController(options: ReviewControllerOptions = {}): ReviewController {
  const now = options.now ?? (() => Date.now());
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const recordSignal: UsageSignal = options.recordSignal ?? recordUsageSignal;
  const listening = options.listening ?? (() => intraTurnOptions.enabled("listening"));
  const privacy = options.privacy ?? defaultPrivacy;
  const session = options.session ?? new DocumentSession();
  const listeners = new Set<() => void>();
  let version = 0;
  let typing = false;
  const notify = (byTyping = false) => {
    version++;
    typing = byTyping;
    for (const listener of [...listeners]) listener();
  };

  const slots = { ...options.slots };
  slots.lineNumbers = [...(slots.lineNumbers ?? []), LineNumbers];
  slots.composerScope = [...(slots.composerScope ?? []), ComposerScope];
  // While privacy mode may be on, the document shows what a request would mask.
  const privacyMode = privacy.mode;
  const privacySource =
    privacyMode && !privacy.source?.highlight
      ? { ...privacy.source, highlight: PrivacyHighlight.configure({ source: privacyScanSource(session, privacyMode) }) }
      : privacy.source;
  const editor = new Editor({
    element: options.element ?? document.createElement("div"),
    extensions: editorExtensions(
      session.assets,
      privacySource,
      { slots, isKnownComment: (id) => session.read().comments.some((comment) => comment.id === id) },
      (activation: BlankActivation) => session.blankActivated(activation),
    ),
    content: "",
    contentType: "markdown",
    // The framework's "delete" events are not listened to; making them replays every transaction.
    enableCoreExtensions: { delete: false },
    editorProps: { attributes: { class: "doc-editor", "aria-label": "Document", spellcheck: "false" }, blockChunks: BLOCK_CHUNKS },
  });
  shieldCaretFromReact(editor.view.dom);
  session.attach(editor);
  privacy.start?.();

  const unarchived = new Map<string, number>();
  let composerState: ComposerState | null = null;
  let fillRequest: ReviewController["fillRequest"] = null;
  const setComposer = (next: ComposerState | null) => {
    composerState = next;
    notify();
  };
  const find = (id: string) => session.read().comments.find((comment) => comment.id === id);
  const live = () => !editor.isDestroyed;

  // Keeping session and editor in step

  const onTransaction = ({ transaction, appendedTransactions }: { transaction: Transaction; appendedTransactions: Transaction[] }) => {
    const transactions = [transaction, ...appendedTransactions];
    if (transactions.some((tr) => tr.docChanged)) {
      const template = session.read().template;
      if (
        template?.kind === "authoring" && template.originalImport !== undefined &&
        transactions.some((tr) => !tr.getMeta(PRIVATE_TERMS_RELEASE_META) && tr.steps.some(isContentStep))
      ) {
        session.updateTemplate((record) => {
          if (!record) return record;
          const { originalImport: _dropped, ...rest } = record;
          return rest as typeof record;
        });
      }
      session.setDirty(true);
      session.syncPrivacyTerms(privacy.termsOf(editor.state.doc));
      session.dispatch({
        type: "reconcile",
        ctx: reconcileContext(transaction.before, editor.state.doc, transactions, () => session.history.events, unarchived),
      });
      if (composerState) {
        const map = (range: Range): Range => {
          let from = range.from;
          let to = range.to;
          for (const tr of transactions) {
            from = tr.mapping.map(from, 1);
            to = tr.mapping.map(to, -1);
          }
          return { from, to };
        };
        composerState = { ...composerState, range: map(composerState.range), origin: map(composerState.origin) };
      }
    }
    notify(isTyping(transactions));
  };
  editor.on("transaction", onTransaction);

  // Composer

  const screenPosition = (pos: number) => {
    try {
      const coords = editor.view.coordsAtPos(pos);
      return { left: coords.left, top: coords.bottom };
    } catch {
      return { left: 0, top: 0 };
    }
  };

  const adoptPageSelection = () => {
    const selection = typeof window === "undefined" ? null : window.getSelection();
    if (!selection || selection.isCollapsed || !selection.anchorNode || !selection.focusNode) return;
    const dom = editor.view.dom;
    if (!dom.contains(selection.anchorNode) || !dom.contains(selection.focusNode)) return;
    try {
      const a = editor.view.posAtDOM(selection.anchorNode, selection.anchorOffset);
      const b = editor.view.posAtDOM(selection.focusNode, selection.focusOffset);
      editor.commands.setTextSelection({ from: Math.min(a, b), to: Math.max(a, b) });
    } catch {
      // A selection the editor cannot map stays as the editor has it.
    }
  };

  const clearScope = () => {
    if (live()) showComposerScope(editor, { range: null, preview: null });
  };

  const composer: Composer = {
    get state() {
      return composerState;
    },
    open() {
      if (!live()) return;
      adoptPageSelection();
      const { from, to, empty } = editor.state.selection;
      if (empty) return;
      const range = { from, to };
      setComposer({ range, spanText: rangeText(editor.state.doc, range), ...screenPosition(from), origin: { ...range } });
    },
    cancel() {
      if (!composerState) return;
      clearScope();
      setComposer(null);
    },
    setReach(range) {
      if (!composerState || !live()) return false;
      if (range.from < 0 || range.to > editor.state.doc.content.size || range.from >= range.to) return false;
      const { error: _cleared, ...rest } = composerState;
      setComposer({ ...rest, range: { ...range }, spanText: rangeText(editor.state.doc, range) });
      return true;
    },
    submit(mode, text, choiceDraft) {
      const state = composerState;
      const request = text.trim();
      if (!live() || !state || request === "") return;
      const doc = editor.state.doc;
      const inside = state.range.to <= doc.content.size && state.range.from >= 0;
      if (inside && rangeText(doc, state.range) !== state.spanText) return setComposer({ ...state, error: TEXT_CHANGED_WHILE_TYPING });
      if (mode === "edit" && findPendingOverlap(state.range, session.read().comments, commentSpans(doc))) {
        return setComposer({ ...state, error: OVERLAPS_PENDING });
      }
      const id = randomId();
      // The mark is tried on a transaction first, so a refused attach leaves nothing behind.
      const tr = editor.state.tr.addMark(state.range.from, state.range.to, editor.schema.marks.comment!.create({ commentId: id }));
      if (commentedText(tr.doc, id) !== state.spanText) return setComposer({ ...state, error: CANNOT_ATTACH });
      editor.view.dispatch(tr);
      let choices: EditChoices | undefined;
      if (mode === "edit" && choiceDraft && listening()) choices = buildChoices(choiceDraft, request, state.spanText);
      const comment: ReviewComment = { id, mode, status: "pending", messages: [{ role: "user", text: request, ts: now() }] };
      if (choices) comment.choices = choices;
      session.dispatch({ type: "add", comment });
      recordSignal("Comment.submitted", { kind: mode === "edit" ? "change" : "discuss" });
      session.history.push({ type: "posted", commentId: id });
      for (const key of COMPOSER_DRAFTS) session.setDraft(key, "");
      clearScope();
      setComposer(null);
      editor.commands.setTextSelection(state.range.to);
      session.setDirty(true);
      if (mode === "edit") void runs.runEdit(editor, id, request, undefined, { choices });
      else void runs.runThread(editor, id, comment);
    },
  };

  // Restoring the composer when the window switches documents
  let documentId = session.read().id;
  const unsubscribePrivacy = privacyMode?.subscribe?.(() => refreshPrivacyScan(editor)) ?? (() => {});
  let shownState = session.getSnapshot();
  const onSession = () => {
    const state = session.getSnapshot();
    const previous = shownState;
    shownState = state;
    if (previous.privacyTerms !== state.privacyTerms) refreshPrivacyScan(editor);
    if (state.id !== documentId) {
      documentId = state.id;
      clearScope();
      composerState = null;
      const request = state.drafts["composer"] ?? "";
      const anchor = state.drafts["composer-anchor"] ?? "";
      if (request !== "" && anchor !== "" && live()) composerState = readAnchor(anchor, editor.state.doc);
    }
    notify(typing && onlyTypedInto(previous, state));
  };
  const unsubscribeSession = session.subscribe(onSession);

  // Neighbours, in the order they are created

  const dispatch = session.dispatch;
  const setDirty = (dirty: boolean) => session.setDirty(dirty);
  const history = { push: session.history.push, lastResolution: session.history.lastResolution };
  const deps: RunManagerDeps = { session, editor, dispatch, history, setDirty, recordSignal, ...(privacy.mode ? { privacy: privacy.mode } : {}) };

  let feedbackManager: FeedbackBatchManager;
  const resetForDocument = () => {
    unarchived.clear();
    feedbackManager.resetForDocumentChange();
  };
  const fileLayer = (options.fileLayer ?? noFileLayer)(session, () => resetForDocument());
  const runs: RunOperations = (options.runManager ?? (options.agent ? createRunManager(options.agent) : idleRunManager))(deps);
  const templateController = (options.templates ?? ((given) => ({ ...recordTemplates(given), ...noDrafting, questionActions: questionActionsOf(given.session, Date.now) })))({ ...deps, file: fileLayer });
  const comments = () => session.read().comments;
  const voice = (options.voice ?? preferenceOnly)({
    ...deps,
    comments,
    runEdit: runs.runEdit.bind(runs),
    runThread: runs.runThread.bind(runs),
    openComposer: () => composer.open(),
    fillComposer: ({ mode, text }) => {
      fillRequest = { mode, text, serial: (fillRequest?.serial ?? 0) + 1 };
      notify();
    },
  });
  const passPrivacy = privacyMode ? (signal: AbortSignal) => feedbackPassPrivacy(session, editor, privacyMode, signal, recordSignal) : undefined;
  feedbackManager = (options.feedbackBatches ?? idleFeedbackBatches)({ ...deps, comments, runs, findPendingOverlap, ...(passPrivacy ? { passPrivacy } : {}) });
  const unsubscribeFeedback = feedbackManager.subscribe(notify);

  // Resolving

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

  const checkAccept = (id: string): boolean => session.templateKind() !== "authoring" || templateController.checkAcceptTemplate(id).ok;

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
        const check = templateController.checkAcceptTemplate(id);
        if (!check.ok) {
          const first = check.findings[0];
          const notice = `Accepting this would break the template${first ? `: ${first.message}` : "."} Reject it or ask for a revision.`;
          session.dispatch({ type: "patch", id, patch: { notice } });
          return;
        }
      }
      resolve(id, "accepted");
      if (session.templateKind() === "generated") templateController.afterAccept(id);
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

  // Feedback batches

  const resolveEach = (list: readonly ReviewComment[], outcome: "accepted" | "rejected") => {
    for (const comment of list) {
      const current = find(comment.id);
      if (!current || current.status !== "proposed" || current.archivedAt !== undefined) continue;
      if (outcome === "accepted") agent.accept(current.id);
      else agent.reject(current.id);
    }
  };
  const batchComments = (batch: Pick<ReviewBatch, "id" | "siteIds">) =>
    session.read().comments.filter((comment) => comment.batchId === batch.id || batch.siteIds.includes(comment.id));

  const feedback: ReviewFeedback = {
    get batch() {
      return feedbackManager.batch;
    },
    get batches() {
      return session.read().batches;
    },
    run: (request) => feedbackManager.runFeedback(request),
    cancel: () => feedbackManager.cancelBatch(),
    dismiss: () => feedbackManager.dismissBatch(),
    retrySites: (batchId) => feedbackManager.retrySites(batchId),
    dismissBatch(batchId) {
      const batches = session.read().batches;
      const at = now();
      if (batches.some((batch) => batch.id === batchId)) {
        session.setBatches(batches.map((batch) => (batch.id === batchId ? { ...batch, dismissedAt: at } : batch)));
        return;
      }
      const siteIds = session.read().comments.filter((comment) => comment.batchId === batchId).map((comment) => comment.id);
      session.setBatches([...batches, { id: batchId, status: "done", siteIds, skipped: [], startedAt: 0, dismissedAt: at }]);
    },
    resolveBatch(batchId, outcome) {
      const batch = session.read().batches.find((candidate) => candidate.id === batchId) ?? { id: batchId, siteIds: [] };
      const drafts = session.read().drafts;
      resolveEach(batchComments(batch).filter((comment) => (drafts[`refine:${comment.id}`] ?? "") === ""), outcome);
    },
    acceptAll() {
      const batch = feedbackManager.batch;
      if (batch) resolveEach(batchComments(batch), "accepted");
    },
    rejectAll() {
      const batch = feedbackManager.batch;
      if (batch) resolveEach(batchComments(batch), "rejected");
    },
  };

  const file = Object.defineProperty({ ...fileLayer }, "dirty", {
    get: () => {
      const state = session.getSnapshot();
      return state.revision !== state.savedRevision;
    },
    enumerable: true,
  }) as FileLayer & { readonly dirty: boolean };

  return {
    session,
    editor,
    get comments() {
      return session.read().comments;
    },
    composer,
    file,
    feedback,
    templates: { ...templateController, checkAccept },
    voice,
    agent,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    get version() {
      return version;
    },
    get typing() {
      return typing;
    },
    resetForDocument,
    get fillRequest() {
      return fillRequest;
    },
    destroy() {
      unsubscribeSession();
      unsubscribePrivacy();
      unsubscribeFeedback();
      voice.dispose();
      editor.off("transaction", onTransaction);
      session.attach(null);
      editor.destroy();
      listeners.clear();
    },
  };
}
