import type { JSONContent } from "@tiptap/core";
import spec from "commonmark-spec";
import { describe, expect, it } from "vitest";
import { Node as PmNode } from "@tiptap/pm/model";
import { documentSchema } from "../editor/extensions";
import { checkAgainstDocumentSchema, parseMarkdownDocument } from "../editor/markdown";
import { exportMarkdown } from "../editor/changeMarkdown";
import { bold, comment, deleted, doc, heading, image, inserted, paragraph, text } from "../editor/testDocs";
import { FakeHost } from "../host/fakeHost";
import { setHostForTesting } from "../host/bridge";
import { TOO_DEEP, TOO_MANY_NODES } from "../editor/limits";
import { contentHash } from "./contentHash";
import { hostGrantedFiles } from "./testGrantedFiles";
import { importMarkdown, repairedTree } from "./markdownImport";
import { mapMarkdownMedia, writeMarkdownExport } from "./markdownExport";

const PNG = btoa("\x89PNG fake image bytes");
const JPEG = btoa("\xff\xd8 fake jpeg");
const idOf = (base64: string) => contentHash(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
const assets = { [idOf(PNG)]: { mime: "image/png", data: PNG }, [idOf(JPEG)]: { mime: "image/jpeg", data: JPEG } };

describe("Markdown import", () => {
  it("turns base64 data-URL images into assets named by their content", () => {
    const text = `![cat](data:image/png;charset=x;BASE64,${PNG.slice(0, 8)}%0A${PNG.slice(8)}) ![](data:;base64,${JPEG}) ![again](data:image/png;base64,${PNG})`;
    const imported = importMarkdown(text.replace("%0A", ""));
    const images = imported.doc.content![0]!.content!.filter((node) => node.type === "image");
    expect(images.map((node) => node.attrs!.src)).toEqual([`asset:${idOf(PNG)}`, `asset:${idOf(JPEG)}`, `asset:${idOf(PNG)}`]);
    expect(imported.assets).toEqual({
      [idOf(PNG)]: { mime: "image/png", data: PNG, alt: "cat" },
      [idOf(JPEG)]: { mime: "application/octet-stream", data: JPEG },
    });
    // A second file with the same picture names the same asset.
    expect(Object.keys(importMarkdown(`![x](data:image/png;base64,${PNG})`).assets!)).toEqual([idOf(PNG)]);
  });

  // The repair reads most blocks as they stand and some into the model: an image is found either way.
  it.each([
    ["a paragraph kept as it stands", `Text ![cat](data:image/png;base64,${PNG})`],
    ["a paragraph the repair joins texts of", `\`static \`**\`from\`**\`(x)\` ![cat](data:image/png;base64,${PNG})`],
  ])("turns the image of %s into an asset", (_name, text) => {
    const imported = importMarkdown(text);
    expect(JSON.stringify(imported.doc)).toContain(`"src":"asset:${idOf(PNG)}"`);
    expect(Object.keys(imported.assets ?? {})).toEqual([idOf(PNG)]);
  });

  it("leaves other sources alone and refuses an image over 16 MiB", () => {
    const kept = ["data:image/svg+xml;utf8,<svg/>", "data:image/png;base64,@@@@", "pictures/a.png", "https://example.com/a.png"];
    for (const src of kept) {
      const imported = importMarkdown(`![a](<${src}>)`);
      expect(imported.doc.content![0]!.content![0]!.attrs!.src).toBe(src);
      expect(imported.assets).toBeUndefined();
    }
    // Lines this long once overflowed the block parser.
    const large = importMarkdown(`Before\n\n![big](data:image/png;base64,${"A".repeat(12_000_000)})`);
    expect(Object.values(large.assets!)[0]!.data).toHaveLength(12_000_000);
    const huge = "A".repeat(22_369_624);
    expect(() => importMarkdown(`![a](data:image/png;base64,${huge})`)).toThrow("An embedded image exceeds the 16 MiB limit. Resize it before inserting it.");
   }, 30_000);

  it("gives documents the schema accepts where the parser nests a mark in itself or leaves a quote empty", () => {
    for (const text of ["*(*foo*)*", ">", "> 1. > quote\ncontinued", "**foo **bar****", "[a [b](/u)](/v)"]) {
      expect(() => checkAgainstDocumentSchema(importMarkdown(text).doc)).not.toThrow();
    }
  });

  // Each empty quote is given a paragraph by the repair: 100,000 of them and
  // the document are 100,001 nodes as read, 200,001 once repaired.
  it.each([
    [99_999, undefined],
    [100_000, TOO_MANY_NODES],
  ])("counts the nodes the repair adds against the limit (%i empty quotes)", (quotes, message) => {
    const text = ">\n\n".repeat(quotes);
    if (message) expect(() => importMarkdown(text)).toThrow(message);
    else expect(importMarkdown(text).doc.content).toHaveLength(quotes);
  }, 60_000);

  // Lines of many texts and tags are checked by their first text of each kind; one
  // that holds anything the framework read is checked child by child, as is
  // one whose long payload came back.
  const TAGS = "<b>a</b> b <i>c</i> ".repeat(3);
  it.each([
    ["tags and texts alone", "Press <kbd>Ctrl</kbd>+<kbd>S</kbd> to save; 2<sup>31</sup> - 1 &amp; more\nof <code>int</code> or <code>long</code>."],
    ["a link after tags", `${TAGS} d <i>e</i> [f](/u "t")`],
    ["emphasis the schema merges after tags", `${TAGS} d *(*foo*)* **x **y****`],
    ["code after tags", `${TAGS} \`d\` \`e\`**\`f\`**\`g\``],
    ["a line break and a bare address after tags", `${TAGS} d  \ne https://x.org <br> f`],
    ["tags in a heading and a list", `# ${TAGS} **d**\n\n- ${TAGS} [d](/e)`],
    ["tags in a list whose first item opens with a comment", `- <!-- li -->\n- ${TAGS} d`],
    ["a long payload in a tag", `${TAGS} <a href="data:text/plain;base64,${"QUFB".repeat(20_000)}">d</a> e`],
  ])("gives a line of %s as the model writes it", (_name, text) => {
    const parsed = parseMarkdownDocument(text);
    const { doc } = importMarkdown(text);
    // The tree repaired from the parser's child by child.
    expect(doc).toEqual(repairedTree(parsed));
    expect(doc).toEqual(PmNode.fromJSON(documentSchema(), doc).toJSON());
  });

  // A line of texts and tags is counted against the limits as any other:
  // the document, its paragraph and two nodes for each "a<b>".
  it.each([
    ["at the node limit", "a<b>".repeat(99_999), undefined],
    ["one text over it", `${"a<b>".repeat(99_999)}a`, TOO_MANY_NODES],
    ["at the nesting limit", `${"> ".repeat(126)}${"a<b>c</b>".repeat(5)}`, undefined],
    ["one level below it", `${"> ".repeat(127)}${"a<b>c</b>".repeat(5)}`, TOO_DEEP],
  ])("counts a line of tags %s", (_name, text, message) => {
    if (message) expect(() => importMarkdown(text)).toThrow(message);
    else expect(() => importMarkdown(text)).not.toThrow();
  });

  it("gives the tree as the schema holds it: neighbours whose marks the schema merges are one text", () => {
    // Bold is not kept on code, so the three spans are one code text.
    expect(importMarkdown("`static `**`from`**`(x)`").doc.content).toEqual([
      { type: "paragraph", attrs: { docx: null, pptx: null }, content: [{ type: "text", text: "static from(x)", marks: [{ type: "code" }] }] },
    ]);
  });
});

describe("the imported tree as the schema holds it", () => {
  const P = { docx: null, pptx: null };
  const t = (value: string, ...marks: string[]): JSONContent => (marks.length ? { type: "text", text: value, marks: marks.map((type) => ({ type })) } : { type: "text", text: value });
  const para = (...content: JSONContent[]): JSONContent => ({ type: "paragraph", content });
  const tree = (...content: JSONContent[]): JSONContent => ({ type: "doc", content });
  // Trees the schema holds as they stand come back as the model writes them.
  it.each([
    ["text and tags", tree(para(t("Press "), t("<kbd>", "inlineHtml"), t("Ctrl"), t("</kbd>", "inlineHtml")))],
    ["a heading's level and a list", tree({ type: "heading", attrs: { level: 2 }, content: [t("Title", "bold")] }, { type: "bulletList", content: [{ type: "listItem", content: [para(t("item"))] }] })],
    ["a link's attributes", tree(para({ type: "text", text: "here", marks: [{ type: "link", attrs: { href: "https://example.com" } }] }))],
    ["marks in the schema's order", tree(para(t("both", "bold", "italic"), t("plain")))],
    // Written with all its attributes after texts kept as they stand, and before others.
    ["a link between tags", tree(para(t("a "), t("<b>", "inlineHtml"), t("b"), { type: "text", text: "x", marks: [{ type: "link", attrs: { href: "/x" } }] }, t("</b>", "inlineHtml"), t(" c")))],
  ])("keeps %s", (_name, input) => {
    expect(repairedTree(input)).toEqual(checkAgainstDocumentSchema(input).toJSON());
  });

  // A text whose marks carry attributes is written with all of them, as the
  // model writes it, key for key: the file's JSON is compared as written.
  const link = (href: string, more: Record<string, unknown> = {}) => ({ type: "link", attrs: { href, ...more } });
  const linked = (value: string, ...marks: NonNullable<JSONContent["marks"]>): JSONContent => ({ type: "text", text: value, marks });
  it.each([
    ["a link given part of its attributes", tree(para(t("see "), linked("here", link("https://example.com")), t(".")))],
    ["a link and bold in the parser's order", tree(para(linked("both", link("/u", { title: "T" }), { type: "bold" })))],
    ["a bare address and an attribute the schema lacks", tree(para(linked("www.x.org", link("http://www.x.org", { bare: true, stray: 1 }))))],
    ["two links side by side", tree(para(linked("a", link("/a")), linked("b", link("/b"))))],
    ["one link over two texts, which are one", tree(para(linked("a", link("/a")), linked("b", link("/a"))))],
    ["linked code in a list item", tree({ type: "bulletList", content: [{ type: "listItem", content: [para(linked("f()", { type: "code" }, link("/f")), t(" does"))] }] })],
    // A link read again, and others that differ from it by an attribute alone.
    [
      "one target linked again, with and without a title",
      tree(
        para(linked("a", link("/a")), t(" "), linked("b", link("/a", { title: "T" })), t(" "), linked("c", link("/a")), t(" "), linked("d", link("/a", { title: null }))),
        para(linked("e", { type: "bold" }, link("/a", { title: "T" })), t(" "), linked("f", link("/a", { title: "U" })), t(" "), linked("g", link("/a", { bare: true })), t(" "), linked("h", link("/a"))),
        para(linked("i", link("/a", { title: "T" }), { type: "bold" }), t(" "), linked("j", { type: "bold" }, link("/a"))),
      ),
    ],
  ])("writes %s as the model does", (_name, input) => {
    expect(JSON.stringify(repairedTree(input))).toBe(JSON.stringify(checkAgainstDocumentSchema(input).toJSON()));
  });

  // The tree given is read, never written: a block whose children all stand keeps their array in the tree it gives.
  it.each([
    ["a link written with all its attributes", tree(para(t("a "), linked("x", link("/x")), t(" b")), para(t("kept")))],
    ["texts joined", tree(para(t("a"), t("<b>", "inlineHtml"), t("b", "bold"), t("c", "bold")))],
    ["a quote given a block", tree(para(t("a")), { type: "blockquote", content: [] })],
  ])("leaves the tree it is given as it was: %s", (_name, input) => {
    const before = JSON.stringify(input);
    repairedTree(input);
    expect(JSON.stringify(input)).toBe(before);
  });

  // Trees the schema holds otherwise are repaired as the model repairs them.
  it.each([
    ["neighbouring texts with the same marks as one", tree(para(t("a", "bold"), t("b", "bold"), t("c"))), tree({ type: "paragraph", attrs: P, content: [t("ab", "bold"), t("c")] })],
    ["marks out of the schema's order sorted", tree(para(t("x", "italic", "bold"))), tree({ type: "paragraph", attrs: P, content: [t("x", "bold", "italic")] })],
    ["a quote without a block given one", tree({ type: "blockquote", content: [] }), tree({ type: "blockquote", attrs: { docx: null }, content: [{ type: "paragraph", attrs: P }] })],
    ["a repaired block inside one kept", tree(para(t("kept")), { type: "blockquote", content: [para(t("a"), t("b"))] }), tree({ type: "paragraph", attrs: P, content: [t("kept")] }, { type: "blockquote", attrs: { docx: null }, content: [{ type: "paragraph", attrs: P, content: [t("ab")] }] })],
  ])("gives %s", (_name, input, expected) => {
    expect(repairedTree(input)).toEqual(expected);
  });

  it.each([
    ["a mark its block does not allow", tree({ type: "codeBlock", content: [t("x", "bold")] }), "Invalid content for node codeBlock"],
    ["an unknown node", tree(para(t("a")), { type: "nothing" }), "Unknown node type: nothing"],
    ["an empty text", tree(para(t(""))), "Empty text nodes are not allowed"],
    ["a quote holding text", tree({ type: "blockquote", content: [t("bare")] }), "Invalid content for node blockquote"],
  ])("refuses %s", (_name, input, message) => {
    expect(() => repairedTree(input)).toThrow(message);
  });
});

describe("Markdown export with media", () => {
  const markdown = `![a](asset:${idOf(PNG)}) ![b](asset:${idOf(JPEG)}) ![c](asset:${idOf(PNG)}) asset:${idOf(PNG)} asset:abc123`;

  it("writes each image once, in order of first use, with relative links", () => {
    const mapped = mapMarkdownMedia(markdown, "/home/u/Report.MD", assets);
    expect(mapped.files).toEqual([
      { path: `/home/u/Report_media/${idOf(PNG)}.png`, data: PNG },
      { path: `/home/u/Report_media/${idOf(JPEG)}.jpg`, data: JPEG },
    ]);
    expect(mapped.markdown).toBe(
      `![a](Report_media/${idOf(PNG)}.png) ![b](Report_media/${idOf(JPEG)}.jpg) ![c](Report_media/${idOf(PNG)}.png) Report_media/${idOf(PNG)}.png asset:abc123`,
    );
  });

  it("percent-encodes the folder in links but keeps the plain name on disk", () => {
    const mapped = mapMarkdownMedia(`![a](asset:${idOf(PNG)})`, "C:\\Docs\\Q1 #2 ?é.md", assets);
    expect(mapped.markdown).toBe(`![a](Q1%20%232%20%3F%C3%A9_media/${idOf(PNG)}.png)`);
    expect(mapped.files[0]!.path).toBe(`C:\\Docs\\Q1 #2 ?é_media\\${idOf(PNG)}.png`);
    expect(mapMarkdownMedia("plain", "notes.md", {})).toEqual({ markdown: "plain", files: [] });
    expect(mapMarkdownMedia(`asset:${idOf(PNG)}`, "notes", { [idOf(PNG)]: { mime: "image/x-odd", data: PNG } }).files[0]!.path).toBe(
      `notes_media/${idOf(PNG)}.bin`,
    );
  });

  function exportHost(failOn?: string) {
    const host = new FakeHost();
    host.on("write_granted_media", ({ name }) => {
      if (name === failOn) throw { code: "io", message: "Disk full" };
      return null;
    });
    host.on("write_granted", () => "f".repeat(64));
    setHostForTesting(host);
    return host;
  }

  it("writes the media through the grant first, then the text with one final line feed", async () => {
    const host = exportHost();
    const fingerprint = await writeMarkdownExport(hostGrantedFiles, { grantId: "g", path: "/d/Report.md", expected: null }, markdown, assets);
    expect(fingerprint).toBe("f".repeat(64));
    expect(host.calls.map((call) => [call.name, call.args.name ?? call.args.expected])).toEqual([
      ["write_granted_media", `${idOf(PNG)}.png`],
      ["write_granted_media", `${idOf(JPEG)}.jpg`],
      ["write_granted", null],
    ]);
    expect(host.calls[2]!.args).toMatchObject({ grantId: "g", binary: false, contents: `${mapMarkdownMedia(markdown, "/d/Report.md", assets).markdown}\n` });
  });

  it("says which export failed and that its media folder may be left", async () => {
    const host = exportHost(`${idOf(JPEG)}.jpg`);
    await expect(writeMarkdownExport(hostGrantedFiles, { grantId: "g", path: "/d/Report.md", expected: null }, markdown, assets)).rejects.toThrow(
      "Couldn't export Report.md: Disk full Report_media may be left beside it.",
    );
    expect(host.calls.map((call) => call.name)).toEqual(["write_granted_media", "write_granted_media"]);
    host.on("write_granted", () => {
      throw { code: "revisionConflict", message: "The file changed." };
    });
    await expect(writeMarkdownExport(hostGrantedFiles, { grantId: "g", path: "/d/a.md", expected: "x" }, "text", {})).rejects.toThrow(
      /^Couldn't export a\.md: The file changed\.$/,
    );
  });

  it("exports what a pending proposal would delete and none of what it would insert; reimports links, not assets", () => {
    const proposal = doc(paragraph(text("Keep "), text("old", deleted("c1"), comment("c1")), text("new", inserted("c1")), image(`asset:${idOf(PNG)}`)));
    const exported = mapMarkdownMedia(exportMarkdown(proposal), "/d/r.md", assets).markdown;
    expect(exported).toBe(`Keep old![](r_media/${idOf(PNG)}.png)`);
    expect(importMarkdown(exported).doc.content![0]!.content![1]).toMatchObject({ type: "image", attrs: { src: `r_media/${idOf(PNG)}.png` } });
  });
});

// What a reader of the text sees: white space runs count as one space and a
// textblock's leading and trailing space do not count, except in code. How the
// file wrote a list or a link (tight or loose, a bare address) is its form.
const withoutForms = (attrs: Record<string, unknown> | undefined) => {
  if (!attrs || !("tight" in attrs || "bare" in attrs)) return attrs;
  const { tight: _tight, bare: _bare, ...rest } = attrs;
  return rest;
};
function meaning(node: JSONContent, inCode = false): unknown {
  if (node.type === "text") return { text: inCode ? node.text : node.text!.replace(/\s+/g, " "), marks: (node.marks ?? []).map((mark) => ({ ...mark, attrs: withoutForms(mark.attrs) })) };
  const code = inCode || node.type === "codeBlock";
  const children = (node.content ?? []).map((child) => meaning(child, code)) as { text?: string; marks?: unknown }[];
  if (!code && children.some((child) => child.text !== undefined)) {
    const merged: typeof children = [];
    for (const child of children) {
      const last = merged[merged.length - 1];
      if (child.text !== undefined && last?.text !== undefined && JSON.stringify(last.marks) === JSON.stringify(child.marks)) last.text += child.text;
      else merged.push({ ...child });
    }
    if (merged[0]?.text !== undefined) merged[0].text = merged[0].text.trimStart();
    const last = merged[merged.length - 1];
    if (last?.text !== undefined) last.text = last.text.trimEnd();
    return { type: node.type, attrs: withoutForms(node.attrs), content: merged.filter((child) => child.text !== "") };
  }
  return { type: node.type, attrs: withoutForms(node.attrs), content: children };
}

// Examples whose export changes what they say, by cause. Each is a shape the
// editor holds that Markdown cannot write, or text the reader turns into syntax.
const KNOWN_LOSSES: Record<string, number[]> = {
  "a table read from HTML without a header row gains an empty one: a Markdown table always has one": [149, 160],
  "a code block read from an HTML table cell has no Markdown form inside a table cell, which holds one line": [148],
  "the reader links an e-mail address in plain text, which the writer leaves unescaped": [606],
};
const knownLoss = new Set(Object.values(KNOWN_LOSSES).flat());

describe("the CommonMark examples", () => {
  it("import as documents the schema accepts and keep their meaning through export and import again", () => {
    const changed: number[] = [];
    for (const example of spec.tests) {
      const first = importMarkdown(example.markdown).doc;
      expect(() => checkAgainstDocumentSchema(first), `example ${example.number}`).not.toThrow();
      const again = importMarkdown(exportMarkdown(first)).doc;
      if (JSON.stringify(meaning(again)) !== JSON.stringify(meaning(first))) changed.push(example.number);
    }
    expect(changed.filter((number) => !knownLoss.has(number))).toEqual([]);
    // A fixed loss should leave the list, so the list stays true.
    expect([...knownLoss].filter((number) => !changed.includes(number))).toEqual([]);
  }, 30_000);

  const italic = { type: "italic" };
  const code = { type: "code" };
  const list = (type: "bulletList" | "orderedList", ...items: JSONContent[][]): JSONContent => ({
    type,
    content: items.map((content) => ({ type: "listItem", content })),
  });
  const codeBlock = (value: string): JSONContent => ({ type: "codeBlock", attrs: { language: null }, content: [text(value)] });
  it.each<[string, JSONContent, string]>([
    ["three lists in a row", doc(list("bulletList", [paragraph(text("a"))]), list("bulletList", [paragraph(text("b"))]), list("bulletList", [paragraph(text("c"))])), "- a\n\n+ b\n\n- c"],
    ["two numbered lists in a row", doc(list("orderedList", [paragraph(text("a"))]), list("orderedList", [paragraph(text("b"))])), "1. a\n\n1) b"],
    ["a lettered list", doc({ ...list("orderedList", [paragraph(text("one"))], [paragraph(text("two"))]), attrs: { start: 1, type: "a" } }), "a. one\nb. two"],
    ["an empty item between two", doc(list("bulletList", [paragraph(text("a"))], [paragraph()], [paragraph(text("b"))])), "- a\n-\n- b"],
    ["code after an item's text", doc(list("orderedList", [paragraph(text("step")), codeBlock("  indented\nflush")])), "1. step\n\n   ```\n     indented\n   flush\n   ```"],
    ["emphasis ending in a space before punctuation", doc(paragraph(text("so "), text("very ", italic), text("."))), "so *very&#32;*."],
    ["a code span with spaces at its edges", doc(paragraph(text("run "), text(" a ", code))), "run `  a  `"],
    ["text holding an empty line", doc(paragraph(text("one\n\ntwo"))), "one&#10;\ntwo"],
    ["an empty heading", doc({ type: "heading", attrs: { level: 3 } }), "###"],
  ])("keep %s", (_label, tree, written) => {
    const markdown = exportMarkdown(tree);
    expect(markdown).toBe(written);
    expect(meaning(importMarkdown(markdown).doc)).toEqual(meaning(checkAgainstDocumentSchema(tree).toJSON() as JSONContent));
  });

  it("keep text that looks like syntax as text, code with fences inside, and odd link targets", () => {
    const tree = doc(
      paragraph(text("1. not a list")),
      heading(2, text("Title #")),
      { type: "codeBlock", attrs: { language: "md" }, content: [text("```\ninner\n```")] },
      paragraph(text("go", { type: "link", attrs: { href: "/my file (1).md", title: 'say "hi"' } }), text(" "), text("now", bold)),
    );
    const again = importMarkdown(exportMarkdown(tree)).doc;
    expect(meaning(again)).toEqual(meaning(checkAgainstDocumentSchema(tree).toJSON() as JSONContent));
  });
});
