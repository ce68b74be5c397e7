import { describe, expect, it } from "vitest";
import { contentHash } from "../contentHash";
import { HEADING_STYLES, inlinePicture, para, pngBytes, wordPackage } from "./testPackages";
import { NO_BODY, NO_DOCUMENT_PART, importWord, scanWord } from "./wordImport";
import { zipParts } from "./testPackages";
import { checkAgainstDocumentSchema } from "../../editor/markdown";

const NUMBERING = `<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/></w:lvl><w:lvl w:ilvl="1"><w:numFmt w:val="decimal"/></w:lvl><w:lvl w:ilvl="2"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>
<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>
<w:abstractNum w:abstractNumId="2"><w:lvl w:ilvl="0"><w:start w:val="4"/><w:numFmt w:val="lowerLetter"/></w:lvl></w:abstractNum>
<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num><w:num w:numId="3"><w:abstractNumId w:val="2"/></w:num>`;

const listPara = (text: string, numId: number, ilvl = 0) => para(text, `<w:numPr><w:ilvl w:val="${ilvl}"/><w:numId w:val="${numId}"/></w:numPr>`);
const blockTypes = (doc: { content?: { type?: string }[] }) => (doc.content ?? []).map((b) => b.type);
const textOf = (node: unknown): string => JSON.stringify(node).match(/"text":"([^"]*)"/g)?.map((t) => t.slice(8, -1)).join("") ?? "";

describe("Word import", () => {
  it("imports a document without paragraphs as one empty paragraph and keeps its section properties", () => {
    const result = importWord(wordPackage({ body: "" }), { now: 5 });
    expect(result.doc).toEqual({ type: "doc", content: [{ type: "paragraph" }] });
    expect(result.source).toMatchObject({ kind: "docx", originalName: "document.docx", importedAt: 5, importerVersion: 1 });
    expect(result.source.sectPr).toBe('<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr>');
    expect(result.source.styles.Heading3).toMatchObject({ name: "heading 3", headingLevel: 3 });
  });

  it("fails with the part's messages for a package without document or body, and on a DOCTYPE", () => {
    expect(() => importWord(zipParts({ "x.xml": "<a/>" }))).toThrow(NO_DOCUMENT_PART);
    const noBody = zipParts({ "word/document.xml": '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>' });
    expect(() => importWord(noBody)).toThrow(NO_BODY);
    expect(() => importWord(zipParts({ "word/document.xml": "<w:document><w:body>" }))).toThrow(/^Malformed XML: /);
    const doctype = zipParts({ "word/document.xml": '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaa">]><d>&a;</d>' });
    expect(() => importWord(doctype)).toThrow("Malformed XML: document type declarations are not allowed");
  });

  it("maps heading styles by name, inheritance and outline level", () => {
    const body = [para("One", '<w:pStyle w:val="Heading3"/>'), para("Two", '<w:pStyle w:val="Sub3"/>'), para("Deep", '<w:pStyle w:val="Deep"/>'), para("Outline", '<w:outlineLvl w:val="1"/>')].join("");
    const result = importWord(wordPackage({ body }));
    const [one, two, deep, outline] = result.doc.content!;
    expect([one!.type, one!.attrs!.level, two!.type, two!.attrs!.level]).toEqual(["heading", 3, "heading", 3]);
    expect(deep!.type).toBe("paragraph");
    expect(outline).toMatchObject({ type: "heading", attrs: { level: 2 } });
    expect(one!.attrs!.docx).toEqual({ styleId: "Heading3", pPr: '<w:pPr><w:pStyle w:val="Heading3"/></w:pPr>' });
    expect(result.warnings).toEqual([{ kind: "deepHeading", message: "Headings below level 6 became ordinary paragraphs.", count: 1 }]);
  });

  it("builds lists: nesting one level for a deeper item, separate lists for other numIds, start values", () => {
    const body = [listPara("deep first", 1, 2), para("break"), listPara("a", 1, 0), listPara("a.c", 1, 2), listPara("b", 2, 0), listPara("d", 3, 0)].join("");
    const { doc } = importWord(wordPackage({ body, numbering: NUMBERING }));
    expect(blockTypes(doc)).toEqual(["orderedList", "paragraph", "orderedList", "bulletList", "orderedList"]);
    const nested = doc.content![2]!.content![0]!.content!;
    expect(nested.map((n) => n.type)).toEqual(["paragraph", "orderedList"]);
    expect(textOf(nested[1])).toBe("a.c");
    expect(doc.content![4]!.attrs).toEqual({ start: 4 });
  });

  it("imports a vertically merged cell over three rows with rowspan 3, spans and header rows", () => {
    const cell = (text: string, tcPr = "") => `<w:tc>${tcPr ? `<w:tcPr>${tcPr}</w:tcPr>` : ""}${para(text)}</w:tc>`;
    const body = `<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>
      <w:tr>${cell("m", '<w:vMerge w:val="restart"/>')}${cell("wide", '<w:gridSpan w:val="2"/>')}</w:tr>
      <w:tr>${cell("", "<w:vMerge/>")}${cell("b")}${cell("c")}</w:tr>
      <w:tr>${cell("", '<w:vMerge w:val="continue"/>')}${cell("e")}${cell("f")}</w:tr></w:tbl>`;
    const table = importWord(wordPackage({ body })).doc.content![0]!;
    expect(table.type).toBe("table");
    const [first, second] = table.content!;
    expect(first!.content!.map((c) => [c.type, c.attrs!.colspan, c.attrs!.rowspan])).toEqual([["tableHeader", 1, 3], ["tableHeader", 2, 1]]);
    expect(second!.content!.map((c) => textOf(c))).toEqual(["b", "c"]);
    expect(table.attrs!.docx.grid).toContain("w:tblGrid");
  });

  it("turns runs into marks, links and code, flattens tracked changes and counts them once per kind", () => {
    const body = `<w:p><w:r><w:rPr><w:b/><w:i w:val="0"/></w:rPr><w:t>bold</w:t></w:r><w:r><w:rPr><w:rStyle w:val="CodeChar"/></w:rPr><w:t>code</w:t></w:r>
      <w:hyperlink r:id="rIdLink"><w:r><w:t>web</w:t></w:r></w:hyperlink><w:hyperlink w:anchor="intro"><w:r><w:t>jump</w:t></w:r></w:hyperlink>
      <w:ins w:id="1"><w:r><w:t>kept</w:t></w:r></w:ins><w:del w:id="2"><w:r><w:delText>gone</w:delText></w:r></w:del>
      <w:r><w:rPr><w:color w:val="FF0000"/></w:rPr><w:t>red</w:t><w:tab/><w:sym w:font="Wingdings" w:char="F04A"/></w:r></w:p>`;
    const bytes = wordPackage({ body, rels: [{ id: "rIdLink", type: "hyperlink", target: "https://example.org/", external: true }] });
    expect(scanWord(bytes)).toEqual({ trackedChanges: 2, wordComments: 0 });
    const result = importWord(bytes);
    const texts = result.doc.content![0]!.content!;
    expect(texts.map((t) => [t.text, (t.marks ?? []).map((m) => m.type).join("+")])).toEqual([
      ["bold", "bold+docxRun"], ["code", "code+docxRun"], ["web", "link"], ["jump", "link"], ["kept", ""], ["red ", "docxRun"],
    ]);
    expect(texts[2]!.marks![0]!.attrs).toEqual({ href: "https://example.org/" });
    expect(texts[3]!.marks![0]!.attrs).toEqual({ href: "#intro" });
    expect(texts[5]!.marks![0]!.attrs!.docx).toMatchObject({ direct: { color: "FF0000" } });
    expect(result.warnings.map((w) => [w.kind, w.count])).toEqual([["trackedChanges", 2], ["symbols", 1]]);
  });

  it("makes one asset of a picture used twice, and reports linked and missing images", () => {
    const media = { "word/media/image1.png": pngBytes(), "word/media/image2.png": pngBytes() };
    const rels = [
      { id: "rIdImg1", type: "image", target: "media/image1.png" },
      { id: "rIdImg2", type: "image", target: "media/image2.png" },
      { id: "rIdWeb", type: "image", target: "https://example.org/a.png", external: true },
    ];
    const body = `<w:p>${inlinePicture("rIdImg1")}${inlinePicture("rIdImg2")}${inlinePicture("rIdWeb")}${inlinePicture("rIdNone")}</w:p>`;
    const result = importWord(wordPackage({ body, rels, media }));
    const id = contentHash(pngBytes());
    expect(Object.keys(result.assets)).toEqual([id]);
    expect(result.assets[id]).toMatchObject({ mime: "image/png", originalPart: "word/media/image1.png", width: 100, height: 50, alt: "A picture" });
    const images = result.doc.content![0]!.content!;
    expect(images.map((i) => i.attrs!.src)).toEqual([`asset:${id}`, `asset:${id}`]);
    expect(images[0]!.attrs!.docx.drawing).toMatch(/^<w:drawing>/);
    expect(result.warnings.map((w) => w.kind)).toEqual(["linkedImage", "missingImage"]);
    expect(result.warnings[0]!.message).toBe("Images linked from the web were skipped.");
  });

  it("imports anchored Word comments as threads and leaves out one that covers only a picture", () => {
    const media = { "word/media/image1.png": pngBytes() };
    const rels = [{ id: "rIdImg1", type: "image", target: "media/image1.png" }];
    const body = `<w:p><w:commentRangeStart w:id="0"/><w:r><w:t>noted</w:t></w:r><w:commentRangeEnd w:id="0"/>
      <w:commentRangeStart w:id="1"/>${inlinePicture("rIdImg1")}<w:commentRangeEnd w:id="1"/></w:p>`;
    const comments = `<w:comment w:id="0" w:author="Ann" w:date="2024-01-02T03:04:05Z"><w:p><w:r><w:t>Check this</w:t></w:r></w:p></w:comment>
      <w:comment w:id="1" w:author="Bob"><w:p><w:r><w:t>Picture</w:t></w:r></w:p></w:comment>`;
    const bytes = wordPackage({ body, rels, media, comments });
    const result = importWord(bytes, { importComments: true });
    expect(result.comments).toEqual([
      { id: "docx-0", mode: "thread", status: "pending", messages: [{ role: "user", text: "Ann: Check this", ts: Date.UTC(2024, 0, 2, 3, 4, 5) }] },
    ]);
    expect(result.doc.content![0]!.content![0]!.marks).toEqual([{ type: "comment", attrs: { commentId: "docx-0" } }]);
    expect(result.warnings.map((w) => w.kind)).toEqual(["unanchoredComment"]);
    expect(importWord(bytes).doc.content![0]!.content![0]!.marks).toBeUndefined();
  });

  it("keeps Word-only content as chips", () => {
    const body = `<w:sdt><w:sdtPr><w:docPartObj><w:docPartGallery w:val="Table of Contents"/></w:docPartObj></w:sdtPr><w:sdtContent>${para("TOC")}</w:sdtContent></w:sdt>
      <w:sdt><w:sdtPr/><w:sdtContent>${para("inside control")}</w:sdtContent></w:sdt>
      <w:p><w:r><w:br w:type="page"/><w:footnoteReference w:id="1"/></w:r><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>`;
    const result = importWord(wordPackage({ body, styles: HEADING_STYLES }));
    expect(blockTypes(result.doc)).toEqual(["docxPassthrough", "paragraph", "paragraph"]);
    expect(result.doc.content![2]!.content!.map((c) => [c.attrs!.kind, c.attrs!.wrap])).toEqual([["pageBreak", "run"], ["footnote", "run"], ["equation", "block"]]);
    expect(result.warnings).toEqual([{ kind: "passthrough", message: "Some Word-only content is preserved as non-editable chips.", count: 4 }]);
  });

  it("gives a document the editor's schema accepts, lists, tables, images and chips included", () => {
    const cell = (text: string, tcPr = "") => `<w:tc>${tcPr ? `<w:tcPr>${tcPr}</w:tcPr>` : ""}${para(text)}</w:tc>`;
    const body = [
      para("Title", '<w:pStyle w:val="Heading1"/>'),
      listPara("a", 1, 0), listPara("deep", 1, 2), listPara("b", 2, 0),
      `<w:tbl><w:tr>${cell("m", '<w:vMerge w:val="restart"/>')}${cell("x")}</w:tr><w:tr>${cell("", "<w:vMerge/>")}<w:tc><w:tbl><w:tr>${cell("inner")}</w:tr></w:tbl></w:tc></w:tr></w:tbl>`,
      `<w:p><w:hyperlink w:anchor="a"><w:r><w:rPr><w:b/></w:rPr><w:t>link</w:t></w:r></w:hyperlink>${inlinePicture("rIdImg")}<w:r><w:br/><w:br w:type="page"/></w:r></w:p>`,
      `<w:sdt><w:sdtPr><w:docPartObj><w:docPartGallery w:val="Table of Contents"/></w:docPartObj></w:sdtPr><w:sdtContent>${para("TOC")}</w:sdtContent></w:sdt>`,
    ].join("");
    const bytes = wordPackage({ body, numbering: NUMBERING, rels: [{ id: "rIdImg", type: "image", target: "media/i.png" }], media: { "word/media/i.png": pngBytes() } });
    expect(() => checkAgainstDocumentSchema(importWord(bytes).doc)).not.toThrow();
  });
});
