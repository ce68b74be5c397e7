import type { Node as PmNode } from "@tiptap/pm/model";
import { Transform } from "@tiptap/pm/transform";
import { nextPrivateRunId } from "./privacyMarks";

// A document read from elsewhere carries its private terms as a list: every
// place the text says one of them is marked private again, so nothing derived
// from the document can show them.

/** The document with every occurrence of each (term, kind) marked private; text already private stays as it is. */
export function markPrivateTerms(doc: PmNode, terms: readonly (readonly [string, string])[]): PmNode {
  const type = doc.type.schema.marks.private;
  const wanted = terms.filter(([value]) => value !== "");
  if (!type || wanted.length === 0) return doc;
  // Longer terms first, so a term inside another marks nothing of its own there.
  const ordered = [...wanted].sort((a, b) => b[0].length - a[0].length);
  const tr = new Transform(doc);
  doc.descendants((block, blockPos) => {
    if (!block.isTextblock) return true;
    // The block's text with one placeholder per inline atom, so offsets map to positions.
    let text = "";
    const kept: boolean[] = [];
    block.forEach((child) => {
      const piece = child.isText ? child.text! : "\ufffc".repeat(child.nodeSize);
      const keep = !child.isText || type.isInSet(child.marks) !== undefined;
      text += piece;
      for (let i = 0; i < piece.length; i++) kept.push(keep);
    });
    const claimed = new Array<boolean>(text.length).fill(false);
    for (const [value, kind] of ordered) {
      for (let at = text.indexOf(value); at !== -1; at = text.indexOf(value, at + 1)) {
        const end = at + value.length;
        if (claimed.slice(at, end).some(Boolean)) continue;
        claimed.fill(true, at, end);
        for (let from = at; from < end; ) {
          if (kept[from]) {
            from++;
            continue;
          }
          let to = from;
          while (to < end && !kept[to]) to++;
          tr.addMark(blockPos + 1 + from, blockPos + 1 + to, type.create({ kind, run: nextPrivateRunId() }));
          from = to;
        }
      }
    }
    return false;
  });
  return tr.doc;
}
