import { readFileSync, writeFileSync } from "node:fs";
import type { JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { deriveTemplate } from "./deriveTemplate";

// What deriving gives for documents that use every kind of block, mark and
// white space a section's shape is read from, kept as it was when written:
// deriving is tuned for speed, and this holds each tuning to the same templates.
// After a change to what deriving should give, rewrite the file on purpose:
//   KORVEL_WRITE_FIXTURE=1 npx vitest run interface/templates/deriveTemplate.fixture.test.ts
const FIXTURE = "interface/templates/deriveTemplate.fixture.json";

type Mark = string | { type: string; attrs: Record<string, unknown> };
const text = (value: string, ...marks: Mark[]): JSONContent =>
  marks.length === 0 ? { type: "text", text: value } : { type: "text", text: value, marks: marks.map((mark) => (typeof mark === "string" ? { type: mark } : mark)) };
const privateText = (value: string) => text(value, { type: "private", attrs: { kind: "PERSON" } });
const paragraph = (...content: JSONContent[]): JSONContent => (content.length > 0 ? { type: "paragraph", content } : { type: "paragraph" });
const heading = (level: number, ...content: JSONContent[]): JSONContent => ({ type: "heading", attrs: { level }, content });
const words = (count: number, from = 0) => Array.from({ length: count }, (_, i) => `w${from + i}`).join(" ");
const item = (...content: JSONContent[]): JSONContent => ({ type: "listItem", content });
const cell = (type: "tableHeader" | "tableCell", value: JSONContent[], attrs?: Record<string, unknown>): JSONContent =>
  ({ type, ...(attrs ? { attrs } : {}), content: [paragraph(...value)] });
const row = (...cells: JSONContent[]): JSONContent => ({ type: "tableRow", content: cells });
const table = (...rows: JSONContent[]): JSONContent => ({ type: "table", content: rows });
const code = (language: string | null, body: string): JSONContent => ({ type: "codeBlock", attrs: { language }, content: [text(body)] });
const image: JSONContent = { type: "image", attrs: { src: "chart.png", alt: "A chart" } };

const varied: JSONContent = {
  type: "doc",
  content: [
    paragraph(text(words(18))),
    { type: "bulletList", content: [item(paragraph(text("before"))), item(paragraph(text("any heading")))] },
    heading(2, text("Quarterly review for "), privateText("Jane Doe")),
    paragraph(text(`  ${words(9)}\t${words(4, 9)}\u00a0tail\u2003more\u3000even\ufeffjoined  `)),
    paragraph(text("split ac"), text("ross marks", "bold"), { type: "hardBreak" }, text("after the break"), privateText(" Secret Name "), text("and on")),
    paragraph(),
    { type: "horizontalRule" },
    paragraph(privateText("only private words here")),
    paragraph(text(words(120))),
    paragraph(image),
    paragraph(text("proposed words", { type: "insertion", attrs: { id: "c1" } })),
    paragraph(text(words(7)), text(" and proposed", { type: "insertion", attrs: { id: "c2" } })),
    heading(1, text("Next steps")),
    { type: "orderedList", attrs: { start: 3 }, content: [item(paragraph(text("one"))), item(paragraph(text("two")), { type: "bulletList", content: [item(paragraph(text("nested")))] }), item(paragraph(text("three")))] },
    { type: "orderedList", content: [item(paragraph(text("alone")))] },
    { type: "bulletList", content: [item(paragraph(text("single")))] },
    { type: "blockquote", content: [paragraph(text(words(30)))] },
    code("mermaid", "graph TD; A-->B"),
    code("python", "x = 1"),
    code("c#", "var x = 1;"),
    code("objective_c++", "int x;"),
    code("not a language!", "?"),
    code(null, "plain"),
    image,
    heading(4, text("Risks "), text("& issues", "italic")),
    table(
      row(cell("tableHeader", [text("Region")]), cell("tableHeader", [text("Share % / R&D")]), cell("tableHeader", [text("Owner's_name*")])),
      row(cell("tableCell", [text("N")]), cell("tableCell", [text("1")], { colspan: 2 })),
      row(cell("tableCell", [text("S")]), cell("tableCell", [text("2")]), cell("tableCell", [text("x")])),
    ),
    table(row(cell("tableHeader", [text("Name")]), cell("tableHeader", [privateText("Jane")]))),
    table(row(cell("tableHeader", [text("Site"), text(" link", { type: "link", attrs: { href: "https://x.example" } })]))),
    table(row(...Array.from({ length: 9 }, (_, i) => cell("tableHeader", [text(`C${i}`)]))), row(...Array.from({ length: 9 }, () => cell("tableCell", [text("v")])))),
    table(row(cell("tableCell", [text("a")], { colspan: 3 }), cell("tableCell", [text("b")])), row(cell("tableCell", [text("c")]))),
    table(row(cell("tableHeader", [text("x".repeat(41))]))),
    heading(3, text("Hiring plan for Berlin")),
    heading(3, text("Budget")),
    paragraph(text(words(14))),
    paragraph(text(words(1))),
    heading(2, text("Status https://intranet.example/x update")),
    paragraph(text("short")),
    heading(2, text(`Notes ${"and ".repeat(60)}`)),
    paragraph(text(words(60)), text(words(40, 60), "code")),
    paragraph(text(words(37))),
    paragraph(text(words(13))),
    heading(2, text("Inserted heading", { type: "insertion", attrs: { id: "c3" } })),
    heading(5, text("Open questions")),
  ],
};

// A document of headings only, so every leaf section gets the neutral line.
const headingsOnly: JSONContent = { type: "doc", content: [heading(1, text("Plan")), heading(2, text("Goals")), heading(3, text("Short term")), heading(2, text("Risks"))] };

// More headings than a template may have: the variants do not compile.
const tooMany: JSONContent = {
  type: "doc",
  content: [heading(1, text("Plan")), ...Array.from({ length: 70 }, (_, i) => [heading(2, text("Risks")), paragraph(text(words(3 + (i % 5))))]).flat()],
};

describe("deriving keeps giving the templates it gave", () => {
  it("for documents of every block, mark and white space", () => {
    const derived = JSON.stringify({ varied: deriveTemplate(varied), headingsOnly: deriveTemplate(headingsOnly), tooMany: deriveTemplate(tooMany) }, null, 1);
    if (process.env.KORVEL_WRITE_FIXTURE === "1") writeFileSync(FIXTURE, `${derived}\n`);
    expect(derived).toBe(readFileSync(FIXTURE, "utf8").trimEnd());
  });
});
