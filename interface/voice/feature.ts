import { useSyncExternalStore } from "react";
import type { ChatMessage } from "../agent/chatTypes";
import { setLineNumbersVisible } from "../review/blockNumbers";
import { lineNumbersPreference } from "../editor/blockNumberPreference";
import { toAppError } from "../host/errors";
import type { VoiceController, VoiceDeps } from "../review/agentPorts";
import { StateStore } from "../ui/stateStore";
import type { UsageSignal } from "../ui/usageSignals";
import { createVoiceBackend, type VoiceBackend } from "./backend";
import { documentBlocks, lineAt } from "./blocks";
import { createVoiceController, INITIAL_VOICE_VIEW, type VoicePhase, type VoiceSessionController, type VoiceView } from "./controller";
import { voiceDisclosure, type VoiceDisclosure } from "./disclosure";
import { createIntentHandler, type VoiceSnapshot } from "./intent";
import { createVoiceReceipt, type VoiceReceipt } from "./receipt";
import { checkVoiceSupport, createVoiceTransport, hostArm, hostDisarm, type ArmCall, type VoiceTransport } from "./transport";


// Voice editing for one document view: the controller with its transport,
// receipt and backend for the view's whole life, tied to the document, the
// account, privacy mode and the block numbers. The controls read its state.

export interface VoiceAvailability {
  available: boolean;
  reason: string;
  message: string;
}

export const BUILD_OFF_MESSAGE = "Voice editing isn't switched on in this build of Korvel yet. The rest of the app is unaffected.";
export const UNSUPPORTED_MESSAGE = "Voice editing needs microphone capture and WebRTC, which this window does not offer.";

export const STOP_TEXTS = {
  privacyOn: "Privacy mode was turned on, so the microphone was stopped. Speech cannot be screened the way text is.",
  privacyGuard: "Privacy mode was turned on, so the voice session ended. Speech can't be screened the way text is.",
  unavailable: "Voice editing is unavailable for this account or document.",
  cancelled: "The document operation was cancelled, so the microphone was stopped.",
  documentChanged: "The document changed, so the voice session ended.",
  notWritable: "This document cannot be edited right now, so the microphone was stopped.",
  signedOut: "You signed out, so the microphone was stopped.",
  accountChanged: "The signed-in account changed, so the microphone was stopped.",
} as const;

/** Whether block numbers show for a session in this phase. */
export const numbersWhile = (phase: VoicePhase) => phase !== "idle" && phase !== "ended" && phase !== "failed" && phase !== "stopping";

export interface VoiceState {
  view: VoiceView;
  availability: VoiceAvailability;
  disclosurePending: boolean;
  lineNumbers: { enabled: boolean; persisted: boolean };
}

export interface VoiceFeatureOptions {
  /** The executable's voice switch, as the shell handed it over. */
  switchedOn: () => boolean;
  privacy: { policy(): boolean | null; subscribe(listener: () => void): () => void };
  account: { current(): string | null; subscribe(listener: () => void): () => void };
  chat(messages: ChatMessage[], runId: string): Promise<{ content: string | null }>;
  cancelRun(runId: string): Promise<unknown>;
  signal: UsageSignal;
  reportSelfCheck(missing: string[]): void;
  privacyGuard?: () => ((messages: readonly ChatMessage[]) => void | Promise<void>) | null;
  transport?: VoiceTransport;
  backend?: VoiceBackend;
  receipt?: VoiceReceipt;
  disclosure?: VoiceDisclosure;
  arm?: ArmCall;
  disarm?: ArmCall;
  now?: () => number;
  schedule?: (delay: number, run: () => void) => () => void;
  newId?: () => string;
  supported?: () => boolean;
}

export interface VoiceFeature extends VoiceController {
  readonly store: { snapshot(): VoiceState; subscribe(listener: () => void): () => void };
  readonly controller: VoiceSessionController;
  start(): void;
  acceptDisclosureAndStart(): void;
  dismissDisclosure(): void;
  stop(): void;
  setMuted(muted: boolean): void;
  setWritable(writable: boolean): void;
  level(): number;
  setLineNumbers(on: boolean): void;
}

class VoiceStore extends StateStore<VoiceState> {
  update(changes: Partial<VoiceState>): void {
    this.publish({ ...this.state, ...changes });
  }
}

const VOICE_DISABLED_REASON = "build";

export function createVoiceFeature(deps: VoiceDeps, options: VoiceFeatureOptions): VoiceFeature {
  const { editor, session } = deps;
  const now = options.now ?? (() => performance.now());
  const schedule =
    options.schedule ??
    ((delay: number, run: () => void) => {
      const timer = setTimeout(run, delay);
      return () => clearTimeout(timer);
    });
  const newId = options.newId ?? (() => crypto.randomUUID());
  const disclosure = options.disclosure ?? voiceDisclosure();
  const supported = options.supported ?? (() => checkVoiceSupport().supported);

  const availabilityNow = (): VoiceAvailability => {
    if (!options.switchedOn()) return { available: false, reason: VOICE_DISABLED_REASON, message: BUILD_OFF_MESSAGE };
    if (!supported()) return { available: false, reason: "unsupported", message: UNSUPPORTED_MESSAGE };
    return { available: true, reason: "", message: "" };
  };

  const store = new VoiceStore({
    view: INITIAL_VOICE_VIEW,
    availability: availabilityNow(),
    disclosurePending: false,
    lineNumbers: { enabled: lineNumbersPreference.current(), persisted: true },
  });
  const available = () => store.snapshot().availability.available;

  // Any voice command's switch-off answer turns the feature off for this run.
  const watch = <T>(call: Promise<T>): Promise<T> =>
    call.catch((reason: unknown) => {
      if (toAppError(reason).code === "voiceDisabled") store.update({ availability: { available: false, reason: VOICE_DISABLED_REASON, message: BUILD_OFF_MESSAGE } });
      throw reason;
    });
  const host = options.backend ?? createVoiceBackend();
  const backend: VoiceBackend = {
    preflight: (args) => watch(host.preflight(args)),
    start: (args) => watch(host.start(args)),
    heartbeat: (id) => watch(host.heartbeat(id)),
    end: (id, reason) => watch(host.end(id, reason)),
    status: (id) => watch(host.status(id)),
  };
  const arm = options.arm ?? hostArm;
  const transport = options.transport ?? createVoiceTransport((id) => watch(arm(id)), options.disarm ?? hostDisarm);
  const receipt = options.receipt ?? createVoiceReceipt();

  let writable = true;
  // Revisions up to this one came from the command's own comment, published later.
  let ownUpTo = -1;
  let accountEpoch = 0;
  // The first account seen is where the page starts, not a change.
  let lastEmail: string | null | undefined = undefined;
  let request: { documentId: string; accountEpoch: number } | null = null;
  const privacyOff = () => options.privacy.policy() === false;

  const snapshot = (): VoiceSnapshot => {
    const doc = editor.state.doc;
    const blocks = documentBlocks(doc);
    return { documentId: session.read().id, lineCount: blocks.length, editor, doc, selectionLine: lineAt(blocks, editor.state.selection.head) };
  };

  const onUtterance = createIntentHandler({
    liveEditor: () => (editor.isDestroyed ? null : editor),
    documentId: () => session.read().id,
    writable: () => writable,
    writePaused: () => session.writePause !== null,
    privacyOff,
    comments: deps.comments,
    dispatch: deps.dispatch,
    history: deps.history,
    setDirty: deps.setDirty,
    // The comment the command itself adds is not an edit that moves its line numbers.
    ownChange: (work) => {
      try {
        return work();
      } finally {
        ownUpTo = session.mutationRef;
      }
    },
    runEdit: deps.runEdit,
    runThread: deps.runThread,
    signal: (kind, payload) => options.signal(kind, payload),
    now: () => Date.now(),
    newId,
    accountEpoch: () => accountEpoch,
    runs: session.runs,
    privacyGuard: options.privacyGuard ?? (() => null),
    chat: async (messages, runId) => ({ content: (await options.chat(messages, runId)).content ?? "" }),
    cancelRun: options.cancelRun,
  });

  const showNumbers = () => {
    if (editor.isDestroyed) return;
    setLineNumbersVisible(editor, lineNumbersPreference.current() || numbersWhile(store.snapshot().view.phase));
  };

  const controller = createVoiceController<VoiceSnapshot>({
    transport,
    backend,
    receipt,
    snapshot,
    onUtterance,
    guard: () => {
      if (!privacyOff()) return { reason: "privacy", message: STOP_TEXTS.privacyGuard };
      if (!available()) return { reason: "unavailable", message: STOP_TEXTS.unavailable };
      return null;
    },
    onChange: (view) => {
      store.update({ view });
      showNumbers();
    },
    now,
    schedule,
    newId,
    onSelfCheckFailure: options.reportSelfCheck,
  });

  const unsubscribes: (() => void)[] = [];
  // Stops once as privacy mode stops being known to be off, not at every later change of its state.
  let wasOff = privacyOff();
  unsubscribes.push(
    options.privacy.subscribe(() => {
      const off = privacyOff();
      if (wasOff && !off) controller.abort(STOP_TEXTS.privacyOn, "privacy_mode");
      wasOff = off;
    }),
  );
  let shown = session.read();
  unsubscribes.push(
    session.subscribe(() => {
      const next = session.read();
      const previous = shown;
      shown = next;
      if (next.id !== previous.id) controller.abort(STOP_TEXTS.documentChanged);
      else if (next.revision !== previous.revision && next.revision > ownUpTo) controller.documentChanged();
    }),
  );
  const onCancelled = () => controller.abort(STOP_TEXTS.cancelled);
  session.cancelOperations.add(onCancelled);
  unsubscribes.push(() => session.cancelOperations.delete(onCancelled));
  unsubscribes.push(
    options.account.subscribe(() => {
      const email = options.account.current();
      if (email === lastEmail) return;
      const first = lastEmail === undefined;
      lastEmail = email;
      if (first) return;
      request = null;
      accountEpoch += 1;
      store.update({ disclosurePending: false });
      controller.abort(email === null ? STOP_TEXTS.signedOut : STOP_TEXTS.accountChanged);
      if (controller.view().cleanupPending) controller.reconcile();
    }),
  );
  unsubscribes.push(
    lineNumbersPreference.subscribe(() => {
      store.update({ lineNumbers: { ...store.snapshot().lineNumbers, enabled: lineNumbersPreference.current() } });
      showNumbers();
    }),
  );
  const onUnload = () => controller.dispose();
  window.addEventListener("pagehide", onUnload);
  unsubscribes.push(() => window.removeEventListener("pagehide", onUnload));

  showNumbers();
  controller.reconcile();

  const begin = (payload?: Record<string, string>) => {
    options.signal("Voice.started", payload ?? {});
    controller.start();
  };

  return {
    store,
    controller,
    start() {
      if (!available()) return;
      if (disclosure.pending()) {
        request = { documentId: session.read().id, accountEpoch };
        store.update({ disclosurePending: true });
        return;
      }
      begin();
    },
    acceptDisclosureAndStart() {
      const remembered = request;
      request = null;
      store.update({ disclosurePending: false });
      if (!remembered || remembered.documentId !== session.read().id || remembered.accountEpoch !== accountEpoch) return;
      if (!privacyOff() || !writable || !available()) return;
      disclosure.acknowledge();
      begin({ disclosure: "accepted" });
    },
    dismissDisclosure() {
      request = null;
      store.update({ disclosurePending: false });
    },
    stop() {
      options.signal("Voice.stopped", {});
      controller.stop("user_stopped");
    },
    setMuted: (muted) => controller.setMuted(muted),
    setWritable(next) {
      if (next === writable) return;
      writable = next;
      if (!next) controller.abort(STOP_TEXTS.notWritable);
    },
    level: () => transport.level(),
    setLineNumbers(on) {
      const persisted = lineNumbersPreference.setEnabled(on);
      store.update({ lineNumbers: { enabled: on, persisted } });
    },
    dispose() {
      for (const unsubscribe of unsubscribes.splice(0)) unsubscribe();
      controller.dispose();
    },
  };
}

/** The controls' view of voice editing. */
export function useVoice(feature: VoiceFeature): VoiceState & { feature: VoiceFeature } {
  const state = useSyncExternalStore(feature.store.subscribe, feature.store.snapshot);
  return { ...state, feature };
}
