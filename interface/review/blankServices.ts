import type { Editor } from "@tiptap/core";
import { closeHistory } from "@tiptap/pm/history";
import type { Node as PmNode } from "@tiptap/pm/model";
import { listBlanks } from "../changes/proposalBlanks";
import { NodeCache } from "../changes/nodeCaches";

// What the review controller and cards need of fill-in blanks: counting them per
// comment, the notice that asks to fill them, and setting a value.

export interface BlankCount {
  open: number;
  filled: number;
}

function blankOwner(node: PmNode): string | null {
  const insertion = node.marks.find((mark) => mark.type.name === "insertion");
  if (typeof insertion?.attrs.commentId === "string") return insertion.attrs.commentId;
  const comment = node.marks.find((mark) => mark.type.name === "comment");
  return typeof comment?.attrs.commentId === "string" ? comment.attrs.commentId : null;
}

const countCache = new NodeCache<Map<string, BlankCount>>();

export function blankCountsOf(doc: PmNode): Map<string, BlankCount> {
  const cached = countCache.get(doc);
  if (cached) return cached;
  const counts = new Map<string, BlankCount>();
  for (const { node } of listBlanks(doc)) {
    const owner = blankOwner(node);
    if (owner === null) continue;
    const count = counts.get(owner) ?? { open: 0, filled: 0 };
    if (node.attrs.value == null) count.open++;
    else count.filled++;
    counts.set(owner, count);
  }
  countCache.set(doc, counts);
  return counts;
}

export function blankCountOf(doc: PmNode, commentId: string): BlankCount {
  return blankCountsOf(doc).get(commentId) ?? { open: 0, filled: 0 };
}

export function fillFirstNotice(count: number): string {
  return count === 1 ? "Fill the blank first — or refine or reject this change" : `Fill the ${count} blanks first — or refine or reject this change`;
}

// A blank marker start ("[[", spaces, "blank", spaces, ":") or an opening blanks fence.
const BLANK_SYNTAX = /\[\[\s*blank\s*:|```+\s*korvel-blanks/i;

export function normaliseBlankValue(text: string): string | null {
  const value = text.replace(/\s+/g, " ").trim();
  if (value === "" || value.length > 200 || BLANK_SYNTAX.test(value) || /[\uE000-\uF8FF]/.test(value)) return null;
  return value;
}

export function setBlankValue(editor: Editor, blankId: string, value: string | null): boolean {
  let found: { pos: number; node: PmNode } | null = null;
  editor.state.doc.descendants((node, pos) => {
    if (found) return false;
    if (node.type.name === "changeBlank" && node.attrs.id === blankId) found = { pos, node };
    return !found;
  });
  if (!found) return false;
  const { pos, node } = found as { pos: number; node: PmNode };
  if (node.attrs.value === value) return true;
  const before = editor.state;
  const tr = editor.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, value }, node.marks);
  closeHistory(tr);
  editor.view.dispatch(tr);
  return editor.state !== before;
}
