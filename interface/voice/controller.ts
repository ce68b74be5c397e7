import { errorMessage, readVoiceEvidence, toAppError } from "../host/errors";
import type { VoiceBackend, VoiceEndReason, VoiceSessionEnded, VoiceSessionStarted, StartArgs } from "./backend";
import { VoiceStartError } from "./errors";
import { clientEvent, parseVoiceEvent, type ClientEventType, type TranscriptPiece, type VoiceEvent } from "./events";
import { REFUSAL_CODES, type VoiceReceipt } from "./receipt";
import { VoiceTransportError, type VoiceTransport } from "./transport";
import { createUtteranceBuffer, SETTLE_MS, type Turn } from "./utteranceBuffer";

// The page's side of a realtime voice session: the microphone and the
// connection through the transport, the session's lease and deadlines with the
// host's voice commands, spoken requests to the intent handler, and the
// receipt that keeps asking until the service says the session is closed.
// Every asynchronous step carries the run (or cleanup) number it began under
// and drops its result once that number moved on.

export type VoicePhase = "idle" | "preparing" | "connecting" | "starting" | "active" | "working" | "stopping" | "ended" | "failed";

export interface VoiceView {
  phase: VoicePhase;
  muted: boolean;
  error: string | null;
  endedReason: string | null;
  remainingSeconds: number | null;
  heard: string;
  degraded: boolean;
  cleanupPending: boolean;
  backendStatus: string | null;
  recoveryIssue: string | null;
}

export const INITIAL_VOICE_VIEW: VoiceView = {
  phase: "idle", muted: false, error: null, endedReason: null, remainingSeconds: null, heard: "",
  degraded: false, cleanupPending: false, backendStatus: null, recoveryIssue: null,
};

export interface GuardRefusal {
  reason: "privacy" | "unavailable";
  message: string;
}

export interface VoiceControllerOptions<S> {
  transport: VoiceTransport;
  backend: VoiceBackend;
  receipt: VoiceReceipt;
  snapshot: () => S;
  onUtterance: (turn: Turn<S>, signal: AbortSignal) => Promise<{ spoken: string }>;
  guard: () => GuardRefusal | null;
  onChange: (view: VoiceView) => void;
  now: () => number;
  schedule: (delay: number, run: () => void) => () => void;
  newId?: () => string;
  settle?: number;
  onSelfCheckFailure?: (missing: string[]) => void;
}

export interface VoiceSessionController {
  view(): VoiceView;
  start(): void;
  stop(reason?: VoiceEndReason): void;
  abort(message?: string, reason?: VoiceEndReason): void;
  setMuted(muted: boolean): void;
  documentChanged(): void;
  reconcile(): void;
  dispose(): void;
}

export const START_LIMIT_MS = 60_000;
export const REPLY_LIMIT_MS = 15_000;
export const STOP_WAIT_MS = 15_000;
export const ACK_WAIT_MS = 5_000;
export const STATUS_POLL_MS = 5_000;
export const STATUS_POLL_UNCONFIRMED_MS = 30_000;
export const STATUS_POLL_CAP_MS = 60_000;
export const DOCUMENT_NOTE_MS = 4_000;

export const TEXTS = {
  startTimeout: "Voice editing did not finish starting. The microphone was stopped.",
  dropped: "The voice connection dropped.",
  receipt:
    "Korvel could not record that a voice session was opening on this device, so it did not start. Check that this app is allowed to store local data, then try again.",
  noReply: "Voice editing did not get a reply in time, so the microphone was stopped. Try again.",
  disagree: "Voice editing is not available right now: this version of Korvel and the voice service do not agree on what a session may do.",
  tooLate: "Voice editing's reply arrived too late to be used, so the microphone was stopped and the session is being closed.",
  generic: "Voice editing could not start. Check microphone permission and your connection, then try again.",
  serviceError: "The voice service could not complete a request. Try again or stop the session.",
  noAck: "The voice service has not acknowledged a status update. The microphone is still on; you can continue or stop.",
  unreachable: "Korvel could not be reached, so the microphone was stopped. Session closure is being checked.",
  notAuthorized: "Korvel no longer authorizes this voice session. The microphone is off; session closure is being checked.",
  dailyLimit: "Your daily voice allowance is used up, so the microphone was stopped. Session closure is being checked.",
  repeatWhole: "Please repeat the whole change with its line number and finish with “submit command”.",
  sorry: "Sorry, I could not prepare that request. Please repeat the complete change.",
  interrupted: "I stopped working on that because you kept speaking. Repeat the whole change with its line number and finish with “submit command”.",
  ready:
    'The app is ready. To request a reviewable edit, the user must say the full change and its line number and end with "submit command". The app acts only on that ending. If they describe a change without it, ask them to repeat the whole request ending with "submit command"; if anything is unclear, ask for a complete repeat.',
  documentEdited: "The document has just been edited, so any line numbers mentioned earlier may have moved. Ask the user which line they mean rather than assuming.",
} as const;

const REQUIRED_CLIENT_EVENTS: ClientEventType[] = ["session.commentary.append", "session.thinking.append"];
const FINAL_STATUSES = new Set(["closed", "mint_failed"]);
const HEARTBEAT_REFUSALS = new Set(["unauthorized", "forbidden", "notFound", "conflict"]);
const HEARD_LIMIT = 400;

const live = (phase: VoicePhase) => phase !== "idle" && phase !== "ended" && phase !== "failed";
const listening = (phase: VoicePhase) => phase === "active" || phase === "working";

export function createVoiceController<S>(options: VoiceControllerOptions<S>): VoiceSessionController {
  const { transport, backend, receipt, now, schedule } = options;
  const newId = options.newId ?? (() => crypto.randomUUID());
  const settle = options.settle ?? SETTLE_MS;
  const buffer = createUtteranceBuffer<S>(newId);

  let view: VoiceView = INITIAL_VOICE_VIEW;
  let disposed = false;
  let run = 0;
  let cleanup = 0;
  let sessionId: string | null = null;
  let accepted: VoiceSessionStarted | null = null;
  let sessionDeadline = 0;
  let endReason: VoiceEndReason | null = null;
  let failures = 0;
  let statusInFlight: number | null = null;
  let command: { abort: AbortController; interrupted: boolean } | null = null;
  let lastDocumentNote = -Infinity;

  // Timers of the session (all cancelled together), and the cleanup's own.
  const sessionTimers = new Set<() => void>();
  const acks = new Map<string, () => void>();
  let startLimit: (() => void) | null = null;
  let replyLimit: (() => void) | null = null;
  let leaseTimer: (() => void) | null = null;
  let settleTimer: (() => void) | null = null;
  let stopWait: (() => void) | null = null;
  let statusTimer: (() => void) | null = null;

  const publish = (changes: Partial<VoiceView>) => {
    view = { ...view, ...changes };
    options.onChange(view);
  };

  const sessionTimer = (delay: number, work: () => void): (() => void) => {
    let cancelStop = () => {};
    const cancel = () => {
      cancelStop();
      sessionTimers.delete(cancel);
    };
    cancelStop = schedule(Math.max(0, delay), () => {
      sessionTimers.delete(cancel);
      work();
    });
    sessionTimers.add(cancel);
    return cancel;
  };

  const cancelSessionTimers = () => {
    for (const cancel of [...sessionTimers]) cancel();
    acks.clear();
    startLimit = replyLimit = leaseTimer = settleTimer = null;
  };

  const cancelStatus = () => {
    statusTimer?.();
    statusTimer = null;
  };

  const scheduleStatus = (delay: number) => {
    cancelStatus();
    const number = cleanup;
    statusTimer = schedule(delay, () => {
      statusTimer = null;
      void statusCheck(number);
    });
  };

  // Session end and status replies

  const statusReply = (number: number, reply: VoiceSessionEnded) => {
    if (number !== cleanup || disposed) return;
    failures = 0;
    if (FINAL_STATUSES.has(reply.status)) {
      if (sessionId) receipt.clear(sessionId);
      sessionId = null;
      cancelStatus();
      publish({ backendStatus: reply.status, recoveryIssue: null, cleanupPending: false, endedReason: reply.reason ?? view.endedReason });
      return;
    }
    publish({ backendStatus: reply.status, recoveryIssue: null, cleanupPending: true });
    const retry = typeof reply.retryAfterSeconds === "number" ? reply.retryAfterSeconds : 5;
    scheduleStatus(reply.status === "termination_unconfirmed" ? STATUS_POLL_UNCONFIRMED_MS : Math.max(STATUS_POLL_MS, retry * 1000));
  };

  const cleanupFailure = (number: number, error: unknown) => {
    if (number !== cleanup || disposed || !sessionId) return;
    const bound = receipt.refusal(sessionId);
    const evidence = readVoiceEvidence(error);
    if (
      toAppError(error).code === "notFound" && bound && REFUSAL_CODES.has(bound.refusal) && evidence &&
      evidence.sessionId.toLowerCase() === sessionId.toLowerCase() && evidence.user === bound.user && evidence.backend === bound.backend
    ) {
      // The service refused that start, so there is nothing to close.
      receipt.clear(sessionId);
      sessionId = null;
      failures = 0;
      cancelStatus();
      publish({ cleanupPending: false, recoveryIssue: null });
      return;
    }
    failures += 1;
    publish({ cleanupPending: true, recoveryIssue: failures >= 3 ? "unavailable" : null });
    scheduleStatus(Math.min(STATUS_POLL_CAP_MS, STATUS_POLL_MS * 2 ** Math.min(failures - 1, 4)));
  };

  const sendEnd = (number: number, id: string, reason: VoiceEndReason) =>
    backend.end(id, reason).then(
      (reply) => statusReply(number, reply),
      (error: unknown) => cleanupFailure(number, error),
    );

  async function statusCheck(number: number): Promise<void> {
    if (number !== cleanup || disposed || !sessionId) return;
    if (statusInFlight === number) return scheduleStatus(STATUS_POLL_MS);
    statusInFlight = number;
    const id = sessionId;
    try {
      const reply = await backend.status(id);
      statusReply(number, reply);
      if (number === cleanup && (reply.status === "active" || reply.status === "minting" || reply.status === "terminating")) {
        statusReply(number, await backend.end(id, endReason ?? "client_error"));
      }
    } catch (error) {
      cleanupFailure(number, error);
    } finally {
      if (statusInFlight === number) statusInFlight = null;
    }
  }

  // Stopping

  const finish = (stopRun: number) => {
    if (stopRun !== run) return;
    stopWait?.();
    stopWait = null;
    transport.dispose();
    publish({ phase: "ended", heard: "", muted: false, degraded: false });
  };

  const stop = (reason: VoiceEndReason, message: string | null, atOnce: boolean) => {
    if (!live(view.phase) || view.phase === "stopping") return;
    const stopRun = ++run;
    cancelSessionTimers();
    if (command) command.abort.abort();
    command = null;
    buffer.reset();
    endReason = reason;
    transport.stopCapture();
    publish({ phase: "stopping", error: message || null, heard: "", cleanupPending: sessionId !== null, degraded: false });
    if (!sessionId) return finish(stopRun);
    const number = ++cleanup;
    if (atOnce) finish(stopRun);
    else {
      stopWait = schedule(STOP_WAIT_MS, () => {
        stopWait = null;
        finish(stopRun);
        scheduleStatus(STATUS_POLL_MS);
      });
    }
    void sendEnd(number, sessionId, reason).finally(() => {
      if (!atOnce) finish(stopRun);
    });
  };

  const abort = (message = "", reason: VoiceEndReason = "client_error") => {
    if (view.phase === "stopping") {
      finish(run);
      if (reason === "privacy_mode" && sessionId) {
        endReason = reason;
        void sendEnd(cleanup, sessionId, reason);
      }
      return;
    }
    stop(reason, message, true);
  };

  // Talking to the provider

  const send = (type: ClientEventType, content: string) => {
    if (!listening(view.phase)) return;
    const event = clientEvent(type, newId(), content);
    const thisRun = run;
    // Outstanding until acknowledged, also once its wait is over.
    const cancel = sessionTimer(ACK_WAIT_MS, () => {
      if (thisRun === run && listening(view.phase) && view.error === null) publish({ error: TEXTS.noAck });
    });
    acks.set(event.event_id, cancel);
    try {
      transport.send(event);
    } catch {
      abort(TEXTS.dropped);
    }
  };

  const acknowledged = (id: string | null) => {
    if (id === null) return;
    const cancel = acks.get(id);
    if (!cancel) return;
    cancel();
    acks.delete(id);
    if (view.error === TEXTS.noAck && acks.size === 0) publish({ error: null });
  };

  const scheduleSettle = () => {
    settleTimer?.();
    settleTimer = null;
    if (!buffer.pending() || !listening(view.phase)) return;
    const thisRun = run;
    settleTimer = sessionTimer(settle, () => {
      settleTimer = null;
      void settleCheck(thisRun);
    });
  };

  async function settleCheck(thisRun: number): Promise<void> {
    if (disposed || thisRun !== run || !listening(view.phase) || command) return;
    if (!buffer.ready(now(), settle)) return scheduleSettle();
    const turn = buffer.take();
    if (!turn) return;
    const refusal = options.guard();
    if (refusal) return abort(refusal.message, refusal.reason === "privacy" ? "privacy_mode" : "client_error");
    publish({ phase: "working" });
    const current = { abort: new AbortController(), interrupted: false };
    command = current;
    let spoken: string;
    if (turn.complete && turn.text !== "") {
      try {
        spoken = (await options.onUtterance(turn, current.abort.signal)).spoken;
      } catch {
        spoken = TEXTS.sorry;
      }
    } else {
      spoken = TEXTS.repeatWhole;
    }
    if (thisRun !== run || disposed) return;
    if (command === current) command = null;
    if (current.abort.signal.aborted) spoken = current.interrupted ? TEXTS.interrupted : "";
    if (!options.guard() && spoken !== "") send("session.commentary.append", spoken);
    if (thisRun !== run) return;
    publish({ phase: "active" });
    scheduleSettle();
  }

  const userPiece = (piece: TranscriptPiece) => {
    const outcome = buffer.append(piece, options.snapshot, now());
    if (outcome === "duplicate") return;
    publish({ heard: (view.heard + piece.delta).slice(-HEARD_LIMIT) });
    if (command) {
      command.interrupted = true;
      command.abort.abort();
    }
    scheduleSettle();
  };

  const handle = (thisRun: number, event: VoiceEvent | null) => {
    if (!event || thisRun !== run || disposed) return;
    if (event.kind === "closed") return stop("completed", null, false);
    if (event.kind === "started") {
      if (view.phase !== "starting") return;
      startLimit?.();
      startLimit = null;
      publish({ phase: "active" });
      send("session.thinking.append", TEXTS.ready);
      return;
    }
    if (!listening(view.phase)) return;
    if (event.kind === "user") userPiece(event.piece);
    else if (event.kind === "assistant") buffer.assistant(event.piece);
    else if (event.kind === "ack") acknowledged(event.clientEventId);
    else publish({ error: TEXTS.serviceError });
  };

  // The lease and the heartbeats

  const setLease = (deadline: number) => {
    leaseTimer?.();
    leaseTimer = null;
    if (now() >= deadline) return abort(TEXTS.unreachable);
    leaseTimer = sessionTimer(deadline - now(), () => abort(TEXTS.unreachable));
  };

  const heartbeatPeriod = (started: VoiceSessionStarted) => Math.max(5_000, started.heartbeatIntervalSeconds * 1000);

  const scheduleHeartbeat = (thisRun: number, started: VoiceSessionStarted) => {
    sessionTimer(heartbeatPeriod(started), () => void heartbeat(thisRun, started));
  };

  async function heartbeat(thisRun: number, started: VoiceSessionStarted): Promise<void> {
    if (thisRun !== run || !sessionId || !accepted) return;
    try {
      const reply = await backend.heartbeat(sessionId);
      if (thisRun !== run) return;
      setLease(sessionDeadline - reply.leaseBeforeExpirySeconds * 1000);
      if (thisRun !== run) return;
      publish({ degraded: false, remainingSeconds: reply.remainingSeconds });
    } catch (error) {
      if (thisRun !== run) return;
      const code = toAppError(error).code;
      if (HEARTBEAT_REFUSALS.has(code)) return abort(TEXTS.notAuthorized);
      if (code === "dailyLimitReached") return abort(TEXTS.dailyLimit);
      publish({ degraded: true });
    }
    if (thisRun === run) scheduleHeartbeat(thisRun, started);
  }

  // Starting

  const startFailure = (error: unknown) =>
    abort(error instanceof VoiceTransportError || error instanceof VoiceStartError ? error.message : TEXTS.generic);

  async function begin(thisRun: number): Promise<void> {
    try {
      const { sdp } = await transport.prepare({
        onMessage: (data) => handle(thisRun, parseVoiceEvent(data)),
        onDropped: () => {
          if (thisRun === run) abort(TEXTS.dropped);
        },
      });
      if (thisRun !== run) return;
      const refusal = options.guard();
      if (refusal) return abort(refusal.message, refusal.reason === "privacy" ? "privacy_mode" : "client_error");
      const id = newId();
      const args: StartArgs = { sessionId: id, sdp, mode: "paragraph_edit" };
      try {
        await backend.preflight(args);
      } catch (error) {
        throw new VoiceStartError(errorMessage(error));
      }
      if (thisRun !== run) return;
      if (!receipt.write(id)) throw new VoiceStartError(TEXTS.receipt);
      sessionId = id;
      publish({ phase: "connecting" });
      const t0 = now();
      replyLimit = sessionTimer(REPLY_LIMIT_MS, () => {
        if (!accepted) abort(TEXTS.noReply);
      });
      let started: VoiceSessionStarted;
      try {
        started = await backend.start(args);
      } catch (error) {
        const evidence = readVoiceEvidence(error);
        if (evidence?.refusal && evidence.sessionId.toLowerCase() === id.toLowerCase() && REFUSAL_CODES.has(evidence.refusal) && receipt.read() === id) {
          receipt.bindRefusal(id, { refusal: evidence.refusal, user: evidence.user, backend: evidence.backend });
        }
        throw new VoiceStartError(errorMessage(error));
      }
      if (thisRun !== run) return;
      const allowed = Array.isArray(started.allowedClientEvents) ? started.allowedClientEvents : [];
      const missing = REQUIRED_CLIENT_EVENTS.filter((type) => !allowed.includes(type));
      if (started.sessionId !== id || missing.length > 0) {
        options.onSelfCheckFailure?.(missing);
        throw new VoiceStartError(TEXTS.disagree);
      }
      sessionDeadline = t0 + started.sessionSeconds * 1000;
      const leaseDeadline = sessionDeadline - started.leaseBeforeExpirySeconds * 1000;
      const at = now();
      if (at - t0 >= REPLY_LIMIT_MS || at >= leaseDeadline || at >= sessionDeadline) return abort(TEXTS.tooLate);
      accepted = started;
      replyLimit?.();
      replyLimit = null;
      publish({ phase: "starting", remainingSeconds: started.remainingSeconds });
      sessionTimer(sessionDeadline - now(), () => stop("completed", null, false));
      setLease(leaseDeadline);
      scheduleHeartbeat(thisRun, started);
      await transport.connect(started.sdp);
    } catch (error) {
      if (thisRun === run && !disposed) startFailure(error);
    }
  }

  return {
    view: () => view,
    start() {
      if (disposed || live(view.phase) || view.cleanupPending || sessionId !== null) return;
      const refusal = options.guard();
      if (refusal) return publish({ phase: "failed", error: refusal.message });
      const thisRun = ++run;
      cleanup += 1;
      stopWait?.();
      stopWait = null;
      cancelStatus();
      cancelSessionTimers();
      buffer.reset();
      accepted = null;
      endReason = null;
      command = null;
      lastDocumentNote = -Infinity;
      view = { ...INITIAL_VOICE_VIEW, phase: "preparing" };
      options.onChange(view);
      startLimit = sessionTimer(START_LIMIT_MS, () => {
        if (thisRun === run) abort(TEXTS.startTimeout);
      });
      void begin(thisRun);
    },
    stop: (reason = "user_stopped") => stop(reason, null, false),
    abort,
    setMuted(muted) {
      if (!listening(view.phase)) return;
      transport.setMuted(muted);
      publish({ muted });
    },
    documentChanged() {
      if (command) {
        command.interrupted = false;
        command.abort.abort();
      }
      if (!listening(view.phase) || now() - lastDocumentNote < DOCUMENT_NOTE_MS) return;
      lastDocumentNote = now();
      send("session.thinking.append", TEXTS.documentEdited);
    },
    reconcile() {
      disposed = false;
      if (live(view.phase)) return;
      sessionId ??= receipt.read();
      if (!sessionId) return;
      cancelStatus();
      failures = 0;
      publish({ phase: "ended", cleanupPending: true });
      void statusCheck(++cleanup);
    },
    dispose() {
      abort();
      disposed = true;
      run += 1;
      cleanup += 1;
      stopWait?.();
      cancelStatus();
      cancelSessionTimers();
      transport.dispose();
    },
  };
}
