import { describe, expect, it } from "vitest";
import { documentSchema } from "../editor/extensions";
import { doc, heading, paragraph, text } from "../editor/testDocs";
import { sectionMetadataTarget, sectionSlug } from "./sectionMetadata";
import {
  classifyDirective, commentBody, sectionDirectiveText, templateMarkerText, writeDirectiveComment,
} from "./templateDirectives";
import { templateDiagnosticsOf, templateSourceOf } from "./templateSource";

describe("directive comments", () => {
  it.each([
    [" a note ", { kind: "plain" }],
    [" korvel-template: 1 ", { kind: "marker", version: 1 }],
    [" korvel-template: 000002 ", { kind: "marker", version: 2 }],
    [" korvel-template: 1234567 ", { code: "malformed-directive", message: "The template marker must be “korvel-template: 1”." }],
    [" Korvel-Section: {} ", { code: "malformed-directive" }],
    [" korvel-templates ", { code: "unknown-directive" }],
    [' korvel-section: {"id":"a-1_b","after":["x"]} ', { kind: "section", metadata: { id: "a-1_b", after: ["x"] } }],
    [` korvel-section: {"id":"${"a".repeat(65)}"} `, { code: "bad-section-id" }],
    [' korvel-section: {"after":"x"} ', { code: "malformed-directive", message: "“after” must be a list of section ids." }],
    [` korvel-section: {"after":${JSON.stringify(Array(65).fill("x"))}} `, { message: "“after” lists too many sections." }],
    [` korvel-section: {"id":"${"a".repeat(4100)}"} `, { message: "Section metadata is too long." }],
    [" a --!> b ", { code: "comment-terminator" }],
    ["-> b", { code: "comment-terminator", message: "A comment cannot start with “>” or “->”: some readers end it there." }],
  ])("classifies %j", (body, expected) => {
    expect(classifyDirective(body)).toMatchObject(expected);
  });

  it("finds the body of a block that is one comment alone", () => {
    expect(commentBody("  <!---->\n")).toBe("");
    expect(commentBody("<!-- a -->")).toBe(" a ");
    expect(commentBody("<!-- a --> b")).toBeUndefined();
    expect(commentBody("<!-- a --><!-- b -->")).toBeUndefined();
    expect(commentBody("<!-->")).toBeUndefined();
  });

  it("writes the marker and section metadata, refusing bodies that would end early", () => {
    expect(writeDirectiveComment(templateMarkerText)).toBe("<!-- korvel-template: 1 -->");
    expect(sectionDirectiveText({ after: ["b"], id: "a" })).toBe(' korvel-section: {"id":"a","after":["b"]} ');
    expect(() => writeDirectiveComment(" x --> y ")).toThrow(
      "Cannot write template directive: A comment cannot contain “-->”: it would end the comment early.",
    );
  });
});

const directive = (body: string) => ({ type: "templateDirective", content: [text(body)] });

describe("template text of an editor document", () => {
  it("writes directives as comments and parses the text it wrote", () => {
    const source = templateSourceOf(doc(
      directive(templateMarkerText),
      heading(1, text("Plan")),
      paragraph(),
      heading(2, text("Goals", { type: "comment", attrs: { commentId: "c" } })),
      directive(sectionDirectiveText({ id: "goals" })),
      paragraph(text("List the goals.")),
    ));
    expect(source.text).toBe('<!-- korvel-template: 1 -->\n\n# Plan\n\n## Goals\n\n<!-- korvel-section: {"id":"goals"} -->\n\nList the goals.\n');
    expect(source.ok).toBe(true);
    expect(source.contract!.sections[1]).toMatchObject({ authorId: "goals", instructions: "List the goals." });
    expect(source.contentHash).toMatch(/^[0-9a-f]{16}[0-9a-f]+$/);
  });

  it("refuses a directive that cannot be written without parsing, and reports both kinds in diagnostics", () => {
    const bad = doc(directive(" a --> b "), heading(1, text("Plan")));
    expect(templateSourceOf(bad)).toMatchObject({ ok: false, diagnostics: [{ code: "comment-terminator", severity: "error" }] });
    expect(templateSourceOf(bad).diagnostics[0]!.line).toBeUndefined();
    expect(templateDiagnosticsOf(bad).diagnostics.map((d) => d.code)).toContain("missing-marker");
  });
});

describe("Insert section metadata", () => {
  const node = (json: ReturnType<typeof doc>) => documentSchema().nodeFromJSON(json);
  const twoLosungen = doc(
    heading(1, text("Title")),
    heading(2, text("Über die Lösung")),
    directive(sectionDirectiveText({ id: "uber-die-losung" })),
    paragraph(text("Body")),
    heading(2, text("Über die Lösung")),
    paragraph(text("More")),
  );

  it.each([
    ["Über die Lösung", "uber-die-losung"],
    ["?!…", "section"],
    ["  Hello,  World 2024 ", "hello-world-2024"],
    ["x".repeat(47) + " yz", "x".repeat(47)],
  ])("derives %j as %j", (title, slug) => {
    expect(sectionSlug(title)).toBe(slug);
  });

  it("numbers an id that is taken and inserts right after the heading", () => {
    const tree = node(twoLosungen);
    const caret = tree.content.size - 2;
    const target = sectionMetadataTarget(tree, caret);
    expect(target).toMatchObject({ ok: true, id: "uber-die-losung-2", body: ' korvel-section: {"id":"uber-die-losung-2"} ' });
    expect(target.hint).toBe("Insert section metadata under “Über die Lösung” — an id other sections' “after” can name");
    if (target.ok) expect(tree.resolve(target.pos).index()).toBe(5);
  });

  it("refuses outside a section and where metadata already stands", () => {
    const tree = node(doc(paragraph(text("before")), ...twoLosungen.content!));
    expect(sectionMetadataTarget(tree, 1)).toEqual({ ok: false, hint: "Put the caret in a section (under a heading) to give it metadata" });
    const underFirst = tree.child(0).nodeSize + tree.child(1).nodeSize + 1;
    expect(sectionMetadataTarget(tree, underFirst)).toEqual({ ok: false, hint: "This section already has metadata — edit the comment under its heading" });
  });
});
