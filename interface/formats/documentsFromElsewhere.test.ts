import { Editor, type JSONContent } from "@tiptap/core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { editorExtensions } from "../editor/extensions";
import { markdownFileText } from "../editor/markdown";
import { readDocumentFile, writeDocumentFile } from "./mdannFile";
import { importMarkdown } from "./markdownImport";
import { exportWord } from "./office/wordExport";
import { importWord } from "./office/wordImport";
import { exportPowerPoint } from "./office/slideExport";
import { importPowerPoint } from "./office/slideImport";
import { HEADING_STYLES, inlinePicture, pngBytes, slidePackage, slidePicture, textShape, slidePara, slideRun, wordPackage } from "./office/testPackages";

// Documents made by other programs, in their smallest form, opened as the window
// opens them: with a live editor present, whose own Markdown processor once
// changed how the file processors read.

let editor: Editor;
beforeAll(() => {
  editor = new Editor({ element: document.createElement("div"), extensions: editorExtensions() });
});
afterAll(() => editor.destroy());

/** The document as the live editor holds it after opening. */
function opened(doc: JSONContent): JSONContent {
  editor.schema.nodeFromJSON(doc).check();
  editor.commands.setContent(doc);
  return editor.getJSON();
}

const throughFile = (doc: JSONContent) => readDocumentFile(writeDocumentFile({ version: 3, doc, markdown: "", comments: [], history: [] } as never)).doc;

const link = (href: string) => ({ type: "link", attrs: expect.objectContaining({ href }) });
const findAll = (node: JSONContent, test: (node: JSONContent) => boolean, into: JSONContent[] = []): JSONContent[] => {
  if (test(node)) into.push(node);
  for (const child of node.content ?? []) findAll(child, test, into);
  return into;
};

describe("Markdown from elsewhere reads back the same", () => {
  // The last column: how many HTML blocks the import reports as read for what they show.
  it.each<[string, string, string?, number?]>([
    ["a fence after a nested list in an item", "1. Step:\n   * sub\n\n   ```\n   code\n   ```", "1. Step:\n   - sub\n\n   ```\n   code\n   ```"],
    ["a fence indented four spaces in an item", "1. item\n\n    ```sh\n    npm i\n    ```", "1. item\n\n   ```sh\n   npm i\n   ```"],
    ["indented code in an item", "- item\n\n      indented code", "- item\n\n  ```\n  indented code\n  ```"],
    ["a link on a code span", "[`readFile`](https://x.org/r)"],
    ["a link around an image", "[![badge](https://img.example/b.svg)](https://x.org)"],
    ["character references", "a&nbsp;b &copy; 2020 &amp;copy;", "a\u00a0b © 2020 &amp;copy;"],
    ["a reference link in a numbered list", "1. see [docs][d]\n\n[d]: https://d.org", "1. see [docs](https://d.org)"],
    ["superscript HTML", "2<sup>31</sup> - 1"],
    ["keyboard HTML inside a link", "press [<kbd>Ctrl</kbd>](https://k.org) now"],
    ["an image path with a space and a title with a quote", '![a b](<my pic.png> "say \\"hi\\"")'],
    ["an HTML comment inside a paragraph", "text <!-- hidden --> more"],
    ["an anchor before a heading's text", '## <a id="top"></a>Top'],
    ["a task box before a link", "* [ ] see [docs](https://d.org)", "- \\[ \\] see [docs](https://d.org)"],
    ["a line opening with capitals and a point in a nested item", "- a\n  - `max` the heap in\n    MB. If [`x`][] is set\n\n[`x`]: cli.md#x", "- a\n  - `max` the heap in\n    MB. If [`x`](cli.md#x) is set"],
    ["an anchor on a line of its own", '# H\n<a name="usage"></a>\n\n## Usage', '# H\n\n<a name="usage"></a>\n\n## Usage'],
    ["addresses linked as they are", "see <https://g.io/x>, https://g.io/y. or x.y@z.org, www.g.io or <a@b.org>"],
    ["a bare address given other text", "see [docs](https://g.io/y)"],
    ["link text with brackets nested twice", "[f(a[, b[, c]])](#f-a-b-c) and [g[[x]]](<a b> \"t\")", "[f(a\\[, b\\[, c\\]\\])](#f-a-b-c) and [g\\[\\[x\\]\\]](<a b> \"t\")"],
    ["a link to the page itself in an HTML block", '<p>\n  <a href=""><img alt="x" src="x.svg"></a>\n</p>', "[![x](x.svg)]()", 1],
    ["two HTML blocks that show text", "<div>\n<b>Hi</b>\n</div>\n\ntext\n\n<p>Bye</p>", "**Hi**\n\ntext\n\nBye", 2],
    ["a loose list", "- a\n\n- b\n\n1. c\n\n2. d"],
    ["a loose item holding a list", "- a\n\n  - b"],
    ["a tight list with a fence in an item", "- a\n  ```\n  code\n  ```\n- b"],
    ["a loose list with a fence in an item", "- a\n\n  ```\n  code\n  ```\n\n- b"],
    ["an address the writer escapes", "by <a_b@c.org>", "by [a\\_b@c.org](mailto:a_b@c.org)"],
    ["initials opening a line", "H. Balci and U. Dogrusoz, fCoSE", "H. Balci and U. Dogrusoz, fCoSE"],
    ["an image tag with its size", '<img src="logo.png" alt="Logo" width="40">'],
    ["a linked image tag with its size", '<a href="https://d.org"><img src="l.svg" width="256" height="256"></a> x'],
  ])("%s", (_label, markdown, written = markdown, shown = 0) => {
    const imported = importMarkdown(markdown);
    const doc = opened(imported.doc);
    expect(markdownFileText(doc)).toBe(`${written}\n`);
    // Said once, however many blocks.
    expect(imported.warnings).toEqual(shown === 0 ? undefined : [{ kind: "htmlBlocks", message: expect.stringMatching(/HTML is not kept/), count: shown }]);
    // What the .mdann file keeps is what the editor had.
    expect(throughFile(doc)).toEqual(doc);
  });

  it("keeps the code block of an item under a live editor and through the .mdann file", () => {
    const doc = opened(importMarkdown("1. Step:\n   * sub\n\n   ```\n   code\n   ```\n").doc);
    expect(findAll(doc, (node) => node.type === "codeBlock").map((node) => node.content?.[0]?.text)).toEqual(["code"]);
  });

  it("writes an image read from an <img> tag as Markdown once the image changed", () => {
    const doc = opened(importMarkdown('<img src="a.png" alt="A" width="40">').doc);
    const [image] = findAll(doc, (node) => node.type === "image");
    image!.attrs = { ...image!.attrs, width: 80 };
    expect(markdownFileText(doc)).toBe("![A](a.png)\n");
  });

  it("keeps an image's size from an <img> tag", () => {
    const [image] = findAll(importMarkdown('<img src="logo.png" alt="Logo" width="40" height="20">').doc, (node) => node.type === "image");
    expect(image!.attrs).toMatchObject({ src: "logo.png", alt: "Logo", width: 40, height: 20 });
  });
});

const CODE_STYLES = `${HEADING_STYLES}<w:style w:type="character" w:styleId="VerbatimChar"><w:name w:val="Verbatim Char"/></w:style><w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/></w:style><w:style w:type="paragraph" w:styleId="SourceCode"><w:name w:val="Source Code"/></w:style>`;
const HYPERLINK = "hyperlink";

describe("Word files from elsewhere open and keep their links", () => {
  const rels = [
    { id: "rIdA", type: HYPERLINK, target: "https://a.example/", external: true },
    { id: "rIdB", type: HYPERLINK, target: "https://b.example/", external: true },
    { id: "rIdImg", type: "image", target: "media/p.png" },
  ];
  const run = (text: string, style?: string) => `<w:r>${style ? `<w:rPr><w:rStyle w:val="${style}"/></w:rPr>` : ""}<w:t xml:space="preserve">${text}</w:t></w:r>`;
  const word = (body: string) => wordPackage({ body, styles: CODE_STYLES, rels, media: { "word/media/p.png": pngBytes() } });

  it.each<[string, string, (doc: JSONContent) => void]>([
    ["a hyperlink on code-styled text", `<w:p><w:hyperlink r:id="rIdA">${run("readFile", "VerbatimChar")}</w:hyperlink></w:p>`, (doc) => {
      const [code] = findAll(doc, (node) => node.text === "readFile");
      expect(code!.marks).toEqual(expect.arrayContaining([link("https://a.example/"), { type: "code" }]));
    }],
    ["a hyperlink inside another", `<w:p><w:hyperlink r:id="rIdA">${run("outer ")}<w:hyperlink r:id="rIdB">${run("inner")}</w:hyperlink></w:hyperlink></w:p>`, (doc) => {
      const [inner] = findAll(doc, (node) => node.text === "inner");
      expect(inner!.marks).toEqual([link("https://b.example/")]);
    }],
    ["a link to a bookmark", `<w:p><w:hyperlink w:anchor="usage">${run("see usage")}</w:hyperlink></w:p>`, (doc) => {
      expect(findAll(doc, (node) => node.text === "see usage")[0]!.marks).toEqual([link("#usage")]);
    }],
    ["a picture inside a hyperlink", `<w:p><w:hyperlink r:id="rIdA">${inlinePicture("rIdImg")}</w:hyperlink></w:p>`, (doc) => {
      const [image] = findAll(doc, (node) => node.type === "image");
      expect(image!.marks).toEqual([link("https://a.example/")]);
    }],
    ["a Source Code paragraph", `<w:p><w:pPr><w:pStyle w:val="SourceCode"/></w:pPr>${run("let a = 1;")}<w:r><w:br/></w:r>${run("a++;", "VerbatimChar")}</w:p>`, (doc) => {
      expect(findAll(doc, (node) => node.type === "codeBlock")).toEqual([{ type: "codeBlock", attrs: { language: null }, content: [{ type: "text", text: "let a = 1;\na++;" }] }]);
    }],
  ])("%s opens, and its export reads back the same", async (_label, body, check) => {
    const imported = importWord(word(body));
    const doc = opened(imported.doc);
    check(doc);
    check(throughFile(doc));
    const exported = await exportWord(doc, imported.source, imported.assets);
    check(opened(importWord(exported.bytes).doc));
  });

  it("writes a linked picture and linked code into Word inside their hyperlinks", async () => {
    const imported = importWord(word("<w:p/>"));
    const png = Object.keys(importWord(word(`<w:p>${inlinePicture("rIdImg")}</w:p>`)).assets)[0]!;
    const assets = { [png]: { mime: "image/png", data: btoa(String.fromCharCode(...pngBytes())) } };
    const doc: JSONContent = { type: "doc", content: [{ type: "paragraph", content: [
      { type: "text", text: "name", marks: [{ type: "link", attrs: { href: "https://c.example/" } }, { type: "code" }] },
      { type: "image", attrs: { src: `asset:${png}` }, marks: [{ type: "link", attrs: { href: "https://d.example/" } }] },
    ] }] };
    const again = importWord((await exportWord(opened(doc), imported.source, assets)).bytes).doc;
    expect(findAll(again, (node) => node.text === "name")[0]!.marks).toEqual([link("https://c.example/")]);
    expect(findAll(again, (node) => node.type === "image")[0]!.marks).toEqual([link("https://d.example/")]);
  });
});

describe("PowerPoint pictures that are links", () => {
  it("keep the link in the editor and leave the picture as it was on export", async () => {
    const linked = slidePicture(3, "rIdImg").replace('descr="Logo"/>', 'descr="Logo"><a:hlinkClick r:id="rIdL"/></p:cNvPr>');
    const deck = slidePackage(
      [{ shapes: textShape(2, [slidePara(slideRun("Title"))], "title") + linked, rels: [{ id: "rIdImg", type: "image", target: "../media/p.png" }, { id: "rIdL", type: HYPERLINK, target: "https://e.example/", external: true }] }],
      { "ppt/media/p.png": pngBytes() },
    );
    const imported = importPowerPoint(deck);
    const doc = opened(imported.doc);
    expect(findAll(doc, (node) => node.type === "image")[0]!.marks).toEqual([link("https://e.example/")]);
    const again = importPowerPoint((await exportPowerPoint(doc, imported.source)).bytes);
    expect(findAll(again.doc, (node) => node.type === "image")[0]!.marks).toEqual([link("https://e.example/")]);
  });
});
