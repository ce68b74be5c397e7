import { Lexer, type Token, type Tokens } from "marked";
import { describe, expect, it } from "vitest";
import { lexTokens, parseTemplate, type TemplateDiagnostic, type TemplateParseResult } from "./templateFile";

const MARKER = "<!-- korvel-template: 1 -->";
// Marker on line 1, title on line 3, the body from line 5 on.
const withTitle = (body: string) => `${MARKER}\n\n# Title\n\n${body}`;

const brief = (d: TemplateDiagnostic) =>
  `${d.code}${d.line === undefined ? "" : `@${d.line}:${d.column}`}${d.sectionId === undefined ? "" : ` ${d.sectionId}`}`;
const briefs = (result: TemplateParseResult) => result.diagnostics.map(brief);

function contractOf(text: string) {
  const result = parseTemplate(text);
  if (!result.ok) throw new Error(`not ok: ${briefs(result).join(", ")}`);
  return result.contract;
}

describe("the template contract", () => {
  it("reads sections with ids, parents, titles, instructions and dependencies", () => {
    const contract = contractOf(`${MARKER}
Preamble text.

# Quarterly \`report\` *draft*

## Summary
<!-- korvel-section: {"id":"summary","after":["risks","risks"]} -->

Summarise [the risks].

### Detail

Details here.
<!-- a plain note -->

## Risks
<!-- korvel-section: {"id":"risks"} -->

[the risks]: https://example.com/risks
List them.
`);
    expect(contract.preamble).toBe("Preamble text.");
    expect(contract.sections.map(({ id, authorId, parentId, level, task, after }) => ({ id, authorId, parentId, level, task, after }))).toEqual([
      { id: "s1", authorId: undefined, parentId: null, level: 1, task: false, after: [] },
      { id: "s2", authorId: "summary", parentId: "s1", level: 2, task: true, after: ["s4"] },
      { id: "s3", authorId: undefined, parentId: "s2", level: 3, task: true, after: [] },
      { id: "s4", authorId: "risks", parentId: "s1", level: 2, task: true, after: [] },
    ]);
    const [title, summary, detail, risks] = contract.sections;
    expect([title!.title, title!.titleText]).toEqual(["Quarterly `report` *draft*", "Quarterly report draft"]);
    // A reference to another section's definition carries that definition along.
    expect(summary!.instructions).toBe("Summarise [the risks].\n\n[the risks]: https://example.com/risks");
    expect(detail!.instructions).toBe("Details here.\n<!-- a plain note -->");
    expect(risks!.instructions).toBe("[the risks]: https://example.com/risks\nList them.");
    expect(Object.keys(summary!)).toEqual(["id", "authorId", "parentId", "level", "title", "titleText", "instructions", "after", "task"]);
  });

  it("gives a section whose body holds only definitions no task, and folds setext titles", () => {
    const contract = contractOf(withTitle("Intro.\n\nSection\n  two\n---\n\n[x]: /x\n\n## Three\n\nWrite [x].\n"));
    expect(contract.sections.map((s) => [s.title, s.task])).toEqual([["Title", true], ["Section two", false], ["Three", true]]);
    expect(contract.sections[2]!.instructions).toBe("Write [x].\n\n[x]: /x");
    expect(contract.sections[0]!.instructions).toBe("Intro.");
  });

  it("decodes character references in titles and accepts an empty after list", () => {
    const contract = contractOf(withTitle('Intro.\n\n## R&amp;D &#x4E2D; \\*\n<!-- korvel-section: {"after":[]} -->\n\nText.\n'));
    expect(contract.sections[1]!.titleText).toBe("R&D 中 *");
    expect(contract.sections[1]!.after).toEqual([]);
  });
});

describe("template diagnostics", () => {
  it.each([
    ["an empty text", "", ["missing-marker@1:1", "no-h1@1:1"]],
    ["only the marker and a title", `${MARKER}\n# Title\n`, ["no-tasks"]],
    ["the marker after blank lines", `\n\n${withTitle("Body.")}`, []],
    ["the marker after a plain comment", `<!-- hi -->\n\n${withTitle("Body.")}`, ["marker-position@3:1"]],
    ["the marker after text", `Hello\n\n${withTitle("Body.")}`, ["marker-position@3:1"]],
    ["the marker in capitals", "<!-- KORVEL-TEMPLATE: 1 -->\n\n# T\n\nBody.", ["malformed-directive@1:1"]],
    ["a marker of version 2", "<!-- korvel-template: 02 -->\n\n# T\n\nBody.", ["unsupported-version@1:1"]],
    ["a marker that is not a number", "<!-- korvel-template: one -->\n\n# T\n\nBody.", ["malformed-directive@1:1"]],
    ["a second marker", withTitle(`Body.\n\n${MARKER}\n`), ["duplicate-marker@7:1"]],
    ["a reserved but unknown directive", withTitle("<!-- korvel-note -->\n\nBody."), ["unknown-directive@5:1"]],
    ["a directive with text after it", withTitle('## A\n<!-- korvel-section: {"id":"a"} --> more\n\nBody.'), ["malformed-directive@6:1"]],
    ["a comment that never closes", withTitle("Body.\n\n<!-- open\n\nmore"), ["unterminated-comment@7:1"]],
    ["a comment body that starts with >", withTitle("Body.\n\n<!--> x -->"), ["comment-terminator@7:1"]],
    ["metadata after a paragraph", withTitle('## A\n\nBody.\n\n<!-- korvel-section: {"id":"a"} -->'), ["directive-position@9:1"]],
    [
      "a second metadata comment",
      withTitle('## A\n<!-- korvel-section: {"id":"a"} -->\n<!-- korvel-section: {"id":"b"} -->\n\nBody.'),
      ["directive-position@7:1"],
    ],
    ["metadata with a note", withTitle('## A\n<!-- korvel-section: {"id":"a","note":1} -->\n\nBody.'), ["malformed-directive@6:1"]],
    ["an id with a space", withTitle('## A\n<!-- korvel-section: {"id":"a b"} -->\n\nBody.'), ["bad-section-id@6:1"]],
    ["metadata that is not an object", withTitle("## A\n<!-- korvel-section: [1] -->\n\nBody."), ["malformed-directive@6:1"]],
    ["a directive inside a block quote", withTitle('> <!-- korvel-section: {"id":"a"} -->'), ["directive-position@5:1"]],
    ["a directive inside a paragraph", withTitle('Text <!-- korvel-section: {} --> more'), ["directive-position@5:1"]],
    ["a directive inside a code span", withTitle("Text `<!-- korvel-section: {} -->` more"), []],
    ["an escaped directive under a heading", withTitle('## Two\n\nSee \\<!-- korvel-section: {"id":"x"} -->'), ["directive-as-text@7:5 s2"]],
    ["an entity-escaped directive in a list", withTitle("Body.\n\n- a\n- &#x003C;!-- Korvel-section"), ["directive-as-text@7:1 s1"]],
    ["an unterminated fence", withTitle("Body.\n\n```js\ncode"), ["unterminated-fence@7:1"]],
    ["a fence closed by a longer fence", withTitle("Body.\n\n~~~\ncode\n~~~~~"), []],
    ["an unterminated fence in a list", withTitle("Body.\n\n- ```\n  x"), ["unterminated-fence@7:1"]],
    ["a heading before the title", `${MARKER}\n\n## Early\n\nText.\n\n# Title\n\nText.`, ["heading-before-h1@3:1 s1"]],
    ["a second level-1 heading", withTitle("Body.\n\n# Again\n\nText."), ["multiple-h1@7:1 s2"]],
    ["a skipped level", withTitle("Body.\n\n### Deep\n\nText."), ["skipped-level@7:1 s2"]],
    ["no level-1 heading", `${MARKER}\n\n## Only\n\nText.`, ["heading-before-h1@3:1 s1", "no-h1@3:1"]],
    ["a link in a title", withTitle("Body.\n\n## See [docs](https://x.io)\n\nText."), ["unsupported-title@7:1 s2"]],
    ["metadata inside a title", withTitle("Body.\n\n## Plan <!-- korvel-section: {} -->\n\nText."), ["directive-position@7:1 s2"]],
    ["HTML in a title", withTitle("Body.\n\n## Plan <b>x</b>\n\nText."), ["unsupported-title@7:1 s2"]],
    ["an empty title", withTitle("Body.\n\n##\n\nText."), ["unsupported-title@7:1 s2"]],
    [
      "duplicate ids, unknown and self dependencies",
      withTitle([
        '## A\n<!-- korvel-section: {"id":"a","after":["a","zz"]} -->\n\nText.',
        '## B\n<!-- korvel-section: {"id":"a"} -->\n\nText.',
      ].join("\n\n")),
      ["self-dependency@6:1 s2", "unknown-dependency@6:1 s2", "duplicate-section-id@11:1 s3"],
    ],
    [
      "dependencies on and of containers",
      withTitle([
        'Intro.\n\n## Group\n<!-- korvel-section: {"id":"g","after":["w"]} -->',
        '### Work\n<!-- korvel-section: {"id":"w","after":["g"]} -->\n\nText.',
      ].join("\n\n")),
      ["container-dependency@8:1 s2", "container-dependency@11:1 s3"],
    ],
    [
      "two sections that wait for each other",
      withTitle([
        'Intro.\n\n## A\n<!-- korvel-section: {"id":"a","after":["b"]} -->\n\nText.',
        '## B\n<!-- korvel-section: {"id":"b","after":["a"]} -->\n\nText.',
      ].join("\n\n")),
      ["dependency-cycle@13:1 s3"],
    ],
  ])("%s", (_label, text, expected) => {
    const result = parseTemplate(text);
    expect(briefs(result)).toEqual(expected);
    expect(result.ok).toBe(expected.every((d) => d.startsWith("directive-as-text")));
  });

  it("names the member and words the messages", () => {
    const [member] = parseTemplate(withTitle('## A\n<!-- korvel-section: {"id":"a","note":1} -->\n\nBody.')).diagnostics;
    expect(member!.message).toBe("Section metadata only takes “id” and “after”; “note” is not supported.");
    const [skip] = parseTemplate(withTitle("Body.\n\n### Deep\n\nText.")).diagnostics;
    expect(skip!.message).toBe("This heading jumps from level 1 to level 3; use level 2.");
    const [link] = parseTemplate(withTitle("Body.\n\n## See www.example.com\n\nText.")).diagnostics;
    expect(link!.message).toBe("Heading titles can't contain links, web addresses or images in this version.");
  });

  it("orders diagnostics by position, ties as found, those without a line last", () => {
    const result = parseTemplate("<!-- korvel-x -->\n\n# T\n\n### B\n");
    expect(briefs(result)).toEqual(["unknown-directive@1:1", "missing-marker@1:1", "skipped-level@5:1 s2", "no-tasks"]);
  });

  it("counts line ends and the byte-order mark as normalised", () => {
    const result = parseTemplate(`\uFEFF${MARKER}\r\n\r\n# T\r\rBody.\r\n\r\n### Deep\r\n\r\nText.`);
    expect(briefs(result)).toEqual(["skipped-level@7:1 s2"]);
  });
});

describe("template limits", () => {
  const padded = (bytes: number) => {
    const head = withTitle("Body ");
    return head + "é".repeat(Math.floor((bytes - head.length) / 2)) + "x".repeat((bytes - head.length) % 2);
  };

  it("parses 256 KiB of UTF-8 and refuses one byte more with a single diagnostic", () => {
    expect(parseTemplate(padded(262_144)).ok).toBe(true);
    expect(parseTemplate(`${padded(262_144)}x`).diagnostics).toEqual([
      { severity: "error", code: "too-large", message: "A template can be at most 256 KiB." },
    ]);
  });

  it("accepts 64 headings and refuses a 65th without judging headings", () => {
    const headings = (n: number) => withTitle(Array.from({ length: n - 1 }, (_, i) => `### Deep ${i}\n\nText.`).join("\n\n"));
    expect(parseTemplate(headings(64)).ok).toBe(false); // every ### skips a level
    expect(briefs(parseTemplate(headings(65)))).toEqual(["too-many-sections"]);
    expect(parseTemplate(headings(65)).diagnostics[0]!.message).toBe("A template can have at most 64 headings; this one has 65.");
    const fine = withTitle(Array.from({ length: 63 }, (_, i) => `## S${i}\n\nText.`).join("\n\n"));
    expect(parseTemplate(fine).ok).toBe(true);
  });

  it("refuses containers nested past 100 before splitting the text", () => {
    const text = withTitle(`Body.\n\n${">".repeat(100)} fine\n\n${">".repeat(101)} too deep`);
    expect(parseTemplate(text).diagnostics).toEqual([
      { severity: "error", code: "too-large", message: "This template nests lists or quotes too deeply to read.", line: 9, column: 1 },
    ]);
    expect(briefs(parseTemplate(withTitle(`Body.\n\n${" ".repeat(257)}x`)))).toEqual(["too-large@7:1"]);
  });
});

describe("reading only the headings' inline text", () => {
  const headingsOf = (tokens: Token[]) => tokens.filter((token): token is Tokens.Heading => token.type === "heading").map((heading) => heading.tokens);
  it.each([
    ["an open tag in a paragraph keeps a later title's address text", 'See <a href="x"> here.\n\n## Visit www.example.com\n'],
    ["a link after an open tag lets a later title's address be a link again", 'See <a href="x"> here.\n\nplain [link](y) text\n\n## Visit www.example.com\n'],
    ["a raw block opened in a paragraph", "text <pre> more\n\n## a &amp; b\n"],
    ["tags in list items", '- <a href="x">item\n- </a> done\n\n## www.example.com\n'],
    ["a tag in a table cell", '| a |\n| - |\n| <a href="x"> |\n\n## www.example.com\n'],
    ["a reference definition a title uses", "[ref]: https://x.example\n\n## See [ref] and *em* `code`\n"],
    ["a heading in a quote, with a tag", '> ## Inner <a href="x">\n\n## www.example.com\n'],
    ["a setext title", "Title *www.example.com*\n===\n\nBody <b>bold\n\nTitle two\n---\n"],
  ])("%s: blocks and titles as a whole lex reads them", (_name, text) => {
    const whole = new Lexer({ gfm: true }).lex(text);
    const read = lexTokens(text);
    expect(read.map((token) => [token.type, token.raw])).toEqual(whole.map((token) => [token.type, token.raw]));
    expect(headingsOf(read)).toEqual(headingsOf(whole));
    expect(headingsOf(read).length).toBeGreaterThan(0);
  });
});
