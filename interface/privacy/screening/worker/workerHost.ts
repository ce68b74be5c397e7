import type { DetectedSpan } from "../detectionPolicy";
import { isUnsupportedMessage, type FromWorker, type PinnedFile, type ToWorker } from "./messages";

// The privacy worker's side of the protocol: it receives the two pinned files
// in pieces, verifies them, builds the model and answers detections one at a
// time. Everything it needs from its surroundings comes in as `WorkerDeps`,
// so the same code runs in the worker and in tests.

export interface LoadedModel {
  detect(text: string): Promise<DetectedSpan[]>;
  /** What `detect` finds in each text, in order, when the model can read several at once. */
  detectMany?(texts: readonly string[]): Promise<DetectedSpan[][]>;
}

export interface WorkerDeps {
  post(message: FromWorker): void;
  close(): void;
  /** Lower-case hexadecimal SHA-256. */
  digest(bytes: Uint8Array): Promise<string>;
  build(model: Uint8Array, tokenizer: Uint8Array, labels: readonly string[]): Promise<LoadedModel>;
  now(): number;
  /**
   * Resolves after the messages already waiting for the worker have been
   * received, so detections queued together are answered together.
   */
  yieldToMessages?(): Promise<void>;
}

/** The most detections answered together. */
const MAX_GATHERED = 16;

interface DetectRequest {
  id: number;
  text: string;
}

interface Incoming {
  pin: PinnedFile;
  bytes: Uint8Array;
  received: number;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function isRuntimeTrap(error: unknown): boolean {
  return (typeof WebAssembly !== "undefined" && error instanceof WebAssembly.RuntimeError) || (error instanceof Error && error.name === "RuntimeError");
}

export class PrivacyWorkerHost {
  private session = "";
  private files = new Map<string, Incoming>();
  private labels: string[] = [];
  private model: LoadedModel | null = null;
  private generation = 0;
  private queue: Promise<void> = Promise.resolve();
  /** Detections still gathering, answered together once their turn comes. */
  private gathering: DetectRequest[] | null = null;

  constructor(private readonly deps: WorkerDeps) {}

  /** Handles one message; detections are answered in the order they came. */
  receive(message: ToWorker): void {
    if (message.type === "detect") {
      const request = { id: message.id, text: message.text };
      if (this.gathering && this.gathering.length < MAX_GATHERED) {
        this.gathering.push(request);
        return;
      }
      const gathered = [request];
      this.gathering = gathered;
      this.queue = this.queue.then(async () => {
        await this.deps.yieldToMessages?.();
        if (this.gathering === gathered) this.gathering = null;
        await this.detectAll(gathered);
      });
      return;
    }
    // Anything else keeps its place: later detections gather behind it.
    this.gathering = null;
    this.queue = this.queue.then(() => this.handle(message));
  }

  /** Settles once every message received so far has been handled. */
  idle(): Promise<void> {
    return this.queue;
  }

  private async handle(message: Exclude<ToWorker, { type: "detect" }>): Promise<void> {
    if (message.type === "dispose") {
      this.forget();
      this.deps.close();
      return;
    }
    try {
      if (message.type === "begin") this.begin(message.session, message.files, message.labels);
      else if (message.type === "chunk") this.chunk(message.name, message.offset, message.bytes);
      else if (message.type === "load") await this.load();
      else throw new Error("The privacy worker got a message it does not know.");
    } catch (error) {
      const text = errorText(error);
      this.deps.post(isUnsupportedMessage(text) ? { type: "failed", message: text, code: "unsupported" } : { type: "failed", message: text });
    }
  }

  private forget(): void {
    this.generation++;
    this.model = null;
    this.files = new Map();
  }

  private begin(session: string, files: PinnedFile[], labels: string[]): void {
    this.forget();
    this.session = session;
    this.labels = [...labels];
    for (const pin of files) {
      if (!Number.isSafeInteger(pin.size) || pin.size < 1) throw new Error(`The ${pin.name} file has no usable pinned size.`);
      this.files.set(pin.name, { pin, bytes: new Uint8Array(pin.size), received: 0 });
    }
  }

  private chunk(name: string, offset: number, bytes: ArrayBuffer): void {
    const file = this.files.get(name);
    if (!file) throw new Error(`Unexpected model file: ${name}`);
    const piece = new Uint8Array(bytes);
    if (!Number.isSafeInteger(offset) || offset < 0 || offset + piece.byteLength > file.pin.size) {
      throw new Error(`The ${name} file overran its pinned size.`);
    }
    file.bytes.set(piece, offset);
    file.received += piece.byteLength;
  }

  private async load(): Promise<void> {
    const started = this.deps.now();
    const generation = this.generation;
    const model = this.files.get("model");
    const tokenizer = this.files.get("tokenizer");
    for (const file of this.files.values()) {
      if (file.received !== file.pin.size) {
        throw new Error(`The ${file.pin.name} file arrived incomplete (${file.received} of ${file.pin.size} bytes).`);
      }
      if ((await this.deps.digest(file.bytes)) !== file.pin.sha256.toLowerCase()) {
        throw new Error(`The ${file.pin.name} file did not verify against its pinned hash; it was not loaded.`);
      }
    }
    if (!model || !tokenizer) throw new Error("The NER model did not initialise.");
    const built = await this.deps.build(model.bytes, tokenizer.bytes, this.labels);
    if (generation !== this.generation) return;
    // The buffers are not needed once the runtime holds its own copy.
    this.files = new Map();
    this.model = built;
    this.deps.post({ type: "ready", session: this.session, loadMs: Math.round(this.deps.now() - started) });
  }

  /** Answers detections in order; a model that reads several at once gets them together. */
  private async detectAll(requests: readonly DetectRequest[]): Promise<void> {
    const model = this.model;
    if (requests.length > 1 && model?.detectMany) {
      let found: DetectedSpan[][] | null = null;
      try {
        found = await model.detectMany(requests.map((r) => r.text));
      } catch (error) {
        if (isRuntimeTrap(error)) {
          // As one at a time: the trap fails the first, the model is gone for the rest.
          this.model = null;
          this.deps.post({ type: "detectFailed", session: this.session, id: requests[0]!.id, message: errorText(error), code: "runtime" });
          for (const { id } of requests.slice(1)) this.notLoaded(id);
          return;
        }
        // Otherwise each is tried alone, so only the one that fails is failed.
      }
      if (found) {
        requests.forEach(({ id }, i) => this.deps.post({ type: "spans", session: this.session, id, spans: found[i]! }));
        return;
      }
    }
    for (const { id, text } of requests) await this.detect(id, text);
  }

  private notLoaded(id: number): void {
    this.deps.post({ type: "detectFailed", session: this.session, id, message: "The model is not loaded.", code: "notLoaded" });
  }

  private async detect(id: number, text: string): Promise<void> {
    const session = this.session;
    if (!this.model) {
      this.notLoaded(id);
      return;
    }
    try {
      const spans = await this.model.detect(text);
      this.deps.post({ type: "spans", session, id, spans });
    } catch (error) {
      const runtime = isRuntimeTrap(error);
      // A trapped runtime may hold corrupt memory: it is not used again.
      if (runtime) this.model = null;
      this.deps.post({ type: "detectFailed", session, id, message: errorText(error), code: runtime ? "runtime" : "inference" });
    }
  }
}
