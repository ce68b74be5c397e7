import type { JSONContent, MarkdownToken } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { inlineCommentText } from "./directives";
import { ownMarkdownParser } from "./extensions";
import { inlineHtmlRuns, readInlineTokens } from "./inlineHtml";
import { nestedBracketLinks } from "./markdownLinks";

describe("runs of inline HTML and text", () => {
  const withRuns = ownMarkdownParser([inlineHtmlRuns, inlineCommentText, nestedBracketLinks]);
  const tokenByToken = ownMarkdownParser([inlineCommentText, nestedBracketLinks]);

  // What the framework would be handed, with the lines inside marks and links read the same way.
  const framework = (tokens: MarkdownToken[]): JSONContent[] =>
    tokens.map((token) => ({ type: `token:${token.type}`, text: token.raw, content: token.tokens ? readInlineTokens(token.tokens, framework) : undefined }));
  const blocks = (tokens: MarkdownToken[]): unknown[] =>
    tokens.map((token) => {
      if (token.type === "table") return (token.header as { tokens: MarkdownToken[] }[]).map((cell) => readInlineTokens(cell.tokens, framework));
      if (token.type === "list") return blocks((token.items as MarkdownToken[]).flatMap((item) => item.tokens ?? []));
      if (token.type === "blockquote") return blocks(token.tokens ?? []);
      return token.tokens ? readInlineTokens(token.tokens, framework) : token.raw;
    });
  const read = (parser: typeof withRuns, text: string) => blocks(parser.lexer(text) as unknown as MarkdownToken[]);
  const runs = (text: string) => JSON.stringify(withRuns.lexer(text)).split('"korvelInlineRun"').length - 1;

  it.each<string>([
    // emphasis, strike-through and code straight after a tag, and after text that follows one
    "Press <kbd>Ctrl</kbd>+<kbd>S</kbd> to *save*; 2<sup>31</sup> - 1 is <code>int</code>.",
    "a<b>b</b>*c* and <i>x</i>y_z_ and <s>x</s>~~y~~ and <b>x</b>`y` <b>z</b>",
    "*<b>x</b> y* and **a <i>b</i>c<i>d</i>** and _<u>e</u>_",
    // addresses after tags, inside and outside a link tag
    '<a href="u">www.example.com</a> <b>x</b>http://b.example <i>y</i> a@b.example <b>z</b>',
    // line breaks, escapes, character references, comments, pictures among tags
    "<kbd>a</kbd>  \nb <kbd>c</kbd>\\\nd <i>e</i>\\*f\\* <b>&amp;&copy;</b>&#169;&nbsp;x<b>y</b>",
    "x <!-- c --><b>x</b><!-- d --> y <b>z</b><img src=\"a.png\" alt=\"p\"> <i>w</i><img src=x> <i>v</i>",
    "<b>[l](u)</b> [<b>x</b> y](v) ![<i>a</i>](i.png) [[<b>n</b>]](w) <pre>a</pre> *x* <code>b</code>c",
    // text between tags that looks plain but for an address, an "@" or two spaces
    "<b>Shift</b>+<b>hTTp</b> <i>a  b</i><i>c \nd</i><b>x@y.z</b><i>FTP://q.r</i><i>Www.e.f, www.g.h</i>\t<b>t</b><b>x  \ny</b><i>-</i>",
    "<br><br/><br>x<br>\n<span\ntitle=\"a\">b</span> < not a tag <3 <b>x</b>",
    "| <b>x</b>y | <i>z</i> |\n|---|---|\n| a | b |\n\n- <kbd>k</kbd> *i*\n- <b>c</b>\n\n> <q>x</q>y<q>z</q>",
    // tags without attributes, read by the short pattern: names with digits and hyphens, any case,
    // ones the pattern leaves to the parser's rule, and ones that change what follows them
    "x <h1>a</h1><x-y>b</x-y><H2>c</H2><Kbd>d</KBD><a1-b>e</a1-b><_x>f</_x> <a:b>g</a:b> <b >h</b > <b/>i<b />",
    "<b>x</b> <!x>a <@b>c <`d>e <^f>g </>h <1i>j <a_b>k</a_b> <a.b>l <b/c> <i>m</i><i>n",
    "<a>http://a.example</a> x <a href=\"u\">y</a> www.b.example <b>c</b> <A>d</A> http://e.example <i>f</i>",
    "<kbd>a&amp;b</kbd>x<pre>c</pre><script>d</script><code>e&lt;</code> f&amp;g <b>h</b><IMG><img>j<i>k</i>",
    "<b>x</b><!-- c --><b>y</b><!--<b>z</b>--> <b>[not a link</b> <b>[l](u)</b>x",
  ])("reads %j as the parser's own tokens do", (text) => {
    expect(read(withRuns, text)).toEqual(read(tokenByToken, text));
    expect(runs(text)).toBeGreaterThan(0);
  });

  // Tags met again are found in a small table by a hash of their characters.
  it.each<[string, string]>([
    ["more tags than the table has slots, each met twice", Array.from({ length: 600 }, (_, i) => `<t${i % 300}>${i}</t${i % 300}>`).join(" ")],
    ["tags a simple hash of their characters does not tell apart", "<Aa>x</Aa> <BB>y</BB><Aa>z</Aa><BB>w</BB> <Ab>v</Ab><BC>u</BC>"],
    ["long tags that differ in their last characters", ["abcdefgh", "abcdefgi", "abcdefghij", "abcdefghik", "abcdefghijkl", "abcdefghijkm"].map((name) => `<${name}>x</${name}><${name}>`).join(" ").repeat(2)],
  ])("reads %s as the parser's own tokens do", (_name, text) => {
    expect(read(withRuns, text)).toEqual(read(tokenByToken, text));
    expect(runs(text)).toBeGreaterThan(0);
  });

  // The parser reads text after <pre>, <code>, <kbd> or <script> as raw, after their closing tags as text again.
  const lastTextIsRaw = (parser: typeof withRuns, text: string): unknown => {
    let last: MarkdownToken | undefined;
    const visit = (tokens: MarkdownToken[]) => tokens.forEach((token) => (token.type === "text" ? (last = token) : visit(token.tokens ?? [])));
    visit(parser.lexer(text) as unknown as MarkdownToken[]);
    return last?.escaped;
  };
  it.each<[string, boolean]>([
    ["<code>a *b*", true],
    ["<code>a</code> *b*", false],
    ["<b>x</b><KBD>a<i>y</i> *b*", true],
    ["x <pre>a<i>y</i></PRE> *b*", false],
  ])("leaves the parser's state after %j as its own tags do", (text, raw) => {
    expect(lastTextIsRaw(withRuns, text)).toBe(raw);
    expect(lastTextIsRaw(tokenByToken, text)).toBe(raw);
  });
});

describe("the nodes of tags written more than once", () => {
  const tags = (doc: JSONContent) => (doc.content ?? []).flatMap((block) => (block.content ?? []).filter((node) => node.marks?.[0]?.type === "inlineHtml"));

  it("are one frozen node within a reading and new nodes in the next", async () => {
    const { parseMarkdownDocument } = await import("./markdown");
    const text = "Press <kbd>Ctrl</kbd>+<kbd>S</kbd>.\n\nThen <kbd>Esc</kbd> and <sup>2</sup>.\n";
    const first = tags(parseMarkdownDocument(text));
    const [kbd, , secondKbd, , thirdKbd] = first;
    expect(first.map((node) => node.text)).toEqual(["<kbd>", "</kbd>", "<kbd>", "</kbd>", "<kbd>", "</kbd>", "<sup>", "</sup>"]);
    expect(secondKbd).toBe(kbd);
    expect(thirdKbd).toBe(kbd);
    expect(first[6]).not.toBe(kbd);
    expect(Object.isFrozen(kbd)).toBe(true);
    expect(() => Object.assign(kbd!, { text: "<b>" })).toThrow(TypeError);
    // Nothing of one reading is kept for the next.
    expect(tags(parseMarkdownDocument(text))[0]).not.toBe(kbd);
  });
});

describe("a line read within another line's reading", () => {
  const shownText = (doc: JSONContent): string => (doc.content ?? []).map((block) => (block.content ?? []).map((node) => node.text ?? "").join("")).join("\n");

  // A link's or emphasis' text is read while the line around it is being read: the line keeps the nodes it had.
  it.each<[string, string]>([
    ["<b>x</b> and [a <i>b</i> c](u) then <b>y</b>", "<b>x</b> and a <i>b</i> c then <b>y</b>"],
    ["1<sup>2</sup> *em <kbd>k</kbd> em* 3<sub>4</sub>", "1<sup>2</sup> em <kbd>k</kbd> em 3<sub>4</sub>"],
    ["**<b>a</b> [<i>b</i>](c)** <u>d</u> [e <s>f</s>](g)", "<b>a</b> <i>b</i> <u>d</u> e <s>f</s>"],
  ])("reads %j as the text %j", async (markdown, shown) => {
    const { parseMarkdownDocument } = await import("./markdown");
    expect(shownText(parseMarkdownDocument(markdown))).toBe(shown);
  });
});
