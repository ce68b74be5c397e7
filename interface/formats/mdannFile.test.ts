import type { JSONContent } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { documentSchema } from "../editor/extensions";
import { DocumentSession } from "../session/documentSession";
import { bold, comment, deleted, destroyTestEditors, doc, inserted, makeEditor, paragraph, text } from "../editor/testDocs";
import { textContentHash } from "./contentHash";
import { readDocumentFile, writeDocumentFile, type DocumentFile } from "./mdannFile";
import { authoringTemplateState } from "./templateRecord";

afterEach(destroyTestEditors);

const mark = (type: string, attrs?: Record<string, unknown>) => (attrs ? { type, attrs } : { type });
const cell = (type: string, value: string, attrs: Record<string, unknown> = {}) => ({
  type, attrs: { colspan: 1, rowspan: 1, colwidth: null, ...attrs }, content: [paragraph(text(value))],
});

// One of every node and mark of the schema, with the Office round-trip data.
const everything: JSONContent = doc(
  { type: "heading", attrs: { level: 2, docx: { style: "H2" } }, content: [text("Head", mark("italic"))] },
  paragraph(
    text("b", bold), text("s", mark("strike")), text("c", mark("code")), text("l", mark("link", { href: "https://x.io" })),
    text("said", comment("c1")), text("gone", deleted("c1", "p1")), text("new", inserted("c1", "p1")),
    { type: "hardBreak" }, { type: "image", attrs: { src: "asset:0123abcd", alt: "A", title: "T" } },
    // A linked code span and a linked image keep their links.
    text("f", mark("link", { href: "https://x.io/f" }), mark("code")), { type: "image", attrs: { src: "asset:0123abcd" }, marks: [mark("link", { href: "https://x.io/i" })] },
    text("<kbd>", mark("inlineHtml")),
    text("w", mark("docxRun", { docx: { b: 1 } })), text("p", mark("pptxRun", { pptx: { sz: 1 } })),
    { type: "docxPassthroughInline", attrs: { kind: "field", xml: "<w:fld/>", label: "F", wrap: "run" } },
    { type: "pptxChipInline", attrs: { kind: "math", label: "M", xml: "<a:m/>" } },
  ),
  { type: "bulletList", content: [{ type: "listItem", content: [paragraph(text("one"))] }] },
  { type: "orderedList", attrs: { start: 3, type: null }, content: [{ type: "listItem", content: [paragraph(text("three"))] }] },
  { type: "blockquote", content: [paragraph(text("quote"))] },
  { type: "codeBlock", attrs: { language: "mermaid" }, content: [text("graph TD")] },
  { type: "horizontalRule" },
  { type: "table", content: [
    { type: "tableRow", content: [cell("tableHeader", "h"), cell("tableHeader", "i")] },
    { type: "tableRow", content: [cell("tableCell", "wide", { colspan: 2, colwidth: [100, 50] })] },
  ] },
  { type: "templateDirective", attrs: { open: true }, content: [text(" korvel-section: {} ")] },
  { type: "docxPassthrough", attrs: { kind: "toc", xml: "<w:sdt/>", label: "Contents" } },
  { type: "pptxChip", attrs: { kind: "chart", label: "Chart" } },
  paragraph(text("Ünïcode “quotes” 😀")),
);

function sessionFile(content: JSONContent): DocumentFile {
  const session = new DocumentSession({ randomId: () => "id" });
  session.attach(makeEditor(content));
  session.assetsRef = { "0123abcd": { mime: "image/png", data: "iVBORw0KGgo=" } };
  session.dispatch({ type: "set", comments: [{ id: "c1", mode: "edit", status: "proposed", messages: [
    { role: "user", text: "Shorter", ts: 1 },
    { role: "agent", kind: "proposal", text: "new", ts: 2, proposalId: "p1", generation: { id: "g", model: "m" } },
  ], choices: { v: 1, length: { direction: "shorter", targetWords: 5, sourceWords: 9 } }, extra: { kept: true } } as never] });
  session.history.push({ type: "proposed", commentId: "c1", after: "new" });
  session.setBatches([{ id: "b1", status: "done", siteIds: ["c1"], skipped: [{ reason: "overlap", quote: "q" }], startedAt: 1 }]);
  return session.capture().file!;
}

describe("a document through its file", () => {
  it("keeps every node and mark of the schema and the whole review session", () => {
    const file = sessionFile(everything);
    const written = writeDocumentFile(file);
    const reread = readDocumentFile(written);
    const paragraphJson = JSON.parse(written).doc.content[1];
    expect([Object.keys(paragraphJson), Object.keys(paragraphJson.content[0])]).toEqual([["type", "attrs", "content"], ["type", "marks", "text"]]);
    expect(reread).toEqual(JSON.parse(JSON.stringify(file)));
    expect(reread.markdown).toContain("Head");
    const reopened = makeEditor(reread.doc);
    expect(reopened.getJSON()).toEqual(makeEditor(everything).getJSON());

    const used = new Set<string>();
    const walk = (node: JSONContent) => {
      used.add(node.type!);
      for (const m of node.marks ?? []) used.add(m.type);
      node.content?.forEach(walk);
    };
    walk(everything);
    const schema = documentSchema();
    const reviewMarks = ["comment", "insertion", "deletion"];
    expect([...Object.keys(schema.nodes), ...Object.keys(schema.marks), ...reviewMarks].filter((name) => !used.has(name))).toEqual([]);
  });

  it("writes two-space JSON, top-level keys in file order, one final line feed and the version the template asks for", () => {
    const file: DocumentFile = {
      template: authoringTemplateState("a1") as never, version: 3, blanks: undefined, privacy: null as never,
      history: [], comments: [], markdown: "", doc: doc(paragraph(text("é"))),
    };
    const written = writeDocumentFile(file);
    expect(written.endsWith("}\n") && !written.endsWith("\n\n")).toBe(true);
    expect(written.split("\n")[1]).toBe('  "version": 4,');
    expect(Object.keys(JSON.parse(written))).toEqual(["version", "doc", "markdown", "comments", "history", "template"]);
    expect(written).toContain('"text": "é"');
    expect(readDocumentFile(written).version).toBe(4);
  });
});

const minimal = (extra: Record<string, unknown> = {}) => JSON.stringify({ version: 3, doc: { type: "doc" }, ...extra });

describe("reading versions and the shape of the file", () => {
  it("reads files of versions 1 to 3 as version 3 with defaults, dropping unknown keys", () => {
    for (const version of [1, 2, 3]) {
      expect(readDocumentFile(JSON.stringify({ version, doc: { type: "doc" }, extra: 1 }))).toEqual({
        version: 3, doc: { type: "doc" }, markdown: "", comments: [], history: [],
      });
    }
  });

  it.each([
    ["not JSON", "{", "Not a valid .mdann file: contents are not JSON"],
    ["a byte-order mark", `\uFEFF${minimal()}`, "Not a valid .mdann file: contents are not JSON"],
    ["null", "null", "Not a valid .mdann file: expected a JSON object"],
    ["a number", "3", "Not a valid .mdann file: expected a JSON object"],
    ["an array", "[]", "Unsupported .mdann version: undefined (expected 3)"],
    ["a version as text", JSON.stringify({ version: "3", doc: {} }), "Unsupported .mdann version: 3 (expected 3)"],
    ["version null", JSON.stringify({ version: null }), "Unsupported .mdann version: null (expected 3)"],
    ["version 5", JSON.stringify({ version: 5 }), "Unsupported .mdann version: 5 (expected 3)"],
    ["version 2.5", JSON.stringify({ version: 2.5 }), "Unsupported .mdann version: 2.5 (expected 3)"],
    ["no doc", JSON.stringify({ version: 3, doc: null }), "Not a valid .mdann file: missing doc"],
    ["version 4 without a template", JSON.stringify({ version: 4, doc: { type: "doc" } }),
      "Not a valid .mdann file: a version 4 file needs its template record. The current document has not been replaced."],
    ["a template in version 3", minimal({ template: authoringTemplateState("a") }),
      "Not a valid .mdann file: a template record needs version 4. The current document has not been replaced."],
  ])("refuses %s", (_label, text, message) => {
    expect(() => readDocumentFile(text)).toThrow(message);
    expect(() => readDocumentFile(text)).toThrow(new Error(message));
  });
});

const comment0 = { id: "c", mode: "thread", status: "pending", messages: [] as unknown[] };
const blank0 = { commentId: "c", id: "b", label: "Name", pos: 1 };

describe("the structural check", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["a comment status", { comments: [{ ...comment0, status: "done" }] }, "file.comments[0].status"],
    ["a null optional member", { comments: [{ ...comment0, notice: null }] }, "file.comments[0].notice"],
    ["a message role", { comments: [{ ...comment0, messages: [{ role: "user", text: "", ts: 1 }, { role: "user", text: "", ts: 1 }, { role: "bot", text: "", ts: 1 }] }] }, "file.comments[0].messages[2].role"],
    ["a null rendered text", { comments: [{ ...comment0, messages: [{ role: "agent", text: "", ts: 1, rendered: null }] }] }, "file.comments[0].messages[0].rendered"],
    ["a tool name", { comments: [{ ...comment0, messages: [{ role: "agent", text: "", ts: 1, toolTurns: [{ id: "t", name: "shell", arguments: "", result: "" }] }] }] }, "file.comments[0].messages[0].toolTurns[0].name"],
    ["edit choices that grow when shorter", { comments: [{ ...comment0, choices: { v: 1, length: { direction: "shorter", targetWords: 9, sourceWords: 5 } } }] }, "file.comments[0].choices"],
    ["a scope label in capitals", { comments: [{ ...comment0, choices: { v: 1, scope: { kind: "sentence", label: "Hi" } } }] }, "file.comments[0].choices"],
    ["an asset without data", { assets: { a: { mime: "image/png" } } }, "file.assets entry.data"],
    ["a Word style type", { source: { kind: "docx", package: "", styles: { s: { id: "s", name: "S", type: "list" } } } }, "file.source.styles entry.type"],
    ["Word defaults without run", { source: { kind: "docx", package: "", defaults: { para: {} } } }, "file.source.defaults.run"],
    ["a slot without prev", { blanks: [{ ...blank0, slot: { path: "p", next: null } }] }, "file.blanks[0].slot.prev"],
    ["a history event", { history: [{ type: "edited", commentId: "c", ts: 1 }] }, "file.history[0].type"],
    ["a batch skip reason", { reviewBatches: [{ id: "b", status: "done", siteIds: [], skipped: [{ reason: "x", quote: "" }], startedAt: 1 }] }, "file.reviewBatches[0].skipped[0].reason"],
    ["a manual term", { privacy: { manual: [{ kind: "PERSON" }] } }, "file.privacy.manual[0].value"],
    ["markdown null", { markdown: null }, "file.markdown"],
    ["a node without a type", { doc: { type: "doc", content: [{ type: "paragraph", content: [{ text: "x" }] }] } }, "file.doc.content[0].content[0].type"],
    ["a mark without a type", { doc: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "x", marks: [{}] }] }] } }, "file.doc.content[0].content[0].marks[0].type"],
    ["a doc of another type", { doc: { type: "paragraph" } }, "file.doc.type (expected doc)"],
    ["two batches of one id", { reviewBatches: [1, 2].map(() => ({ id: "b", status: "done", siteIds: [], skipped: [], startedAt: 1 })) }, "reviewBatches (empty or duplicate id)"],
    ["two comments of one id", { comments: [comment0, comment0] }, "comments (empty or duplicate id)"],
    ["an empty comment id", { comments: [{ ...comment0, id: "" }] }, "comments (empty or duplicate id)"],
    ["a template fault", { version: 4, template: { stateVersion: 2, kind: "authoring" } }, "file.template.stateVersion (unsupported version)"],
  ])("names %s", (_label, extra, path) => {
    expect(() => readDocumentFile(minimal(extra))).toThrow(`Not a valid .mdann file: invalid ${path}. The current document has not been replaced.`);
  });

  it("accepts a slot's null ends and keeps members the format does not list inside review records", () => {
    const read = readDocumentFile(minimal({
      comments: [{ ...comment0, later: { x: 1 } }],
      blanks: [{ ...blank0, slot: { path: "p", prev: null, next: "n" }, later: 1 }],
    }));
    expect(read.comments[0]).toHaveProperty("later", { x: 1 });
    expect(read.blanks).toEqual([{ ...blank0, slot: { path: "p", prev: null, next: "n" } }]);
  });
});

describe("normalising what passed", () => {
  it("drops underline marks and nothing else of the tree", () => {
    const tree = { type: "doc", content: [{ type: "paragraph", extra: 1, content: [
      { type: "text", text: "u", marks: [{ type: "underline" }] },
      { type: "text", text: "b", marks: [{ type: "underline" }, { type: "bold" }] },
    ] }] };
    expect(readDocumentFile(minimal({ doc: tree })).doc).toEqual({ type: "doc", content: [{ type: "paragraph", extra: 1, content: [
      { type: "text", text: "u" }, { type: "text", text: "b", marks: [{ type: "bold" }] },
    ] }] });
  });

  it("keeps only usable blanks, at most 400", () => {
    const blanks = [
      { ...blank0, proposalId: "", refused: false }, { ...blank0, label: "Other" }, { ...blank0, id: "x", label: " " },
      { ...blank0, id: "v", value: "x".repeat(201) }, { ...blank0, id: "p", pos: -1 }, { ...blank0, id: "m", marks: Array(17).fill({ type: "bold" }) },
      { ...blank0, id: "s", slot: { path: "p", prev: "x".repeat(65), next: null } }, { ...blank0, id: "ok", proposalId: "p1", refused: true, value: "Ann" },
      ...Array.from({ length: 500 }, (_, i) => ({ ...blank0, id: `n${i}` })),
    ];
    const read = readDocumentFile(minimal({ blanks })).blanks!;
    expect(read).toHaveLength(400);
    expect(read.slice(0, 2)).toEqual([blank0, { ...blank0, id: "ok", proposalId: "p1", value: "Ann", refused: true }]);
  });

  it("keeps privacy terms and not-private spans that make sense", () => {
    const basis = `m1-${"a".repeat(28)}`;
    const privacy = {
      manual: [{ value: "Ann", kind: "PERSON" }, { value: "Ann" }, { value: " " }, { value: "Bo", kind: "MANUAL" }, { value: "Cy", kind: "x" }],
      notPrivate: [
        { id: "n1", from: 2, to: 5, text: "abc", manualConsent: { version: 1, basis }, duplicateConsent: { version: 1, basis, values: ["a", "a"] } },
        { id: "n1", from: 2, to: 5, text: "abc" }, { id: "n2", from: 0, to: 4, text: "abc" }, { id: "n3", from: 0, to: 3, text: "abc", manualConsent: { version: 2, basis } },
      ],
    };
    expect(readDocumentFile(minimal({ privacy })).privacy).toEqual({
      manual: [{ value: "Ann", kind: "PERSON" }, { value: "Bo" }, { value: "Cy" }],
      notPrivate: [
        { id: "n1", from: 2, to: 5, text: "abc", manualConsent: { version: 1, basis }, duplicateConsent: { version: 1, basis, values: ["a"] } },
        { id: "n3", from: 0, to: 3, text: "abc" },
      ],
    });
    expect(readDocumentFile(minimal({ privacy: { manual: [{ value: "" }] } }))).not.toHaveProperty("privacy");
  });

  it.each([
    ["without its list of terms", { notPrivate: [{ id: "n1", from: 0, to: 3, text: "abc" }] }],
    ["whose terms are not a list", { manual: { value: "Ann" } }],
    ["that is no record at all", "Ann"],
  ])("opens a document whose privacy member is %s, ignoring that member", (_label, privacy) => {
    const read = readDocumentFile(minimal({ privacy }));
    expect(read.doc).toBeDefined();
    expect(read).not.toHaveProperty("privacy");
  });

  it("rebuilds the Office source and assets from their known members", () => {
    const word = readDocumentFile(minimal({
      source: { kind: "docx", package: "UEs=", slides: [], styles: { s: { id: "s", name: "S", type: "paragraph", run: { bold: true, odd: 1 } } } },
      assets: { a: { data: "AA==", width: 3, later: 1 } },
    }));
    expect(word.source).toEqual({
      kind: "docx", originalName: "document.docx", package: "UEs=", styles: { s: { id: "s", name: "S", type: "paragraph", run: { bold: true } } },
      defaults: { para: {}, run: {} }, importedAt: 0, importerVersion: 0,
    });
    expect(word.assets).toEqual({ a: { mime: "application/octet-stream", data: "AA==", width: 3 } });
    const slides = readDocumentFile(minimal({ source: { kind: "pptx", package: "", sectPr: "<x/>", slides: [{ path: "s1", notesPath: "n1" }] } }));
    expect(slides.source).toEqual({ kind: "pptx", originalName: "presentation.pptx", package: "", slides: [{ path: "s1", notesPath: "n1" }], importedAt: 0, importerVersion: 0 });
  });

  it("keeps a template record at version 4 and drops an edited original import", () => {
    const record = authoringTemplateState("a1", "text");
    const read = readDocumentFile(JSON.stringify({ version: 4, doc: { type: "doc" }, template: { ...record, originalImport: { text: "edited", hash: textContentHash("text") } } }));
    expect(read.version).toBe(4);
    expect(read.template).toEqual({ stateVersion: 1, kind: "authoring", syntaxVersion: 1, authoringId: "a1" });
  });
});

describe("document limits on both sides", () => {
  const nested = (levels: number): JSONContent => {
    let node: JSONContent = paragraph(text("deep"));
    // The doc is level 0 and the text the deepest level.
    for (let i = 2; i < levels; i++) node = { type: "blockquote", content: [node] };
    return doc(node);
  };
  const file = (tree: JSONContent, assets?: DocumentFile["assets"]): DocumentFile => ({ version: 3, doc: tree, markdown: "", comments: [], history: [], ...(assets ? { assets } : {}) });

  it("takes 128 levels and 2,048 images, and refuses one more of either", () => {
    expect(readDocumentFile(writeDocumentFile(file(nested(128)))).doc).toEqual(nested(128));
    expect(() => writeDocumentFile(file(nested(129)))).toThrow("This document exceeds the nesting limit (128).");
    expect(() => readDocumentFile(JSON.stringify(file(nested(129))))).toThrow("This document exceeds the nesting limit (128).");
    const images = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`i${i}`, { mime: "image/png", data: "AA==" }]));
    expect(Object.keys(readDocumentFile(writeDocumentFile(file(doc(paragraph()), images(2_048)))).assets!)).toHaveLength(2_048);
    expect(() => readDocumentFile(JSON.stringify(file(doc(paragraph()), images(2_049))))).toThrow("This document exceeds the 2,048 embedded-image limit.");
  });
});

describe("a session's proposal", () => {
  it("saves a proposal whose rendered text is unknown so that it reopens", () => {
    const editor = makeEditor(doc(paragraph(text("x", comment("c1")))));
    const session = new DocumentSession({ randomId: () => "id" });
    session.attach(editor);
    session.dispatch({ type: "set", comments: [{ id: "c1", mode: "edit", status: "working", messages: [] }] });
    session.dispatch({ type: "appendProposal", id: "c1", proposal: { text: "y", rendered: null, ts: 1 } });
    const file = session.capture().file!;
    expect(() => readDocumentFile(writeDocumentFile(file))).not.toThrow();
  });
});


