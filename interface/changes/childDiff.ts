import { fragmentChildWindow, type Fragment, type Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { NodeCache, onNodeCacheReset } from "./nodeCaches";

// An edit gives a new document that shares every untouched child object with
// the one before it. Answers kept per document can then be carried over from
// the previous version and recomputed only for the children in between, so
// their cost follows the edit rather than the document's size.

/** Where two versions of a node differ: the children [start, endBefore) became [start, endAfter). */
export interface ChildWindow {
  start: number;
  endBefore: number;
  endAfter: number;
}

declare module "prosemirror-model" {
  /** Added by our patch under patches/: the window, found once per new version and shared with the view. */
  function fragmentChildWindow(before: Fragment, after: Fragment): ChildWindow;
}

/** The window of children in which `after` differs from `before`, found by identity from both ends. */
export function childWindow(before: PmNode, after: PmNode): ChildWindow {
  return fragmentChildWindow(before.content, after.content);
}

/** The children [from, to) of a node. */
export function forChildren(node: PmNode, from: number, to: number, visit: (child: PmNode, index: number) => void): void {
  for (let i = from; i < to; i++) visit(node.child(i), i);
}

/** Offset of child `index`, counted from a child whose offset is known. */
function offsetFrom(node: PmNode, index: number, knownIndex: number, knownOffset: number): number {
  let offset = knownOffset;
  for (let i = knownIndex; i < index; i++) offset += node.child(i).nodeSize;
  for (let i = knownIndex - 1; i >= index; i--) offset -= node.child(i).nodeSize;
  return offset;
}

/** A per-document answer that is a list of entries, each standing at a position inside one top-level child. */
export interface Placed {
  /** Position of the entry in the document. */
  pos: number;
}

interface Group<T> {
  index: number;
  offset: number;
  items: T[];
}

/**
 * Keeps a per-document list of placed entries (in document order) that only
 * depends on the top-level children: the entries of children outside the edit
 * are carried over and shifted, those of the changed children are collected
 * again with `collect` (child, its position in the document, asked only when
 * needed, and push). Child positions are counted from the nearest child with
 * entries, so a document without any entries costs nothing to follow.
 */
export function placedEntries<T extends Placed>(
  collect: (child: PmNode, at: () => number, push: (entry: T) => void) => void,
  shift: (entry: T, delta: number) => T,
): (doc: PmNode) => readonly T[] {
  const cache = new NodeCache<{ groups: Group<T>[]; entries: T[] }>();
  let last: { doc: PmNode; groups: Group<T>[] } | null = null;
  onNodeCacheReset(() => {
    last = null;
  });
  const gather = (doc: PmNode, from: number, to: number, anchor: { index: number; offset: number }, groups: Group<T>[]) => {
    let known = anchor;
    for (let i = from; i < to; i++) {
      const items: T[] = [];
      const at = () => {
        if (known.index !== i) known = { index: i, offset: offsetFrom(doc, i, known.index, known.offset) };
        return known.offset;
      };
      collect(doc.child(i), at, (entry) => void items.push(entry));
      if (items.length > 0) groups.push({ index: i, offset: at(), items });
    }
  };
  return (doc) => {
    const cached = cache.get(doc);
    if (cached) return cached.entries;
    const groups: Group<T>[] = [];
    if (last) {
      const { start, endBefore, endAfter } = childWindow(last.doc, doc);
      const indexDelta = endAfter - endBefore;
      const sizeDelta = doc.content.size - last.doc.content.size;
      const old = last.groups;
      let i = 0;
      while (i < old.length && old[i]!.index < start) groups.push(old[i++]!);
      while (i < old.length && old[i]!.index < endBefore) i++;
      const after = old.slice(i).map((group) =>
        indexDelta === 0 && sizeDelta === 0 ? group : { index: group.index + indexDelta, offset: group.offset + sizeDelta, items: group.items.map((item) => shift(item, sizeDelta)) },
      );
      // The nearest child of known position: a group before the window, one after it, or an end.
      const below = groups.length > 0 ? groups[groups.length - 1]! : { index: 0, offset: 0 };
      const above = after.length > 0 ? after[0]! : { index: doc.childCount, offset: doc.content.size };
      gather(doc, start, endAfter, start - below.index <= above.index - start ? below : above, groups);
      groups.push(...after);
    } else gather(doc, 0, doc.childCount, { index: 0, offset: 0 }, groups);
    const entries = groups.flatMap((group) => group.items);
    cache.set(doc, { groups, entries });
    last = { doc, groups };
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
