import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { afterEach, describe, expect, it } from "vitest";
import { blankCountsOf, type BlankCount } from "./blankServices";
import { commentSpans, type Piece } from "../changes/reviewMarkQueries";
import { bulletList, comment, doc, inserted, makeEditor, paragraph, text, destroyTestEditors } from "../editor/testDocs";

// The document-wide answers are assembled from parts cached per top-level
// block; after any edit they must equal a walk over the whole document.

function spansFromScratch(root: PmNode): Map<string, Piece> {
  const spans = new Map<string, Piece>();
  root.descendants((node, pos) => {
    for (const mark of node.isText ? node.marks : []) {
      if (mark.type.name !== "comment") continue;
      const id = mark.attrs.commentId as string;
      const span = spans.get(id);
      spans.set(id, { from: Math.min(span?.from ?? pos, pos), to: Math.max(span?.to ?? 0, pos + node.nodeSize) });
    }
    return true;
  });
  return spans;
}

function countsFromScratch(root: PmNode): Map<string, BlankCount> {
  const counts = new Map<string, BlankCount>();
  root.descendants((node) => {
    if (node.type.name !== "changeBlank") return true;
    const owner = (node.marks.find((m) => m.type.name === "insertion") ?? node.marks.find((m) => m.type.name === "comment"))?.attrs.commentId as string | undefined;
    if (owner === undefined) return false;
    const count = counts.get(owner) ?? { open: 0, filled: 0 };
    if (node.attrs.value == null) count.open++;
    else count.filled++;
    counts.set(owner, count);
    return false;
  });
  return counts;
}

const blank = (id: string, commentId: string, value: string | null = null) => ({
  type: "changeBlank",
  attrs: { id, label: id, value },
  marks: [comment(commentId), inserted(commentId, "p1")],
});

const positionOf = (editor: Editor, word: string) => {
  let found = -1;
  editor.state.doc.descendants((node, pos) => {
    if (found < 0 && node.isText && node.text!.includes(word)) found = pos + node.text!.indexOf(word);
    return found < 0;
  });
  return found;
};

afterEach(destroyTestEditors);

describe("per-block summaries of comments and blanks", () => {
  it("equal a walk over the whole document after each edit of a sequence", () => {
    const editor = makeEditor(
      doc(
        paragraph(text("alpha "), text("one", comment("c1"))),
        bulletList([paragraph(text("beta", comment("c1")), blank("b1", "c2"))], [paragraph(text("gamma", comment("c2")))]),
        paragraph(text("delta "), blank("b2", "c2", "filled"), text(" epsilon", comment("c3"))),
        paragraph(text("zeta")),
      ),
    );
    const edits: [string, (e: Editor) => void][] = [
      ["typing inside a commented word", (e) => e.commands.insertContentAt(positionOf(e, "one") + 1, "xx")],
      ["typing before every comment", (e) => e.commands.insertContentAt(1, "lead ")],
      ["commenting text in another block", (e) => e.chain().setTextSelection({ from: positionOf(e, "zeta"), to: positionOf(e, "zeta") + 4 }).setMark("comment", { commentId: "c4" }).run()],
      ["splitting a commented block", (e) => e.chain().setTextSelection(positionOf(e, "gamma") + 2).splitBlock().run()],
      ["joining blocks across comments", (e) => e.chain().setTextSelection({ from: positionOf(e, "one"), to: positionOf(e, "delta") + 2 }).deleteSelection().run()],
      ["removing a comment's mark", (e) => e.chain().selectAll().unsetMark("comment").run()],
      ["adding a blank in a new block", (e) => e.commands.insertContentAt(e.state.doc.content.size, paragraph(blank("b3", "c5")))],
      ["filling a blank", (e) => {
        e.state.doc.descendants((node, pos) => {
          if (node.type.name === "changeBlank" && node.attrs.value == null) e.view.dispatch(e.state.tr.setNodeAttribute(pos, "value", "now"));
          return true;
        });
      }],
      ["undoing", (e) => e.commands.undo()],
      ["inserting a block at the start", (e) => e.commands.insertContentAt(0, paragraph(text("new", comment("c6"))))],
      ["deleting the first two blocks", (e) => e.commands.deleteRange({ from: 0, to: e.state.doc.child(0).nodeSize + e.state.doc.child(1).nodeSize })],
    ];
    const check = (label: string) => {
      expect([...commentSpans(editor.state.doc)], label).toEqual([...spansFromScratch(editor.state.doc)]);
      expect([...blankCountsOf(editor.state.doc)], label).toEqual([...countsFromScratch(editor.state.doc)]);
    };
    check("at the start");
    expect(blankCountsOf(editor.state.doc).get("c2")).toEqual({ open: 1, filled: 1 });
    for (const [label, edit] of edits) {
      const before = editor.state.doc;
      edit(editor);
      expect(editor.state.doc, label).not.toBe(before);
      check(label);
    }
    const other = makeEditor(doc(paragraph(text("elsewhere", comment("c9"))), paragraph(blank("b9", "c9"))));
    expect([...commentSpans(other.state.doc)]).toEqual([...spansFromScratch(other.state.doc)]);
    expect([...blankCountsOf(other.state.doc)]).toEqual([...countsFromScratch(other.state.doc)]);
    editor.commands.insertContentAt(1, "back ");
    check("back in the first document");
  });
});
