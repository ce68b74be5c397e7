import type { DetectedSpan } from "../detectionPolicy";

// The messages between the page and the privacy worker.

export interface PinnedFile {
  name: string;
  size: number;
  sha256: string;
}

export type ToWorker =
  /** `labels` is the model's label list from the pins: the model files do not carry it. */
  | { type: "begin"; session: string; files: PinnedFile[]; labels: string[] }
  | { type: "chunk"; name: string; offset: number; bytes: ArrayBuffer }
  | { type: "load" }
  | { type: "detect"; id: number; text: string }
  | { type: "dispose" };

export type DetectFailureCode = "notLoaded" | "runtime" | "inference";

export type FromWorker =
  | { type: "ready"; session: string; loadMs: number }
  | { type: "spans"; session: string; id: number; spans: DetectedSpan[] }
  | { type: "detectFailed"; session: string; id: number; message: string; code: DetectFailureCode }
  | { type: "failed"; message: string; code?: "unsupported" };

/** Failures that mean this engine cannot run the model at all. */
export function isUnsupportedMessage(message: string): boolean {
  return /webassembly|wasm|compileerror|unsafe-eval/i.test(message);
}
