import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { ChatMessage } from "../agent/chatTypes";
import { commentedText, commentSpans } from "../changes/reviewMarkQueries";
import type { ReviewComment } from "../changes/records";
import { findPendingOverlap, type ReviewHistory, type RunOperations } from "../review/agentPorts";
import { blockOutline, documentBlocks, rangeTextOf } from "./blocks";
import { buildIntentMessages, voiceOutlineWindow } from "./intentMessages";
import type { CommentsAction } from "../session/commentsReducer";
import type { Turn } from "./utteranceBuffer";

// A spoken request becomes a review comment on the lines it names: an edit the
// agent proposes at once, or a discussion. Nothing changes the document directly.

export interface VoiceSnapshot {
  documentId: string;
  lineCount: number;
  editor: Editor;
  doc: PmNode;
  selectionLine: number | null;
}

export type VoiceIntent =
  | { action: "edit"; fromLine: number; toLine: number; instruction: string }
  | { action: "comment"; fromLine: number; toLine: number; text: string }
  | { action: "none" }
  | { action: "unclear"; question: string };

export const REPEAT_QUESTION = 'Please repeat the full change and its line number, then say "submit command".';
export const MOVED = "The document changed while you were speaking, so I didn't touch it. Say that again and I'll use the new line numbers.";
export const PRIVACY_SENTENCE = "Voice editing is unavailable in privacy mode.";
export const CHAT_FAILED = "I could not prepare that request. Please repeat the complete change.";
export const WAITING_PROPOSAL = "That line already has a proposed change waiting. Accept or reject it first.";

const FENCE = /^```[^\n`]*\n([\s\S]*?)\n?```$/;

export function parseVoiceIntent(text: string, lineCount: number): VoiceIntent {
  let body = text.trim();
  const fenced = FENCE.exec(body);
  if (fenced) body = fenced[1]!.trim();
  const unclear: VoiceIntent = { action: "unclear", question: REPEAT_QUESTION };
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return unclear;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return unclear;
  const record = value as Record<string, unknown>;
  const action = typeof record.action === "string" ? record.action.trim() : "";
  if (action === "none") return { action: "none" };
  if (action !== "edit" && action !== "comment") return unclear;
  const from = record.from_line;
  const to = record.to_line;
  if (typeof from !== "number" || typeof to !== "number" || !Number.isInteger(from) || !Number.isInteger(to)) return unclear;
  if (from < 1 || to < from || to > lineCount) {
    return { action: "unclear", question: `I don't have a line ${from === to ? from : `${from} to ${to}`}. Which line did you mean?` };
  }
  const words = record[action === "edit" ? "instruction" : "text"];
  const said = typeof words === "string" ? words.trim() : "";
  if (said === "") return unclear;
  return action === "edit" ? { action, fromLine: from, toLine: to, instruction: said } : { action, fromLine: from, toLine: to, text: said };
}

export interface ApplyDeps {
  /** The editor, while it is alive. */
  liveEditor(): Editor | null;
  documentId(): string;
  writable(): boolean;
  writePaused(): boolean;
  privacyOff(): boolean;
  comments(): readonly ReviewComment[];
  dispatch(action: CommentsAction): void;
  history: Pick<ReviewHistory, "push">;
  setDirty(dirty: boolean): void;
  runEdit: RunOperations["runEdit"];
  runThread: RunOperations["runThread"];
  signal(kind: string, payload?: Record<string, string>): void;
  now(): number;
  newId(): string;
}

const linesName = (from: number, to: number) => (from === to ? `line ${from}` : `lines ${from} to ${to}`);

/** Puts the intent on the document as a comment; answers what to say. */
export function applyVoiceIntent(intent: VoiceIntent, snapshot: VoiceSnapshot, deps: ApplyDeps): string {
  if (intent.action === "none") return "";
  if (intent.action === "unclear") return intent.question;
  const editor = deps.liveEditor();
  if (!editor) return "I've lost track of the document, so I didn't change anything.";
  if (!deps.writable()) return "This document can't be edited right now.";
  if (editor !== snapshot.editor || editor.state.doc !== snapshot.doc || deps.documentId() !== snapshot.documentId || !deps.privacyOff() || deps.writePaused()) {
    return MOVED;
  }
  const doc = editor.state.doc;
  const blocks = documentBlocks(doc);
  const first = blocks[intent.fromLine - 1];
  const last = blocks[intent.toLine - 1];
  if (!first || !last) return MOVED;
  const range = { from: first.from, to: last.to };
  if (range.from >= range.to) return "That line is empty, so there's nothing to change.";
  if (intent.action === "edit" && findPendingOverlap(range, deps.comments(), commentSpans(doc))) return WAITING_PROPOSAL;
  const id = deps.newId();
  const spanText = rangeTextOf(doc, range);
  const tr = editor.state.tr.addMark(range.from, range.to, editor.schema.marks.comment!.create({ commentId: id }));
  // The mark is tried on a transaction first, so a refused attach leaves nothing behind.
  if (commentedText(tr.doc, id) !== spanText) return "I couldn't attach a comment to exactly that text.";
  editor.view.dispatch(tr);
  const said = intent.action === "edit" ? intent.instruction : intent.text;
  const comment: ReviewComment = { id, mode: intent.action === "edit" ? "edit" : "thread", status: "pending", messages: [{ role: "user", text: said, ts: deps.now() }] };
  deps.dispatch({ type: "add", comment });
  deps.signal("Comment.submitted", { kind: intent.action === "edit" ? "change" : "discuss", source: "voice" });
  deps.signal("Voice.cardCreated", { kind: comment.mode });
  deps.history.push({ type: "posted", commentId: id });
  deps.setDirty(true);
  if (intent.action === "edit") void deps.runEdit(editor, id, intent.instruction);
  else void deps.runThread(editor, id, comment);
  return intent.action === "edit"
    ? `Working on ${linesName(intent.fromLine, intent.toLine)}. The change will appear as a proposal for you to accept or reject.`
    : `Added a comment on ${linesName(intent.fromLine, intent.toLine)}.`;
}

export interface IntentHandlerDeps extends ApplyDeps {
  accountEpoch(): number;
  /** The session's cancellable runs, under keys of their own. */
  runs: Map<string, { runId: string; controller: AbortController }>;
  /** The privacy masker's guard while privacy mode may be on; none while it is off. */
  privacyGuard(): ((messages: readonly ChatMessage[]) => void | Promise<void>) | null;
  chat(messages: ChatMessage[], runId: string): Promise<{ content: string }>;
  cancelRun(runId: string): Promise<unknown>;
  /** Runs the command's own change to the document, which is no reason to abort it. */
  ownChange?<T>(work: () => T): T;
}

/** The controller's onUtterance: one turn in, the sentence to speak out. */
export function createIntentHandler(deps: IntentHandlerDeps) {
  return async (turn: Turn<VoiceSnapshot>, signal: AbortSignal): Promise<{ spoken: string }> => {
    const epoch = deps.accountEpoch();
    const snapshot = turn.snapshot;
    const fail = (reason: "stale" | "privacy" | "unclear" | "chat", sentence = MOVED) => {
      deps.signal("Voice.intentFailed", { reason });
      return { spoken: sentence };
    };
    const current = () =>
      !signal.aborted &&
      deps.accountEpoch() === epoch &&
      deps.privacyOff() &&
      deps.writable() &&
      !deps.writePaused() &&
      deps.liveEditor() === snapshot.editor &&
      deps.documentId() === snapshot.documentId &&
      snapshot.editor.state.doc === snapshot.doc;
    if (!deps.privacyOff()) return fail("privacy", PRIVACY_SENTENCE);
    if (!current()) return fail("stale");
    const outline = voiceOutlineWindow(blockOutline(snapshot.doc), snapshot.selectionLine);
    const messages = buildIntentMessages({ utterance: turn.text, context: turn.context, outline, selectionLine: snapshot.selectionLine });
    const runId = deps.newId();
    const key = `voice-intent:${runId}`;
    const controller = new AbortController();
    deps.runs.set(key, { runId, controller });
    const onAbort = () => {
      controller.abort();
      if (deps.runs.get(key)?.runId === runId) deps.runs.delete(key);
      deps.cancelRun(runId).catch(() => {});
    };
    signal.addEventListener("abort", onAbort);
    try {
      if (!current()) return fail("stale");
      const guard = deps.privacyGuard();
      if (guard) {
        try {
          await guard(messages);
        } catch {
          return fail("privacy", PRIVACY_SENTENCE);
        }
        return fail("privacy", PRIVACY_SENTENCE);
      }
      const reply = await deps.chat(messages, runId);
      if (!current() || deps.runs.get(key)?.runId !== runId) return fail("stale");
      const intent = parseVoiceIntent(reply.content ?? "", snapshot.lineCount);
      if (intent.action === "none") return { spoken: "No document change requested." };
      if (intent.action === "unclear") return fail("unclear", intent.question);
      deps.runs.delete(key);
      const apply = () => applyVoiceIntent(intent, snapshot, deps);
      return { spoken: deps.ownChange ? deps.ownChange(apply) : apply() };
    } catch {
      return fail("chat", CHAT_FAILED);
    } finally {
      signal.removeEventListener("abort", onAbort);
      if (deps.runs.get(key)?.runId === runId) deps.runs.delete(key);
    }
  };
}
