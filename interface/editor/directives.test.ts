import type { JSONContent } from "@tiptap/core";
import { undo } from "@tiptap/pm/history";
import { Slice } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { doc, makeEditor, paragraph, text } from "./testDocs";
import { sectionMetadataTarget } from "../formats/sectionMetadata";
import { TemplateDirectivePaste, TemplateStructureGuard, insertTemplateDirective, pastedDirectivesAsCode, templateSection, templateSections } from "./directives";
import { markdownFileText, parseMarkdownDocument } from "./markdown";
import { TemplateQuestionMarkers, type QuestionAnchor, anchorFromHint, questionPositions, restoreQuestionLocations, setQuestionLocations } from "./questionMarkers";

const directive = (body: string, open = false): JSONContent => ({
  type: "templateDirective",
  ...(open ? { attrs: { open: true } } : {}),
  ...(body ? { content: [text(body)] } : {}),
});
const section = (id: string, title: string, level = 2): JSONContent => ({
  type: "heading",
  attrs: { level, templateSectionId: id },
  content: [text(title)],
});

describe("directives in Markdown", () => {
  it.each([
    ["a comment on its own", "<!-- note -->\n\nText", doc(directive(" note "), paragraph(text("Text")))],
    ["a plain comment followed by text", "<!-- note --> then this\nand that", doc(directive(" note "), paragraph(text("then this")), paragraph(text("and that")))],
    ["a reserved directive followed by text", "<!-- korvel-section: {} --> tail", doc(paragraph(text("<!-- korvel-section: {} --> tail")))],
    ["a comment that never closes", "Intro\n\n<!-- open\n\nrest  ", doc(paragraph(text("Intro")), directive(" open\n\nrest", true))],
    ["a comment within a line", "a <!-- x --> b", doc(paragraph(text("a "), text("<!-- x -->", { type: "inlineHtml" }), text(" b")))],
    ["a comment opening a list item", "- <!-- li -->", { type: "doc", content: [{ type: "bulletList", attrs: { tight: true }, content: [{ type: "listItem", content: [paragraph(text("<!-- li -->"))] }] }] }],
  ])("reads %s", (_label, markdown, expected) => {
    expect(parseMarkdownDocument(markdown)).toEqual(expected);
  });

  it("writes directives back as comments", () => {
    expect(markdownFileText(doc(directive(" keep "), paragraph(text("x")), directive(" open", true)))).toBe("<!-- keep -->\n\nx\n\n<!-- open\n");
  });
});

describe("pasting directives", () => {
  it.each([
    [false, ["paragraph", "codeBlock"], "<!--note-->"],
    [true, ["paragraph", "templateDirective"], "note"],
  ])("pastes a directive's HTML into a template source: %s", (isTemplateSource, types, pastedText) => {
    const paste = TemplateDirectivePaste.configure({ isTemplateSource: () => isTemplateSource });
    const editor = makeEditor(doc(paragraph(text("x"))), { slots: { templateDirective: [paste] } });
    editor.commands.setTextSelection(2);
    editor.view.pasteHTML('<p>a</p><div data-template-directive=""><span data-template-directive-body="">note</span></div>');
    const blocks = editor.state.doc.toJSON().content as JSONContent[];
    expect(blocks.map((node) => node.type)).toEqual(types);
    expect(editor.state.doc.lastChild!.textContent).toBe(pastedText);
  });

  it("closes an open side of the slice that a converted directive stood at", () => {
    const editor = makeEditor(doc(paragraph()));
    const slice = new Slice(editor.schema.nodeFromJSON(doc(directive("a"), paragraph(text("b")))).content, 1, 1);
    const pasted = pastedDirectivesAsCode(slice, editor.schema);
    expect([pasted.openStart, pasted.openEnd]).toEqual([0, 1]);
  });

});

function boundEditor() {
  return makeEditor(doc(section("s1", "Summary"), paragraph(text("First line here.")), paragraph(text("Second sentence.")), section("s2", "Next")), {
    slots: { template: [TemplateStructureGuard.configure({ isBound: () => true }), TemplateQuestionMarkers] },
  });
}

describe("inserting section metadata", () => {
  it("puts the directive under the caret's heading as one undo step, with the caret in its body", () => {
    const editor = makeEditor(doc(
      { type: "heading", attrs: { level: 1 }, content: [text("Plan")] },
      { type: "heading", attrs: { level: 2 }, content: [text("Über die Lösung")] },
      paragraph(text("Explain it.")),
    ));
    const caret = editor.state.doc.content.size - 3;
    editor.commands.setTextSelection(caret);
    const target = sectionMetadataTarget(editor.state.doc, editor.state.selection.from);
    if (!target.ok) throw new Error(target.hint);
    expect(insertTemplateDirective(editor, target.body, target.pos)).toBe(true);
    expect(markdownFileText(editor.getJSON())).toBe('# Plan\n\n## Über die Lösung\n\n<!-- korvel-section: {"id":"uber-die-losung"} -->\n\nExplain it.\n');
    expect(editor.state.selection.$from.parent.type.name).toBe("templateDirective");
    expect(editor.state.selection.$from.parentOffset).toBe(target.body.length);
    // The section now has metadata, so the command refuses there.
    expect(sectionMetadataTarget(editor.state.doc, editor.state.selection.from)).toMatchObject({ ok: false });
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.childCount).toBe(3);
    expect(insertTemplateDirective(editor, " x ", editor.state.doc.content.size + 1)).toBe(false);
  });

  it("follows edits: an id taken by an earlier section is not given again", () => {
    const heading = { type: "heading", attrs: { level: 2 }, content: [text("Costs")] };
    const editor = makeEditor(doc(heading, paragraph(text("One."))));
    const first = sectionMetadataTarget(editor.state.doc, 3);
    if (!first.ok) throw new Error(first.hint);
    insertTemplateDirective(editor, first.body, first.pos);
    editor.commands.insertContentAt(editor.state.doc.content.size, [heading, paragraph(text("Two."))]);
    expect(sectionMetadataTarget(editor.state.doc, editor.state.doc.content.size - 2)).toMatchObject({ ok: true, id: "costs-2" });
    // A block put in front moves the first section; its metadata is still found.
    editor.commands.insertContentAt(0, paragraph(text("Intro.")));
    const inFirst = editor.state.doc.child(0).nodeSize + 3;
    expect(sectionMetadataTarget(editor.state.doc, inFirst)).toMatchObject({ ok: false });
  });
});

describe("the structure guard of a bound document", () => {
  it("refuses edits to headings and allows them in section bodies", () => {
    const editor = boundEditor();
    editor.commands.insertContentAt(3, "X");
    expect(editor.state.doc.firstChild!.textContent).toBe("Summary");
    editor.commands.insertContentAt(12, "Y");
    expect(editor.state.doc.child(1).textContent).toBe("FiYrst line here.");
    editor.view.dispatch(editor.state.tr.insertText("Z", 3).setMeta("templateStructureAllow", true));
    expect(editor.state.doc.firstChild!.textContent).toBe("SuZmmary");
  });

  it("finds sections by id and their bodies up to the next top-level heading", () => {
    const editor = boundEditor();
    const sections = templateSections(editor.state.doc);
    expect(sections.map(({ id, bodyFrom, bodyTo }) => ({ id, bodyFrom, bodyTo }))).toEqual([
      { id: "s1", bodyFrom: 9, bodyTo: 45 },
      { id: "s2", bodyFrom: 51, bodyTo: 51 },
    ]);
    expect(templateSection(editor.state.doc, "nope")).toBeNull();
  });
});

describe("question markers", () => {
  const location = (anchor: unknown) => ({ questionId: "q1", locationId: "l1", sectionId: "s1", label: "Q1", anchor: anchor as QuestionAnchor, lost: null });

  it("moves a point whose sentence is deleted to the heading, and back on undo", () => {
    const editor = boundEditor();
    const end = 9 + "First line here.".length + 1;
    setQuestionLocations(editor, [location({ kind: "point", pos: end, before: "" })]);
    expect(questionPositions(editor.state)).toEqual([{ questionId: "q1", locationId: "l1", sectionId: "s1", placement: "point", pos: end }]);
    expect(editor.view.dom.querySelector(".template-question-marker")?.getAttribute("aria-label")).toBe("Question: Q1");
    editor.commands.deleteRange({ from: 10, to: end });
    expect(questionPositions(editor.state)[0]).toMatchObject({ placement: "section", pos: 8 });
    undo(editor.state, editor.view.dispatch);
    expect(questionPositions(editor.state)[0]).toMatchObject({ placement: "point", pos: end });
  });

  it("verifies restored locations against the text", () => {
    const editor = boundEditor();
    const result = restoreQuestionLocations(editor, [
      location({ kind: "range", from: 10, to: 15, text: "First" }),
      { ...location({ kind: "point", pos: 20, before: "wrong" }), locationId: "l2" },
      { ...location({ kind: "section" }), locationId: "l3" },
    ]);
    expect(result).toEqual({ anchored: 2, fallback: 1 });
    expect(questionPositions(editor.state).map((p) => p.placement)).toEqual(["section", "section", "range"]);
  });

  it("anchors a hint after its one quote, and falls back when the quote repeats", () => {
    const editor = boundEditor();
    expect(anchorFromHint(editor.state.doc, "s1", { kind: "after", quote: "line" })).toEqual({ kind: "point", pos: 20, before: "First line" });
    expect(anchorFromHint(editor.state.doc, "s1", { kind: "after", quote: "e" })).toEqual({ kind: "section" });
    expect(anchorFromHint(editor.state.doc, "s1", { kind: "after", quote: "a\nb" })).toEqual({ kind: "section" });
  });
});
