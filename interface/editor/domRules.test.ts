import { getSchema } from "@tiptap/core";
import { DOMParser as PmDOMParser, Schema } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { matchingByName, selectorElementName } from "./domRules";
import { templateAwareMarkdown } from "./markdown";

describe("the element name a tag rule's selector asks for", () => {
  it.each<[string, string | undefined]>([
    ["p", "p"],
    ["IMG[src]", "img"],
    ["span[data-inline-html]", "span"],
    ["span.docx-run", "span"],
    ["div#main.wide[data-x]", "div"],
    ['div[data-type="a, b"]', "div"],
    ["li[data-type=taskItem]", "li"],
    // Selectors whose subject may be an element of any name, or of one the selector does not open with.
    ["[data-x]", undefined],
    ["*", undefined],
    ["h1, h2", undefined],
    ["ul li", undefined],
    ["td > p", undefined],
    ["p + p", undefined],
    ["p:first-child", undefined],
    ["svg|rect", undefined],
    ["a\\:b", undefined],
    ['div[data-x="a"] span', undefined],
  ])("%s: %s", (selector, name) => {
    expect(selectorElementName(selector)).toBe(name);
  });
});

describe("reading HTML with the rules asked by element name", () => {
  // Rules of every form, in an order where a rule of one form stands between
  // rules of another: one that matches any element, a mark read before the
  // rules after it are asked, a rule that declines an element, one asked only
  // in a context.
  const small = new Schema({
    nodes: {
      doc: { content: "block+" },
      paragraph: { content: "inline*", group: "block", parseDOM: [{ tag: "p" }] },
      note: { content: "inline*", group: "block", attrs: { kind: { default: "" } }, parseDOM: [{ tag: "[data-note]", getAttrs: (dom) => ({ kind: (dom as HTMLElement).dataset.note }) }, { tag: "div.note" }] },
      quote: { content: "block+", group: "block", parseDOM: [{ tag: "blockquote" }] },
      text: { group: "inline" },
    },
    marks: {
      keep: { parseDOM: [{ tag: "b", consuming: false }, { tag: "span[data-keep]" }] },
      strong: { parseDOM: [{ tag: "b", getAttrs: (dom) => ((dom as HTMLElement).title === "no" ? false : null) }, { tag: "strong" }] },
      inner: { parseDOM: [{ tag: "i", context: "quote/" }] },
    },
  });
  const read = (parser: PmDOMParser, html: string) => {
    const element = document.createElement("div");
    element.innerHTML = html;
    return parser.parse(element).toJSON();
  };
  const snippets = [
    "<p>plain <b>kept and strong</b> <b title=\"no\">kept only</b></p>",
    "<div data-note=\"tip\">any element with the attribute</div><p data-note=\"x\">a paragraph that is a note</p>",
    "<div class=\"note\">a note by its class</div><div>no rule</div>",
    "<p><span data-keep>kept</span> <I>not in a quote</I></p><blockquote><P>in a <i>quote</i></P></blockquote>",
    "<p>text <svg><foreignObject><b>drawn</b></foreignObject></svg></p>",
  ];
  it.each(snippets)("%s", (html) => {
    expect(read(matchingByName(PmDOMParser.fromSchema(small)), html)).toEqual(read(PmDOMParser.fromSchema(small), html));
  });

  // The document's own schema, over the HTML its files hold most.
  const documentHtml = [
    "<table><colgroup><col width=\"40\"></colgroup><tr><th>A</th><th colspan=\"2\">B</th></tr><tr><td>1</td><td><code>x</code></td><td><a href=\"#x\">y</a></td></tr></table>",
    "<p>one <strong>two</strong> <em>three</em> <s>four</s> <span data-inline-html>&lt;kbd&gt;</span></p><ul><li><p>item</p></li></ul><ol start=\"3\"><li>three</li></ol>",
    "<h2>title</h2><pre><code>code</code></pre><blockquote><p>quoted<br>line</p></blockquote><hr><img src=\"a.png\" alt=\"i\">",
    "<div data-docx-passthrough=\"x\"></div><p><span class=\"docx-run\">run</span> <span data-asset=\"a\">asset</span></p>",
  ];
  it.each(documentHtml)("the document's schema: %s", (html) => {
    const schema = getSchema((templateAwareMarkdown() as unknown as { baseExtensions: Parameters<typeof getSchema>[0] }).baseExtensions);
    expect(read(matchingByName(PmDOMParser.fromSchema(schema)), html)).toEqual(read(PmDOMParser.fromSchema(schema), html));
  });
});
