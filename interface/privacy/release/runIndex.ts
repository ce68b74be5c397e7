import type { Node as PmNode } from "@tiptap/pm/model";
import type { Step, Transform } from "@tiptap/pm/transform";
import { NodeCache } from "../../changes/nodeCaches";

// Where a mark's runs lie in a document, found without walking the whole
// document after an edit. Nodes are immutable, so each subtree's runs
// (positions relative to the subtree) are kept per node object; the document
// keeps the list of its top-level children that hold any run, with their
// positions, and a transaction's version of that list is made from the one
// before it by looking again only at the children its steps reached.

interface Holder<R> {
  index: number;
  pos: number;
  /** Relative to `pos`, the position before the child. */
  runs: readonly R[];
}

export interface RunIndex<R> {
  /** Every run of the document, in order, at its positions. */
  runs(doc: PmNode): readonly R[];
  /** Makes the index of `tr.doc` from the one of `tr.before`, when that one is known. */
  follow(tr: Transform): void;
}

/**
 * `blockRuns(block, pos)` lists one text block's runs as if the block stood at
 * `pos`; `shift(run, by)` moves a run by `by` positions.
 */
export function runIndex<R>(blockRuns: (block: PmNode, pos: number) => R[], shift: (run: R, by: number) => R): RunIndex<R> {
  const subtree = new NodeCache<readonly R[]>();
  const holders = new NodeCache<readonly Holder<R>[]>();
  const flat = new NodeCache<readonly R[]>();
  const NONE: readonly R[] = [];

  /** The runs inside `node`, relative to the position before it. */
  function runsIn(node: PmNode): readonly R[] {
    let found = subtree.get(node);
    if (found) return found;
    if (node.isTextblock) found = blockRuns(node, 0);
    else if (node.isLeaf || node.isInline) found = NONE;
    else {
      const list: R[] = [];
      node.forEach((child, offset) => {
        for (const run of runsIn(child)) list.push(shift(run, offset + 1));
      });
      found = list;
    }
    if (found.length === 0) found = NONE;
    subtree.set(node, found);
    return found;
  }

  function holdersBetween(doc: PmNode, fromIndex: number, toIndex: number, pos: number, into: Holder<R>[]): void {
    for (let i = fromIndex; i < toIndex; i++) {
      const child = doc.child(i);
      const runs = runsIn(child);
      if (runs.length > 0) into.push({ index: i, pos, runs });
      pos += child.nodeSize;
    }
  }

  function holdersOf(doc: PmNode): readonly Holder<R>[] {
    let found = holders.get(doc);
    if (!found) {
      const list: Holder<R>[] = [];
      holdersBetween(doc, 0, doc.childCount, 0, list);
      holders.set(doc, (found = list));
    }
    return found;
  }

  /** The range of the final document the transaction's steps reached, or null when a step is not understood. */
  function reached(tr: Transform): { from: number; to: number } | null | "none" {
    let from = Infinity;
    let to = -Infinity;
    for (let i = 0; i < tr.steps.length; i++) {
      const step = tr.steps[i] as Step & { from?: number; to?: number; pos?: number };
      let start: number;
      let end: number;
      if (typeof step.from === "number" && typeof step.to === "number") {
        const map = step.getMap();
        start = map.map(step.from, -1);
        end = map.map(step.to, 1);
      } else if (typeof step.pos === "number") {
        start = step.pos;
        end = step.pos + 1;
      } else if (tr.docs[i]!.content === (tr.docs[i + 1] ?? tr.doc).content) continue;
      else return null;
      const rest = tr.mapping.slice(i + 1);
      from = Math.min(from, rest.map(start, -1));
      to = Math.max(to, rest.map(end, 1));
    }
    return from === Infinity ? "none" : { from, to: Math.max(from, to) };
  }

  function follow(tr: Transform): void {
    const doc = tr.doc;
    if (holders.has(doc)) return;
    const before = holders.get(tr.before);
    if (!before) return;
    const range = reached(tr);
    if (range === "none") {
      // Only the document's own attributes changed: same children, same places.
      if (doc.content === tr.before.content) holders.set(doc, before);
      return;
    }
    if (range === null) return;
    const size = doc.content.size;
    const $from = doc.resolve(Math.max(0, Math.min(range.from, size)));
    const $to = doc.resolve(Math.max(0, Math.min(range.to, size)));
    // One child more on either side: a change at a child's edge may belong to it.
    let first = $from.index(0);
    let firstPos = $from.depth === 0 ? $from.pos : $from.before(1);
    if (first > 0) {
      first -= 1;
      firstPos -= doc.child(first).nodeSize;
    }
    const last = Math.min(doc.childCount, $to.index(0) + 2);
    const grown = doc.childCount - tr.before.childCount;
    const oldLast = last - grown;
    // What the steps did not reach is the same node in both versions.
    if (oldLast < first || oldLast > tr.before.childCount) return;
    if (first > 0 && tr.before.child(first - 1) !== doc.child(first - 1)) return;
    if (last < doc.childCount && tr.before.child(oldLast) !== doc.child(last)) return;
    const moved = size - tr.before.content.size;
    const list: Holder<R>[] = [];
    let i = 0;
    for (; i < before.length && before[i]!.index < first; i++) list.push(before[i]!);
    holdersBetween(doc, first, last, firstPos, list);
    for (; i < before.length; i++) {
      const holder = before[i]!;
      if (holder.index >= oldLast) list.push({ index: holder.index + grown, pos: holder.pos + moved, runs: holder.runs });
    }
    holders.set(doc, list);
  }

  function runs(doc: PmNode): readonly R[] {
    let found = flat.get(doc);
    if (!found) {
      const list: R[] = [];
      for (const holder of holdersOf(doc)) for (const run of holder.runs) list.push(shift(run, holder.pos));
      flat.set(doc, (found = list));
    }
    return found;
  }

  return { runs, follow };
}
