// A fixed number of workers over a list: each takes the next item in turn, so
// at most `concurrency` pieces of work are awaited at once. A failure is
// recorded and the others go on; items taken after the signal was aborted are
// not run.

export interface ConcurrencyOptions {
  concurrency?: number;
  signal?: AbortSignal;
}

export async function runWithConcurrency<T, R>(
  items: readonly T[],
  work: (item: T, index: number) => Promise<R>,
  options: ConcurrencyOptions = {},
): Promise<PromiseSettledResult<R>[]> {
  const { signal } = options;
  const results: PromiseSettledResult<R>[] = new Array(items.length);
  const workers = Math.max(1, Math.min(options.concurrency ?? 3, items.length));
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      if (signal?.aborted) {
        results[index] = { status: "rejected", reason: signal.reason ?? "aborted" };
        continue;
      }
      try {
        results[index] = { status: "fulfilled", value: await work(items[index]!, index) };
      } catch (reason) {
        results[index] = { status: "rejected", reason };
      }
    }
  };
  await Promise.all(Array.from({ length: workers }, worker));
  return results;
}
