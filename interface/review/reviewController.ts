import type { AnyExtension, Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { CommentMode, ReviewComment } from "../changes/records";
import type { EditorSlot, PrivacySource } from "../editor/extensions";
import type { PrivateTerm } from "../editor/privacyMarks";
import type { PrivacyModeSource } from "../privacy/masking";
import { documentPrivateTerms } from "../privacy/release";
import { DocumentSession } from "../session/documentSession";
import type { FileLayer } from "../session/fileOperations";
import { intraTurnOptions } from "../agent/turnChoices";
import { recordUsageSignal, type UsageSignal } from "../ui/usageSignals";
import type { ReviewTemplateController, VoiceController } from "./agentPorts";
import { createCardActions, type ReviewAgent } from "./cardActions";
import { createComposer, type Composer } from "./reviewComposer";
import { createReviewEditor } from "./reviewEditor";
import { createReviewFeedback, type ReviewFeedback } from "./reviewFeedback";
import { createNeighbours, type NeighbourFactories, type Neighbours } from "./reviewNeighbours";
import { followEditor, followSession } from "./reviewSync";

// The single way into the open document: it owns the session and the editor,
// keeps them in step after every transaction, turns a selection into a comment
// and carries out every review action. Each of those is a part of its own
// (the editor, the composer, the sync, the neighbours, the cards' actions,
// the feedback passes); the controller composes them.

export { CANNOT_ATTACH, COMPOSER_DRAFTS, OVERLAPS_PENDING, TEXT_CHANGED_WHILE_TYPING, rangeText, type Composer, type ComposerState } from "./reviewComposer";
export { ESCALATE_OVERLAP, SMOOTH_WORDING_REQUEST, type ReviewAgent } from "./cardActions";
export type { ReviewFeedback } from "./reviewFeedback";
export { PRIVATE_TERMS_RELEASE_META } from "./reviewSync";

export interface ReviewController {
  readonly session: DocumentSession;
  readonly editor: Editor;
  readonly comments: ReviewComment[];
  readonly composer: Composer;
  readonly file: FileLayer & { readonly dirty: boolean };
  readonly feedback: ReviewFeedback;
  readonly templates: ReviewTemplateController & { checkAccept(commentId: string): boolean };
  readonly voice: VoiceController;
  readonly agent: ReviewAgent;
  /** Called on every change a view may show: session commits, composer, editor state. */
  subscribe(listener: () => void): () => void;
  /** Raised at every change `subscribe` reports. */
  readonly version: number;
  /**
   * Whether the change just reported is typing inside one text block (with the
   * session's commit of it): views may follow it once the typing pauses.
   */
  readonly typing: boolean;
  /** The file layer's per-document reset. */
  resetForDocument(): void;
  /** The voice controller's "fill-composer": the composer panel takes it up. */
  readonly fillRequest: { mode: CommentMode; text: string; serial: number } | null;
  destroy(): void;
}

export type { UsageSignal };

export interface PrivacyPort {
  source: PrivacySource | null;
  /** The document's private terms, as the session keeps them. */
  termsOf(doc: PmNode): PrivateTerm[];
  /** Starts privacy mode once the editor is first mounted. */
  start?(): void;
  /** Privacy mode's policy, detector and state, which mask every agent request while it may be on. */
  mode?: PrivacyModeSource;
}

export interface ReviewControllerOptions extends NeighbourFactories {
  session?: DocumentSession;
  /** Editor plug-ins of the editor aids; the controller adds block numbers and the composer scope. */
  slots?: Partial<Record<EditorSlot, AnyExtension[]>>;
  privacy?: PrivacyPort;
  recordSignal?: UsageSignal;
  /** Whether the "listening" option is on; read at each use. */
  listening?: () => boolean;
  element?: HTMLElement;
  now?: () => number;
  randomId?: () => string;
}

export const defaultPrivacy: PrivacyPort = {
  source: null,
  termsOf: documentPrivateTerms,
};

export function createReviewController(options: ReviewControllerOptions = {}): ReviewController {
  const now = options.now ?? (() => Date.now());
  const randomId = options.randomId ?? (() => crypto.randomUUID());
  const recordSignal: UsageSignal = options.recordSignal ?? recordUsageSignal;
  const listening = options.listening ?? (() => intraTurnOptions.enabled("listening"));
  const privacy = options.privacy ?? defaultPrivacy;
  const privacyMode = privacy.mode;
  const session = options.session ?? new DocumentSession();
  const listeners = new Set<() => void>();
  let version = 0;
  let typing = false;
  const notify = (byTyping = false) => {
    version++;
    typing = byTyping;
    for (const listener of [...listeners]) listener();
  };

  const editor = createReviewEditor({ session, slots: options.slots, privacySource: privacy.source, privacyMode, element: options.element });
  privacy.start?.();

  // Comments brought back by undo, with the time they were archived.
  const unarchived = new Map<string, number>();
  let fillRequest: ReviewController["fillRequest"] = null;
  let neighbours: Neighbours;
  const part = createComposer({ session, editor, runs: () => neighbours.runs, listening, recordSignal, now, randomId, notify });
  const composer = part.composer;
  const stopEditor = followEditor({ session, editor, termsOf: privacy.termsOf, unarchived, composer: part, notify });
  const stopSession = followSession({ session, editor, privacyMode, composer: part, typing: () => typing, notify });

  const resetForDocument = () => {
    unarchived.clear();
    neighbours.feedbackManager.resetForDocumentChange();
  };
  const fillComposer = ({ mode, text }: { mode: CommentMode; text: string }) => {
    fillRequest = { mode, text, serial: (fillRequest?.serial ?? 0) + 1 };
    notify();
  };
  neighbours = createNeighbours(options, { session, editor, recordSignal, privacyMode, composer, fillComposer, resetForDocument });
  const { fileLayer, runs, templateController, voice, feedbackManager } = neighbours;
  const unsubscribeFeedback = feedbackManager.subscribe(notify);

  const agent = createCardActions({ session, editor, runs, templates: templateController, unarchived, recordSignal, now });
  const feedback = createReviewFeedback({ session, manager: feedbackManager, agent, now });
  const checkAccept = (id: string): boolean => session.templateKind() !== "authoring" || templateController.checkAcceptTemplate(id).ok;

  return {
    session,
    editor,
    get comments() {
      return session.read().comments;
    },
    composer,
    file: withDirty(fileLayer, session),
    feedback,
    templates: { ...templateController, checkAccept },
    voice,
    agent,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    get version() {
      return version;
    },
    get typing() {
      return typing;
    },
    resetForDocument,
    get fillRequest() {
      return fillRequest;
    },
    destroy() {
      stopSession();
      unsubscribeFeedback();
      voice.dispose();
      stopEditor();
      session.attach(null);
      editor.destroy();
      listeners.clear();
    },
  };
}

/** The file layer with the session's dirty mark, read at each use. */
function withDirty(fileLayer: FileLayer, session: DocumentSession): FileLayer & { readonly dirty: boolean } {
  return Object.defineProperty({ ...fileLayer }, "dirty", {
    get: () => {
      const state = session.getSnapshot();
      return state.revision !== state.savedRevision;
    },
    enumerable: true,
  }) as FileLayer & { readonly dirty: boolean };
}
