import wasmPath from "onnxruntime-web/ort-wasm-simd-threaded.wasm?url";
import type { ToWorker } from "./messages";
import { PrivacyWorkerHost } from "./workerHost";

// The privacy worker's entry. It is started through a blob wrapper that
// imports this script, so it runs under the page's content-security policy;
// it reads nothing but the runtime's binary from the page's own assets.

interface WorkerScope {
  __korvelPrivacyWorker?: boolean;
  postMessage(message: unknown): void;
  close(): void;
  addEventListener(type: "message", listener: (event: MessageEvent<ToWorker>) => void): void;
}

const scope = globalThis as unknown as WorkerScope;

/** The runtime's binary, read once from the page's assets (fetch cannot read the app scheme). */
function readRuntimeBinary(): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("GET", new URL(wasmPath, import.meta.url).href);
    request.responseType = "arraybuffer";
    request.onload = () =>
      request.status === 200 || request.status === 0
        ? resolve(request.response as ArrayBuffer)
        : reject(new Error(`The WebAssembly runtime could not be read (status ${request.status}).`));
    request.onerror = () => reject(new Error("The WebAssembly runtime could not be read."));
    request.send();
  });
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

let runtime: Promise<void> | null = null;

/**
 * A task after the messages already queued for this worker: a message to
 * itself goes behind them, where a zero timer may be held back for several
 * milliseconds once timers nest.
 */
function afterQueuedMessages(): () => Promise<void> {
  const channel = new MessageChannel();
  const waiting: (() => void)[] = [];
  channel.port1.onmessage = () => waiting.shift()?.();
  return () =>
    new Promise<void>((resolve) => {
      waiting.push(resolve);
      channel.port2.postMessage(null);
    });
}

if (!scope.__korvelPrivacyWorker) {
  scope.__korvelPrivacyWorker = true;
  const host = new PrivacyWorkerHost({
    post: (message) => scope.postMessage(message),
    close: () => scope.close(),
    digest: sha256Hex,
    now: () => performance.now(),
    yieldToMessages: afterQueuedMessages(),
    build: async (model, tokenizer, labels) => {
      // The model code stays out of the worker's first script until a load needs it.
      const screening = await import("./screeningModel");
      runtime ??= readRuntimeBinary().then((binary) => screening.configureRuntime(binary));
      await runtime;
      return screening.buildScreeningModel(model, tokenizer, labels);
    },
  });
  scope.addEventListener("message", (event) => host.receive(event.data));
}
