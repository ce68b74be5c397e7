import type { Editor } from "@tiptap/core";
import { closeHistory } from "@tiptap/pm/history";
import type { Mark, Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { acceptedBlankContent, isOpenBlank } from "./proposalBlanks";
import { dispatchTaken } from "./applyProposal";
import { isReviewMarkOf } from "./reviewMarkQueries";

export type ResolveMode = "accept" | "reject" | "revert";

const droppedMarkOf = (mode: ResolveMode) => (mode === "accept" ? "deletion" : "insertion");

function isStripped(mark: Mark, commentId: string, mode: ResolveMode): boolean {
  if (!isReviewMarkOf(mark, commentId)) return false;
  return mark.type.name !== "comment" || mode !== "revert";
}

function dropFlag(node: PmNode, commentId: string, dropped: string): boolean {
  let comment = false;
  let drop = false;
  for (const mark of node.marks) {
    if (mark.attrs.commentId !== commentId) continue;
    if (mark.type.name === "comment") comment = true;
    else if (mark.type.name === dropped) drop = true;
  }
  return comment && drop;
}

function holdsInlineContent(node: PmNode): boolean {
  if (node.isInline) return true;
  let found = false;
  node.descendants((child) => {
    if (child.isInline) found = true;
    return !found;
  });
  return found;
}

interface Range {
  from: number;
  to: number;
}

/**
 * Ends the comment's tracked change in one of three ways. Answers false when
 * there is nothing to resolve or an accept meets an open blank.
 */
export function resolveChange(tr: Transaction, commentId: string, mode: ResolveMode): boolean {
  const doc = tr.doc;
  const dropped = droppedMarkOf(mode);
  const collected: { from: number; to: number; node: PmNode; drop: boolean }[] = [];
  let openBlank = false;
  doc.descendants((node, pos) => {
    if (!node.isInline) return true;
    if (node.marks.some((mark) => isReviewMarkOf(mark, commentId))) {
      collected.push({ from: pos, to: pos + node.nodeSize, node, drop: dropFlag(node, commentId, dropped) });
      if (isOpenBlank(node)) openBlank = true;
    }
    return false;
  });
  if (collected.length === 0) return false;
  if (mode === "accept" && openBlank) return false;

  // Dropping every inline node of a block leaves an empty block, which goes too.
  // A whole replacement may also have inserted blocks without inline content
  // (a divider, an empty paragraph) between its inserted blocks; nothing marks
  // them, so rejecting counts them as dropped when dropped siblings enclose them.
  const enclosedCount = mode !== "accept";
  const memo = new Map<PmNode, boolean>();
  const childFlags = (parent: PmNode): boolean[] => {
    const flags: boolean[] = [];
    parent.forEach((child) => flags.push(whollyDropped(child)));
    if (enclosedCount) {
      const first = flags.indexOf(true);
      const last = flags.lastIndexOf(true);
      for (let i = first + 1; i < last; i++) if (!flags[i] && !holdsInlineContent(parent.child(i))) flags[i] = true;
    }
    return flags;
  };
  const whollyDropped = (node: PmNode): boolean => {
    if (node.isInline) return dropFlag(node, commentId, dropped);
    if (node.childCount === 0) return false;
    const cached = memo.get(node);
    if (cached !== undefined) return cached;
    const result = childFlags(node).every(Boolean);
    memo.set(node, result);
    return result;
  };

  const removals: Range[] = [];
  const walk = (parent: PmNode, contentStart: number) => {
    const flags = childFlags(parent);
    parent.forEach((child, offset, index) => {
      const from = contentStart + offset;
      if (child.isText) return;
      if (flags[index]) {
        const role = child.type.spec.tableRole;
        if (role === "cell" || role === "header_cell") {
          // A cell keeps one (emptied) block.
          if (child.childCount > 1) removals.push({ from: from + 1 + child.child(0).nodeSize, to: from + child.nodeSize - 1 });
        } else removals.push({ from, to: from + child.nodeSize });
        return;
      }
      if (!child.isInline) walk(child, from + 1);
    });
  };
  walk(doc, 0);

  const insideRemoval = (range: Range) => removals.some((removal) => removal.from <= range.from && range.to <= removal.to);
  type Work = { from: number; to: number; run: () => void };
  const work: Work[] = removals.map((range) => ({ ...range, run: () => tr.delete(range.from, range.to) }));
  for (const item of collected) {
    if (insideRemoval(item)) continue;
    if (item.drop) {
      work.push({ from: item.from, to: item.to, run: () => tr.delete(item.from, item.to) });
      continue;
    }
    work.push({ from: item.from, to: item.to, run: () => cleanNode(tr, doc, item.node, item.from, item.to, commentId, mode) });
  }
  work.sort((a, b) => b.from - a.from);
  for (const item of work) item.run();
  return true;
}

function cleanNode(tr: Transaction, doc: PmNode, node: PmNode, from: number, to: number, commentId: string, mode: ResolveMode): void {
  if (node.type.name === "changeBlank") {
    const content = acceptedBlankContent(node, commentId);
    if (content) tr.replaceWith(from, to, content);
    else tr.delete(from, to);
    return;
  }
  const parent = doc.resolve(from).parent;
  const strippedTypes = ["comment", "insertion", "deletion"].filter((name) => mode !== "revert" || name !== "comment");
  const allowsStripped = strippedTypes.every((name) => parent.type.allowsMarkType(doc.type.schema.marks[name]!));
  if (!allowsStripped && node.isText) {
    const marks = node.marks.filter((mark) => parent.type.allowsMarkType(mark.type) && !isStripped(mark, commentId, mode));
    tr.replaceWith(from, to, doc.type.schema.text(node.text!, marks));
    return;
  }
  for (const mark of node.marks) if (isStripped(mark, commentId, mode)) tr.removeMark(from, to, mark);
}

export function resolveChangeInEditor(editor: Editor, commentId: string, mode: ResolveMode): boolean {
  const tr = editor.state.tr;
  closeHistory(tr);
  if (!resolveChange(tr, commentId, mode)) return false;
  return dispatchTaken(editor, tr);
}

export const acceptChange = (editor: Editor, commentId: string) => resolveChangeInEditor(editor, commentId, "accept");
export const rejectChange = (editor: Editor, commentId: string) => resolveChangeInEditor(editor, commentId, "reject");
export const revertChange = (editor: Editor, commentId: string) => resolveChangeInEditor(editor, commentId, "revert");
