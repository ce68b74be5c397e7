import type { Mark as PmMark, Node as PmNode, Schema } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { childWindow, forChildren, placedEntries } from "./childDiff";
import { NodeCache, onNodeCacheReset } from "./nodeCaches";

// The fill-in blanks inside proposals as the tracked-change core sees them:
// where a document's blanks are, placing a proposal's blanks, and what an
// accepted blank leaves. The editor's blank node and its views build on these.

export function isOpenBlank(node: PmNode): boolean {
  return node.type.name === "changeBlank" && node.attrs.value == null;
}

function isReviewMarkOfComment(mark: PmMark, commentId: string): boolean {
  const name = mark.type.name;
  return (name === "comment" || name === "insertion" || name === "deletion") && mark.attrs.commentId === commentId;
}

/** What an accepted blank leaves: its value as text with the blank's other marks. */
export function acceptedBlankContent(blank: PmNode, commentId: string, schema: Schema = blank.type.schema): PmNode | null {
  const value = blank.attrs.value;
  if (typeof value !== "string" || value === "") return null;
  return schema.text(value, blank.marks.filter((mark) => !isReviewMarkOfComment(mark, commentId)));
}

/** One placeholder character in proposal text standing for a blank. */
export interface BlankPlacement {
  char: string;
  id: string;
  label: string;
  value?: string | null;
}

interface FoundPlaceholder {
  pos: number;
  placement: BlankPlacement;
  marks: readonly PmMark[];
}

/** Swaps the placeholder characters in the transaction's document for blank nodes. */
export function placeBlanks(tr: Transaction, commentId: string, placements: readonly BlankPlacement[]): void {
  if (placements.length === 0) return;
  const byChar = new Map(placements.map((placement) => [placement.char, placement]));
  const found: FoundPlaceholder[] = [];
  const seen = new Set<string>();
  let repeated = false;
  tr.doc.descendants((node, pos) => {
    if (!node.isText) return true;
    const text = node.text!;
    for (let i = 0; i < text.length; i++) {
      const placement = byChar.get(text[i]!);
      if (!placement) continue;
      const insertedHere = node.marks.some((mark) => mark.type.name === "insertion" && mark.attrs.commentId === commentId);
      if (!insertedHere) throw new Error("A blank landed outside the proposed text.");
      if (seen.has(placement.char)) repeated = true;
      seen.add(placement.char);
      found.push({ pos: pos + i, placement, marks: node.marks });
    }
    return false;
  });
  if (repeated || found.length !== placements.length) throw new Error("The blanks in this change couldn't be placed.");
  const type = tr.doc.type.schema.nodes.changeBlank!;
  for (const { pos, placement, marks } of [...found].reverse()) {
    const $pos = tr.doc.resolve(pos);
    const blank = type.create({ id: placement.id, label: placement.label, value: placement.value ?? null }, null, marks);
    const parent = $pos.parent;
    const index = $pos.index();
    const fits =
      parent.canReplaceWith(index, index + 1, type, marks) && marks.every((mark) => parent.type.allowsMarkType(mark.type));
    try {
      if (!fits) throw new Error();
      blank.check();
    } catch {
      throw new Error("A blank landed where the document can't hold one.");
    }
    tr.replaceWith(pos, pos + 1, blank);
  }
}

const holdsBlankCache = new NodeCache<boolean>();

// The last document asked about and how many of its children hold a blank:
// the next document is usually its edited version, so only the edited window
// of children is counted again.
let lastDoc: { node: PmNode; holding: number } | null = null;
onNodeCacheReset(() => {
  lastDoc = null;
});

/** Whether a subtree holds a blank; cached per node so walks skip blank-free subtrees. */
export function holdsBlank(node: PmNode): boolean {
  if (node.type.name === "changeBlank") return true;
  if (node.isLeaf || node.isText) return false;
  const cached = holdsBlankCache.get(node);
  if (cached !== undefined) return cached;
  let found: boolean;
  if (node.type === node.type.schema.topNodeType) {
    let holding = 0;
    const count = (child: PmNode, sign: number) => void (holding += holdsBlank(child) ? sign : 0);
    if (lastDoc) {
      const { start, endBefore, endAfter } = childWindow(lastDoc.node, node);
      holding = lastDoc.holding;
      forChildren(lastDoc.node, start, endBefore, (child) => count(child, -1));
      forChildren(node, start, endAfter, (child) => count(child, 1));
    } else node.forEach((child) => count(child, 1));
    lastDoc = { node, holding };
    found = holding > 0;
  } else {
    found = false;
    node.forEach((child) => {
      if (!found && holdsBlank(child)) found = true;
    });
  }
  holdsBlankCache.set(node, found);
  return found;
}

/** The comment a blank belongs to: its insertion mark's, else its comment mark's. */
export function blankCommentId(node: PmNode): string | null {
  const insertion = node.marks.find((mark) => mark.type.name === "insertion" && typeof mark.attrs.commentId === "string");
  if (insertion) return insertion.attrs.commentId as string;
  const comment = node.marks.find((mark) => mark.type.name === "comment" && typeof mark.attrs.commentId === "string");
  return comment ? (comment.attrs.commentId as string) : null;
}

export interface ListedBlank {
  id: string;
  label: string;
  value: string | null;
  pos: number;
  commentId: string | null;
  node: PmNode;
  /** The text block holding the blank and where it starts. */
  block: PmNode;
  blockPos: number;
}

function walkBlanks(node: PmNode, offset: number, visit: (blank: PmNode, pos: number, block: PmNode, blockPos: number) => void): void {
  node.forEach((child, childOffset) => walkChild(child, offset + childOffset, visit));
}

function walkChild(child: PmNode, pos: number, visit: (blank: PmNode, pos: number, block: PmNode, blockPos: number) => void): void {
  if (!holdsBlank(child)) return;
  if (child.isTextblock) {
    child.forEach((inline, inlineOffset) => {
      if (inline.type.name === "changeBlank") visit(inline, pos + 1 + inlineOffset, child, pos);
    });
  } else if (!child.isLeaf) walkBlanks(child, pos + 1, visit);
}

// Each document's blanks in document order; carried over from the previous
// version of the document outside the edited children.
const allBlanks = placedEntries<ListedBlank>(
  (child, at, push) => {
    if (!holdsBlank(child)) return;
    walkChild(child, at(), (node, blankPos, block, blockPos) =>
      push({
        id: node.attrs.id as string,
        label: (node.attrs.label as string) ?? "",
        value: (node.attrs.value as string | null) ?? null,
        pos: blankPos,
        commentId: blankCommentId(node),
        node,
        block,
        blockPos,
      }),
    );
  },
  (blank, delta) => ({ ...blank, pos: blank.pos + delta, blockPos: blank.blockPos + delta }),
);

export function listBlanks(doc: PmNode, commentId?: string): ListedBlank[] {
  const all = allBlanks(doc) as ListedBlank[];
  return commentId === undefined ? all : all.filter((blank) => blank.commentId === commentId);
}

