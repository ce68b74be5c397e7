import type { Editor } from "@tiptap/core";
import type { PrivateTerm } from "../../editor/privacyMarks";
import { PrivacyReleaseError } from "../masking";
import { privacyHighlightKey, privacyScanSummary } from "./privacyHighlight";
import type { PrivacyMasker } from "../masking";
import { prepareRelease, type ReleasePlan } from "./privacyRelease";
import type { PrivacyVault } from "../masking";
import type { RequestStaleness } from "../masking";
import { validNotPrivateSpans } from "./privateMarks";
import { applyPrivacyChoice, askPrivacyChoice, scanPrivacyConflicts } from "./privacyChoice";

// The release of one request: it waits for the highlight scan the user has
// seen, asks about private values near released text, and prepares the plan
// from the document as it then is.

export const SCAN_WAIT_MS = 15_000;

/**
 * Waits until the editor's privacy scan is complete, checking the request
 * on every change; an incomplete scan or one that does not finish in time
 * stops the request. An editor without the scan has nothing to wait for.
 */
export function waitForPrivacyScan(editor: Editor, verify: () => void, timeoutMs = SCAN_WAIT_MS): Promise<void> {
  return new Promise((resolve, reject) => {
    if (editor.isDestroyed || !privacyHighlightKey.getState(editor.state)) return resolve();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const done = (error?: unknown) => {
      editor.off("transaction", check);
      if (timer !== null) clearTimeout(timer);
      if (error) reject(error);
      else resolve();
    };
    const check = () => {
      try {
        verify();
      } catch (error) {
        return done(error);
      }
      if (editor.isDestroyed) return done(new PrivacyReleaseError("stale"));
      const summary = privacyScanSummary(editor.state);
      if (summary.scanning) return;
      if (summary.complete && !summary.failed) done();
      else done(new PrivacyReleaseError("scanning"));
    };
    timer = setTimeout(() => done(new PrivacyReleaseError("scanning")), timeoutMs);
    editor.on("transaction", check);
    check();
  });
}

export interface PrivacyRelease {
  vault: PrivacyVault;
  /** The session's terms, then the values protected for this request. */
  manualTerms(): PrivateTerm[];
  prepare(): Promise<ReleasePlan | null>;
  verify(): void;
}

export interface ReleaseContext {
  staleness: RequestStaleness;
  /** The session's terms, read at each use. */
  sessionTerms(): readonly PrivateTerm[];
  /** Values protected for this request alone, shared with the request's masker. */
  protectedTerms: PrivateTerm[];
  /** The comment whose span the request sends. */
  commentId?: string;
}

/** Finds what needs the user's choice, asks, and applies the answer; the request then stands on the edited document. */
async function chooseWithUser(editor: Editor, masker: PrivacyMasker, context: ReleaseContext): Promise<void> {
  const verify = () => context.staleness.verify(true);
  const scan = await scanPrivacyConflicts(editor.state.doc, masker);
  for (const term of scan.protectedTerms) if (!context.protectedTerms.some((known) => known.value === term.value)) context.protectedTerms.push(term);
  verify();
  if (!scan.plan) return;
  const choice = await askPrivacyChoice(editor, scan.plan, verify);
  applyPrivacyChoice(editor, scan.plan, choice);
  context.staleness.rebase();
}

export function privacyReleaseFor(editor: Editor, masker: PrivacyMasker, context: ReleaseContext): PrivacyRelease {
  const verify = () => context.staleness.verify(false);
  const verifyBound = () => context.staleness.verify(true);
  return {
    vault: masker.vault,
    manualTerms: () => [...context.sessionTerms(), ...context.protectedTerms],
    verify,
    async prepare() {
      verifyBound();
      if (editor.isDestroyed || validNotPrivateSpans(editor.state.doc).length === 0) return null;
      await waitForPrivacyScan(editor, verifyBound);
      await chooseWithUser(editor, masker, context);
      const doc = editor.state.doc;
      const plan = await prepareRelease(doc, masker, context.commentId !== undefined ? { commentId: context.commentId } : {});
      verifyBound();
      if (plan && plan.snapshot !== editor.state.doc) throw new PrivacyReleaseError("stale");
      return plan;
    },
  };
}
