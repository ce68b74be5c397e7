// Masking sorts a few short lists for every block (the spans of one
// paragraph, the hits of one search): the engine's sort costs more to set up
// than such a list takes to sort.

const SHORT = 16;

/** Sorts in place, stably, giving what `Array.prototype.sort` gives with the same comparison. */
export function sortStable<T>(items: T[], compare: (a: T, b: T) => number): T[] {
  if (items.length > SHORT) return items.sort(compare);
  for (let i = 1; i < items.length; i++) {
    const item = items[i]!;
    let j = i - 1;
    for (; j >= 0 && compare(items[j]!, item) > 0; j--) items[j + 1] = items[j]!;
    items[j + 1] = item;
  }
  return items;
}
