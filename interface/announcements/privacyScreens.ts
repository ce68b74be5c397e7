import { PrivacyReleaseError, PrivacyUnavailableError } from "../privacy/masking";
import { privacyGateFor, type MaskedDocument, type PrivacyModeSource } from "../privacy/masking";
import type { RatingPrivacyGate } from "./editRatingStore";
import type { FeedbackScreen, FeedbackScreening } from "./FeedbackDialog";

// Privacy mode over what the user types for the Korvel team: rating notes and
// the feedback dialog are masked with the open document's vault and terms,
// like every other text that leaves while privacy mode is on.

/** The window's open document as these screens read it. */
export interface ScreenedDocument extends MaskedDocument {
  read(): ReturnType<MaskedDocument["read"]> & { id: string; welcome: boolean };
}

export const REOPEN_FEEDBACK = "Reopen the feedback dialog to screen it with the current document.";
export const FEEDBACK_STALE = "Privacy mode or the open document changed while feedback was being prepared. Nothing was sent. Try again; your draft has been kept.";

/** The rating store's gate: the document's masker while privacy mode may be on. */
export function ratingPrivacyGate(session: MaskedDocument, mode: PrivacyModeSource): () => RatingPrivacyGate | null {
  return () => privacyGateFor(session, mode);
}

/** The feedback dialog's screen, made for whatever document is open when a send starts. */
export function feedbackScreen(session: ScreenedDocument, mode: PrivacyModeSource): FeedbackScreening {
  return {
    open(): FeedbackScreen | null {
      const policy = mode.policy();
      const detector = mode.detector();
      const { id, welcome } = session.read();
      const vault = session.privacyVault;
      if (policy === false) return null;
      const gate = welcome ? null : privacyGateFor(session, mode);
      if (!gate) {
        const state = mode.getState();
        throw state.kind === "ready" ? new PrivacyUnavailableError({ kind: "error", stage: "detector", message: REOPEN_FEEDBACK, code: "detectorLost" }, REOPEN_FEEDBACK) : new PrivacyUnavailableError(state);
      }
      let moved = false;
      const unsubscribe = mode.subscribe?.(() => {
        if (mode.policy() !== policy || mode.detector() !== detector) moved = true;
      });
      const checkFresh = () => {
        const now = session.read();
        if (moved || mode.policy() !== policy || mode.detector() !== detector || now.welcome || now.id !== id || session.privacyVault !== vault) {
          throw new PrivacyReleaseError("stale", FEEDBACK_STALE);
        }
      };
      return {
        async mask(text) {
          checkFresh();
          const masked = await gate.mask(text);
          checkFresh();
          return masked;
        },
        checkFresh,
        guard: (messages) => gate.guard(messages),
        release: () => unsubscribe?.(),
      };
    },
  };
}
