// How the editor view groups the top-level blocks of a long document into
// container elements (the view's `blockChunks` prop, added to the editor
// framework's view by our patch under patches/). With every block a box of
// its own at the top level, the browser's layout, paint and hit testing cost
// grows with the number of blocks on every keystroke; in groups it grows with
// the number of groups. Short documents stay ungrouped, so their DOM is the
// framework's own.
export interface BlockChunking {
  /** Blocks per group when groups are made or split (a group is split past twice this). */
  size: number;
  /** Groups are undone when the document has this many top-level blocks or fewer. */
  min: number;
  /** Groups are made when the document has more top-level blocks than this. */
  max: number;
}

export const BLOCK_CHUNKS: BlockChunking = { size: 256, min: 512, max: 1024 };

declare module "prosemirror-view" {
  interface EditorProps {
    blockChunks?: BlockChunking;
  }
}
