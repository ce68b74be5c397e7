// The page's usage signals: a kind, text values and an optional number (a
// duration in milliseconds, say). Callers record through `recordUsageSignal`;
// until a recorder is installed the signals are dropped, and recording never
// fails the caller.

export type UsageSignal = (kind: string, payload?: Record<string, string>, floatValue?: number) => void;

let recorder: UsageSignal | null = null;

export function setUsageSignalRecorder(next: UsageSignal | null): void {
  recorder = next;
}

export const recordUsageSignal: UsageSignal = (kind, payload = {}, floatValue) => {
  try {
    recorder?.(kind, payload, floatValue);
  } catch {
    // A signal is never worth a failure of the work that sent it.
  }
};
