import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";

// An edit gives a new document that shares every untouched child object with
// the one before it. Answers kept per document can then be carried over from
// the previous version and recomputed only for the children in between, so
// their cost follows the edit rather than the document's size.

/** Where two versions of a node differ: the children [start, endBefore) became [start, endAfter). */
export interface ChildWindow {
  start: number;
  endBefore: number;
  endAfter: number;
  /** Offset of child `start` inside the node's content (the same in both versions). */
  startOffset: number;
  /** Offset of child `endBefore` inside the content before (where the unchanged tail starts). */
  endOffsetBefore: number;
  /** How much the content size grew (negative when it shrank). */
  sizeDelta: number;
}

/** The window of children in which `after` differs from `before`, found by identity from both ends. */
export function childWindow(before: PmNode, after: PmNode): ChildWindow {
  const a = before.content;
  const b = after.content;
  const shorter = Math.min(a.childCount, b.childCount);
  let start = 0;
  let startOffset = 0;
  while (start < shorter && a.child(start) === b.child(start)) startOffset += a.child(start++).nodeSize;
  let endBefore = a.childCount;
  let endAfter = b.childCount;
  let endOffsetBefore = a.size;
  while (endBefore > start && endAfter > start && a.child(endBefore - 1) === b.child(endAfter - 1)) {
    endOffsetBefore -= a.child(--endBefore).nodeSize;
    endAfter--;
  }
  return { start, endBefore, endAfter, startOffset, endOffsetBefore, sizeDelta: b.size - a.size };
}

/** Offsets of the children [from, to) of a node, starting at `offset` for child `from`. */
export function forChildren(node: PmNode, from: number, to: number, offset: number, visit: (child: PmNode, offset: number, index: number) => void): void {
  for (let i = from; i < to; i++) {
    const child = node.child(i);
    visit(child, offset, i);
    offset += child.nodeSize;
  }
}

/** A per-document answer that is a list of entries, each standing at a position inside one top-level child. */
export interface Placed {
  /** Position of the entry in the document. */
  pos: number;
}

/**
 * Keeps a per-document list of placed entries (sorted by position) that only
 * depends on the top-level children: the entries of children outside the edit
 * are carried over and shifted, those of the changed children are recomputed
 * with `collect` (child, its position in the document, push).
 */
export function placedEntries<T extends Placed>(
  collect: (child: PmNode, pos: number, push: (entry: T) => void) => void,
  shift: (entry: T, delta: number) => T,
): (doc: PmNode) => readonly T[] {
  const cache = new WeakMap<PmNode, readonly T[]>();
  let last: { doc: PmNode; entries: readonly T[] } | null = null;
  return (doc) => {
    const cached = cache.get(doc);
    if (cached) return cached;
    const entries: T[] = [];
    const push = (entry: T) => void entries.push(entry);
    if (last) {
      const { start, endAfter, startOffset, endOffsetBefore, sizeDelta } = childWindow(last.doc, doc);
      // Entries before the window stay, those inside are recomputed, those after move by the size change.
      const old = last.entries;
      let i = 0;
      while (i < old.length && old[i]!.pos < startOffset) entries.push(old[i++]!);
      forChildren(doc, start, endAfter, startOffset, (child, offset) => collect(child, offset, push));
      while (i < old.length && old[i]!.pos < endOffsetBefore) i++;
      for (; i < old.length; i++) entries.push(sizeDelta === 0 ? old[i]! : shift(old[i]!, sizeDelta));
    } else forChildren(doc, 0, doc.childCount, 0, (child, offset) => collect(child, offset, push));
    cache.set(doc, entries);
    last = { doc, entries };
    return entries;
  };
}

/** The ranges of the transaction's final document that its steps wrote (a point where they only deleted). */
export function changedRanges(tr: Transaction): [number, number][] {
  const ranges: [number, number][] = [];
  tr.mapping.maps.forEach((map, i) => {
    const rest = tr.mapping.slice(i + 1);
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => ranges.push([rest.map(newStart, -1), rest.map(newEnd, 1)]));
  });
  return ranges;
}
