import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { AddMarkStep, AttrStep, DocAttrStep, RemoveMarkStep, type Step } from "@tiptap/pm/transform";
import type { PrivateTerm } from "../editor/privacyMarks";
import { PRIVATE_TERMS_RELEASE } from "../privacy/release";
import { refreshPrivacyScan } from "../privacy/release";
import type { PrivacyModeSource } from "../privacy/masking";
import type { DocumentSession, SessionState } from "../session/documentSession";
import { isTyping } from "./blockNumbers";
import type { ComposerPart } from "./reviewComposer";
import { reconcileContext } from "./reconcileContext";

// Keeping the session and the editor in step: every transaction reaches the
// session's record (dirty mark, private terms, comments reconciled, the
// authoring template's original import let go of once content changes), and
// every session change reaches the views.

const CONTENT_NEUTRAL_MARKS = new Set(["comment", "private", "notPrivate"]);
export const PRIVATE_TERMS_RELEASE_META = PRIVATE_TERMS_RELEASE;

/** Whether a step changes content, not just review or privacy bookkeeping. */
function isContentStep(step: Step): boolean {
  if (step instanceof AddMarkStep || step instanceof RemoveMarkStep) return !CONTENT_NEUTRAL_MARKS.has(step.mark.type.name);
  if (step instanceof DocAttrStep) return step.attr !== "korvelPrivateTerms";
  if (step instanceof AttrStep) return step.attr !== "sectionId";
  return true;
}

// What a session commit that only follows typing changes.
const TYPED_FIELDS = new Set(["revision", "file"]);

function onlyTypedInto(previous: SessionState, next: SessionState): boolean {
  if (previous.revision !== previous.savedRevision !== (next.revision !== next.savedRevision)) return false;
  return (Object.keys(next) as (keyof SessionState)[]).every((key) => TYPED_FIELDS.has(key) || previous[key] === next[key]);
}

export interface EditorFollowDeps {
  session: DocumentSession;
  editor: Editor;
  /** The document's private terms, as the session keeps them. */
  termsOf: (doc: PmNode) => PrivateTerm[];
  /** Comments brought back by undo, with the time they were archived. */
  unarchived: Map<string, number>;
  composer: ComposerPart;
  notify: (byTyping: boolean) => void;
}

/** Follows the editor's transactions into the session; answers the unsubscribe. */
export function followEditor({ session, editor, termsOf, unarchived, composer, notify }: EditorFollowDeps): () => void {
  const onTransaction = ({ transaction, appendedTransactions }: { transaction: Transaction; appendedTransactions: Transaction[] }) => {
    const transactions = [transaction, ...appendedTransactions];
    if (transactions.some((tr) => tr.docChanged)) {
      const template = session.read().template;
      if (
        template?.kind === "authoring" && template.originalImport !== undefined &&
        transactions.some((tr) => !tr.getMeta(PRIVATE_TERMS_RELEASE_META) && tr.steps.some(isContentStep))
      ) {
        session.updateTemplate((record) => {
          if (!record) return record;
          const { originalImport: _dropped, ...rest } = record;
          return rest as typeof record;
        });
      }
      session.setDirty(true);
      session.syncPrivacyTerms(termsOf(editor.state.doc));
      session.dispatch({
        type: "reconcile",
        ctx: reconcileContext(transaction.before, editor.state.doc, transactions, () => session.history.events, unarchived),
      });
      composer.mapThrough(transactions);
    }
    notify(isTyping(transactions));
  };
  editor.on("transaction", onTransaction);
  return () => editor.off("transaction", onTransaction);
}

export interface SessionFollowDeps {
  session: DocumentSession;
  editor: Editor;
  privacyMode?: PrivacyModeSource;
  composer: ComposerPart;
  /** Whether the change last reported was typing. */
  typing: () => boolean;
  notify: (byTyping: boolean) => void;
}

/**
 * Follows privacy mode and the session: a new scan when either changes what a
 * request masks, the composer restored when the window switches documents.
 * Answers the unsubscribe.
 */
export function followSession({ session, editor, privacyMode, composer, typing, notify }: SessionFollowDeps): () => void {
  let documentId = session.read().id;
  const unsubscribePrivacy = privacyMode?.subscribe?.(() => refreshPrivacyScan(editor)) ?? (() => {});
  let shownState = session.getSnapshot();
  const onSession = () => {
    const state = session.getSnapshot();
    const previous = shownState;
    shownState = state;
    if (previous.privacyTerms !== state.privacyTerms) refreshPrivacyScan(editor);
    if (state.id !== documentId) {
      documentId = state.id;
      composer.restoreFor(state);
    }
    notify(typing() && onlyTypedInto(previous, state));
  };
  const unsubscribeSession = session.subscribe(onSession);
  return () => {
    unsubscribeSession();
    unsubscribePrivacy();
  };
}
