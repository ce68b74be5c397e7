import { Lexer } from "marked";
import { describe, expect, it } from "vitest";
import { maskSkippedSpans, onePassMarked } from "./onePassLexer";

describe("the one-pass lexer", () => {
  const onePass = onePassMarked();
  const tokensOf = (make: (options: object) => Lexer, text: string) => JSON.parse(JSON.stringify(make({ ...onePass.defaults, hooks: onePass.defaults.hooks }).lex(text)));

  it.each([
    "*a <kbd>b*</kbd> c*",
    '*a <span title="*">b</span>* and *[a*](b)* and *`a*`*',
    "**x `y**` z** and `a``b` *c*",
    "`a`` *b* ``c` *d*",
    "<kbd>(x)*a*</kbd> [*l*](u) *<sup>2</sup>*",
    "_a [b_](c_) d_ ~~e <i>~~</i>~~",
    "*a\\* b* \\<kbd>*c*</kbd>",
    "2<sup>31</sup> - 1 *is* <code>int</code>.\n\n- *a <b>* b*</b>\n",
    // Delimiters escaped only, which the parser masks before the tags.
    "\\*a <kbd>b</kbd>\\* \\_c <i>d</i>\\_ \\~\\~e\\~\\~",
    "http://x.org/a\\*<b>c</b> and <kbd>x</kbd>",
    // Each delimiter alone, once inside a tag.
    '~~a <i title="~~">b</i> c~~',
    '_a <i title="_">b</i> c_',
    '*a <i title="*">b</i> c*',
    // Texts with and without a backslash in turn, read by the same lexer.
    "*a* [b](c)\n\n*d\\* e* [f](g\\*h) <kbd>*i*</kbd>\n\n# *j* [k](l\\*m)\n\n- *n <b>* o*</b>",
    "*d\\* e* [f](g\\*h)\n\n*a* `b\\*` [c](d\\)e)\n\n> *f\\* <i>g</i>*",
  ])("reads %j as the parser does", (text) => {
    const plain = tokensOf((options) => new Lexer(options), text);
    const ours = tokensOf((options) => new onePass.Lexer(options), text);
    expect(ours).toEqual(plain);
  });

  // A line indented two columns ends an item whose text starts at the fourth
  // column when it opens a block, and goes on one whose text starts at the third.
  const openers = ["# heading", "```\n  code\n  ```", "<div>x</div>", "> quote", "***", "- bullet", "3) number"];
  it.each(openers.flatMap((line) => [`1. a\n  ${line}\n\n- b\n  ${line}\n`, `- b\n  ${line}\n\n1. a\n  ${line}\n`, `10. c\n   ${line}\n\n1. a\n   ${line}\n`]))(
    "reads the list items of %j as the parser does",
    (text) => {
      const plain = tokensOf((options) => new Lexer(options), text);
      const ours = tokensOf((options) => new onePass.Lexer(options), text);
      expect(ours).toEqual(plain);
    },
  );

  it("masks tags, code spans and links as the parser does, and leaves other text as it is", () => {
    expect(maskSkippedSpans("a <kbd>b</kbd> `c` [d](e) f")).toBe("a [aaa]b[aaaa] [a] [aaaa] f");
    expect(maskSkippedSpans("no spans here")).toBe("no spans here");
    // After a masked span, a code span opening at once is masked as well.
    expect(maskSkippedSpans("<b>`x`")).toBe("[a][a]");
  });
});
