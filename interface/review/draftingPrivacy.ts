import type { Editor } from "@tiptap/core";
import { CancelledError } from "../agent/toolLoop";
import type { PrivateTerm } from "../editor/privacyMarks";
import { placeholderPattern } from "../privacy/masking";
import { isPrivacyError, PrivacyReleaseError } from "../privacy/masking";
import { assertPrivacyUnchanged, privacyGateFor, type PrivacyModeSource } from "../privacy/masking";
import { validNotPrivateSpans } from "../privacy/release";
import { privacyReleaseFor, type PrivacyRelease } from "../privacy/release";
import { requestStaleness } from "../privacy/masking";
import type { DocumentSession } from "../session/documentSession";
import type { DraftPrivacy } from "../templates/draftingController";
import { turnPrivacyGate } from "./turnPrivacy";

// A drafting run under privacy mode: the document's masker and the same
// checks as an agent turn, taken once as the run starts.

export function draftingPrivacy(session: DocumentSession, editor: Editor, mode: PrivacyModeSource, signal: AbortSignal): DraftPrivacy {
  // Values a release protects for this run alone join the masker's terms.
  const protectedTerms: PrivateTerm[] = [];
  const masker = privacyGateFor(session, mode, () => protectedTerms);
  if (!masker) return { gate: null, assertUnchanged: () => assertPrivacyUnchanged(null, mode), isPrivacyError };
  const staleness = requestStaleness(session, editor, mode, () => (signal.aborted ? new CancelledError() : null));
  const { maskTexts: _unused, ...turn } = turnPrivacyGate(masker, staleness);
  let release: PrivacyRelease | null = null;
  return {
    gate: {
      ...turn,
      mask: (text) => masker.mask(text),
      bodyMasker: () => ({ placeholders: placeholderPattern(), privateValues: masker.vault.values() }),
      verify(bound) {
        staleness.verify(bound);
        release?.verify();
      },
      async prepareUpdate(taskBodies) {
        const prepared = privacyReleaseFor(editor, masker, { staleness, sessionTerms: () => session.read().privacyTerms, protectedTerms });
        const plan = await prepared.prepare();
        if (!plan) return;
        // An update sends and rewrites sections only masked: it cannot carry text marked Not private inside one.
        const bodies = taskBodies();
        const inTaskBody = validNotPrivateSpans(plan.snapshot).some((span) => bodies.some((body) => body.from <= span.from && span.to <= body.to));
        if (plan.fills.length > 0 && inTaskBody) throw new PrivacyReleaseError("unsupported");
        release = prepared;
      },
    },
    assertUnchanged: () => {},
    isPrivacyError,
  };
}
