import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import type { EditChoices } from "../agent/turnChoices";
import type { CommentMode, ReviewComment } from "../changes/records";
import { commentedText, commentSpans } from "../changes/reviewMarkQueries";
import type { DocumentSession, SessionState } from "../session/documentSession";
import type { UsageSignal } from "../ui/usageSignals";
import { findPendingOverlap, type RunOperations } from "./agentPorts";
import { buildChoices, type ChoiceDraft } from "./choices";
import { showComposerScope, type Range } from "./composerScope";

// The composer: a selection turned into a new comment, its place followed
// through edits, and restored from its drafts when the window switches
// documents.

export const TEXT_CHANGED_WHILE_TYPING = "The selected text changed while you were typing — reselect it and try again.";
export const OVERLAPS_PENDING = "This text overlaps a comment the agent is still working on — resolve it first.";
export const CANNOT_ATTACH = "A comment can't attach to all of this selection — try reselecting.";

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

export interface ComposerDeps {
  session: DocumentSession;
  editor: Editor;
  /** The agent's runs, which exist once the controller's neighbours do. */
  runs: () => RunOperations;
  /** Whether the "listening" option is on; read at each submit. */
  listening: () => boolean;
  recordSignal: UsageSignal;
  now: () => number;
  randomId: () => string;
  notify: () => void;
}

export interface ComposerPart {
  composer: Composer;
  /** Hides the composer's scope in the document. */
  clearScope(): void;
  /** Follows the composer's range through the transactions; views learn of it at the next notify. */
  mapThrough(transactions: readonly Transaction[]): void;
  /** The composer of a document the window switched to: its drafts' range, or none. */
  restoreFor(state: SessionState): void;
}

export function createComposer({ session, editor, runs, listening, recordSignal, now, randomId, notify }: ComposerDeps): ComposerPart {
  let composerState: ComposerState | null = null;
  const setComposer = (next: ComposerState | null) => {
    composerState = next;
    notify();
  };
  const live = () => !editor.isDestroyed;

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
      if (mode === "edit") void runs().runEdit(editor, id, request, undefined, { choices });
      else void runs().runThread(editor, id, comment);
    },
  };

  return {
    composer,
    clearScope,
    mapThrough(transactions) {
      if (!composerState) return;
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
    },
    restoreFor(state) {
      clearScope();
      composerState = null;
      const request = state.drafts["composer"] ?? "";
      const anchor = state.drafts["composer-anchor"] ?? "";
      if (request !== "" && anchor !== "" && live()) composerState = readAnchor(anchor, editor.state.doc);
    },
  };
}
