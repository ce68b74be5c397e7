import type { Editor, JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { DocumentSession } from "../session/documentSession";
import { comment, doc, inserted, makeEditor, paragraph, text } from "./testDocs";
import { HeldBlanks, commentsMissingBlanks, heldBlanks, restoreBlanks, saveBlankAnchors, type BlankAnchor } from "./blankAnchors";
import { ChangeBlankView, setBlankValue } from "./blanks";
import { listBlanks } from "../changes/proposalBlanks";

const marks = [comment("c1"), inserted("c1", "p1")];
const proposed = (value: string) => text(value, ...marks);
const blank = (id: string, value: string | null = null, extra: JSONContent["marks"] = []) => ({
  type: "changeBlank",
  attrs: { id, label: id, value },
  marks: [...marks, ...(extra ?? [])],
});

const editorOf = (content: JSONContent) => makeEditor(content, { slots: { blanks: [ChangeBlankView, HeldBlanks] } });

function save(editor: Editor) {
  return saveBlankAnchors(editor.state.doc, heldBlanks(editor.state));
}

/** Saves the editor's document and opens it again in a fresh editor. */
function reopen(editor: Editor, change: (json: JSONContent) => JSONContent = (json) => json) {
  const saved = save(editor);
  const next = editorOf(change(saved.doc.toJSON()));
  const failed = restoreBlanks(next, saved.anchors);
  return { next, failed, anchors: saved.anchors };
}

const blanksOf = (editor: Editor) => listBlanks(editor.state.doc).map(({ id, value, pos }) => ({ id, value, pos }));

describe("saving blanks as anchors", () => {
  it("takes blanks out of the saved tree and records their context", () => {
    const editor = editorOf(doc(paragraph(text("Dear "), proposed("Ms "), blank("b1", "Ada"), proposed(", on "), blank("b2"), proposed("."))));
    const { doc: saved, anchors } = save(editor);
    expect(saved.textContent).toBe("Dear Ms Ada, on .");
    expect(anchors.map(({ id, pos, before, after, value }) => ({ id, pos, before, after, value }))).toEqual([
      { id: "b1", pos: 9, before: "Ms ", after: ", on .", value: "Ada" },
      { id: "b2", pos: 17, before: "Ms Ada, on ", after: ".", value: undefined },
    ]);
    expect(anchors[0]).toMatchObject({ commentId: "c1", proposalId: "p1", slot: { path: "paragraph", prev: null, next: null, index: [0], following: 0 } });
    expect(anchors[0]!.marks).toBeUndefined();
    expect(save(editor)).toBe(save(editor));
  });
});

describe("restoring blanks", () => {
  it("brings filled and open blanks back where they stood", () => {
    const original = editorOf(doc(paragraph(proposed("On "), blank("b1", "May 2"), proposed(" we met "), blank("b2"), proposed("."))));
    const { next, failed } = reopen(original);
    expect(failed.size).toBe(0);
    expect(blanksOf(next)).toEqual(blanksOf(original));
    expect(heldBlanks(next.state)).toEqual([]);
  });

  it("keeps two blanks saved at one position in their saved order", () => {
    const original = editorOf(doc(paragraph(proposed("Between "), blank("b1"), blank("b2"), proposed(" here"))));
    const { next } = reopen(original);
    expect(blanksOf(next).map((b) => b.id)).toEqual(["b1", "b2"]);
  });

  it("holds a blank whose context changed outside the program, saves it refused, and drops it when its region is edited", () => {
    const original = editorOf(doc(paragraph(proposed("We meet on "), blank("b1"), proposed(" soon.")), paragraph(text("Other text"))));
    const edited = (json: JSONContent) => {
      json.content![0]!.content![0]!.text = "We gather on ";
      return json;
    };
    const { next, failed } = reopen(original, edited);
    expect([...failed]).toEqual(["c1"]);
    const proposal = { role: "agent" as const, kind: "proposal" as const, text: "t", ts: 1, proposalId: "p1", blanks: [{ id: "b1" }] };
    const record = { id: "c1", mode: "edit" as const, status: "proposed" as const, messages: [proposal as never] };
    expect(commentsMissingBlanks(next.state.doc, [record, { ...record, id: "c2", archivedAt: 5 }])).toEqual(["c1"]);
    expect(commentsMissingBlanks(original.state.doc, [record])).toEqual([]);
    expect(listBlanks(next.state.doc)).toEqual([]);
    expect(heldBlanks(next.state)).toHaveLength(1);
    const saved = save(next).anchors;
    expect(saved).toEqual([expect.objectContaining({ id: "b1", refused: true, pos: 12 })]);

    // Edits outside the comment's region leave it held; typing inside drops it.
    next.commands.insertContentAt(next.state.doc.content.size - 1, "!");
    expect(heldBlanks(next.state)).toHaveLength(1);
    next.commands.insertContentAt(3, "x");
    expect(heldBlanks(next.state)).toHaveLength(0);
    expect(save(next).anchors).toEqual([]);
  });

  it("keeps a held blank while another blank of its comment is filled", () => {
    const original = editorOf(doc(paragraph(proposed("A "), blank("b1"), proposed(" and "), blank("b2"), proposed(" end"))));
    const saved = save(original);
    const anchors = saved.anchors.map((anchor) => (anchor.id === "b1" ? { ...anchor, before: "changed " } : anchor));
    const next = editorOf(saved.doc.toJSON());
    restoreBlanks(next, anchors);
    expect(heldBlanks(next.state)).toHaveLength(1);
    expect(setBlankValue(next, "b2", "Bob")).toBe(true);
    expect(heldBlanks(next.state)).toHaveLength(1);
  });

  it.each([
    ["a refused anchor", (anchor: BlankAnchor) => ({ ...anchor, refused: true })],
    ["a mark that cannot be read", (anchor: BlankAnchor) => ({ ...anchor, marks: [{ type: "underline" }] })],
    ["marks that exclude each other", (anchor: BlankAnchor) => ({ ...anchor, marks: [{ type: "bold" }, { type: "code" }] })],
    ["a position past the end", (anchor: BlankAnchor) => ({ ...anchor, pos: 999 })],
  ])("refuses %s", (_label, change) => {
    const original = editorOf(doc(paragraph(proposed("A "), blank("b1"), proposed(" end"))));
    const saved = save(original);
    const next = editorOf(saved.doc.toJSON());
    const failed = restoreBlanks(next, saved.anchors.map(change));
    expect([...failed]).toEqual(["c1"]);
    expect(listBlanks(next.state.doc)).toEqual([]);
  });

  it("drops a repeated id and reports its comment", () => {
    const original = editorOf(doc(paragraph(proposed("A "), blank("b1"), proposed(" end"))));
    const saved = save(original);
    const next = editorOf(saved.doc.toJSON());
    const failed = restoreBlanks(next, [saved.anchors[0]!, { ...saved.anchors[0]!, pos: 2 }]);
    expect([...failed]).toEqual(["c1"]);
    expect(blanksOf(next)).toEqual([{ id: "b1", value: null, pos: 3 }]);
    expect(heldBlanks(next.state)).toEqual([]);
  });

  it("restores saved marks besides the comment's own", () => {
    const original = editorOf(doc(paragraph(proposed("A "), blank("b1", null, [{ type: "bold" }]), proposed(" end"))));
    const { next } = reopen(original);
    expect(listBlanks(next.state.doc)[0]!.node.marks.map((mark) => mark.type.name).sort()).toEqual(["bold", "comment", "insertion"]);
  });
});

describe("anchors of the older form (no index in the slot)", () => {
  const older = (anchors: BlankAnchor[]) =>
    anchors.map(({ slot, ...anchor }) => ({ ...anchor, slot: { path: slot!.path, prev: slot!.prev, next: slot!.next } }));
  const cell = (...content: JSONContent[]) => ({ type: "tableCell", content: [paragraph(...content)] });

  it("is refused where its context fits two empty paragraphs", () => {
    const original = editorOf(doc(paragraph(proposed("Intro")), paragraph(blank("b1")), paragraph(), paragraph(proposed("Outro"))));
    const saved = save(original);
    const next = editorOf(saved.doc.toJSON());
    expect([...restoreBlanks(next, older(saved.anchors))]).toEqual(["c1"]);
    expect(listBlanks(next.state.doc)).toEqual([]);
    // The current form, with its index, goes back.
    const current = editorOf(saved.doc.toJSON());
    expect(restoreBlanks(current, saved.anchors).size).toBe(0);
    expect(blanksOf(current)).toEqual(blanksOf(original));
  });

  it("is restored in one of two empty cells of one table row", () => {
    const table = { type: "table", content: [{ type: "tableRow", content: [cell(blank("b1")), cell()] }] };
    const original = editorOf(doc(paragraph(proposed("Intro")), table, paragraph(proposed("Outro"))));
    const saved = save(original);
    const next = editorOf(saved.doc.toJSON());
    expect(restoreBlanks(next, older(saved.anchors)).size).toBe(0);
    expect(blanksOf(next)).toEqual(blanksOf(original));
  });
});

describe("blanks in the document session", () => {
  it("saves the document without blank nodes and with the anchors, reusing them while nothing changed", () => {
    const editor = editorOf(doc(paragraph(proposed("On "), blank("b1", "May"), proposed(" we met."))));
    const session = new DocumentSession();
    session.attach(editor);
    const file = session.read().file!;
    expect(JSON.stringify(file.doc)).not.toContain("changeBlank");
    expect(file.blanks).toEqual([expect.objectContaining({ id: "b1", value: "May", before: "On ", after: " we met." })]);
    session.commit();
    expect(session.read().file!.blanks).toBe(file.blanks);
  });
});
