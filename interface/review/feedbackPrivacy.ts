import type { Editor } from "@tiptap/core";
import type { FeedbackPassPrivacy } from "../agent/feedbackPorts";
import { CancelledError } from "../agent/toolLoop";
import type { DocumentSession } from "../session/documentSession";
import { maskDocumentMarkdown } from "../privacy/masking";
import { isPrivacyBlock, isPrivacyError, reviewBlockReason } from "../privacy/masking";
import { showPrivacyMessage } from "../privacy/privacyActions";
import { assertPrivacyUnchanged, privacyGateFor, type PrivacyModeSource } from "../privacy/masking";
import { requestStaleness } from "../privacy/masking";
import { privacyReleaseFor } from "../privacy/release";
import type { PrivateTerm } from "../editor/privacyMarks";
import { turnPrivacyGate, turnRelease } from "./turnPrivacy";

// A whole-document feedback pass under privacy mode: the same masker and
// checks as an agent turn, taken once when the pass starts.

export function feedbackPassPrivacy(
  session: DocumentSession,
  editor: Editor,
  mode: PrivacyModeSource,
  signal: AbortSignal,
  recordSignal?: (type: string, payload?: Record<string, string>) => void,
): FeedbackPassPrivacy {
  // Values the release protects for this pass alone join the masker's terms.
  const protectedTerms: PrivateTerm[] = [];
  const masker = privacyGateFor(session, mode, () => protectedTerms);
  const blocked = (error: unknown) => {
    if (!isPrivacyError(error)) return null;
    // Only the reason word is recorded, never any text of the request.
    if (isPrivacyBlock(error)) recordSignal?.("Privacy.blocked", { path: "review", reason: reviewBlockReason(error) });
    showPrivacyMessage(error.message);
    return "privacy" as const;
  };
  if (!masker) return { gate: null, assertUnchanged: () => assertPrivacyUnchanged(null, mode), blocked };
  const staleness = requestStaleness(session, editor, mode, () => (signal.aborted ? new CancelledError() : null));
  const turn = turnPrivacyGate(masker, staleness);
  const release = turnRelease(privacyReleaseFor(editor, masker, { staleness, sessionTerms: () => session.read().privacyTerms, protectedTerms }));
  let built = false;
  return {
    gate: {
      maskDocument: () => maskDocumentMarkdown(editor, masker),
      mask: (text) => masker.mask(text),
      guard(messages) {
        // The first request is built right after the texts were read from the document.
        staleness.verify(!built);
        built = true;
        masker.guard(messages);
      },
      restore: (text) => masker.restore(text),
      screenToolCalls: turn.screenToolCalls,
      screenAssistantText: turn.screenAssistantText,
      release,
    },
    assertUnchanged: () => {},
    blocked,
  };
}
