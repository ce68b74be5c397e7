// How the editor view groups the top-level blocks of a long document into
// container elements (the view's `blockChunks` prop, added to the editor
// framework's view by our patch under patches/). With every block a box of
// its own at the top level, the browser's layout, paint and hit testing cost
// grows with the number of blocks on every keystroke; in groups it grows with
// the number of groups. The browser's own work on each keystroke (the caret's
// text offsets it keeps for input methods) grows with the nodes of the group
// holding the caret, so groups are measured in nodes (a block and everything
// in it): a group holds many one-line paragraphs or a few formatted ones. Its
// layout passes over each of its blocks, so a group also holds a bounded
// number of blocks, however light.
// Short documents stay ungrouped, so their DOM is the framework's own.
export interface BlockChunking {
  /** Nodes per group when groups are made or split (a group is split past twice this). */
  size: number;
  /** Blocks a group holds at most when groups are made or split (a group is split past twice this). */
  blocks: number;
  /** Groups are undone when the document holds this many nodes or fewer. */
  min: number;
  /** Groups are made when the document holds more nodes than this. */
  max: number;
}

export const BLOCK_CHUNKS: BlockChunking = { size: 512, blocks: 128, min: 1024, max: 2048 };

declare module "prosemirror-view" {
  interface EditorProps {
    blockChunks?: BlockChunking;
  }
}
