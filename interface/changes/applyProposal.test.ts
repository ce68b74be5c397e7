import { describe, expect, it } from "vitest";
import { undo } from "@tiptap/pm/history";
import { setMutationHold } from "../editor/mutationHold";
import { checkCommentPieces, SEPARATE_PIECES, BLANK_IN_CODE, targetsProse } from "./applyProposal";
import { applyProposalInEditor, proposalContent } from "../editor/changeMarkdown";
import { revertChange } from "./resolveChange";
import { commentedText, commentPieces, liveProposalIdOf, renderedProposal } from "./reviewMarkQueries";
import { bold, bulletList, comment, deleted, describeText, doc, heading, image, inserted, makeEditor, paragraph, text } from "../editor/testDocs";

const C = "c1";

describe("applying a proposal per block", () => {
  it("diffs one paragraph and keeps the rest of it", () => {
    const editor = makeEditor(doc(paragraph(text("The cat sat.", comment(C)))));
    expect(applyProposalInEditor(editor, C, "The dog sat.", { proposalId: "p1" })).toBe(true);
    expect(describeText(editor)).toEqual([
      ["The  [comment:c1]", "cat [comment:c1 deletion:c1]", "dog [comment:c1 insertion:c1]", " sat. [comment:c1]"],
    ]);
    expect(commentedText(editor, C)).toBe("The cat sat.");
    expect(renderedProposal(editor, C)).toBe("The dog sat.");
    expect(liveProposalIdOf(editor, C)).toBe("p1");
  });

  it("puts a comment's leading space back before the new text", () => {
    const editor = makeEditor(doc(paragraph(text("The"), text(" quick fox", comment(C)))));
    applyProposalInEditor(editor, C, "slow fox");
    expect(renderedProposal(editor, C)).toBe(" slow fox");
    expect(describeText(editor)[0]).toContain("quick [comment:c1 deletion:c1]");
    expect(describeText(editor)[0]).toContain("  [comment:c1]");
  });

  it("keeps the formatting of kept words and gives new words none", () => {
    const editor = makeEditor(doc(paragraph(text("very ", comment(C), bold), text("old", comment(C)))));
    applyProposalInEditor(editor, C, "very new");
    expect(describeText(editor)).toEqual([
      ["very  [bold comment:c1]", "old [comment:c1 deletion:c1]", "new [comment:c1 insertion:c1]"],
    ]);
  });

  it("maps two plain lines onto two list items, and list markers match directly", () => {
    for (const proposal of ["First changed\nSecond changed", "- First changed\n- Second changed"]) {
      const editor = makeEditor(doc(bulletList([paragraph(text("First item", comment(C)))], [paragraph(text("Second item", comment(C)))])));
      applyProposalInEditor(editor, C, proposal);
      expect(editor.state.doc.childCount).toBe(1);
      expect(renderedProposal(editor, C)).toBe("First changed\nSecond changed");
    }
  });

  it("changes blocks in several containers at once, leaving the blocks between and around them as they were", () => {
    const before = doc(
      paragraph(text("Intro stays.")),
      bulletList([paragraph(text("Keep the ", comment(C)), text("first", comment(C), bold), text(" item", comment(C)))], [paragraph(text("Same item", comment(C)))]),
      { type: "horizontalRule" },
      paragraph(text("Last line here", comment(C)), text(" and after.")),
    );
    const editor = makeEditor(before);
    applyProposalInEditor(editor, C, "- Keep the first thing\n- Same item\n\n---\n\nLast line there");
    expect(describeText(editor)).toEqual([
      ["Intro stays."],
      ["Keep the  [comment:c1]", "first [bold comment:c1]", "  [comment:c1]", "item [comment:c1 deletion:c1]", "thing [comment:c1 insertion:c1]"],
      ["Same item [comment:c1]"],
      ["Last line  [comment:c1]", "here [comment:c1 deletion:c1]", "there [comment:c1 insertion:c1]", " and after."],
    ]);
    expect(editor.state.doc.child(2).type.name).toBe("horizontalRule");
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.toJSON()).toEqual(editor.schema.nodeFromJSON(before).toJSON());
  });

  it("leaves the document alone and answers true when nothing changes", () => {
    const editor = makeEditor(doc(paragraph(text("Same words.", comment(C)))));
    const before = editor.state.doc;
    expect(applyProposalInEditor(editor, C, "Same words.")).toBe(true);
    expect(editor.state.doc.eq(before)).toBe(true);
  });

  it("keeps an image between pieces in place among the runs", () => {
    const editor = makeEditor(doc(paragraph(text("Send the file", comment(C)), image("asset:x", [comment(C)]), text(" today", comment(C), bold))));
    applyProposalInEditor(editor, C, "Send the report tomorrow");
    expect(describeText(editor)).toEqual([[
      "Send the  [comment:c1]", "file [comment:c1 deletion:c1]", "report [comment:c1 insertion:c1]", "<image>",
      " today [bold comment:c1 deletion:c1]", "  [bold comment:c1 insertion:c1]", "tomorrow [comment:c1 insertion:c1]",
    ]]);
  });

  it("counts offsets in UTF-16 units across surrogate pairs", () => {
    const editor = makeEditor(doc(paragraph(text("😀 old 😀", comment(C)))));
    applyProposalInEditor(editor, C, "😀 new 😀");
    expect(describeText(editor)).toEqual([
      ["😀  [comment:c1]", "old [comment:c1 deletion:c1]", "new [comment:c1 insertion:c1]", " 😀 [comment:c1]"],
    ]);
  });
});

describe("whole replacement", () => {
  it("marks every piece deleted and inserts the new blocks after the block holding the end", () => {
    const editor = makeEditor(doc(paragraph(text("One", comment(C))), paragraph(text("Two", comment(C))), paragraph(text("After"))));
    applyProposalInEditor(editor, C, "A\n\nB\n\n**C**", { proposalId: "p" });
    expect(describeText(editor)).toEqual([
      ["One [comment:c1 deletion:c1]"], ["Two [comment:c1 deletion:c1]"],
      ["A [comment:c1 insertion:c1]"], ["B [comment:c1 insertion:c1]"], ["C [bold comment:c1 insertion:c1]"], ["After"],
    ]);
  });

  it("puts new paragraphs after the whole list when a list item's text becomes two paragraphs", () => {
    const editor = makeEditor(doc(bulletList([paragraph(text("Item", comment(C)))], [paragraph(text("Other"))])));
    applyProposalInEditor(editor, C, "Plain\n\nMore");
    expect(editor.state.doc.child(0).type.name).toBe("bulletList");
    expect(editor.state.doc.child(1).textContent).toBe("Plain");
    expect(editor.state.doc.child(2).textContent).toBe("More");
  });

  it("gives up the line map when a blank line makes the line counts differ", () => {
    const editor = makeEditor(doc(bulletList([paragraph(text("a", comment(C)))], [paragraph(text("b", comment(C)))])));
    applyProposalInEditor(editor, C, "x\n\ny");
    expect(editor.state.doc.childCount).toBe(3);
  });
});

/** The top-level blocks as type names (with heading levels and inner block types), read after an apply. */
function shape(editor: ReturnType<typeof makeEditor>): string[] {
  const names: string[] = [];
  editor.state.doc.forEach((node) => {
    let name = node.type.name === "heading" ? `heading${node.attrs.level as number}` : node.type.name;
    if (node.type.name === "bulletList" || node.type.name === "blockquote") {
      const inner: string[] = [];
      node.descendants((child) => {
        if (child.isTextblock) inner.push(child.type.name);
        return !child.isTextblock;
      });
      name += `(${inner.join(",")})`;
    }
    names.push(name);
  });
  return names;
}

describe("one block answered by one paragraph keeps its type", () => {
  const cases: { name: string; before: ReturnType<typeof doc>; reply: string; shape: string[]; rendered: string }[] = [
    { name: "a whole level-1 heading", before: doc(heading(1, text("Old title", comment(C))), paragraph(text("Body"))), reply: "New title", shape: ["heading1", "paragraph"], rendered: "New title" },
    { name: "part of a level-3 heading", before: doc(heading(3, text("Old", comment(C)), text(" plans"))), reply: "Fresh", shape: ["heading3"], rendered: "Fresh" },
    { name: "a list item", before: doc(bulletList([paragraph(text("Item", comment(C)))], [paragraph(text("Other"))])), reply: "Plain", shape: ["bulletList(paragraph,paragraph)"], rendered: "Plain" },
    { name: "a quoted paragraph", before: doc({ type: "blockquote", content: [paragraph(text("Said once", comment(C)))] }), reply: "Said twice", shape: ["blockquote(paragraph)"], rendered: "Said twice" },
    { name: "a plain paragraph", before: doc(paragraph(text("Old words", comment(C)))), reply: "New words", shape: ["paragraph"], rendered: "New words" },
    // Anything other than one plain paragraph still replaces the block whole.
    { name: "a heading answered by two paragraphs", before: doc(heading(2, text("Title", comment(C)))), reply: "One\n\nTwo", shape: ["heading2", "paragraph", "paragraph"], rendered: "One\nTwo" },
    { name: "a heading answered at another level", before: doc(heading(1, text("Title", comment(C)))), reply: "## Title", shape: ["heading1", "heading2"], rendered: "Title" },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const editor = makeEditor(c.before);
      expect(applyProposalInEditor(editor, C, c.reply, { proposalId: "p" })).toBe(true);
      expect(shape(editor)).toEqual(c.shape);
      expect(renderedProposal(editor, C)).toBe(c.rendered);
    });
  }
});

describe("code and directives", () => {
  it("takes a code proposal as raw text and refuses blanks there", () => {
    const code = { type: "codeBlock", attrs: { language: "js" }, content: [text("let a = 1;", comment(C))] };
    const editor = makeEditor(doc(code));
    expect(targetsProse(editor, C)).toBe(false);
    expect(proposalContent(editor, C, "# not a heading")).toMatchObject({ type: "codeBlock", attrs: { language: "js" } });
    applyProposalInEditor(editor, C, "let a = 2;");
    expect(renderedProposal(editor, C)).toBe("let a = 2;");
    const fresh = makeEditor(doc(code));
    expect(() => applyProposalInEditor(fresh, C, "x", { blanks: [{ char: "\uE000", id: "b", label: "B" }] })).toThrow(BLANK_IN_CODE);
  });

  it("compares a directive's text with the inner text of a proposed comment", () => {
    const directive = { type: "templateDirective", content: [text(" old text ", comment(C))] };
    const editor = makeEditor(doc(directive));
    applyProposalInEditor(editor, C, "<!-- new text -->", { grammar: "template" });
    expect(renderedProposal(editor, C)).toBe(" new text ");
    expect(commentedText(editor, C)).toBe(" old text ");
  });
});

describe("pieces and their gaps", () => {
  it("refuses a comment over separate pieces before changing anything", () => {
    const editor = makeEditor(doc(paragraph(text("one", comment(C)), text(" gap "), text("two", comment(C)))));
    const before = editor.state.doc;
    expect(() => applyProposalInEditor(editor, C, "x")).toThrow(SEPARATE_PIECES);
    expect(editor.state.doc).toBe(before);
  });

  it("lets its own inserted text separate pieces only in the strict check", () => {
    const editor = makeEditor(doc(paragraph(text("one", comment(C)), text("new", comment(C), inserted(C)), text("two", comment(C)))));
    expect(() => checkCommentPieces(editor, C)).not.toThrow();
    expect(() => applyProposalInEditor(editor, C, "x")).toThrow(SEPARATE_PIECES);
    expect(commentPieces(editor.state.doc, C)[0]!.pieces).toHaveLength(2);
  });

  it("answers false without pieces", () => {
    const editor = makeEditor(doc(paragraph(text("no comment"))));
    expect(applyProposalInEditor(editor, C, "x")).toBe(false);
  });

  it("has no live proposal id when two proposals' marks are present", () => {
    const editor = makeEditor(doc(paragraph(text("a", comment(C), deleted(C, "p1")), text("b", comment(C), inserted(C, "p2")))));
    expect(liveProposalIdOf(editor, C)).toBeNull();
  });
});

describe("undo steps", () => {
  it("makes one apply one undo step and answers false when the editor is held", () => {
    const editor = makeEditor(doc(paragraph(text("The cat sat.", comment(C)))));
    const original = editor.state.doc;
    applyProposalInEditor(editor, C, "The dog sat.");
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.eq(original)).toBe(true);

    setMutationHold(editor, true);
    expect(applyProposalInEditor(editor, C, "The dog sat.")).toBe(false);
    expect(editor.state.doc.eq(original)).toBe(true);
  });

  it("joins a revision to the revert before it", () => {
    const editor = makeEditor(doc(paragraph(text("The cat sat.", comment(C)))));
    applyProposalInEditor(editor, C, "The dog sat.");
    const proposed = editor.state.doc;
    revertChange(editor, C);
    applyProposalInEditor(editor, C, "The bird sat.", { joinPrevious: true });
    expect(renderedProposal(editor, C)).toBe("The bird sat.");
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.eq(proposed)).toBe(true);
  });
});
