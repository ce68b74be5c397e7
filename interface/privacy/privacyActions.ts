import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { StateStore } from "../ui/stateStore";
import {
  applyMarkPrivate, CROSSING_EVERYWHERE, MARK_PRIVATE_MESSAGES, markNotPrivate, NOT_PRIVATE_MESSAGES, planMarkPrivate, planNotPrivateEverywhere,
  type MarkPrivatePlan, type NotPrivateEverywherePlan,
} from "./release";
import { privacyPreferences } from "./privacyPreferences";

// What the privacy buttons, the panel and the highlight menu do, and the
// page-wide cells they share: the latest privacy message and the one
// confirmation waiting for the user.

/** One page-wide value that screens follow. */
export class Cell<T> extends StateStore<T> {
  set(next: T): void {
    this.publish(next);
  }
}

// The latest privacy message: shown in the panel, which opens for it.
export const privacyMessages = new Cell<{ text: string; serial: number } | null>(null);
export const showPrivacyMessage = (text: string | null) => privacyMessages.set(text === null ? null : { text, serial: (privacyMessages.snapshot()?.serial ?? 0) + 1 });

/** A text as listed: its first 79 characters and "…" when longer than 80. */
export const listed = (text: string) => (text.length > 80 ? `${text.slice(0, 79)}…` : text);

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

// Pending confirmations, page-wide: one at a time.
export type PendingConfirmation = { kind: "markAll"; plan: MarkPrivatePlan } | { kind: "everywhere"; plan: NotPrivateEverywherePlan } | null;
export const pendingConfirmation = new Cell<PendingConfirmation>(null);

export function selectRange(editor: Editor, from: number, to: number): void {
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, from, to)));
}

export function applyMarkAll(editor: Editor, plan: MarkPrivatePlan, stopAsking: boolean): void {
  const applied = applyMarkPrivate(editor, plan);
  if (!applied.ok) return showPrivacyMessage(MARK_PRIVATE_MESSAGES[applied.reason]);
  const end = Math.min(plan.tr.mapping.map(plan.to), editor.state.doc.content.size);
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.near(editor.state.doc.resolve(end))));
  if (stopAsking && !privacyPreferences().stopConfirmingMarkAll()) {
    return showPrivacyMessage("Marked private. Your choice not to be asked again couldn't be saved on this device, so you'll still be asked next time.");
  }
  showPrivacyMessage(null);
}

/** Mark all private on the editor's selection, asking first unless the user chose not to be asked. */
export function runMarkAllPrivate(editor: Editor): void {
  const plan = planMarkPrivate(editor.state);
  if ("reason" in plan) return showPrivacyMessage(MARK_PRIVATE_MESSAGES[plan.reason]);
  if (privacyPreferences().snapshot().confirmMarkAll) pendingConfirmation.set({ kind: "markAll", plan });
  else applyMarkAll(editor, plan, false);
}

export function runNotPrivate(editor: Editor): void {
  const to = editor.state.selection.to;
  const result = markNotPrivate(editor);
  if ("reason" in result) return showPrivacyMessage(NOT_PRIVATE_MESSAGES[result.reason]);
  const parts: string[] = [];
  if (result.consented) {
    parts.push("Marked Not private, including text you marked private: it is sent as written in this span only, and stays private everywhere else. Marking or unmarking anything private later makes it private here again.");
  }
  if (result.elsewhere) {
    parts.push("The same text appears elsewhere in the document. Those copies stay private; before sending, you can choose whether to mark all copies private or send only the displayed Not private occurrences as written.");
  }
  showPrivacyMessage(parts.length > 0 ? parts.join(" ") : null);
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.near(editor.state.doc.resolve(Math.min(to, editor.state.doc.content.size)))));
}

export function runNotPrivateEverywhere(editor: Editor): void {
  const plan = planNotPrivateEverywhere(editor);
  if ("reason" in plan) return showPrivacyMessage(plan.reason === "crossing" ? CROSSING_EVERYWHERE : NOT_PRIVATE_MESSAGES[plan.reason]);
  pendingConfirmation.set({ kind: "everywhere", plan });
}

