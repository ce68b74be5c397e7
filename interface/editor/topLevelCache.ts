import type { Node as PmNode } from "@tiptap/pm/model";

// Document-wide summaries built from one summary per top-level block. An edit
// inside one block gives the document a new node for that block only and keeps
// every other block's node, so a summary cached per node is computed again only
// for the blocks that changed.

/** Calls `visit` with each top-level block's summary (cached per block node) and the block's position. */
export function forEachBlockSummary<T>(doc: PmNode, cache: WeakMap<PmNode, T>, summarise: (block: PmNode) => T, visit: (summary: T, pos: number) => void): void {
  doc.forEach((block, pos) => {
    let summary = cache.get(block);
    if (summary === undefined) {
      summary = summarise(block);
      cache.set(block, summary);
    }
    visit(summary, pos);
  });
}

/** Calls `f` for every node of `block` itself included, with its position relative to the block's start; `f` answers whether to descend. */
export function walkBlock(block: PmNode, f: (node: PmNode, pos: number) => boolean): void {
  if (f(block, 0) && !block.isLeaf) block.descendants((node, pos) => f(node, pos + 1));
}
