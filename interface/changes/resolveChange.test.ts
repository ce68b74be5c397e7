import { describe, expect, it } from "vitest";
import { undo } from "@tiptap/pm/history";
import type { JSONContent } from "@tiptap/core";
import { applyProposalInEditor } from "../editor/changeMarkdown";
import { cleanForExport } from "./exportCleaning";
import { exportMarkdown } from "../editor/changeMarkdown";
import { acceptChange, rejectChange, revertChange } from "./resolveChange";
import { hasTrackedChange } from "./reviewMarkQueries";
import { bulletList, comment, deleted, describeText, doc, inserted, makeEditor, paragraph, text } from "../editor/testDocs";

const C = "c1";

const proposedCat = () => {
  const editor = makeEditor(doc(paragraph(text("The "), text("cat", comment(C)), text(" sat."))));
  applyProposalInEditor(editor, C, "dog");
  return editor;
};

describe("resolving a word change", () => {
  it.each([
    ["accept", acceptChange, [["The dog sat."]]],
    ["reject", rejectChange, [["The cat sat."]]],
    ["revert", revertChange, [["The ", "cat [comment:c1]", " sat."]]],
  ] as const)("%s", (_mode, resolve, expected) => {
    const editor = proposedCat();
    expect(resolve(editor, C)).toBe(true);
    expect(describeText(editor)).toEqual(expected);
  });

  it("answers false for a second accept, and undo brings the proposal back", () => {
    const editor = proposedCat();
    const proposed = editor.state.doc;
    expect(acceptChange(editor, C)).toBe(true);
    expect(acceptChange(editor, C)).toBe(false);
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.eq(proposed)).toBe(true);
    expect(hasTrackedChange(editor, C)).toBe(true);
  });

  it("leaves a second comment's marks on the same text", () => {
    const editor = makeEditor(doc(paragraph(text("cat", comment(C), comment("c2")))));
    applyProposalInEditor(editor, C, "dog");
    acceptChange(editor, C);
    expect(describeText(editor)).toEqual([["dog"]]);
    const other = makeEditor(doc(paragraph(text("cat", comment(C), comment("c2")))));
    applyProposalInEditor(other, C, "dog");
    rejectChange(other, C);
    expect(describeText(other)).toEqual([["cat [comment:c2]"]]);
  });
});

describe("resolving a whole replacement", () => {
  const replaced = (proposal: string) => {
    const editor = makeEditor(doc(paragraph(text("Old one", comment(C))), paragraph(text("Old two", comment(C))), paragraph(text("Tail"))));
    applyProposalInEditor(editor, C, proposal);
    return editor;
  };

  it("accept removes the old paragraphs whole and keeps the new ones", () => {
    const editor = replaced("New one\n\nNew two\n\nNew three");
    acceptChange(editor, C);
    expect(describeText(editor)).toEqual([["New one"], ["New two"], ["New three"], ["Tail"]]);
  });

  it("reject removes the new blocks, and the unmarked divider inserted among them", () => {
    const editor = replaced("New one\n\n---\n\nNew two\n\nNew three");
    expect(editor.state.doc.childCount).toBe(7);
    rejectChange(editor, C);
    expect(editor.state.doc.toJSON().content.map((n: JSONContent) => n.type)).toEqual(["paragraph", "paragraph", "paragraph"]);
    expect(describeText(editor)).toEqual([["Old one"], ["Old two"], ["Tail"]]);
  });
});

describe("emptied containers", () => {
  const cell = (...content: JSONContent[]) => ({ type: "tableCell", content });
  const table = (...rows: JSONContent[][]) => ({ type: "table", content: rows.map((cells) => ({ type: "tableRow", content: cells })) });

  it("keeps one empty block in a dropped cell and drops a row whose every cell goes", () => {
    const editor = makeEditor(doc(
      table(
        [cell(paragraph(text("a", comment(C), deleted(C))), paragraph(text("b", comment(C), deleted(C)))), cell(paragraph(text("keep")))],
        [cell(paragraph(text("c", comment(C), deleted(C)))), cell(paragraph(text("d", comment(C), deleted(C))))],
      ),
      paragraph(text("x", comment(C), inserted(C))),
    ));
    acceptChange(editor, C);
    const result = editor.state.doc.child(0);
    expect(result.childCount).toBe(1);
    expect(result.child(0).child(0).childCount).toBe(1);
    expect(result.child(0).child(0).textContent).toBe("");
    expect(editor.state.doc.child(1).textContent).toBe("x");
  });

  it("drops a list whose every item goes, and keeps a surviving item", () => {
    const gone = makeEditor(doc(bulletList([paragraph(text("a", comment(C), inserted(C)))], [paragraph(text("b", comment(C), inserted(C)))]), paragraph(text("rest"))));
    rejectChange(gone, C);
    expect(describeText(gone)).toEqual([["rest"]]);
    const kept = makeEditor(doc(bulletList([paragraph(text("a", comment(C), inserted(C)))], [paragraph(text("b"))])));
    rejectChange(kept, C);
    expect(kept.state.doc.child(0).childCount).toBe(1);
  });
});

describe("blanks in a change", () => {
  const withBlank = (value: string | null) =>
    makeEditor(doc(paragraph(
      text("Due ", comment(C), inserted(C)),
      { type: "changeBlank", attrs: { id: "b1", label: "date", value }, marks: [comment(C), inserted(C)] },
      text("old", comment(C), deleted(C)),
    )));

  it("refuses an accept while a blank is open and writes a filled blank as text", () => {
    const open = withBlank(null);
    const before = open.state.doc;
    expect(acceptChange(open, C)).toBe(false);
    expect(open.state.doc).toBe(before);
    const filled = withBlank("3 March");
    expect(acceptChange(filled, C)).toBe(true);
    expect(describeText(filled)).toEqual([["Due 3 March"]]);
  });

  it("drops blanks on reject and revert, filled or open", () => {
    for (const value of [null, "x"]) {
      const editor = withBlank(value);
      rejectChange(editor, C);
      expect(describeText(editor)).toEqual([["old"]]);
    }
  });
});

describe("cleanForExport", () => {
  it("drops pending insertions, blanks and every review and privacy mark", () => {
    const input = doc(
      paragraph(text("kept", comment(C), { type: "private", attrs: { kind: "MANUAL", run: "r1" } }), text("new", inserted(C)), text("old", deleted(C))),
      paragraph(),
      paragraph(text("only new", inserted(C))),
      bulletList([paragraph(text("inserted item", inserted(C)))], [paragraph(text("item"))]),
    );
    const withTerms = { ...input, attrs: { korvelPrivateTerms: [{ value: "x" }] } };
    expect(cleanForExport(withTerms)).toEqual(doc(
      paragraph(text("kept"), text("old")),
      paragraph(),
      bulletList([paragraph(text("item"))]),
    ));
    expect(withTerms.attrs.korvelPrivateTerms).toHaveLength(1);
  });

  it("gives a document whose only paragraph was inserted one empty paragraph", () => {
    expect(cleanForExport(doc(paragraph(text("all new", inserted(C)))))).toEqual(doc(paragraph()));
    expect(exportMarkdown(doc(paragraph(text("  The "), text("cat", comment(C)), text(" sat.  "))))).toBe("The cat sat.");
  });
});
