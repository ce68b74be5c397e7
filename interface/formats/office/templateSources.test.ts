import { describe, expect, it } from "vitest";
import { writeDocumentFile, type DocumentFile } from "../mdannFile";
import { authoringTemplateState } from "../templateRecord";
import type { TemplateRecord } from "../templateRecord";
import { bytesToBase64, readOfficePackageSync } from "./officePackage";
import { ALREADY_TEMPLATE, UNSUPPORTED_SOURCE, checkTemplateSourcePath, readTemplateSource } from "./templateSources";
import { para, wordPackage } from "./testPackages";

const file = (extra: Partial<DocumentFile>): string =>
  writeDocumentFile({ version: 3, doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Ann Lee" }] }] }, markdown: "", comments: [], history: [], ...extra });

describe("documents as template sources", () => {
  it.each([
    ["notes.txt", UNSUPPORTED_SOURCE],
    ["C:\\Docs\\plan.MDANNT", ALREADY_TEMPLATE],
    ["/home/a/deck.PPTX", undefined],
    ["a.docx", undefined],
    ["readme.md", undefined],
    ["x.mdann", undefined],
  ])("checks %s by its extension", (path, expected) => {
    expect(checkTemplateSourcePath(path)).toBe(expected);
  });

  it("reads a Word file with tracked changes and comments without asking: insertions kept, deletions and comments left out", () => {
    const body = `<w:p><w:commentRangeStart w:id="0"/><w:r><w:t xml:space="preserve">Keep </w:t></w:r><w:ins w:id="1"><w:r><w:t>new</w:t></w:r></w:ins><w:del w:id="2"><w:r><w:delText>old</w:delText></w:r></w:del><w:commentRangeEnd w:id="0"/></w:p>${para("Two")}`;
    const bytes = wordPackage({ body, comments: '<w:comment w:id="0" w:author="A"><w:p><w:r><w:t>c</w:t></w:r></w:p></w:comment>' });
    const fromText = readTemplateSource("/x/report.docx", bytesToBase64(bytes));
    const fromParts = readTemplateSource("/x/report.docx", bytesToBase64(bytes), readOfficePackageSync(bytes));
    expect(fromParts).toEqual(fromText);
    expect(fromText).toMatchObject({ ok: true, privateTerms: [] });
    const doc = (fromText as { doc: { content: { content?: { text: string; marks?: unknown }[] }[] } }).doc;
    expect(doc.content[0]!.content).toEqual([{ type: "text", text: "Keep new" }]);
  });

  it("takes a .mdann file's manual terms once each, with MANUAL for terms without an entity kind", () => {
    const privacy = { manual: [{ value: "Ann Lee", kind: "PERSON" }, { value: "Ann Lee" }, { value: "Acme", kind: "MANUAL" }, { value: "  " }] };
    const result = readTemplateSource("doc.mdann", file({ privacy }));
    expect(result).toMatchObject({ ok: true, privateTerms: [["Ann Lee", "PERSON"], ["Acme", "MANUAL"]] });
  });

  it("refuses a .mdann file holding a template being authored, and a template file", () => {
    const template = authoringTemplateState("a1", "<!-- korvel-template: 1 -->\n\n# Plan\n") as unknown as TemplateRecord;
    expect(readTemplateSource("t.mdann", file({ template, version: 4 }))).toEqual({ ok: false, reason: "template", message: ALREADY_TEMPLATE });
    expect(readTemplateSource("t.mdannt", "")).toEqual({ ok: false, reason: "template", message: ALREADY_TEMPLATE });
    expect(readTemplateSource("t.rtf", "")).toEqual({ ok: false, reason: "unsupported", message: UNSUPPORTED_SOURCE });
  });

  it("keeps Markdown image sources as they are", () => {
    const result = readTemplateSource("a.md", "# Title\n\n![x](data:image/png;base64,AAAA)\n");
    expect(JSON.stringify(result)).toContain('"src":"data:image/png;base64,AAAA"');
  });
});
