import type { JSONContent } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { bold, bulletList, doc, heading, paragraph, text } from "./testDocs";
import { markdownFileText, parseMarkdownDocument, templateAwareMarkdown, writerShortcuts, writesNothing } from "./markdown";

const tag = (raw: string): JSONContent => ({ type: "text", text: raw, marks: [{ type: "inlineHtml" }] });
const quote = (...content: JSONContent[]): JSONContent => ({ type: "blockquote", content });
const italic = { type: "italic" };
const code = { type: "code" };
const strike = { type: "strike" };
const link = (href: string, title: string | null = null, bare = false) => ({ type: "link", attrs: { href, title, ...(bare ? { bare: true } : {}) } });
const hardBreak: JSONContent = { type: "hardBreak" };
const cell = (...content: JSONContent[]): JSONContent => ({ type: "tableCell", content });
const header = (...content: JSONContent[]): JSONContent => ({ type: "tableHeader", content });
const table = (...rows: JSONContent[][]): JSONContent => ({ type: "table", content: rows.map((content) => ({ type: "tableRow", content })) });

// Each document written with the shortcuts and by the general path alone.
function bothWays(document: JSONContent): { shortcut: string; general: string; written: number } {
  writerShortcuts.plainParagraphs = true;
  const before = writerShortcuts.paragraphsWritten;
  const shortcut = markdownFileText(document);
  const written = writerShortcuts.paragraphsWritten - before;
  writerShortcuts.plainParagraphs = false;
  try {
    return { shortcut, general: markdownFileText(document), written };
  } finally {
    writerShortcuts.plainParagraphs = true;
  }
}

afterEach(() => {
  writerShortcuts.plainParagraphs = true;
  writerShortcuts.cellBlocks = true;
});

describe("paragraphs of plain text and tags written without the framework's inline writer", () => {
  // [label, document, paragraphs the shortcut writes]
  it.each<[string, JSONContent, number]>([
    ["every character the framework escapes, each alone in its text", doc(...Array.from("&<>\\`*_[]~", (char) => paragraph(text(`a ${char} b`)))), 10],
    ["every character the framework escapes, all in one text and twice", doc(paragraph(text("a&<>\\`*_[]~b &lt;x_y&gt; \\\\__&&amp;"))), 1],
    ["text between tags", doc(paragraph(text("Press "), tag("<kbd>"), text("Ctrl"), tag("</kbd>"), text("+"), tag("<kbd>"), text("S"), tag("</kbd>"))), 1],
    ["a tag opening the paragraph and one closing it", doc(paragraph(tag("<sup>"), text("2 * 3"), tag("</sup>"))), 1],
    ["a tag opening a line after a block marker's", doc(paragraph(text("x\n- y\n"), tag("<b>"), text("1. z"), tag("</b>"), text("\n# w"))), 1],
    ["blank lines in the text", doc(paragraph(text("a\n\n  \nb"))), 1],
    ["an indented paragraph", doc(paragraph(text("    indented "), tag("<i>"), text("x"), tag("</i>"))), 1],
    ["an indented paragraph of white space", doc(paragraph(text("   \t  ")), paragraph(text("next"))), 2],
    ["a tab-indented paragraph opened by a tag", doc(paragraph(text("\t"), tag("<br>"))), 1],
    ["a heading's closing hashes after a tag", doc(paragraph(text("## x "), tag("<b>"), text(" ##"))), 1],
    ["private-use characters of the text", doc(paragraph(text("\ue000 and \ue001"), tag("<u>"), text("\ue002"), tag("</u>"))), 1],
    ["private-use characters in a long text", doc(paragraph(text(`${"long ".repeat(20)}\ue000`), tag("<u>"), text("\uf8ff"), tag("</u>"))), 1],
    // The heading's tag is written as its stand-in, so a character the paragraph's text holds unread would be taken for it.
    ["private-use characters after escaped ones, a tag of a heading after", doc(paragraph(text("*\ue000_"), tag("<u>"), text("x\ue001"), tag("</u>")), heading(2, tag("<b>"), text("y"), tag("</b>"))), 1],
    ["texts without marks side by side", doc(paragraph(text("one "), text("two"), text(" * three"))), 1],
    ["items and quotes", doc(bulletList([paragraph(text("item "), tag("<b>"), text("bold"), tag("</b>"))], [paragraph(text("two")), quote(paragraph(text("> quoted "), tag("<i>")))])), 3],
    // What the shortcut leaves to the general path.
    ["a tag over two lines", doc(paragraph(text("a "), tag('<a\n# title="x">'), text("b"))), 0],
    ["a tag over two lines, met again", doc(paragraph(text("a "), tag('<a\n# title="x">'), text("b")), paragraph(tag('<a\n# title="x">'), text("c"))), 0],
    ["inline HTML that is no tag", doc(paragraph(text("a\n"), tag("- b"))), 0],
  ])("%s", (_label, document, paragraphs) => {
    const { shortcut, general, written } = bothWays(document);
    expect(shortcut).toBe(general);
    expect(written).toBe(paragraphs);
  });

  // [label, document, paragraphs the shortcut writes]
  it.each<[string, JSONContent, number]>([
    ["each mark alone between texts", doc(...[bold, italic, code, strike, link("https://x.org/a")].map((mark) => paragraph(text("a "), text("b", mark), text(" c")))), 5],
    ["marks opening and closing the paragraph", doc(paragraph(text("a", bold), text(" b "), text("c", italic))), 1],
    ["escapes inside a marked text", doc(paragraph(text("x "), text("a*b_c[d]~e<f>&g\\h", bold), text(" y"))), 1],
    ["code with backticks inside and at its edges", doc(paragraph(text("x "), text("a`b", code), text(" "), text("`c``", code), text(" y"))), 1],
    ["code holding what would open a block on its line", doc(paragraph(text("x "), text("a\n# b\n1. c", code))), 1],
    ["a marked text over lines that would open blocks", doc(paragraph(text("x "), text("a\n- b\n> c", italic), text(" y"))), 1],
    ["a link with a title", doc(paragraph(text("see "), text("docs", link("https://x.org/(a)", 'the "docs"')), text("."))), 1],
    ["an autolink and a bare address", doc(paragraph(text("<"), text("https://x.org", link("https://x.org")), text("> and "), text("www.x.org", link("http://www.x.org", null, true)))), 1],
    ["a mark beside tags", doc(paragraph(tag("<kbd>"), text("Ctrl", bold), tag("</kbd>"), text("+"), text("S", code))), 1],
    ["a link after a text ending in a backslash", doc(paragraph(text("a\\"), text("b", link("x")))), 1],
    ["a link after a tag that follows an exclamation mark", doc(paragraph(text("wow!"), tag("<b>"), text("b", link("x")), tag("</b>"))), 1],
    ["marks on one text, in the order the framework nests them", doc(paragraph(text("a "), text("b", code, link("x")), text(" "), text("c", link("y"), bold), text(" "), text("d", italic, strike), text(" "), text("e", bold, italic, link("z", "t")))), 1],
    // What the shortcut leaves to the general path.
    ["marks overlapping", doc(paragraph(text("a", bold), text("b", bold, italic), text("c", italic))), 0],
    ["marked texts side by side", doc(paragraph(text("a", bold), text("b", italic), text(" c"))), 0],
    ["texts with the same mark side by side", doc(paragraph(text("a", bold), text("b", bold))), 0],
    ["a space opening a marked text", doc(paragraph(text("a"), text(" b", bold))), 0],
    ["a space closing a marked text", doc(paragraph(text("a ", italic), text("b"))), 0],
    ["a marked text of white space", doc(paragraph(text("a"), text(" ", bold), text("b"))), 0],
    ["code with spaces at its edges", doc(paragraph(text("a "), text(" b ", code))), 0],
    ["a hard break", doc(paragraph(text("a", bold), hardBreak, text("b"))), 0],
    ["a link after an exclamation mark", doc(paragraph(text("wow!"), text("b", link("x")))), 0],
    ["a link after a tag ending in an exclamation mark", doc(paragraph(text("a "), tag("<a!"), text("b", link("x")))), 0],
    ["a hard break after tags and a mark", doc(paragraph(tag("<b>"), text("x", bold), tag("</b>"), hardBreak, tag("<i>"), text("y"), tag("</i>"))), 0],
    ["an indented paragraph with a mark", doc(paragraph(text("    a "), text("b", bold))), 0],
    ["a tag inside a mark", doc(paragraph(text("a "), text("<b>", bold, { type: "inlineHtml" }), text(" c"))), 0],
  ])("marked texts: %s", (_label, document, paragraphs) => {
    const { shortcut, general, written } = bothWays(document);
    expect(shortcut).toBe(general);
    expect(written).toBe(paragraphs);
  });

  it("writes the files the parser reads as it wrote them before", () => {
    const source = "Press <kbd>Ctrl</kbd>+<kbd>S</kbd> to *save*.\n\n- 2<sup>31</sup> - 1\n- <code>int</code> [link](x)\n\n> a <br> b\n";
    const { shortcut, general, written } = bothWays(parseMarkdownDocument(source));
    expect(shortcut).toBe(general);
    // Each paragraph: "*save*" and the link are lone marked texts.
    expect(written).toBe(4);
  });
});

describe("table cells written without the framework's inline writer", () => {
  // Both shortcuts on, then both off: a cell's paragraph written alone, and a cell of one block written without following marks across it.
  function cellsBothWays(document: JSONContent): { shortcut: string; general: string; written: number } {
    const before = writerShortcuts.paragraphsWritten;
    const shortcut = markdownFileText(document);
    const written = writerShortcuts.paragraphsWritten - before;
    writerShortcuts.plainParagraphs = false;
    writerShortcuts.cellBlocks = false;
    try {
      return { shortcut, general: markdownFileText(document), written };
    } finally {
      writerShortcuts.plainParagraphs = true;
      writerShortcuts.cellBlocks = true;
    }
  }

  // [label, document, paragraphs the shortcut writes]
  it.each<[string, JSONContent, number]>([
    ["pipes, escapes and folded white space", doc(table([header(paragraph(text("a | b"))), header(paragraph(text("*c*  \n  d_"))), cell(paragraph(text("x\\|y")))])), 3],
    ["code holding pipes and backticks", doc(table([header(paragraph(text("a|b", code))), header(paragraph(text("x "), text("`|`", code), text(" y")))])), 2],
    ["a mark at the start of an indented cell", doc(table([header(paragraph(text("    "), text("b", bold))), header(paragraph(text("\t# x\n- y")))])), 1],
    ["empty cells and cells of white space", doc(table([header(paragraph()), header(paragraph(text("  "))), header(paragraph(text("x")))], [cell(paragraph()), cell(paragraph()), cell(paragraph(text(" ")))])), 3],
    ["links, one after an exclamation mark", doc(table([header(paragraph(text("wow!"), text("b", link("x|y", "t|u")))), header(paragraph(text("b", link("x|y", "t|u"))))])), 1],
    // A tag is written as its stand-in, which the table's folding and escaping do not reach.
    ["tags holding pipes and runs of spaces", doc(table([header(paragraph(tag('<abbr  title="a|b">'), text("x"), tag("</abbr>"))), header(paragraph(text("z")))])), 1],
    ["a tag in a cell the parser read", parseMarkdownDocument('| a | b |\n| - | - |\n| <abbr title="a\\|b">x</abbr> | z |\n'), 3],
    // A cell of more blocks is written through their children, not their writers.
    ["a cell of two paragraphs", doc(table([header(paragraph(text("a*")), paragraph(text("b|c"))), header(paragraph(text("d")))])), 1],
    // The list's item is written by its own writer, so its paragraph is.
    ["a cell of a paragraph and a list", doc(table([header(paragraph(text("a")), bulletList([paragraph(text("b"))]))])), 1],
    ["a hard break in a cell", doc(table([header(paragraph(text("a"), hardBreak, text("b|c"))), header(paragraph(text("d")))])), 1],
  ])("%s", (_label, document, paragraphs) => {
    const { shortcut, general, written } = cellsBothWays(document);
    expect(shortcut).toBe(general);
    expect(written).toBe(paragraphs);
  });
});

describe("a written document that is nothing", () => {
  const frameworkEmpty = (markdown: string) => (templateAwareMarkdown() as unknown as { isEmptyOutput(markdown: string): boolean }).isEmptyOutput(markdown);
  it.each(["", " \n\t", "&nbsp;", " &nbsp;\u00a0 \n&nbsp;", "\u00a0", "&nb&nbsp;sp;", "&nbsp;x", "x", "&amp;nbsp;", "&NBSP;", "&nbsp", "a&nbsp;"])(
    "is told as the framework tells it: %j",
    (markdown) => {
      expect(writesNothing(markdown)).toBe(frameworkEmpty(markdown));
    },
  );
});
