import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { blankAnchorServices } from "../editor/blankAnchors";
import { invoke } from "../host/invoke";
import { setSignalPracticeOnly } from "../ui/usageSignals";
import { PrivacyVault } from "../privacy/masking";
import { notPrivateRecord } from "../privacy/release";
import type { ReviewComment } from "../changes/records";
import type { TemplateRecord } from "../formats/templateRecord";
import { templateSection } from "../editor/directives";
import { createDraftRefresh } from "../templates/draftRefresh";
import { syncRecordQuestionMarkers } from "./templateController";

// What the document session uses of the subsystems built around it (files and
// recovery, the agent, templates, blanks, privacy and diagnostics). Blank anchors
// are the editor's own; the others default to doing nothing, so the session
// works before its neighbours exist.

export interface TemplateHooks {
  /** The record refreshed from the editor (question anchors, dependency state); `sessionId` is the open document's session. */
  refresh(record: TemplateRecord, editor: Editor, comments: readonly ReviewComment[], sessionId: string): TemplateRecord;
  /** The record after the comment list changed. */
  followComments(record: TemplateRecord, comments: readonly ReviewComment[], sessionId: string): TemplateRecord;
  /** Puts the record's question markers into the editor (nothing when they already match). */
  syncQuestionMarkers(editor: Editor, record: TemplateRecord | null): void;
}

export interface BlankAnchorHooks {
  /** The document with its blanks taken out, and the anchors that put them back. */
  saveBlankAnchors(doc: PmNode, editor: Editor): { doc: PmNode; anchors: unknown[] };
  /** The held-blank state the anchors depend on; compared by identity. */
  heldState(editor: Editor): unknown;
}

export interface PrivacyHooks {
  notPrivateSpans(doc: PmNode): unknown[];
}

/** The recovery client of the session shell, as far as the session calls it. */
export interface RecoveryPersistence {
  resume(): void;
  /** A checkpoint of the session as it is now; false when it could not be saved. */
  checkpoint?(): Promise<boolean>;
}

/** The document's placeholder vault: a new one for every document. */
export type { PrivacyVault };

export interface SessionServices {
  cancelRun(runId: string): Promise<unknown>;
  createVault(): PrivacyVault;
  /** Usage signals go quiet for the practice document, except "Sync." ones. */
  setPracticeSignals(practice: boolean): void;
  template: TemplateHooks;
  blanks: BlankAnchorHooks;
  privacy: PrivacyHooks;
  now(): number;
  randomId(): string;
}

/** The record as the session keeps it: no refresh of its own; the questions' markers follow it. */
const recordTemplateHooks: TemplateHooks = {
  refresh: (record) => record,
  followComments: (record) => record,
  syncQuestionMarkers: syncRecordQuestionMarkers,
};

export const defaultSessionServices: SessionServices = {
  cancelRun: (runId) => invoke("cancel_run", { runId }),
  createVault: () => new PrivacyVault(),
  setPracticeSignals: setSignalPracticeOnly,
  template: { ...recordTemplateHooks, ...createDraftRefresh(templateSection) },
  blanks: blankAnchorServices,
  privacy: { notPrivateSpans: notPrivateRecord },
  now: () => Date.now(),
  randomId: () => crypto.randomUUID(),
};
