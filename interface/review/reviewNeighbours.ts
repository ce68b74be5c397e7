import type { Editor } from "@tiptap/core";
import type { AgentPort } from "../agent/agentTurn";
import type { FeedbackBatchFactory, FeedbackBatchManager } from "../agent/feedbackPorts";
import type { CommentMode } from "../changes/records";
import type { PrivacyModeSource } from "../privacy/masking";
import type { DocumentSession } from "../session/documentSession";
import { noFileLayer, type FileLayer, type FileLayerFactory } from "../session/fileOperations";
import { recordTemplates } from "../session/templateController";
import { questionActionsOf } from "../templates/draftingController";
import type { UsageSignal } from "../ui/usageSignals";
import {
  findPendingOverlap, idleFeedbackBatches, idleRunManager, noDrafting, type ReviewTemplateController, type RunManagerDeps,
  type RunManagerFactory, type RunOperations, type TemplateControllerFactory, type VoiceController, type VoiceControllerFactory,
} from "./agentPorts";
import { lineNumbersPreference, setLineNumbersVisible } from "./blockNumbers";
import { feedbackPassPrivacy } from "./feedbackPrivacy";
import type { Composer } from "./reviewComposer";
import { createRunManager } from "./runManager";

// The review controller's neighbours, in the order they are created: the file
// layer, the agent's runs, the template controller, the voice controller and
// the feedback-batch manager. Each gets what the controller owns; a missing
// one has its stand-in.

export interface NeighbourFactories {
  /** The agent; without one, comments wait as "Queued" and discussions stay open. */
  agent?: AgentPort;
  runManager?: RunManagerFactory;
  feedbackBatches?: FeedbackBatchFactory;
  fileLayer?: FileLayerFactory;
  templates?: TemplateControllerFactory;
  voice?: VoiceControllerFactory;
}

export interface Neighbours {
  fileLayer: FileLayer;
  runs: RunOperations;
  templateController: ReviewTemplateController;
  voice: VoiceController;
  feedbackManager: FeedbackBatchManager;
}

export interface NeighbourDeps {
  session: DocumentSession;
  editor: Editor;
  recordSignal: UsageSignal;
  privacyMode?: PrivacyModeSource;
  composer: Composer;
  /** The voice controller's "fill-composer". */
  fillComposer: (request: { mode: CommentMode; text: string }) => void;
  /** The file layer's per-document reset. */
  resetForDocument: () => void;
}

// A view without voice editing still numbers its blocks when the user asked for it.
const preferenceOnly: VoiceControllerFactory = ({ editor }) => {
  const follow = () => setLineNumbersVisible(editor, lineNumbersPreference.current());
  follow();
  return { dispose: lineNumbersPreference.subscribe(follow) };
};

// The template record's questions without drafting.
const recordOnly: TemplateControllerFactory = (given) => ({ ...recordTemplates(given), ...noDrafting, questionActions: questionActionsOf(given.session, Date.now) });

export function createNeighbours(factories: NeighbourFactories, { session, editor, recordSignal, privacyMode, composer, fillComposer, resetForDocument }: NeighbourDeps): Neighbours {
  const dispatch = session.dispatch;
  const setDirty = (dirty: boolean) => session.setDirty(dirty);
  const history = { push: session.history.push, lastResolution: session.history.lastResolution };
  const deps: RunManagerDeps = { session, editor, dispatch, history, setDirty, recordSignal, ...(privacyMode ? { privacy: privacyMode } : {}) };

  const fileLayer = (factories.fileLayer ?? noFileLayer)(session, () => resetForDocument());
  const runs: RunOperations = (factories.runManager ?? (factories.agent ? createRunManager(factories.agent) : idleRunManager))(deps);
  const templateController = (factories.templates ?? recordOnly)({ ...deps, file: fileLayer });
  const comments = () => session.read().comments;
  const voice = (factories.voice ?? preferenceOnly)({
    ...deps,
    comments,
    runEdit: runs.runEdit.bind(runs),
    runThread: runs.runThread.bind(runs),
    openComposer: () => composer.open(),
    fillComposer,
  });
  const passPrivacy = privacyMode ? (signal: AbortSignal) => feedbackPassPrivacy(session, editor, privacyMode, signal, recordSignal) : undefined;
  const feedbackManager = (factories.feedbackBatches ?? idleFeedbackBatches)({ ...deps, comments, runs, findPendingOverlap, ...(passPrivacy ? { passPrivacy } : {}) });
  return { fileLayer, runs, templateController, voice, feedbackManager };
}
