import type { Node as PmNode } from "@tiptap/pm/model";

// Document-wide summaries built from one summary per top-level block. An edit
// inside one block gives the document a new node for that block and keeps
// every other block's node, so against the last document asked about only the
// blocks between the first and the last changed one are summarised again, and
// the unchanged blocks are passed by comparing node identities.

export interface BlockSummary<T> {
  pos: number;
  summary: T;
}

export class BlockSummaries<T> {
  private last: { doc: PmNode; indexes: number[]; entries: BlockSummary<T>[] } | null = null;
  private readonly byNode = new WeakMap<PmNode, T>();

  /** `summarise` answers `empty` (compared by identity) for a block with nothing to tell. */
  constructor(private readonly summarise: (block: PmNode) => T, private readonly empty: T) {}

  /** The blocks whose summary is not empty, in document order, with their positions. */
  of(doc: PmNode): readonly BlockSummary<T>[] {
    const last = this.last;
    if (last?.doc === doc) return last.entries;
    const indexes: number[] = [];
    const entries: BlockSummary<T>[] = [];
    const summariseFrom = (from: number, to: number, start: number) => {
      let pos = start;
      const blocks = doc.content.content;
      for (let i = from; i < to; i++) {
        const block = blocks[i]!;
        let summary = this.byNode.get(block);
        if (summary === undefined) this.byNode.set(block, (summary = this.summarise(block)));
        if (summary !== this.empty) {
          indexes.push(i);
          entries.push({ pos, summary });
        }
        pos += block.nodeSize;
      }
    };
    if (!last) summariseFrom(0, doc.childCount, 0);
    else {
      const before = last.doc;
      const was = before.content.content;
      const now = doc.content.content;
      const shortest = Math.min(was.length, now.length);
      let head = 0;
      let headPos = 0;
      while (head < shortest && was[head] === now[head]) headPos += now[head++]!.nodeSize;
      let tail = 0;
      while (tail < shortest - head && was[was.length - 1 - tail] === now[now.length - 1 - tail]) tail++;
      const oldTailStart = before.childCount - tail;
      const indexShift = doc.childCount - before.childCount;
      const posShift = doc.content.size - before.content.size;
      let k = 0;
      for (; k < last.indexes.length && last.indexes[k]! < head; k++) {
        indexes.push(last.indexes[k]!);
        entries.push(last.entries[k]!);
      }
      summariseFrom(head, doc.childCount - tail, headPos);
      for (; k < last.indexes.length; k++) {
        if (last.indexes[k]! < oldTailStart) continue;
        indexes.push(last.indexes[k]! + indexShift);
        const { pos, summary } = last.entries[k]!;
        entries.push(posShift === 0 ? last.entries[k]! : { pos: pos + posShift, summary });
      }
    }
    this.last = { doc, indexes, entries };
    return entries;
  }
}

/** Calls `f` for every node of `block` itself included, with its position relative to the block's start; `f` answers whether to descend. */
export function walkBlock(block: PmNode, f: (node: PmNode, pos: number) => boolean): void {
  if (f(block, 0) && !block.isLeaf) block.descendants((node, pos) => f(node, pos + 1));
}
