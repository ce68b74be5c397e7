// The page's usage signals: a kind, text values and an optional number (a
// duration in milliseconds, say). Callers record through `recordUsageSignal`;
// until a recorder is installed the signals are dropped, and recording never
// fails the caller. The window installs `sendSignal`: whether telemetry is on
// is the host's decision alone.

import { invoke } from "../host/invoke";

export type UsageSignal = (kind: string, payload?: Record<string, string>, floatValue?: number) => void;

let recorder: UsageSignal | null = null;
// While the practice document is open only "Sync." signals leave the page.
let practiceOnly = false;

export function setSignalPracticeOnly(flag: boolean): void {
  practiceOnly = flag;
}

export function setUsageSignalRecorder(next: UsageSignal | null): void {
  recorder = next;
}

/** The host command behind every signal; an absent number travels as null. */
export function sendSignal(kind: string, payload: Record<string, string>, floatValue?: number): Promise<null> {
  return invoke<null>("send_signal", { kind, payload, floatValue: floatValue ?? null });
}

export const recordUsageSignal: UsageSignal = (kind, payload = {}, floatValue) => {
  if (practiceOnly && !kind.startsWith("Sync.")) return;
  try {
    recorder?.(kind, payload, floatValue);
  } catch {
    // A signal is never worth a failure of the work that sent it.
  }
};

/** Fire-and-forget delivery through the host; a refusal is swallowed. */
export const hostSignalRecorder: UsageSignal = (kind, payload = {}, floatValue) => {
  sendSignal(kind, payload, floatValue).catch(() => {});
};
