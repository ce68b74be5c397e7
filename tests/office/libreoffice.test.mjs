// Our Word and PowerPoint exports opened by LibreOffice: every export is
// converted to PDF in one headless call and its text checked with pdftotext;
// files LibreOffice itself wrote from our exports are imported again.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { createServer } from "vite";
import { soffice } from "./convert.mjs";

const run = promisify(execFile);
const root = resolve(import.meta.dirname, "../..");
const work = mkdtempSync(join(tmpdir(), "korvel-office-"));

let server;
let office;
let fixtures;

const textOf = (node) => (node.type === "text" ? node.text : (node.content ?? []).map(textOf).join(node.type === "doc" ? "\n" : ""));
const findAll = (node, type, found = []) => {
  if (node.type === type) found.push(node);
  for (const child of node.content ?? []) findAll(child, type, found);
  return found;
};

// Our documents, edited after import the way a user would.
async function wordExport() {
  const { para, wordPackage, inlinePicture, pngBytes } = fixtures;
  const numbering = `<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>`;
  const cell = (text, tcPr = "") => `<w:tc>${tcPr ? `<w:tcPr>${tcPr}</w:tcPr>` : ""}${para(text)}</w:tc>`;
  const table = `<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid><w:gridCol w:w="3000"/><w:gridCol w:w="3000"/></w:tblGrid>
    <w:tr>${cell("Tall", '<w:vMerge w:val="restart"/>')}${cell("Alpha")}</w:tr><w:tr>${cell("", "<w:vMerge/>")}${cell("Beta")}</w:tr><w:tr>${cell("", "<w:vMerge/>")}${cell("Gamma")}</w:tr></w:tbl>`;
  const body = [
    para("Quarterly report", '<w:pStyle w:val="Heading1"/>'),
    para("The original paragraph stays."),
    para("First bullet", '<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>'),
    table,
    `<w:p>${inlinePicture("rIdImg")}</w:p>`,
    `<w:p><w:hyperlink r:id="rIdLink"><w:r><w:t>Read more</w:t></w:r></w:hyperlink></w:p>`,
  ].join("");
  const bytes = wordPackage({
    body,
    numbering,
    rels: [{ id: "rIdImg", type: "image", target: "media/image1.png" }, { id: "rIdLink", type: "hyperlink", target: "https://example.org/", external: true }],
    media: { "word/media/image1.png": pngBytes() },
    contentTypes: undefined,
  });
  const imported = office.importWord(bytes);
  const png = pngBytes(7);
  const id = office.contentHash(png);
  const doc = structuredClone(imported.doc);
  doc.content[1].content[0].text = "The edited paragraph mentions Zephyrine.";
  doc.content.push(
    { type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Added section" }] },
    { type: "paragraph", content: [{ type: "text", text: "Typed in Korvel with " }, { type: "text", text: "bold words", marks: [{ type: "bold" }] }] },
    { type: "paragraph", content: [{ type: "image", attrs: { src: `asset:${id}`, alt: "new picture" } }] },
  );
  const assets = { ...imported.assets, [id]: { mime: "image/png", data: office.bytesToBase64(png), width: 20, height: 20 } };
  return office.exportWord(doc, imported.source, assets);
}

// A file from elsewhere with no heading styles at all, given a heading here.
async function plainWordExport() {
  const { para, wordPackage } = fixtures;
  const styles = '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>';
  const imported = office.importWord(wordPackage({ body: para("Written elsewhere."), styles }));
  const doc = structuredClone(imported.doc);
  doc.content.unshift({ type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: "Heading made here" }] });
  return office.exportWord(doc, imported.source, imported.assets);
}

async function slideExport() {
  const { slidePackage, textShape, slidePara, slideRun, slideTable } = fixtures;
  const deck = slidePackage([
    { shapes: textShape(2, [slidePara(slideRun("Roadmap"))], "title") + textShape(3, [slidePara(slideRun("Ship the first release")), slidePara(slideRun("Gather feedback"))]) },
    { shapes: textShape(2, [slidePara(slideRun("Figures"))], "title") + slideTable(4, [["Region", "Sales"], ["North", "12"]]) },
  ]);
  const imported = office.importPowerPoint(deck);
  const doc = structuredClone(imported.doc);
  doc.content[2].content[0].text = "Gather Quokka feedback";
  findAll(doc, "tableCell")[1].content[0].content[0].text = "Fourteen";
  return office.exportPowerPoint(doc, imported.source);
}

before(async () => {
  server = await createServer({
    configFile: false, root, logLevel: "error", appType: "custom",
    server: { middlewareMode: true, hmr: false, ws: false }, optimizeDeps: { noDiscovery: true },
  });
  fixtures = await server.ssrLoadModule("/interface/formats/office/testPackages.ts");
  office = await server.ssrLoadModule("/interface/formats/office/index.ts");
});

after(async () => {
  await server?.close();
  rmSync(work, { recursive: true, force: true });
});

describe("exports opened by LibreOffice", () => {
  it("converts every export to PDF with its text, and imports what LibreOffice writes back", async () => {
    const word = await wordExport();
    const slides = await slideExport();
    const plain = await plainWordExport();
    assert.deepEqual(word.warnings, []);
    assert.deepEqual(slides.warnings, []);
    writeFileSync(join(work, "report.docx"), word.bytes);
    writeFileSync(join(work, "deck.pptx"), slides.bytes);
    writeFileSync(join(work, "plain.docx"), plain.bytes);
    for (const folder of ["pdf", "docx", "pptx"]) mkdirSync(join(work, folder));

    // One call turns every export into PDF; the two re-saves run beside it with their own profiles.
    await Promise.all([
      soffice({ work, args: ["--convert-to", "pdf", "--outdir", join(work, "pdf")], files: ["report.docx", "deck.pptx"] }),
      soffice({ work, args: ["--convert-to", "docx", "--outdir", join(work, "docx")], files: ["report.docx", "plain.docx"] }),
      soffice({ work, args: ["--convert-to", "pptx", "--outdir", join(work, "pptx")], files: ["deck.pptx"] }),
    ]);

    const pdfText = async (name) => (await run("pdftotext", ["-layout", join(work, "pdf", name), "-"])).stdout.replace(/\s+/g, " ");
    const report = await pdfText("report.pdf");
    for (const words of ["Quarterly report", "Zephyrine", "First bullet", "Tall", "Gamma", "Read more", "Added section", "bold words"]) {
      assert.ok(report.includes(words), `report.pdf lacks "${words}": ${report}`);
    }
    const deck = await pdfText("deck.pdf");
    for (const words of ["Roadmap", "Ship the first release", "Gather Quokka feedback", "Figures", "Fourteen"]) {
      assert.ok(deck.includes(words), `deck.pdf lacks "${words}": ${deck}`);
    }

    const resavedWord = office.importWord(new Uint8Array(readFileSync(join(work, "docx", "report.docx"))));
    const wordText = textOf(resavedWord.doc);
    for (const words of ["Zephyrine", "Added section", "bold words", "Gamma"]) assert.ok(wordText.includes(words), wordText);
    assert.ok(findAll(resavedWord.doc, "heading").some((h) => textOf(h) === "Quarterly report" && h.attrs.level === 1));
    const cells = findAll(resavedWord.doc, "table")[0].content.flatMap((row) => row.content);
    assert.equal(cells.find((c) => textOf(c) === "Tall").attrs.rowspan, 3);
    // LibreOffice may store the two one-pixel pictures as one part; both pictures stay.
    assert.equal(findAll(resavedWord.doc, "image").length, 2);

    // The heading LibreOffice read is still a heading of its level when it writes the file.
    const resavedPlain = office.importWord(new Uint8Array(readFileSync(join(work, "docx", "plain.docx"))));
    const plainHeadings = findAll(resavedPlain.doc, "heading").map((h) => [textOf(h), h.attrs.level]);
    assert.deepEqual(plainHeadings, [["Heading made here", 2]]);

    const resavedDeck = office.importPowerPoint(new Uint8Array(readFileSync(join(work, "pptx", "deck.pptx"))));
    const deckText = textOf(resavedDeck.doc);
    for (const words of ["Roadmap", "Gather Quokka feedback", "Fourteen"]) assert.ok(deckText.includes(words), deckText);
    assert.equal(resavedDeck.source.slides.length, 2);
    assert.equal(findAll(resavedDeck.doc, "table").length, 1);
  });
});
