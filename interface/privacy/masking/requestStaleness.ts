import type { Node as PmNode } from "@tiptap/pm/model";
import type { PrivateTerm } from "../../editor/privacyMarks";
import { PrivacyReleaseError } from "./privacyErrors";
import type { PrivacyModeSource } from "./privacyMasker";

// A masked request is only as good as the document, terms and model it was
// masked with: once any of them changes, what it would send may no longer be
// what the user last saw screened, so it stops instead.

/** The parts of a document session the check reads. */
export interface StalenessSession {
  readonly privacyVault: object;
  readonly writePause: string | null;
  readonly externalConflict: boolean;
  read(): { id: string; privacyTerms: readonly PrivateTerm[] };
}

export interface RequestStaleness {
  /**
   * Throws `PrivacyReleaseError` stale when the request's grounds moved, or the
   * cancelled error once the request was cancelled. `bound`: the request's
   * texts are still being read from the document, so any edit counts too.
   */
  verify(bound: boolean): void;
  /** Takes the present document, terms and model as the request's grounds: after an edit the request made itself. */
  rebase(): void;
}

const termsKey = (terms: readonly PrivateTerm[]) => JSON.stringify(terms.map((term) => [term.value, term.kind ?? "MANUAL"]));

export function requestStaleness(
  session: StalenessSession,
  editor: { readonly isDestroyed: boolean; readonly state: { readonly doc: PmNode } } | null,
  mode: Pick<PrivacyModeSource, "detector" | "getState">,
  cancelled: () => Error | null,
): RequestStaleness {
  let id = session.read().id;
  let vault = session.privacyVault;
  let terms = termsKey(session.read().privacyTerms);
  let doc = editor?.state.doc ?? null;
  // Without a detector at the start the masker itself refuses, with the reason the user can act on.
  let detector = mode.detector();
  return {
    verify(bound) {
      const stop = cancelled();
      if (stop) throw stop;
      const moved =
        (editor !== null && (editor.isDestroyed || (bound && editor.state.doc !== doc))) ||
        session.read().id !== id ||
        session.privacyVault !== vault ||
        session.writePause !== null ||
        session.externalConflict ||
        termsKey(session.read().privacyTerms) !== terms ||
        (detector !== null && (mode.detector() !== detector || mode.getState().kind !== "ready"));
      if (moved) throw new PrivacyReleaseError("stale");
    },
    rebase() {
      id = session.read().id;
      vault = session.privacyVault;
      terms = termsKey(session.read().privacyTerms);
      doc = editor?.state.doc ?? null;
      detector = mode.detector();
    },
  };
}
