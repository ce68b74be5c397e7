// The model reads at most 512 tokens at once, so a long paragraph is read in
// overlapping windows; each token takes its labels from the window in which it
// sits farthest from an edge, where the model saw the most context around it.

export interface TokenWindow {
  start: number;
  end: number;
}

/** Windows of at most `size` tokens over `count` tokens, each overlapping the next by `overlap`. */
export function planWindows(count: number, size: number, overlap: number): TokenWindow[] {
  if (!Number.isInteger(size) || size < 1) throw new RangeError("A window must hold at least one token.");
  const step = Math.max(1, size - Math.max(0, Math.min(overlap, size - 1)));
  const windows: TokenWindow[] = [];
  for (let start = 0; start < count; start += step) {
    const end = Math.min(count, start + size);
    windows.push({ start, end });
    if (end === count) break;
  }
  return windows;
}

/** For each token, the index of the window whose edges are farthest from it. */
export function bestWindowOf(count: number, windows: readonly TokenWindow[]): number[] {
  const best = new Array<number>(count).fill(-1);
  const margin = new Array<number>(count).fill(-1);
  windows.forEach((window, index) => {
    for (let i = window.start; i < window.end; i++) {
      const room = Math.min(i - window.start, window.end - 1 - i);
      if (room > margin[i]!) {
        margin[i] = room;
        best[i] = index;
      }
    }
  });
  return best;
}
