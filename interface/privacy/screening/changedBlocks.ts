import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";

// Where a batch of transactions wrote, in the final document, and the text
// blocks that reach: what the privacy plug-ins look at again after an edit.

/** Where each step of the transactions wrote, carried into the final document; `inward` keeps an insertion's ends on its new text. */
export function writtenRanges(transactions: readonly Transaction[], inward: boolean): { from: number; to: number }[] {
  const ranges: { from: number; to: number }[] = [];
  const [startSide, endSide] = inward ? [1, -1] : [-1, 1];
  transactions.forEach((tr, index) => {
    tr.mapping.maps.forEach((map, step) => {
      map.forEach((_oldStart, _oldEnd, newStart, newEnd) => {
        const rest = tr.mapping.slice(step + 1);
        let from = rest.map(newStart, startSide);
        let to = rest.map(newEnd, endSide);
        for (const later of transactions.slice(index + 1)) {
          from = later.mapping.map(from, startSide);
          to = later.mapping.map(to, endSide);
        }
        ranges.push({ from, to: Math.max(from, to) });
      });
    });
  });
  return ranges;
}

/** Adds the text blocks the range [from, to) of `doc` reaches, clamped to the document. */
function addBlocksIn(doc: PmNode, from: number, to: number, blocks: Set<number>): void {
  const start = Math.max(0, Math.min(from, doc.content.size));
  const end = Math.max(start, Math.min(to, doc.content.size));
  doc.nodesBetween(start, end, (node, pos) => {
    if (!node.isTextblock) return true;
    blocks.add(pos);
    return false;
  });
  // A change at a block's edge: the block it stands in.
  const $at = doc.resolve(start);
  if ($at.parent.isTextblock) blocks.add($at.before());
}

/** The positions of the text blocks of `doc` that the transactions' changes reach. */
export function touchedBlocks(doc: PmNode, transactions: readonly Transaction[]): number[] {
  const blocks = new Set<number>();
  for (const { from, to } of writtenRanges(transactions, false)) addBlocksIn(doc, from, to, blocks);
  return [...blocks].sort((a, b) => a - b);
}

/** The text blocks any step of one transaction changed, marks included, in its final document. */
export function blocksMarkedOrWritten(tr: Transaction): number[] {
  const blocks = new Set<number>();
  tr.steps.forEach((step, index) => {
    const { from, to, pos } = step as unknown as { from?: number; to?: number; pos?: number };
    const start = from ?? pos;
    if (start === undefined) return;
    const rest = tr.mapping.slice(index);
    addBlocksIn(tr.doc, rest.map(start, -1), rest.map(to ?? start + 1, 1), blocks);
  });
  return [...blocks];
}
