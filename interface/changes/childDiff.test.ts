import type { Editor, JSONContent } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { afterEach, describe, expect, it, vi } from "vitest";
import { blankCountsOf } from "../review/blankServices";
import { commentSpans, commentedText, commentsWithChanges, liveProposalIdOf, renderedProposal } from "./reviewMarkQueries";
import { bulletList, comment, deleted, destroyTestEditors, doc, inserted, makeEditor, paragraph, text } from "../editor/testDocs";
import { saveBlankAnchors } from "../editor/blankAnchors";
import { blankCounts } from "../editor/blanks";
import { holdsBlank, listBlanks } from "./proposalBlanks";
import { childWindow } from "./childDiff";
import { MermaidPreviews, mermaidKey, sourceDecorations, toggleDiagramSource } from "../editor/diagrams";
import { storedDocumentJson } from "../editor/storedJson";

// Diagrams stay unrendered here: every Mermaid block shows its source unless toggled.
vi.mock("mermaid", () => ({ default: { initialize: () => {}, render: () => new Promise(() => {}) } }));

afterEach(() => destroyTestEditors());

const blank = (id: string, commentId: string, value: string | null = null): JSONContent => ({
  type: "changeBlank",
  attrs: { id, label: `label ${id}`, value },
  marks: [comment(commentId), inserted(commentId, "p1")],
});
const mermaid = (source: string): JSONContent => ({ type: "codeBlock", attrs: { language: "mermaid" }, content: [text(source)] });

function startDoc(): JSONContent {
  return doc(
    paragraph(text("zero")),
    paragraph(text("one "), text("commented", comment("c1"))),
    paragraph(text("two", comment("c1")), text(" new", comment("c1"), inserted("c1", "p1"))),
    mermaid("graph A"),
    paragraph(text("Meet ", comment("c2")), blank("b1", "c2"), text(" old", comment("c2"), deleted("c2", "p2"))),
    paragraph(text("five")),
    bulletList([paragraph(text("item", comment("c3"))), mermaid("graph B")], [paragraph(blank("b2", "c3", "filled"))]),
    paragraph(text("last")),
    // A comment that starts with a filled blank and skips an unmarked block.
    paragraph(blank("b4", "c6", "Ada"), text(" is first", comment("c6"))),
    paragraph(text("gap")),
    paragraph(text("end", comment("c6"), inserted("c6", "p6"))),
  );
}

/** Position of the start of the content of the n-th top-level block. */
const inside = (doc: PmNode, n: number) => {
  let pos = 0;
  for (let i = 0; i < n; i++) pos += doc.child(i).nodeSize;
  return pos + 1;
};

type Edit = [string, (tr: Transaction) => void];

// Edits of every shape an editing session makes: typing, splitting, joining,
// block inserts and deletes at both ends, mark changes, blank fills, several
// steps at once, nested blocks and a whole replacement.
const edits: Edit[] = [
  ["type inside a plain block", (tr) => tr.insertText("x", inside(tr.doc, 5) + 2)],
  ["type at the end of a commented block", (tr) => tr.insertText("y", inside(tr.doc, 2) + tr.doc.child(2).content.size)],
  ["split a commented block", (tr) => tr.split(inside(tr.doc, 1) + 6)],
  ["join two blocks", (tr) => tr.delete(inside(tr.doc, 2) - 2, inside(tr.doc, 2))],
  ["insert a block at the start", (tr) => tr.insert(0, tr.doc.type.schema.nodeFromJSON(paragraph(text("first", comment("c4")))))],
  ["insert a block with a blank at the end", (tr) => tr.insert(tr.doc.content.size, tr.doc.type.schema.nodeFromJSON(paragraph(blank("b3", "c4"))))],
  ["fill a blank", (tr) => {
    let at = -1;
    tr.doc.descendants((node, pos) => void (node.type.name === "changeBlank" && node.attrs.id === "b1" && (at = pos)));
    tr.setNodeMarkup(at, undefined, { ...tr.doc.nodeAt(at)!.attrs, value: "Ada" }, tr.doc.nodeAt(at)!.marks);
  }],
  ["comment two blocks", (tr) => tr.addMark(inside(tr.doc, 5), inside(tr.doc, 6) + 2, tr.doc.type.schema.marks.comment!.create({ commentId: "c5" }))],
  ["drop a tracked change", (tr) => tr.removeMark(0, tr.doc.content.size, tr.doc.type.schema.marks.deletion!)],
  ["type inside a list item", (tr) => tr.insertText("z", inside(tr.doc, 7) + 3)],
  ["type in a Mermaid block", (tr) => tr.insertText(" --> C", inside(tr.doc, 4) + 7)],
  ["edit two places at once", (tr) => tr.insertText("a", inside(tr.doc, 1)).insertText("b", inside(tr.doc, tr.doc.childCount - 1))],
  ["delete a block with a blank", (tr) => tr.delete(inside(tr.doc, 5) - 1, inside(tr.doc, 6) - 1)],
  ["delete the first block", (tr) => tr.delete(0, tr.doc.child(0).nodeSize)],
  ["replace the whole document", (tr) => tr.replaceWith(0, tr.doc.content.size, tr.doc.type.schema.nodeFromJSON(startDoc()).content)],
];

function answers(doc: PmNode) {
  return {
    json: storedDocumentJson(doc),
    holdsBlank: holdsBlank(doc),
    blanks: listBlanks(doc).map(({ id, label, value, pos, commentId, blockPos, block }) => ({ id, label, value, pos, commentId, blockPos, block: block.toJSON() })),
    blankCounts: [...blankCounts(doc)],
    blankCountsOf: [...blankCountsOf(doc)],
    spans: [...commentSpans(doc)],
    changes: [...commentsWithChanges(doc)],
    saved: ((saved) => ({ doc: saved.doc.toJSON(), anchors: saved.anchors }))(saveBlankAnchors(doc, [])),
    comments: ["c1", "c2", "c3", "c4", "c5", "c6"].map((id) => [commentedText(doc, id), renderedProposal(doc, id), liveProposalIdOf(doc, id)]),
  };
}

const decorationsOf = (set: ReturnType<typeof sourceDecorations>) => set.find().map(({ from, to, spec }) => ({ from, to, spec }));

describe("answers carried over from the previous version of a document", () => {
  it("equal a computation from scratch after every edit of a sequence", () => {
    const editor = makeEditor(startDoc());
    // Walks limited to the comment's stretch still count the unmarked block between its pieces and see a leading blank.
    expect([commentedText(editor, "c6"), renderedProposal(editor, "c6"), liveProposalIdOf(editor, "c6")]).toEqual([" is first", "Ada is first\n\nend", null]);
    expect(liveProposalIdOf(editor, "c1")).toBe("p1");
    const seen: { name: string; doc: PmNode; answers: ReturnType<typeof answers> }[] = [{ name: "start", doc: editor.state.doc, answers: answers(editor.state.doc) }];
    for (const [name, edit] of edits) {
      const tr = editor.state.tr;
      edit(tr);
      editor.view.dispatch(tr);
      seen.push({ name, doc: editor.state.doc, answers: answers(editor.state.doc) });
    }
    // The references come last, from copies that share no node with the edited documents.
    for (const { name, doc, answers: carried } of seen) {
      const copy = doc.type.schema.nodeFromJSON(doc.toJSON());
      expect({ name, ...carried }).toEqual({ name, ...answers(copy) });
    }
  });

  it("keeps the Mermaid source decorations equal to a full computation", () => {
    const editor: Editor = makeEditor(startDoc(), { slots: { codeBlock: [MermaidPreviews] } });
    toggleDiagramSource(editor.view, inside(editor.state.doc, 3) - 1);
    expect(mermaidKey.getState(editor.state)!.toggled).toHaveLength(1);
    for (const [name, edit] of edits) {
      const tr = editor.state.tr;
      edit(tr);
      editor.view.dispatch(tr);
      const state = mermaidKey.getState(editor.state)!;
      expect({ name, decorations: decorationsOf(state.decorations) }).toEqual({ name, decorations: decorationsOf(sourceDecorations(editor.state.doc, state.toggled)) });
    }
  });

  it("finds the changed window of children by identity from both ends", () => {
    const editor = makeEditor(startDoc());
    const before = editor.state.doc;
    editor.view.dispatch(editor.state.tr.split(inside(before, 1) + 2));
    expect(childWindow(before, editor.state.doc)).toEqual({ start: 1, endBefore: 2, endAfter: 3 });
    expect(childWindow(before, before)).toEqual({ start: before.childCount, endBefore: before.childCount, endAfter: before.childCount });
    editor.view.dispatch(editor.state.tr.delete(0, editor.state.doc.content.size));
    expect(childWindow(before, editor.state.doc)).toEqual({ start: 0, endBefore: before.childCount, endAfter: 1 });
  });
});
