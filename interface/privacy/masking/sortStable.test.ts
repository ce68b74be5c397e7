import { describe, expect, it } from "vitest";
import { sortStable } from "./sortStable";

type Item = { key: number; tag: number };
const byKey = (a: Item, b: Item) => a.key - b.key;

/** Lists of keys with ties (stability shows), on both sides of the short-list path. */
function lists(): number[][] {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const out: number[][] = [[], [1], [2, 1], [1, 1, 1], [3, 2, 1], [1, 2, 3]];
  for (const length of [5, 15, 16, 17, 40]) for (let k = 0; k < 4; k++) out.push(Array.from({ length }, () => next() % 4));
  return out;
}

describe("sortStable", () => {
  it.each(lists().map((keys) => [keys.join(","), keys] as const))("orders [%s] as the engine's sort does, ties kept in order", (_name, keys) => {
    const items = keys.map((key, tag) => ({ key, tag }));
    const expected = [...items].sort(byKey);
    const sorted = sortStable(items, byKey);
    expect(sorted).toBe(items);
    expect(sorted.map((item) => [item.key, item.tag])).toEqual(expected.map((item) => [item.key, item.tag]));
  });
});
