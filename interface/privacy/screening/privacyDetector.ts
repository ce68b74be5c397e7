import { AdmissionQueue } from "./admissionQueue";
import type { DetectedSpan } from "./detectionPolicy";
import type { PrivacyDetector } from "../masking";
import { isPiiKind } from "../masking";
import { PrivacyDetectorError } from "../masking";
import type { FromWorker, PinnedFile, ToWorker } from "./worker/messages";

// The detector on the page: it starts the privacy worker, streams the pinned
// files into it, proves the loaded model on a test sentence, and then serves
// detections one at a time with a bounded queue, a time limit per inference
// and a cache of recent paragraphs. Any failure of the worker loses the whole
// detector; its owner starts a new one.

export class PrivacyUnsupportedError extends Error {
  readonly code = "unsupported";
  constructor(message: string) {
    super(message);
    this.name = "PrivacyUnsupportedError";
  }
}

export const DETECTOR_LOST_MESSAGE = "The screening model stopped responding, so nothing is sent until it is reloaded.";

export class PrivacyDetectorLostError extends Error {
  readonly code = "detectorLost";
  constructor(
    readonly reason: string,
    message: string = DETECTOR_LOST_MESSAGE,
  ) {
    super(message);
    this.name = "PrivacyDetectorLostError";
  }
}

export class CancelledLoad extends Error {
  readonly code = "cancelled";
  constructor() {
    super("Loading the privacy model was cancelled.");
    this.name = "CancelledLoad";
  }
}

export const SHORT_READ_MESSAGE = "The privacy model could not be read in full; its on-disk copy may be damaged.";
export const DETECTOR_SHUT_DOWN_MESSAGE = "The privacy detector was shut down.";
export const TEST_SENTENCE = "Korvel screening check.";

/** The part of a worker the detector uses; a module worker in the window, a fake in tests. */
export interface DetectorWorker {
  postMessage(message: ToWorker, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  onmessageerror: ((event: MessageEvent) => void) | null;
}

export interface DetectorPlatform {
  workers: boolean;
  webAssembly: boolean;
  digests: boolean;
}

export interface PrivacyDetectorOptions {
  createWorker: () => DetectorWorker;
  read: (name: string, offset: number, length: number) => Promise<Uint8Array>;
  files: readonly PinnedFile[];
  /** The model's label list, from the pins. */
  labels: readonly string[];
  signal?: AbortSignal;
  onProgress?: (received: number, total: number) => void;
  onLost?: (error: PrivacyDetectorLostError) => void;
  chunkSize?: number;
  maxQueued?: number;
  inferenceTimeoutMs?: number;
  loadTimeoutMs?: number;
  cacheSize?: number;
  session?: string;
  platform?: DetectorPlatform;
}

export interface LoadedDetector extends PrivacyDetector {
  detect(text: string): Promise<DetectedSpan[]>;
  dispose(): void;
}

export function currentPlatform(): DetectorPlatform {
  return {
    workers: typeof Worker === "function",
    webAssembly: typeof WebAssembly === "object" && typeof WebAssembly.instantiate === "function",
    digests: typeof crypto === "object" && typeof crypto.subtle?.digest === "function",
  };
}

function newSession(): string {
  if (typeof crypto?.randomUUID === "function") return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The pieces of a text between runs of two or more line feeds, with their offsets; blank pieces left out. */
export function paragraphPieces(text: string): { text: string; offset: number }[] {
  const pieces: { text: string; offset: number }[] = [];
  const breaks = /\n{2,}/g;
  let from = 0;
  const add = (to: number) => {
    const piece = text.slice(from, to);
    if (piece.trim() !== "") pieces.push({ text: piece, offset: from });
  };
  for (let match = breaks.exec(text); match; match = breaks.exec(text)) {
    add(match.index);
    from = match.index + match[0].length;
  }
  add(text.length);
  return pieces;
}

function validSpans(text: string, spans: unknown): DetectedSpan[] {
  if (!Array.isArray(spans)) throw new PrivacyDetectorError();
  return spans.map((span: Partial<DetectedSpan> | null) => {
    const { start, end, kind, confidence } = span ?? {};
    const ok =
      typeof kind === "string" && isPiiKind(kind) &&
      Number.isInteger(start) && Number.isInteger(end) && start! >= 0 && start! < end! && end! <= text.length &&
      typeof span!.text === "string" && span!.text.length === end! - start! && text.startsWith(span!.text, start);
    if (!ok) throw new PrivacyDetectorError();
    return { start: start!, end: end!, kind: kind!, text: span!.text!, confidence: typeof confidence === "number" ? confidence : 1 };
  });
}

interface Pending {
  text: string;
  resolve: (spans: DetectedSpan[]) => void;
  reject: (error: unknown) => void;
}

type Phase = "starting" | "loaded" | "disposed" | "lost";

export function startPrivacyDetector(options: PrivacyDetectorOptions): Promise<LoadedDetector> {
  const platform = options.platform ?? currentPlatform();
  if (!platform.workers) return Promise.reject(new PrivacyUnsupportedError("This device's browser engine does not support background workers."));
  if (!platform.webAssembly) return Promise.reject(new PrivacyUnsupportedError("This device's browser engine does not support WebAssembly."));
  if (!platform.digests) return Promise.reject(new PrivacyUnsupportedError("This device's browser engine cannot verify the model (no Web Crypto)."));
  if (options.signal?.aborted) return Promise.reject(new CancelledLoad());
  let queue: AdmissionQueue;
  try {
    queue = new AdmissionQueue(options.maxQueued ?? 64);
  } catch (error) {
    return Promise.reject(error);
  }

  const chunkSize = options.chunkSize ?? 8_388_608;
  const inferenceTimeoutMs = options.inferenceTimeoutMs ?? 60_000;
  const loadTimeoutMs = options.loadTimeoutMs ?? 180_000;
  const cacheSize = options.cacheSize ?? 400;
  const session = options.session ?? newSession();
  const files = options.files;
  const total = files.reduce((sum, file) => sum + file.size, 0);

  let phase: Phase = "starting";
  let lostError: PrivacyDetectorLostError | null = null;
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const cache = new Map<string, DetectedSpan[]>();
  const inFlight = new Map<string, Promise<DetectedSpan[]>>();

  // The start's own failure: loss, a worker's "failed", or cancellation.
  let failStart: (error: unknown) => void = () => {};
  const startFailed = new Promise<never>((_, reject) => (failStart = reject));
  startFailed.catch(() => {});
  let readyWaiter: ((loadMs: number) => void) | null = null;
  let readySeen = false;

  const worker = options.createWorker();

  const stoppedError = () => lostError ?? new Error(DETECTOR_SHUT_DOWN_MESSAGE);

  const failEverything = (error: unknown) => {
    const failed = [...pending.values()];
    pending.clear();
    armHead();
    for (const entry of failed) entry.reject(error);
    queue.refuseAll(error);
    cache.clear();
    inFlight.clear();
  };

  const stopWorker = () => {
    worker.onmessage = null;
    worker.onerror = null;
    worker.onmessageerror = null;
    worker.terminate();
  };

  const lose = (reason: string, message?: string) => {
    if (phase === "lost" || phase === "disposed") return;
    const wasLoaded = phase === "loaded";
    phase = "lost";
    lostError = new PrivacyDetectorLostError(reason, message);
    stopWorker();
    failEverything(lostError);
    if (wasLoaded) options.onLost?.(lostError);
    else failStart(lostError);
  };

  const dispose = () => {
    if (phase === "lost" || phase === "disposed") return;
    phase = "disposed";
    try {
      worker.postMessage({ type: "dispose" });
    } catch {
      // A worker that cannot take the message is terminated all the same.
    }
    stopWorker();
    failEverything(new Error(DETECTOR_SHUT_DOWN_MESSAGE));
  };

  const onMessage = (data: unknown) => {
    const message = data as FromWorker | null;
    if (!message || typeof message !== "object" || typeof message.type !== "string") {
      lose("a message from the worker could not be read");
      return;
    }
    switch (message.type) {
      case "ready":
        if (message.session !== session) {
          lose("ready from another session", "The screening model's worker reported ready for a load it was not given, so it isn't in use.");
          return;
        }
        readySeen = true;
        readyWaiter?.(message.loadMs);
        readyWaiter = null;
        return;
      case "failed":
        if (!readySeen) {
          failStart(message.code === "unsupported" ? new PrivacyUnsupportedError(message.message) : new Error(message.message));
        } else {
          lose(message.message);
        }
        return;
      case "spans": {
        if (message.session !== session) return lose("spans from another session");
        const entry = pending.get(message.id);
        if (!entry) return;
        pending.delete(message.id);
        armHead();
        try {
          entry.resolve(validSpans(entry.text, message.spans));
        } catch (error) {
          entry.reject(error);
        }
        return;
      }
      case "detectFailed": {
        if (message.session !== session || message.code !== "inference") {
          lose(`${message.code}: ${message.message}`);
          return;
        }
        const entry = pending.get(message.id);
        if (!entry) return;
        pending.delete(message.id);
        armHead();
        entry.reject(new Error(message.message));
        return;
      }
      default:
        lose("a message from the worker could not be read");
    }
  };

  worker.onmessage = (event) => onMessage(event.data);
  worker.onmessageerror = () => lose("a message from the worker could not be read");
  worker.onerror = (event) => {
    event.preventDefault?.();
    lose(event.message || "The privacy worker crashed.");
  };

  // Inferences are sent as they are admitted and the worker runs them one at a
  // time, in order; the time limit runs for the one at the head, so waiting
  // behind others never counts against an inference, and the worker is never
  // idle between two of them waiting for the page. One timer serves a whole
  // run of inferences: when it fires for a head that has since moved on, it is
  // set again for what is left of the new head's time, so a busy line does not
  // set and clear a timer for every answer.
  let headTimer: ReturnType<typeof setTimeout> | null = null;
  let headId: number | null = null;
  let headSince = 0;
  const checkHead = () => {
    headTimer = null;
    if (headId === null) return;
    const left = inferenceTimeoutMs - (performance.now() - headSince);
    if (left <= 0) lose("inference timed out");
    else headTimer = setTimeout(checkHead, left);
  };
  const armHead = () => {
    const first = pending.keys().next();
    const next = first.done ? null : first.value;
    if (next === headId) return;
    headId = next;
    if (next === null) {
      if (headTimer) clearTimeout(headTimer);
      headTimer = null;
      return;
    }
    headSince = performance.now();
    headTimer ??= setTimeout(checkHead, inferenceTimeoutMs);
  };

  const infer = (text: string): Promise<DetectedSpan[]> =>
    new Promise<DetectedSpan[]>((resolve, reject) => {
      if (phase === "lost" || phase === "disposed") return reject(stoppedError());
      const id = nextId++;
      pending.set(id, { text, resolve, reject });
      armHead();
      try {
        worker.postMessage({ type: "detect", id, text });
      } catch {
        lose("could not send an inference to the worker");
      }
    });

  const queued = async (text: string): Promise<DetectedSpan[]> => {
    if (phase === "lost" || phase === "disposed") throw stoppedError();
    await queue.enter();
    try {
      return await infer(text);
    } finally {
      queue.leave();
    }
  };

  const piece = (text: string): Promise<DetectedSpan[]> => {
    const cached = cache.get(text);
    if (cached) {
      cache.delete(text);
      cache.set(text, cached);
      return Promise.resolve(cached);
    }
    const running = inFlight.get(text);
    if (running) return running;
    const made = queued(text).then((spans) => {
      if (phase === "loaded") {
        cache.set(text, spans);
        while (cache.size > cacheSize) cache.delete(cache.keys().next().value as string);
      }
      return spans;
    });
    inFlight.set(text, made);
    const forget = () => {
      if (inFlight.get(text) === made) inFlight.delete(text);
    };
    made.then(forget, forget);
    return made;
  };

  const detect = async (text: string): Promise<DetectedSpan[]> => {
    if (phase === "lost" || phase === "disposed") throw stoppedError();
    if (text.trim() === "") return [];
    const pieces = paragraphPieces(text);
    const answers = await Promise.all(pieces.map((p) => piece(p.text)));
    return answers.flatMap((spans, i) => {
      const offset = pieces[i]!.offset;
      return spans.map(({ start, end, kind, text, confidence }) => ({ start: start + offset, end: end + offset, kind, text, confidence }));
    });
  };

  const detector: LoadedDetector = { detect, dispose };

  const race = <T>(work: Promise<T>): Promise<T> => Promise.race([work, startFailed]);

  const start = async (): Promise<LoadedDetector> => {
    worker.postMessage({ type: "begin", session, files: files.map(({ name, size, sha256 }) => ({ name, size, sha256 })), labels: [...options.labels] });
    options.onProgress?.(0, total);
    let received = 0;
    for (const file of files) {
      for (let offset = 0; offset < file.size; offset += chunkSize) {
        if (options.signal?.aborted || phase === "disposed") throw new CancelledLoad();
        if (lostError) throw lostError;
        const length = Math.min(chunkSize, file.size - offset);
        const bytes = await race(options.read(file.name, offset, length));
        if (bytes.byteLength !== length) throw Object.assign(new Error(SHORT_READ_MESSAGE), { code: "io" });
        // A view over part of a larger buffer is copied, so only its own bytes travel.
        const buffer =
          bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
            ? (bytes.buffer as ArrayBuffer)
            : (bytes.slice().buffer as ArrayBuffer);
        worker.postMessage({ type: "chunk", name: file.name, offset, bytes: buffer }, [buffer]);
        received += length;
        options.onProgress?.(received, total);
      }
    }
    const ready = new Promise<number>((resolve) => (readyWaiter = resolve));
    worker.postMessage({ type: "load" });
    await race(ready);
    try {
      await race(queued(TEST_SENTENCE));
    } catch (error) {
      if (error instanceof CancelledLoad) throw error;
      const reason = error instanceof PrivacyDetectorLostError ? error.reason : error instanceof Error ? error.message : String(error);
      throw new PrivacyDetectorLostError(reason, "The screening model loaded but could not screen a test sentence, so it isn't in use.");
    }
    if (lostError) throw lostError;
    phase = "loaded";
    return detector;
  };

  const onAbort = () => failStart(new CancelledLoad());
  options.signal?.addEventListener("abort", onAbort);
  const loadTimer = setTimeout(() => lose("loading the screening model timed out"), loadTimeoutMs);

  return start().then(
    (loaded) => {
      clearTimeout(loadTimer);
      options.signal?.removeEventListener("abort", onAbort);
      return loaded;
    },
    (error: unknown) => {
      clearTimeout(loadTimer);
      options.signal?.removeEventListener("abort", onAbort);
      const failure = options.signal?.aborted ? new CancelledLoad() : error;
      dispose();
      throw failure;
    },
  );
}
