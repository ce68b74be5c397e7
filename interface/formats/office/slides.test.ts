import type { JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { contentHash } from "../contentHash";
import { partText, readOfficePackage } from "./officePackage";
import { exportPowerPoint } from "./slideExport";
import { importPowerPoint } from "./slideImport";
import { paragraphFingerprint } from "./slideShapes";
import { checkAgainstDocumentSchema } from "../../editor/markdown";
import { pngBytes, slidePackage, slidePara, slidePicture, slideRun, slideTable, textShape, type SlideFixture } from "./testPackages";

const title = (text: string, id = 2) => textShape(id, [slidePara(slideRun(text))], "title");
const body = (id: number, ...texts: string[]) => textShape(id, texts.map((t) => slidePara(slideRun(t, '<a:rPr lang="en-GB" b="1"/>'))));
const notesBody = (...paragraphs: string[]) => textShape(3, paragraphs, "body");
const textOf = (node: JSONContent): string => (node.type === "text" ? (node.text ?? "") : (node.content ?? []).map(textOf).join(""));

const DECK: SlideFixture[] = [
  { shapes: title("Welcome") + body(3, "first point", "second point"), notes: notesBody(slidePara(slideRun("Say hello"))) },
  { shapes: title("Numbers") + slideTable(4, [["a", "b"], ["c", "d"]]) },
  { shapes: body(5, "no title here") + slidePicture(6, "rIdImg"), rels: [{ id: "rIdImg", type: "image", target: "../media/image1.png" }] },
];
const deck = () => slidePackage(DECK, { "ppt/media/image1.png": pngBytes() });

function edit(doc: JSONContent, find: string, change: (node: JSONContent) => JSONContent | JSONContent[]): JSONContent {
  const visit = (nodes: JSONContent[]): JSONContent[] =>
    nodes.flatMap((node) => {
      if ((node.type === "paragraph" || node.type === "heading") && textOf(node) === find) return change(node);
      return node.content ? [{ ...node, content: visit(node.content) }] : [node];
    });
  return { ...doc, content: visit(doc.content ?? []) };
}
const withText = (node: JSONContent, text: string): JSONContent => ({ ...node, content: [{ ...node.content![0]!, text }] });

async function exported(doc: JSONContent) {
  const imported = importPowerPoint(deck());
  const result = await exportPowerPoint(doc, imported.source);
  return { ...result, before: await readOfficePackage(deck()), after: await readOfficePackage(result.bytes) };
}

describe("PowerPoint import", () => {
  it("reads slides as sections: titles, shape text, tables, pictures and notes, with a made-up title for slide 3", () => {
    const { doc, assets, source, warnings } = importPowerPoint(deck(), { now: 9 });
    expect(doc.content!.map((b) => [b.type, textOf(b)])).toEqual([
      ["heading", "Welcome"], ["paragraph", "first point"], ["paragraph", "second point"], ["heading", "Notes"], ["paragraph", "Say hello"],
      ["heading", "Numbers"], ["table", "abcd"],
      ["heading", "Slide 3"], ["paragraph", "no title here"], ["paragraph", ""],
    ]);
    expect(doc.content![7]!.attrs!.pptx).toEqual({ slide: "ppt/slides/slide3.xml", synthetic: "slideTitle", srcText: "Slide 3" });
    expect(doc.content![1]!.attrs!.pptx).toMatchObject({ slide: "ppt/slides/slide1.xml", shapeId: "3", paraIdx: 0, fp: paragraphFingerprint(doc.content![1]!) });
    expect(doc.content![4]!.attrs!.pptx).toMatchObject({ notes: "ppt/notesSlides/notesSlide1.xml", shapeId: "3" });
    expect(doc.content![6]!.content![1]!.content![0]!.content![0]!.attrs!.pptx).toMatchObject({ shapeId: "4", row: 1, col: 0 });
    const id = contentHash(pngBytes());
    expect(doc.content![9]!.content![0]!.attrs).toEqual({ src: `asset:${id}`, alt: "Logo", pptx: { slide: "ppt/slides/slide3.xml", shapeId: "6" } });
    expect(assets[id]).toMatchObject({ mime: "image/png", width: 100, height: 100, originalPart: "ppt/media/image1.png" });
    expect(source).toMatchObject({ kind: "pptx", originalName: "presentation.pptx", importedAt: 9, importerVersion: 1 });
    expect(source.slides).toEqual([
      { path: "ppt/slides/slide1.xml", notesPath: "ppt/notesSlides/notesSlide1.xml" },
      { path: "ppt/slides/slide2.xml" },
      { path: "ppt/slides/slide3.xml" },
    ]);
    expect(warnings).toEqual([]);
    expect(() => checkAgainstDocumentSchema(doc)).not.toThrow();
  });

  it("lets the title claim a shared id first, reports it, and counts comments, fields and chips", () => {
    const field = '<a:p><a:fld id="{1}" type="slidenum"><a:t>3</a:t></a:fld></a:p>';
    const chart = '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="9" name="c"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"/></a:graphic></p:graphicFrame>';
    const shapes = body(2, "body first") + title("The title", 2) + textShape(7, [field]) + chart;
    const comments = '<p:cmLst xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cm/><p:cm/></p:cmLst>';
    const { doc, warnings } = importPowerPoint(slidePackage([{ shapes }], {}, { "ppt/comments/comment1.xml": comments }));
    expect(doc.content!.map((b) => [b.type, b.type === "pptxChip" ? b.attrs!.kind : textOf(b)])).toEqual([
      ["heading", "The title"], ["paragraph", ""], ["pptxChip", "chart"],
    ]);
    expect(doc.content![1]!.content![0]).toMatchObject({ type: "pptxChipInline", attrs: { kind: "field", label: "Slide number" } });
    expect(warnings.map((w) => [w.kind, w.count])).toEqual([["pptxComments", 2], ["duplicateShapeId", 1], ["fields", 1], ["readOnlyObjects", 1]]);
    expect(() => checkAgainstDocumentSchema(doc)).not.toThrow();
  });

  it("adds the Notes heading for a body placeholder holding only empty paragraphs, and nothing without one", () => {
    const empty = importPowerPoint(slidePackage([{ shapes: title("T"), notes: notesBody("<a:p/>", "<a:p/>") }]));
    expect(empty.doc.content!.map((b) => [b.type, textOf(b)])).toEqual([["heading", "T"], ["heading", "Notes"], ["paragraph", ""], ["paragraph", ""]]);
    const none = importPowerPoint(slidePackage([{ shapes: title("T"), notes: textShape(3, [slidePara(slideRun("x"))], "sldNum") }]));
    expect(none.doc.content!.length).toBe(1);
  });
});

describe("PowerPoint export", () => {
  it("rewrites only the changed shape when one word changes; other shapes, slides and media stay byte for byte", async () => {
    const { doc } = importPowerPoint(deck());
    const { after, before, warnings } = await exported(edit(doc, "second point", (n) => withText(n, "second idea")));
    expect(warnings).toEqual([]);
    for (const name of before.keys()) if (name !== "ppt/slides/slide1.xml") expect(after.get(name), name).toEqual(before.get(name));
    const [oldText, newText] = [partText(before, "ppt/slides/slide1.xml")!, partText(after, "ppt/slides/slide1.xml")!];
    const shape3 = (text: string) => text.slice(text.indexOf('<p:cNvPr id="3"'));
    expect(newText.slice(0, newText.indexOf('<p:cNvPr id="3"'))).toBe(oldText.slice(0, oldText.indexOf('<p:cNvPr id="3"')));
    expect(shape3(newText)).toContain('<a:p><a:r><a:rPr lang="en-GB" b="1"/><a:t>first point</a:t></a:r></a:p><a:p><a:r><a:rPr lang="en-GB" b="1"/><a:t>second idea</a:t></a:r></a:p></p:txBody>');
    expect(shape3(newText)).toContain("<a:bodyPr/><a:lstStyle/>");
  });

  it("exports an unchanged document as the same parts", async () => {
    const { after, before, warnings } = await exported(importPowerPoint(deck()).doc);
    expect(warnings).toEqual([]);
    expect([...after.entries()]).toEqual([...before.entries()]);
  });

  it("places typed paragraphs in the shape before them and reports text after a made-up title", async () => {
    const { doc } = importPowerPoint(deck());
    const typed = (text: string): JSONContent => ({ type: "paragraph", content: [{ type: "text", text, marks: [{ type: "italic" }] }] });
    let next = edit(doc, "first point", (n) => [n, typed("typed after")]);
    next = edit(next, "Slide 3", (n) => [withText(n, "Renamed"), typed("orphan")]);
    const { after, warnings } = await exported(next);
    expect(partText(after, "ppt/slides/slide1.xml")).toContain('<a:p><a:r><a:rPr lang="en-US" i="1"/><a:t>typed after</a:t></a:r></a:p>');
    expect(warnings.map((w) => w.kind)).toEqual(["syntheticHeading", "unmappedText"]);
    expect(partText(after, "ppt/slides/slide3.xml")).not.toContain("orphan");
  });

  it("toggles b in a stored rPr, drops U+0007 and writes links through a new relationship", async () => {
    const { doc } = importPowerPoint(deck());
    const next = edit(doc, "first point", (n) => {
      const run = n.content![0]!;
      const marks = run.marks!.filter((m) => m.type !== "bold").concat([{ type: "link", attrs: { href: "https://example.org/" } }]);
      return { ...n, content: [{ ...run, text: "first\u0007 point", marks }] };
    });
    const { after, warnings } = await exported(next);
    expect(partText(after, "ppt/slides/slide1.xml")).toContain('<a:r><a:rPr lang="en-GB" b="0"><a:hlinkClick r:id="rId1"/></a:rPr><a:t>first point</a:t></a:r>');
    expect(partText(after, "ppt/slides/_rels/slide1.xml.rels")).toContain('Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://example.org/" TargetMode="External"');
    expect(warnings).toEqual([{ kind: "controlCharacters", message: "Some invisible control characters were removed — PowerPoint has no way to store them.", count: 1 }]);
  });

  it("leaves one empty paragraph in a shape whose text was deleted, and a slide whose text is all gone as it was", async () => {
    const { doc } = importPowerPoint(deck());
    const cleared = edit(doc, "first point", () => []);
    const { after } = await exported(edit(cleared, "second point", () => []));
    expect(partText(after, "ppt/slides/slide1.xml")).toContain("<a:bodyPr/><a:lstStyle/><a:p/></p:txBody>");

    const withoutSlide2 = { ...doc, content: doc.content!.filter((_, i) => i !== 5 && i !== 6) };
    const gone = await exported(withoutSlide2);
    expect(gone.after.get("ppt/slides/slide2.xml")).toEqual(gone.before.get("ppt/slides/slide2.xml"));
    expect(gone.warnings.map((w) => w.kind)).toEqual(["untouchedSlide"]);
  });

  it("writes the text of existing table cells and reports a cell added in the editor", async () => {
    const { doc } = importPowerPoint(deck());
    const table = doc.content![6]!;
    const rows = table.content!.map((row, r) => ({
      ...row,
      content: [
        ...row.content!.map((cell) => (r === 1 ? { ...cell, content: [withText(cell.content![0]!, `${textOf(cell)}!`)] } : cell)),
        { type: "tableCell", attrs: { colspan: 1, rowspan: 1 }, content: [{ type: "paragraph", content: [{ type: "text", text: "new" }] }] },
      ],
    }));
    const { after, warnings } = await exported({ ...doc, content: doc.content!.map((b, i) => (i === 6 ? { ...table, content: rows } : b)) });
    const slide = partText(after, "ppt/slides/slide2.xml")!;
    expect(slide).toContain("<a:t>c!</a:t>");
    expect(slide).toContain("<a:t>d!</a:t>");
    expect(slide).not.toContain("new");
    expect(warnings).toEqual([
      { kind: "tableStructure", message: "Rows or columns added to a table could not be written back — this app can change the text in a deck's tables, but not their shape.", count: 2 },
    ]);
  });

  it("reports a table row removed in the editor and keeps its cells", async () => {
    const { doc } = importPowerPoint(deck());
    const table = doc.content![6]!;
    const shortened = { ...table, content: [table.content![0]!] };
    const { after, before, warnings } = await exported({ ...doc, content: doc.content!.map((b, i) => (i === 6 ? shortened : b)) });
    expect(after.get("ppt/slides/slide2.xml")).toEqual(before.get("ppt/slides/slide2.xml"));
    expect(warnings.map((w) => [w.kind, w.message.slice(0, 23), w.count])).toEqual([["tableStructure", "Rows or columns removed", 2]]);
  });

  it("keeps deleted and added pictures out of the package and reports them", async () => {
    const { doc } = importPowerPoint(deck());
    const withoutPicture = { ...doc, content: doc.content!.slice(0, 9).concat([{ type: "paragraph", content: [{ type: "image", attrs: { src: "asset:x" } }] }]) };
    const { after, before, warnings } = await exported(withoutPicture);
    expect(after.get("ppt/slides/slide3.xml")).toEqual(before.get("ppt/slides/slide3.xml"));
    expect(warnings.map((w) => w.kind)).toEqual(["imageAdded", "imageRemoved"]);
  });

  it("leaves the second of two shapes sharing an id untouched", async () => {
    const shapes = title("Same", 2) + body(3, "mine") + body(3, "theirs");
    const imported = importPowerPoint(slidePackage([{ shapes }]));
    expect(imported.doc.content!.map(textOf)).toEqual(["Same", "mine"]);
    const result = await exportPowerPoint(edit(imported.doc, "mine", (n) => withText(n, "ours")), imported.source);
    const slide = partText(await readOfficePackage(result.bytes), "ppt/slides/slide1.xml")!;
    expect([slide.includes("ours"), slide.includes("theirs"), slide.includes("mine")]).toEqual([true, true, false]);
    expect(result.warnings.map((w) => w.kind)).toEqual(["duplicateShapeId"]);
  });
});
