import type { Node as PmNode } from "@tiptap/pm/model";

export { blockOutline, documentBlocks } from "../review/blockNumbers";

/** A range's text as a comment over it reads: blocks joined by one line break. */
export function rangeTextOf(doc: PmNode, range: { from: number; to: number }): string {
  return doc.textBetween(range.from, range.to, "\n", "");
}

/** The number of the block holding a position, or null. */
export function lineAt(blocks: readonly { n: number; from: number; to: number }[], pos: number): number | null {
  return blocks.find((b) => pos >= b.from && pos <= b.to)?.n ?? null;
}
