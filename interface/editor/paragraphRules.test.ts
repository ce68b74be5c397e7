import { Lexer } from "marked";
import { describe, expect, it } from "vitest";
import { paragraphPatternsOnce } from "./paragraphRules";

describe("the setext heading and paragraph patterns told by their lines' first characters", () => {
  const own = (Lexer.rules.block as unknown as { gfm: Record<string, RegExp> }).gfm;
  const once = paragraphPatternsOnce(own) as Record<string, RegExp>;
  const asRead = (match: RegExpExecArray | null) => (match === null ? null : { groups: Array.from(match), index: match.index });

  // A paragraph's next line opening each block that may end it, or opening as an underline would.
  const nextLines = [
    "b", "é b", "\u00a0b", "\u00a0", "\u2028b", "2 b", "1. b", "1) b", "3. b", "- b", "+ b", "* b", "***", "___", "- - -",
    "# b", "#b", "> b", "```", "~~~", "<div>", "</p>", "<pre>", "<!-- c -->", "<b>x</b>", "<x-y>", "| a |", ":-", "---", "-", "=", "==",
    " =", "   -", "    =", "\t-", " b", "    b", "\tb", "  ", "\t", "", "=b", "-b", "(b)", "\"b\"", "&amp;", "[b](c)", "\\b",
  ];
  const texts = [
    ...nextLines.flatMap((line) => [`a\n${line}`, `a\n${line}\n`, `a\nx\n${line}\nc\n\nd`, `a\n${line}\n\n- e\n`]),
    // A table's delimiter row two lines on, after blank lines of white space, and paragraphs that open otherwise.
    "a\nb\n|-|\n", "a\nb\n---|---\n", "a\n\u00a0\n=\n", "a\n \u00a0\n-\n", "a\n\u3000\nb\n===\n", "a\n\u00a0b\n===\n", "a\n\u3000 b\n-", "a\n\nb\n===", "\na\n=", "", "a", "a\n", "a\n\n",
    "Press <kbd>Ctrl</kbd>+<kbd>S</kbd>.\nThen <kbd>Esc</kbd>.\nDone\n\nNext\n",
  ];

  it.each(texts)("finds in %j what the parser's own patterns find", (text) => {
    expect(asRead(once.lheading!.exec(text))).toEqual(asRead(own.lheading!.exec(text)));
    expect(asRead(once.paragraph!.exec(text))).toEqual(asRead(own.paragraph!.exec(text)));
  });

  it("reads a document's blocks as the parser's own patterns read them", async () => {
    const { onePassMarked } = await import("./onePassLexer");
    const onePass = onePassMarked();
    const tokensOf = (make: (options: object) => Lexer, text: string) => JSON.parse(JSON.stringify(make({ ...onePass.defaults, hooks: onePass.defaults.hooks }).lex(text)));
    const text = texts.join("\n\n");
    expect(tokensOf((options) => new onePass.Lexer(options), text)).toEqual(tokensOf((options) => new Lexer(options), text));
  });
});
