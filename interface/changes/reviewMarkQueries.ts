import type { Editor } from "@tiptap/core";
import type { Mark, Node as PmNode } from "@tiptap/pm/model";
import { listBlanks } from "./proposalBlanks";
import { placedEntries } from "./childDiff";
import { NodeCache } from "./nodeCaches";

// Queries over the review marks that tie text to comments and proposals.

export type DocSource = Editor | PmNode;

export function docOf(source: DocSource): PmNode {
  return "state" in source ? source.state.doc : source;
}

export interface Piece {
  from: number;
  to: number;
}

export interface CommentBlock {
  blockStart: number;
  type: string;
  level?: number;
  container: string;
  from: number;
  to: number;
  text: string;
  pieces: Piece[];
}

const REVIEW = new Set(["comment", "insertion", "deletion"]);

export function findMark(node: PmNode, typeName: string, commentId?: string): Mark | undefined {
  return node.marks.find((mark) => mark.type.name === typeName && (commentId === undefined || mark.attrs.commentId === commentId));
}

export function isReviewMarkOf(mark: Mark, commentId: string): boolean {
  return REVIEW.has(mark.type.name) && mark.attrs.commentId === commentId;
}

function hasMarkOfType(node: PmNode, typeName: string): boolean {
  return node.marks.some((mark) => mark.type.name === typeName);
}

/** A piece is text under the comment's mark that no proposal inserted. */
export function isPiece(node: PmNode, commentId: string): boolean {
  return node.isText && findMark(node, "comment", commentId) !== undefined && !hasMarkOfType(node, "insertion");
}

export function commentPieces(doc: PmNode, commentId: string): CommentBlock[] {
  const blocks: CommentBlock[] = [];
  doc.descendants((node, pos, parent) => {
    if (!node.isTextblock) return true;
    const pieces: Piece[] = [];
    let text = "";
    node.forEach((child, offset) => {
      if (!isPiece(child, commentId)) return;
      const from = pos + 1 + offset;
      pieces.push({ from, to: from + child.nodeSize });
      text += child.text;
    });
    if (pieces.length > 0) {
      const block: CommentBlock = {
        blockStart: pos + 1,
        type: node.type.name,
        container: parent && parent !== doc ? parent.type.name : "doc",
        from: pieces[0]!.from,
        to: pieces[pieces.length - 1]!.to,
        text,
        pieces,
      };
      if (node.type.name === "heading") block.level = node.attrs.level as number;
      blocks.push(block);
    }
    return false;
  });
  return blocks;
}

// What one top-level block holds of review marks, positions relative to the
// block's start; kept per block object so an edit only looks at its own block.
interface BlockMarks {
  spans: Map<string, Piece>;
  changes: Set<string>;
}

const blockMarksCache = new NodeCache<BlockMarks | null>();

function blockMarks(block: PmNode): BlockMarks | null {
  const cached = blockMarksCache.get(block);
  if (cached !== undefined) return cached;
  const spans = new Map<string, Piece>();
  const changes = new Set<string>();
  const visit = (node: PmNode, pos: number): boolean => {
    if (node.isText) {
      for (const mark of node.marks) {
        if (mark.type.name !== "comment" || typeof mark.attrs.commentId !== "string") continue;
        const id = mark.attrs.commentId;
        const end = pos + node.nodeSize;
        const span = spans.get(id);
        if (!span) spans.set(id, { from: pos, to: end });
        else {
          span.from = Math.min(span.from, pos);
          span.to = Math.max(span.to, end);
        }
      }
    }
    if (!node.isInline) return true;
    for (const mark of node.marks) {
      if ((mark.type.name === "insertion" || mark.type.name === "deletion") && typeof mark.attrs.commentId === "string") {
        changes.add(mark.attrs.commentId);
      }
    }
    return false;
  };
  if (visit(block, 0)) block.descendants((node, pos) => visit(node, pos + 1));
  const marks = spans.size > 0 || changes.size > 0 ? { spans, changes } : null;
  blockMarksCache.set(block, marks);
  return marks;
}

interface PlacedMarks {
  pos: number;
  block: PmNode;
  marks: BlockMarks;
}

const markedBlocks = placedEntries<PlacedMarks>(
  (block, at, push) => {
    const marks = blockMarks(block);
    if (marks) push({ pos: at(), block, marks });
  },
  (entry, delta) => ({ ...entry, pos: entry.pos + delta }),
);

const spanCache = new NodeCache<Map<string, Piece>>();

/** Each comment's extent over the text that carries its mark; cached per document. */
export function commentSpans(doc: PmNode): Map<string, Piece> {
  const cached = spanCache.get(doc);
  if (cached) return cached;
  const spans = new Map<string, Piece>();
  for (const { pos, marks } of markedBlocks(doc)) {
    for (const [id, piece] of marks.spans) {
      const span = spans.get(id);
      if (!span) spans.set(id, { from: pos + piece.from, to: pos + piece.to });
      else {
        span.from = Math.min(span.from, pos + piece.from);
        span.to = Math.max(span.to, pos + piece.to);
      }
    }
  }
  spanCache.set(doc, spans);
  return spans;
}

function walkCommentText(doc: PmNode, commentId: string, skipMark: "insertion" | "deletion"): string | null {
  let found = false;
  let text = "";
  let blocksEntered = 0;
  let blocksAtLastTaken = -1;
  // Only the stretch from the comment's first marked text or blank to its last can give text.
  const span = commentSpans(doc).get(commentId);
  let from = span?.from ?? Infinity;
  let to = span?.to ?? -Infinity;
  for (const blank of listBlanks(doc)) {
    if (!findMark(blank.node, "comment", commentId)) continue;
    from = Math.min(from, blank.pos);
    to = Math.max(to, blank.pos + 1);
  }
  if (from >= to) return null;
  doc.nodesBetween(from, to, (node) => {
    if (node.isTextblock) {
      blocksEntered++;
      return true;
    }
    if (!node.isInline) return true;
    const isBlank = node.type.name === "changeBlank";
    if (!(node.isText || isBlank) || !findMark(node, "comment", commentId)) return false;
    found = true;
    if (hasMarkOfType(node, skipMark)) return false;
    const taken = isBlank ? (typeof node.attrs.value === "string" ? node.attrs.value : "") : node.text!;
    if (taken === "") return false;
    if (blocksAtLastTaken >= 0) text += "\n".repeat(blocksEntered - blocksAtLastTaken);
    text += taken;
    blocksAtLastTaken = blocksEntered;
    return false;
  });
  return found ? text : null;
}

/** The text the comment covers, without any proposal's inserted runs. */
export function commentedText(source: DocSource, commentId: string): string | null {
  return walkCommentText(docOf(source), commentId, "insertion");
}

/** The text the comment covers as it reads with its proposal accepted. */
export function renderedProposal(source: DocSource, commentId: string): string | null {
  return walkCommentText(docOf(source), commentId, "deletion");
}

function trackedMarksOf(doc: PmNode, commentId: string): Mark[] {
  const marks: Mark[] = [];
  const visit = (node: PmNode) => {
    if (!node.isInline) return true;
    for (const mark of node.marks) {
      if ((mark.type.name === "insertion" || mark.type.name === "deletion") && mark.attrs.commentId === commentId) marks.push(mark);
    }
    return false;
  };
  // Only the blocks that hold a tracked change of the comment are looked at.
  for (const { block, marks: held } of markedBlocks(doc)) {
    if (!held.changes.has(commentId)) continue;
    if (visit(block)) block.descendants(visit);
  }
  return marks;
}

export function hasTrackedChange(source: DocSource, commentId: string): boolean {
  return commentsWithChanges(source).has(commentId);
}

/** The proposal id of the comment's tracked change when exactly one is in use. */
export function liveProposalIdOf(source: DocSource, commentId: string): string | null {
  const ids = new Set<string>();
  for (const mark of trackedMarksOf(docOf(source), commentId)) {
    if (typeof mark.attrs.proposalId === "string") ids.add(mark.attrs.proposalId);
  }
  return ids.size === 1 ? [...ids][0]! : null;
}

const changesCache = new NodeCache<Set<string>>();

export function commentsWithChanges(source: DocSource): Set<string> {
  const doc = docOf(source);
  const cached = changesCache.get(doc);
  if (cached) return cached;
  const ids = new Set<string>();
  for (const { marks } of markedBlocks(doc)) for (const id of marks.changes) ids.add(id);
  changesCache.set(doc, ids);
  return ids;
}

export function addCommentMark(editor: Editor, commentId: string, range: Piece): void {
  const { state } = editor;
  editor.view.dispatch(state.tr.addMark(range.from, range.to, state.schema.marks.comment!.create({ commentId })));
}

export function removeCommentMark(editor: Editor, commentId: string): void {
  const { state } = editor;
  const span = commentSpans(state.doc).get(commentId);
  if (!span) return;
  editor.view.dispatch(state.tr.removeMark(span.from, span.to, state.schema.marks.comment!.create({ commentId })));
}
