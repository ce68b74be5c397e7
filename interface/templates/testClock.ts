import type { Sleep } from "./draftRuns";

/** A clock that moves only when every pending promise waits on it; drafting tests run on it. */
export function fakeClock() {
  let time = 0;
  let timers: { at: number; resolve(): void }[] = [];
  const sleep: Sleep = (ms, signal) =>
    new Promise<void>((resolve, reject) => {
      const timer = { at: time + ms, resolve };
      timers.push(timer);
      signal?.addEventListener("abort", () => {
        timers = timers.filter((other) => other !== timer);
        reject(new Error("aborted"));
      });
    });
  const flush = async () => {
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
  };
  /** Settles the promise, advancing to the next timer whenever nothing else can move. */
  async function drive<T>(promise: Promise<T>, { stopAt = Infinity } = {}): Promise<{ value?: T; error?: unknown; settled: boolean }> {
    let outcome: { value?: T; error?: unknown } | null = null;
    promise.then((value) => (outcome = { value }), (error) => (outcome = { error }));
    for (;;) {
      await flush();
      if (outcome) return { ...(outcome as object), settled: true };
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > stopAt) return { settled: false };
      timers = timers.slice(1);
      time = Math.max(time, next.at);
      next.resolve();
    }
  }
  return { now: () => time, sleep, drive, flush };
}
