import type { Editor } from "@tiptap/core";
import { CancelledError } from "../agent/toolLoop";
import { placeholderPattern } from "../privacy/placeholders";
import { isPrivacyError } from "../privacy/privacyErrors";
import { assertPrivacyUnchanged, privacyGateFor, type PrivacyModeSource } from "../privacy/privacyMasker";
import { requestStaleness } from "../privacy/requestStaleness";
import type { DocumentSession } from "../session/documentSession";
import type { DraftPrivacy } from "../templates/draftingController";
import { turnPrivacyGate } from "./turnPrivacy";

// A drafting run under privacy mode: the document's masker and the same
// checks as an agent turn, taken once as the run starts.

export function draftingPrivacy(session: DocumentSession, editor: Editor, mode: PrivacyModeSource, signal: AbortSignal): DraftPrivacy {
  const masker = privacyGateFor(session, mode);
  if (!masker) return { gate: null, assertUnchanged: () => assertPrivacyUnchanged(null, mode), isPrivacyError };
  const staleness = requestStaleness(session, editor, mode, () => (signal.aborted ? new CancelledError() : null));
  const { maskTexts: _unused, ...turn } = turnPrivacyGate(masker, staleness);
  return {
    gate: {
      ...turn,
      mask: (text) => masker.mask(text),
      bodyMasker: () => ({ placeholders: placeholderPattern(), privateValues: masker.vault.values() }),
    },
    assertUnchanged: () => {},
    isPrivacyError,
  };
}
