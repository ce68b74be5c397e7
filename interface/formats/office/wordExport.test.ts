import type { JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { contentHash } from "../contentHash";
import { bytesToBase64, partText, readOfficePackage } from "./officePackage";
import { inlinePicture, para, pngBytes, wordPackage, zipParts } from "./testPackages";
import { exportWord } from "./wordExport";
import { renderDiagramsForWord, sizedSvg, type DiagramRasteriser } from "./wordDiagrams";
import { importWord } from "./wordImport";

const NUMBERING = `<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>
<w:abstractNum w:abstractNumId="1"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl><w:lvl w:ilvl="1"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>
<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num><w:num w:numId="2"><w:abstractNumId w:val="1"/></w:num>`;

const text = (value: string, ...marks: JSONContent["marks"] & object) => (marks.length ? { type: "text", text: value, marks } : { type: "text", text: value });
const p = (...content: JSONContent[]): JSONContent => ({ type: "paragraph", content });
const doc = (...content: JSONContent[]): JSONContent => ({ type: "doc", content });

async function exported(bytes: Uint8Array, edit: (imported: ReturnType<typeof importWord>) => JSONContent, extraAssets = {}) {
  const imported = importWord(bytes);
  const result = await exportWord(edit(imported), imported.source, { ...imported.assets, ...extraAssets });
  const parts = await readOfficePackage(result.bytes);
  const body = partText(parts, "word/document.xml")!;
  return { ...result, parts, body: body.slice(body.indexOf("<w:body>") + 8, body.indexOf("</w:body>")), imported };
}

describe("Word export", () => {
  it("writes an empty document as one empty paragraph before the section properties, keeping the root's declarations", async () => {
    const { parts, body } = await exported(wordPackage({ body: para("x") }), () => doc());
    expect(body).toBe('<w:p></w:p><w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr>');
    expect(partText(parts, "word/document.xml")).toMatch(/^<\?xml version="1.0" encoding="UTF-8" standalone="yes"\?>\n<w:document xmlns:w=[^>]*mc:Ignorable=""><w:body>/);
  });

  it("writes rowspan 3 as a restart cell and two continuations, and keeps the stored grid", async () => {
    const cell = (value: string, attrs: Record<string, unknown> = {}) => ({ type: "tableCell", attrs: { colspan: 1, rowspan: 1, ...attrs }, content: [p(text(value))] });
    const table = {
      type: "table",
      content: [
        { type: "tableRow", content: [cell("tall", { rowspan: 3 }), cell("a")] },
        { type: "tableRow", content: [cell("b")] },
        { type: "tableRow", content: [cell("c")] },
      ],
    };
    const { body } = await exported(wordPackage({ body: para("x") }), () => doc(table));
    const rows = body.match(/<w:tr>.*?<\/w:tr>/g)!;
    expect(rows[0]).toContain('<w:tcPr><w:vMerge w:val="restart"/></w:tcPr>');
    expect(rows.slice(1).map((row) => row.startsWith("<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc>"))).toEqual([true, true]);
    expect(body).toContain('<w:tblGrid><w:gridCol w:w="4680"/><w:gridCol w:w="4680"/></w:tblGrid>');
  });

  it("round-trips an imported table with a merged cell to the same structure", async () => {
    const cell = (value: string, tcPr = "") => `<w:tc>${tcPr ? `<w:tcPr>${tcPr}</w:tcPr>` : ""}${para(value)}</w:tc>`;
    const source = `<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid><w:tr>${cell("m", '<w:vMerge w:val="restart"/>')}${cell("a")}</w:tr><w:tr>${cell("", "<w:vMerge/>")}${cell("b")}</w:tr></w:tbl>`;
    const { bytes, imported } = await exported(wordPackage({ body: source }), (i) => i.doc);
    expect(importWord(bytes).doc).toEqual(imported.doc);
  });

  it("writes bookmark links to their bookmark and web links through a new hyperlink relationship", async () => {
    const link = (href: string) => ({ type: "link", attrs: { href } });
    const { body, parts } = await exported(wordPackage({ body: para("x") }), () => doc(p(text("jump", link("#intro")), text("web", link("https://example.org/?a&b")))));
    expect(body).toContain('<w:p><w:hyperlink w:anchor="intro"><w:r><w:t xml:space="preserve">jump</w:t></w:r></w:hyperlink><w:hyperlink r:id="rId1"><w:r><w:t xml:space="preserve">web</w:t></w:r></w:hyperlink></w:p>');
    expect(partText(parts, "word/_rels/document.xml.rels")).toContain('Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://example.org/?a&amp;b" TargetMode="External"');
  });

  it("leaves the content types alone when every image was imported, and adds an annot part and a png Default for a new one", async () => {
    const rels = [{ id: "rId7", type: "image", target: "media/image1.jpeg" }];
    const bytes = wordPackage({ body: `<w:p>${inlinePicture("rId7")}</w:p>`, rels, media: { "word/media/image1.jpeg": pngBytes(1) } });
    const original = partText(await readOfficePackage(bytes), "[Content_Types].xml");
    const same = await exported(bytes, (i) => i.doc);
    expect(partText(same.parts, "[Content_Types].xml")).toBe(original);
    expect([...same.parts.keys()].filter((name) => name.includes("annot-"))).toEqual([]);
    expect(same.body).toContain('r:embed="rId7"');

    const png = pngBytes(2);
    const id = contentHash(png);
    const added = await exported(bytes, (i) => doc(...i.doc.content!, p({ type: "image", attrs: { src: `asset:${id}`, alt: "new" } })), {
      [id]: { mime: "image/png", data: bytesToBase64(png), width: 10, height: 20 },
    });
    expect(added.parts.get(`word/media/annot-${id}.png`)).toEqual(png);
    const types = partText(added.parts, "[Content_Types].xml")!;
    expect(types).toContain('<Default Extension="png" ContentType="image/png"/><Override');
    expect(added.body).toContain('<wp:extent cx="95250" cy="190500"/><wp:docPr id="1" name="Picture 1" descr="new"/>');
    expect(partText(added.parts, "word/_rels/document.xml.rels")).toContain(`Id="rId8" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/annot-${id}.png"`);
  });

  it("reports external images, missing assets and control characters", async () => {
    const result = await exported(wordPackage({ body: para("x") }), () =>
      doc(p({ type: "image", attrs: { src: "https://example.org/a.png" } }, { type: "image", attrs: { src: "asset:nope" } }, text("bell\u0007 \u{1F600}"))),
    );
    expect(result.warnings.map((w) => w.kind)).toEqual(["externalImage", "missingAsset", "controlCharacters"]);
    expect(result.body).toContain(">bell \u{1F600}</w:t>");
  });

  it("gives headings the package's style for their level, also for a paragraph that was ordinary", async () => {
    const { body } = await exported(wordPackage({ body: para("plain", '<w:pStyle w:val="Normal"/><w:jc w:val="center"/>') }), (i) => {
      const first = i.doc.content![0]!;
      return doc({ ...first, type: "heading", attrs: { ...first.attrs, level: 2 } }, { type: "heading", attrs: { level: 3 }, content: [text("new")] });
    });
    expect(body).toContain('<w:p><w:pPr><w:pStyle w:val="Heading2"/><w:jc w:val="center"/></w:pPr>');
    expect(body).toContain('<w:p><w:pPr><w:pStyle w:val="Heading3"/></w:pPr><w:r><w:t xml:space="preserve">new</w:t></w:r></w:p>');
  });

  it("defines the heading styles a package lacks, so the headings read back as headings", async () => {
    const normalOnly = '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>';
    const withStyles = wordPackage({ body: para("made a heading") + para("body"), styles: normalOnly });
    // A package with no styles part at all: the export adds the part, its relationship and its content type.
    const parts = await readOfficePackage(wordPackage({ body: para("made a heading") + para("body") }));
    parts.delete("word/styles.xml");
    const rels = partText(parts, "word/_rels/document.xml.rels")!.replace(/<Relationship Id="rIdStyles"[^>]*\/>/, "");
    const withoutStyles = zipParts({ ...Object.fromEntries([...parts].filter(([name]) => name !== "word/_rels/document.xml.rels")), "word/_rels/document.xml.rels": rels });
    for (const bytes of [withStyles, withoutStyles]) {
      const result = await exported(bytes, (i) => {
        const [first, second] = i.doc.content!;
        return doc({ ...first!, type: "heading", attrs: { ...first!.attrs, level: 2 } }, second!, { type: "heading", attrs: { level: 1 }, content: [text("new")] });
      });
      expect(result.body).toContain('<w:pStyle w:val="Heading2"/>');
      expect(result.body).toContain('<w:pPr><w:pStyle w:val="Heading1"/></w:pPr>');
      const styles = partText(result.parts, "word/styles.xml")!;
      for (const level of [1, 2]) {
        expect(styles).toMatch(new RegExp(`<w:style w:type="paragraph" w:styleId="Heading${level}"><w:name w:val="heading ${level}"/>.*<w:outlineLvl w:val="${level - 1}"/>`));
      }
      expect(styles).not.toContain("Heading3");
      expect(partText(result.parts, "word/_rels/document.xml.rels")).toMatch(/Type="[^"]*\/styles" Target="styles.xml"/);
      expect(partText(result.parts, "[Content_Types].xml")).toContain('<Override PartName="/word/styles.xml"');
      const again = importWord(result.bytes);
      expect(again.doc.content!.map((node) => (node.type === "heading" ? `h${node.attrs!.level as number}` : node.type))).toEqual(["h2", "paragraph", "h1"]);
    }
  });

  it("numbers list items with a numId of the right kind and removes numbering outside lists", async () => {
    const bullet = '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>';
    const bytes = wordPackage({ body: para("item", bullet) + para("after"), numbering: NUMBERING });
    const { body } = await exported(bytes, (i) => {
      const list = i.doc.content![0]!;
      const ordered = { type: "orderedList", content: [{ type: "listItem", content: [p(text("one"))] }] };
      return doc({ ...list, content: [{ ...list.content![0]!, content: [...list.content![0]!.content!, ordered] }] }, p(text("loose")), list.content![0]!.content![0]!);
    });
    const paragraphs = body.match(/<w:p>.*?<\/w:p>/g)!;
    expect(paragraphs[0]).toContain('<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>');
    expect(paragraphs[1]).toContain('<w:numPr><w:ilvl w:val="1"/><w:numId w:val="2"/></w:numPr>');
    expect(paragraphs[3]).not.toContain("numPr");
  });

  it("matches bold, italic and strike to the marks inside stored run properties", async () => {
    const run = '<w:p><w:r><w:rPr><w:rFonts w:ascii="Arial"/><w:b w:val="1"/><w:dstrike/><w:color w:val="00FF00"/></w:rPr><w:t>styled</w:t></w:r></w:p>';
    const { body } = await exported(wordPackage({ body: run }), (i) => {
      const node = i.doc.content![0]!.content![0]!;
      const marks = node.marks!.filter((m) => m.type === "docxRun").concat([{ type: "italic" }, { type: "strike" }]);
      return doc(p({ ...node, marks }));
    });
    expect(body).toContain('<w:rPr><w:rFonts w:ascii="Arial"/><w:i/><w:dstrike/><w:color w:val="00FF00"/></w:rPr>');
  });

  it("writes stored properties that many runs and paragraphs share afresh for each", async () => {
    const rPr = '<w:rPr><w:rFonts w:ascii="Arial"/></w:rPr>';
    const run = (value: string, ...marks: { type: string }[]) => text(value, { type: "docxRun", attrs: { docx: { rPr } } }, ...marks);
    const centred = (node: JSONContent) => ({ ...node, attrs: { ...node.attrs, docx: { pPr: '<w:pPr><w:jc w:val="center"/></w:pPr>' } } });
    const { body } = await exported(wordPackage({ body: para("x") }), () =>
      doc(centred({ type: "heading", attrs: { level: 1 }, content: [run("a", { type: "bold" })] }), centred(p(run("b"), run("c", { type: "italic" })))),
    );
    const paragraphs = body.match(/<w:p>.*?<\/w:p>/g)!;
    expect(paragraphs[0]).toMatch(/^<w:p><w:pPr><w:pStyle w:val="[^"]+"\/><w:jc w:val="center"\/><\/w:pPr><w:r><w:rPr><w:rFonts w:ascii="Arial"\/><w:b\/><\/w:rPr>/);
    expect(paragraphs[1]).toBe(
      '<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="Arial"/></w:rPr><w:t xml:space="preserve">b</w:t></w:r>' +
        '<w:r><w:rPr><w:rFonts w:ascii="Arial"/><w:i/></w:rPr><w:t xml:space="preserve">c</w:t></w:r></w:p>',
    );
  });

  it("drops stored fragments that are not one element of their slot, with a warning", async () => {
    const { body, warnings } = await exported(wordPackage({ body: para("x") }), () =>
      doc(
        { type: "paragraph", attrs: { docx: { pPr: '<w:pPr/><w:pPr/>' } }, content: [text("a")] },
        { type: "paragraph", attrs: { docx: { pPr: '<w:rPr><w:b/></w:rPr>' } }, content: [text("b")] },
        { type: "paragraph", attrs: { docx: { pPr: "</w:p><w:p>" } }, content: [text("c")] },
        { type: "docxPassthrough", attrs: { kind: "toc", xml: "<w:p><w:r><w:t>injected</w:t></w:r></w:p>" } },
      ),
    );
    expect(body.startsWith('<w:p><w:r><w:t xml:space="preserve">a</w:t></w:r></w:p><w:p><w:r><w:t xml:space="preserve">b</w:t></w:r></w:p><w:p><w:r>')).toBe(true);
    expect(body).not.toContain("injected");
    expect(warnings).toEqual([{ kind: "storedXml", message: "Some formatting kept from the original file was damaged and was left out.", count: 4 }]);
  });
});

describe("diagrams for Word", () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="100%" style="max-width: 1200px" viewBox="0 0 1200 300"><g/></svg>';

  it("sizes the SVG from its viewBox, at most 600 wide", () => {
    expect(sizedSvg(svg)).toEqual({ svg: '<svg width="600" height="150" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1200 300"><g/></svg>', width: 600, height: 150 });
    expect(sizedSvg('<svg viewBox="0 0 0 10"/>')).toBeUndefined();
  });

  it("turns each Mermaid block into a picture of its PNG and reports failures and pauses", async () => {
    const png = pngBytes(3);
    const rasteriser: DiagramRasteriser = {
      render: async (source) => (source.startsWith("graph") ? { svg } : source === "paused" ? { error: "p", code: "privacyPaused" } : { error: "bad" }),
      rasterise: async (_svg, width, height) => (width === 600 && height === 150 ? png : undefined),
    };
    const code = (source: string) => ({ type: "codeBlock", attrs: { language: "mermaid" }, content: [{ type: "text", text: source }] });
    const input = doc(code("graph TD; A-->B"), code("graph TD; A-->B"), code("nonsense"), code("  "));
    const result = await renderDiagramsForWord(input, rasteriser);
    const id = contentHash(png);
    const picture = { type: "paragraph", content: [{ type: "image", attrs: { src: `asset:${id}`, alt: "Mermaid diagram" } }] };
    expect(result.doc.content!.slice(0, 3)).toEqual([picture, picture, code("nonsense")]);
    expect(result.assets[id]).toMatchObject({ mime: "image/png", width: 600, height: 150, alt: "Mermaid diagram" });
    expect(result.warnings).toEqual([
      { kind: "mermaidRender", message: "A Mermaid diagram could not be drawn and was written as code.", count: 1 },
    ]);
    // Failures and pauses share one report line: the kind is the same.
    const paused = await renderDiagramsForWord(doc(code("bad one"), code("bad two"), code("paused")), rasteriser);
    expect(paused.warnings).toEqual([
      { kind: "mermaidRender", message: "Some Mermaid diagrams could not be drawn and were written as code.", count: 3 },
    ]);
  });
});
