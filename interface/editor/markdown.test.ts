import { getHeapSpaceStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import type { JSONContent } from "@tiptap/core";
import { bold, doc, heading, paragraph, text, thrown } from "./testDocs";
import { MarkdownManager } from "@tiptap/markdown";
import { checkAgainstDocumentSchema, escapeParagraphMarkdown, markdownFileText, normaliseMarkdownInput, parseMarkdownDocument, parseTemplateSource, plainMarkdown, serializeMarkdown, templateAwareMarkdown } from "./markdown";

const tag = (raw: string) => text(raw, { type: "inlineHtml" });
const code = { type: "code" };

describe("Markdown export escaping", () => {
  it.each([
    ["an ordered-list marker", paragraph(text("1. not a list")), "1\\. not a list\n"],
    ["a heading marker", paragraph(text("# not a heading")), "\\# not a heading\n"],
    ["a table pipe", paragraph(text("| x | y")), "\\| x | y\n"],
    ["a list marker", paragraph(text("+ item")), "\\+ item\n"],
    ["a rule of hyphens", paragraph(text("---")), "\\---\n"],
    ["plain text", paragraph(text("C# and 2.5 stay")), "C# and 2.5 stay\n"],
    ["a heading's separate closing hash", heading(2, text("About #")), "## About \\#\n"],
    ["a heading ending in C#", heading(2, text("Learning C#")), "## Learning C#\n"],
  ])("escapes %s", (_label, block, expected) => {
    expect(markdownFileText(doc(block))).toBe(expected);
  });

  // Lines a paragraph's writer may hand on unescaped (code spans and tags are not escaped by it), after a line and first.
  it.each(["x\n> q", "x\n* i", "x\n+ i", "x\n- i", "x\n# h", "x\n```\ny", "x\n~~~\ny", "x\n===", "x\n___", "x\n***", "x\n| t", "x\n1. n", "9) n", "9) n\nx", "x\n  > q", "\t# h", "\t# h\nx"])(
    "keeps the lines of %j in one paragraph",
    (lines) => {
      const read = parseMarkdownDocument(escapeParagraphMarkdown(lines));
      expect(read.content?.map((block) => block.type)).toEqual(["paragraph"]);
    },
  );

  it("escapes the line after a hard break and drops empty top-level paragraphs", () => {
    const block = paragraph(text("first"), { type: "hardBreak" }, text("- second"));
    expect(markdownFileText(doc(paragraph(), block, paragraph()))).toBe("first  \n\\- second\n");
    expect(markdownFileText(doc(paragraph()))).toBe("\n");
  });

  // Tags, code edge spaces and spaces kept as references wait behind private-use characters while the text is written: never one the text holds.
  it.each<[string, ReturnType<typeof paragraph>, string]>([
    ["a tag beside a line break", paragraph(text("\ue000 a"), { type: "hardBreak" }, tag("<b>"), text("\ue001"), tag("</b>")), "\ue000 a  \n<b>\ue001</b>\n"],
    ["code with edge spaces", paragraph(text("\ue000"), text(" x ", code), text("\ue001")), "\ue000`  x  `\ue001\n"],
    ["a private-use character in a tag", paragraph(text("a"), { type: "hardBreak" }, tag("<b title=\"\ue000\">"), text("\ue001"), tag("</b>")), "a  \n<b title=\"\ue000\">\ue001</b>\n"],
  ])("keeps the private-use characters of %s", (_label, block, expected) => {
    expect(markdownFileText(doc(block))).toBe(expected);
  });

  // The same, with the character in a block after the one whose tag, code or space took a stand-in first.
  it.each<[string, JSONContent[], string]>([
    ["a tag", [paragraph(text("a"), { type: "hardBreak" }, tag("<b>"), text("b"), tag("</b>")), paragraph(text("\ue000 \ue001"))], "a  \n<b>b</b>\n\n\ue000 \ue001\n"],
    ["code with edge spaces", [paragraph(text(" x ", code)), heading(2, text("\ue000"))], "`  x  `\n\n## \ue000\n"],
    ["a space kept as a reference", [paragraph(text("a "), text("b ", bold), text(".")), paragraph(text("\ue000"))], "a **b&#32;**.\n\n\ue000\n"],
    ["a tag of the shortcut's paragraph", [paragraph(text("a"), tag("<i>"), text("b"), tag("</i>")), paragraph(tag("<u>"), text("c", bold), tag("</u>"), text(" ", code)), paragraph(text("\ue000\ue002"))], "a<i>b</i>\n\n<u>**c**</u>` `\n\n\ue000\ue002\n"],
  ])("keeps a private-use character met after %s took it as a stand-in", (_label, blocks, expected) => {
    expect(markdownFileText(doc(...blocks))).toBe(expected);
  });

  // Neighbouring texts with the same marks are written as one text; any other neighbours stay apart.
  const italic = { type: "italic" };
  const link = (href: string) => ({ type: "link", attrs: { href } });
  it.each<[string, JSONContent, string]>([
    ["the same mark in lists of their own", paragraph(text("a", bold), text("b", { type: "bold" })), "**ab**\n"],
    ["links to one target", paragraph(text("a", link("x")), text("b", link("x"))), "[ab](x)\n"],
    ["links to two targets", paragraph(text("a", link("x")), text("b", link("y"))), "[a](x)[b](y)\n"],
    ["a mark, then it and one more", paragraph(text("a", bold), text("b", bold, italic)), "**a*b***\n"],
    ["two marks, then one of them", paragraph(text("a", italic, bold), text("b", italic)), "***a**b*\n"],
  ])("writes neighbouring marked texts: %s", (_label, block, expected) => {
    expect(markdownFileText(doc(block))).toBe(expected);
  });

  it("refuses a document the plain schema does not know", () => {
    expect(() => markdownFileText(doc(paragraph(text("x", { type: "comment", attrs: { commentId: "c" } }))))).toThrow();
  });

  // Paragraphs' texts are fitted to the schema as they are written: each fault still ends the export with the schema's own error.
  const empty: JSONContent = { type: "text", text: "" };
  const quote = (...content: JSONContent[]): JSONContent => ({ type: "blockquote", content });
  it.each<[string, JSONContent]>([
    ["an empty text after tags", doc(paragraph(text("a")), paragraph(tag("<b>"), text("b"), tag("</b>"), empty))],
    ["a mark the schema lacks after tags", doc(paragraph(tag("<b>"), text("x"), tag("</b>"), text("y", { type: "shout" })))],
    ["a mark the plain schema lacks, in a list item", doc({ type: "bulletList", content: [{ type: "listItem", content: [paragraph(text("a"), text("b", { type: "comment", attrs: { commentId: "c" } }))] }] })],
    ["an empty text in a quote", doc(quote(paragraph(text("a")), paragraph(text("b"), empty)))],
    ["a block in a paragraph", doc(paragraph(text("a"), paragraph(text("b"))))],
    ["a paragraph's content that is no list", doc(paragraph(text("a")), { type: "paragraph", content: text("b") as never })],
    ["an empty text in a heading", doc(paragraph(text("a")), heading(2, text("b"), empty))],
  ])("refuses a paragraph's content the schema refuses: %s", (_label, document) => {
    const expected = thrown(() => checkAgainstDocumentSchema(document));
    expect(expected).not.toBe("no error");
    expect(thrown(() => markdownFileText(document))).toBe(expected);
  });

  it("reads its own escapes back as text", () => {
    const written = markdownFileText(doc(paragraph(text("1. one")), paragraph(text("# two"))));
    expect(parseMarkdownDocument(written)).toEqual(doc(paragraph(text("1. one")), paragraph(text("# two"))));
  });
});

describe("Markdown export keeping a text as it stands", () => {
  const keep = /<k_\d>/;
  it.each([
    ["kept in plain text, the rest escaped", paragraph(text("*<k_1>_<k_2><k_ <k_x>")), "\\*<k_1>\\_<k_2>&lt;k\\_ &lt;k\\_x&gt;"],
    ["kept beside a tag", paragraph(text("a<k_1>"), tag("<b>"), text("<k_2>")), "a<k_1><b><k_2>"],
    ["escaped in a heading as ever", heading(1, text("<k_1>")), "# &lt;k\\_1&gt;"],
    ["escaped under a mark as ever", paragraph(text("<k_1>", { type: "bold" })), "**&lt;k\\_1&gt;**"],
  ])("%s", (_label, block, written) => {
    expect(serializeMarkdown(doc(block), { keep })).toBe(written);
  });

  it("writes every text of kept forms and their broken pieces as the escaping writer does, each kept form standing in for a plain word", () => {
    // Texts of three pieces each, among them kept forms running into escaped characters and forms cut short.
    const pieces = ["<k_1>", "<k_", "<", "_", ">", "&", "\\", "*", "a", " ", "<k_<k_2>", "<k_3>>"];
    const kept = new RegExp(keep.source, "g");
    for (const a of pieces) for (const b of pieces) for (const c of pieces) {
      const written = a + b + c;
      const forms = written.match(kept) ?? [];
      const words = written.replace(kept, () => "Zq");
      let at = 0;
      const expected = serializeMarkdown(doc(paragraph(text(words)))).replace(/Zq/g, () => forms[at++]!);
      expect(serializeMarkdown(doc(paragraph(text(written))), { keep }), written).toBe(expected);
    }
  });

  it("refuses a kept text that does not open with \"<\"", () => {
    expect(() => serializeMarkdown(doc(paragraph(text("a_b"))), { keep: /a_b/ })).toThrow();
  });
});

describe("Markdown lists written back", () => {
  it.each([
    ["tight bullets", "- a\n- b\n"],
    ["loose bullets", "- a\n\n- b\n"],
    ["numbers from a start", "3. a\n4. b\n5. c\n"],
    ["a nested loose list in a tight one", "- a\n  1. b\n\n  2. c\n- d\n"],
    ["an item of several blocks", "1. a\n\n   > b\n\n   ```\n   c\n   ```\n\n2. d\n"],
    ["two lists of a kind", "- a\n\n+ b\n"],
  ])("keeps %s as written", (_label, markdown) => {
    expect(markdownFileText(parseMarkdownDocument(markdown))).toBe(markdown);
  });
});

describe("parsing Markdown files", () => {
  it("normalises line ends and the byte-order mark, and never gives an empty document", () => {
    const parsed = parseMarkdownDocument("\uFEFF# Title\r\rBody line\r\n");
    expect(parsed.content!.map((node) => node.type)).toEqual(["heading", "paragraph"]);
    expect(parseMarkdownDocument("")).toEqual(doc(paragraph()));
    expect(parseTemplateSource("")).toEqual(doc(paragraph()));
  });

  it("reads images with their titles", () => {
    const parsed = parseMarkdownDocument('![A cat](asset:abc "Title")');
    expect(parsed.content![0]!.content![0]).toMatchObject({ type: "image", attrs: { src: "asset:abc", alt: "A cat", title: "Title" } });
    expect(markdownFileText(parsed)).toBe('![A cat](asset:abc "Title")\n');
  });
});

describe("the table start test", () => {
  it("answers as the table extension's own test does, reading two lines only", async () => {
    const { Table } = await import("@tiptap/extension-table");
    const { tableStartsAt } = await import("./extensions");
    const own = Table.config.markdownTokenizer!.start as (src: string) => number;
    const sources = [
      "", "| a |", "| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\n|---|---|", "a | b\n--|--", "a\n|---|", "| a |\n---",
      "| a |\n| :-: |\nrest", "plain text\n\nmore", "| a |\n|-x-|", "|a|\n|-|\n", "x\ny\nz",
    ];
    expect(sources.map(tableStartsAt)).toEqual(sources.map((src) => own(src)));
  });

  it("reads what the table extension's own reader reads, and nothing where it reads nothing", async () => {
    const { Table } = await import("@tiptap/extension-table");
    const { Lexer } = await import("marked");
    const { tableTokenizeAt } = await import("./extensions");
    const own = Table.config.markdownTokenizer!.tokenize as unknown as (src: string, tokens: unknown[], helper: object) => unknown;
    const helper = { blockTokens: (src: string) => new Lexer({ gfm: true }).blockTokens(src) };
    const sources = [
      "", "| a |", "| a | b |\n|---|---|\n| 1 | 2 |", "a | b\n--|--\n1 | 2\n\nafter", "a\n|---|\n", "a\n\n|---|",
      "| a |\n\n| --- |\n| b |", "| a | `b|c` |\n| --- | --- |\n| 1 | 2 |", "| a |\n| :-: |\nrest\n\nmore", "x\ny\nz", "|a|\n|-|",
      // Code spans holding a pipe, which the reader reads itself.
      "| a | `b|c` |\n| --- | --- |", "x | `y|z`\n--|--\n\nafter", "| `a|b` |\n\n| --- |", "| `a|b` |\n| :-- |\n| c |\n\n| d |",
    ];
    const read = (tokenize: typeof own) => sources.map((src) => JSON.stringify(tokenize(src, [], helper)) ?? "none");
    const ours = read(tableTokenizeAt as typeof own);
    expect(ours).toEqual(read(own));
    // Tables whose cells hold a code span with a pipe are read.
    expect(ours.filter((token) => token !== "none").length).toBe(4);
  });
});

describe("reading a long Markdown file", () => {
  setFlagsFromString("--expose-gc");
  const collect = runInNewContext("gc") as () => void;
  // What one collection frees can hold the next back (weakly kept entries, code let go): two settle the heap.
  const gc = () => (collect(), collect());
  const heapBytes = () => getHeapSpaceStatistics().reduce((sum, space) => sum + space.space_used_size, 0);

  it("keeps nothing of its text or tokens once the document is built", () => {
    const source = Array.from({ length: 20_000 }, (_, i) => `## Part ${i}\n\nParagraph ${i} of a long report, with *some* emphasis.`).join("\n\n");
    const blocks = parseMarkdownDocument(`${source}\n`).content?.length;
    // The engine keeps the last regular expression's subject until the next match.
    /x/.test("x");
    gc();
    const afterLong = heapBytes();
    // A short reading would let go of whatever the parser still held of the long one.
    parseMarkdownDocument("# Short\n\nText.");
    gc();
    expect(blocks).toBe(40_000);
    expect(afterLong - heapBytes()).toBeLessThan(source.length / 4);
  });

  // Paragraphs of text and tags are written ahead of the framework's walk: none of it is kept once the writing ends, however it ends.
  const paragraphs = Array.from({ length: 20_000 }, (_, i) => paragraph(text(`Paragraph ${i} of a long report, `), tag("<kbd>"), text("with keys"), tag("</kbd>")));
  it.each<[string, JSONContent, boolean]>([
    ["written", doc(...paragraphs), false],
    ["failing at its end", doc(...paragraphs, { type: "blockquote", content: 1 as never }), true],
  ])("keeps nothing of a long document %s", (_label, document, fails) => {
    // What a first writing makes once (the processor, its code) is not the writing's.
    serializeMarkdown(doc(...paragraphs));
    gc();
    const before = heapBytes();
    // Only the written text's length is kept, and only whether it failed.
    let length = 0;
    let failed = false;
    try {
      length = serializeMarkdown(document).length;
    } catch {
      failed = true;
    }
    // The engine keeps the last regular expression's subject (the text written) until the next match.
    /x/.test("x");
    gc();
    expect([failed, length > 1_000_000]).toEqual([fails, !fails]);
    expect(heapBytes() - before).toBeLessThan(500_000);
  });
});

describe("HTML read through the DOM", () => {
  // The managers read HTML with one schema of their own; the framework builds one a token.
  const tokens = [
    { type: "html", raw: "<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td><code>x</code></td></tr></table>", block: true },
    { type: "html", raw: "<div><p>one <em>two</em></p><p>three</p></div>", block: true },
    { type: "html", raw: "<details><summary>s</summary>body</details>", block: true },
    { type: "html", raw: "<enter foo bar>", block: true },
    { type: "html", raw: "   ", block: true },
    { type: "html", raw: '<a href="https://example.com/x">link</a>', block: false },
    { type: "html", raw: "<strong>b</strong><br><u>u</u>", block: false },
    { type: "html", raw: '<img src="a.png" alt="i">', block: false },
    { type: "html", raw: "<p>inside a block</p>", block: false },
    { type: "html", raw: "<span></span>", block: false },
    { type: "html", raw: "<enter foo>", block: false },
  ];
  it.each([
    ["the plain reader", plainMarkdown],
    ["the template reader", templateAwareMarkdown],
  ])("%s reads each token as the framework does", (_label, manager) => {
    const own = manager() as unknown as { parseHTMLToken: (token: unknown) => unknown };
    const framework = MarkdownManager.prototype as unknown as { parseHTMLToken: (token: unknown) => unknown };
    for (const token of tokens) expect(own.parseHTMLToken(token), token.raw).toEqual(framework.parseHTMLToken.call(own, token));
  });
});

describe("Markdown input as read", () => {
  it.each<[string, string]>([
    ["\uFEFFa\r\nb\rc\n", "a\nb\nc\n"],
    ["a\r\r\nb\n\r", "a\n\nb\n\n"],
    ["\uFEFF\uFEFFx", "\uFEFFx"],
    ["x\uFEFF\r", "x\uFEFF\n"],
    ["no line ends", "no line ends"],
    ["", ""],
  ])("reads %j as %j", (text, read) => {
    expect(normaliseMarkdownInput(text)).toBe(read);
  });
});
