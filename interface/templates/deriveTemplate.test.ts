import type { JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { parseMarkdownDocument } from "../editor/markdown";
import { deriveTemplate, type DerivedTemplate } from "./deriveTemplate";
import { cleanHeadingTitle, isGenericTitle } from "./headingTitles";

const text = (value: string, ...marks: string[]): JSONContent =>
  marks.length > 0 ? { type: "text", text: value, marks: marks.map((type) => ({ type, attrs: type === "private" ? { kind: "PERSON" } : {} })) } : { type: "text", text: value };
const heading = (level: number, ...content: JSONContent[]): JSONContent => ({ type: "heading", attrs: { level }, content });
const words = (count: number) => Array.from({ length: count }, (_, i) => `w${i}`).join(" ");
const doc = (...content: JSONContent[]): JSONContent => ({ type: "doc", content });

function derived(markdown: string | JSONContent): Extract<DerivedTemplate, { ok: true }> {
  const result = deriveTemplate(typeof markdown === "string" ? parseMarkdownDocument(markdown) : markdown);
  if (!result.ok) throw new Error("no headings");
  return result;
}
const outlineOf = (markdown: string | JSONContent) => derived(markdown).variants.guidance.outline!.map(({ level, titleText }) => [level, titleText]);

/** The instruction lines under each heading of a variant's source. */
function linesUnder(source: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  let current: string | null = null;
  for (const line of source.split("\n")) {
    if (line.startsWith("#")) out[(current = line.replace(/^#+ /, ""))] = [];
    else if (current !== null && line.trim() !== "") out[current]!.push(line);
  }
  return out;
}

describe("generic titles", () => {
  it.each([
    ["1.2 Risks & issues", true],
    ["Risks in 2025", false],
    ["Next steps", true],
    ["iv. Summary", true],
    ["b) Open questions", true],
    ["What went well", true],
    ["Team’s goals", true],
    ["2025 plan", false],
    ["Hiring plan for Berlin", false],
    ["Acme Q3 review", false],
    ["—", false],
  ])("%s → %s", (title, generic) => {
    expect(isGenericTitle(title)).toBe(generic);
  });
});

describe("cleaning a heading's title", () => {
  it.each<[string, JSONContent[], string, Partial<ReturnType<typeof cleanHeadingTitle>>]>([
    ["a private name becomes one …", [text("Budget for "), text("Jane Doe", "private")], "Budget for …", { redacted: true }],
    ["no character of a later private run stays", [text("Notes from "), text("Ann", "private"), text(" and "), text("Bob", "private")], "Notes from … and", { redacted: true }],
    ["a web address in the middle goes with one space", [text("Status https://intranet.example/x update")], "Status update", { stripped: true }],
    ["an address at the end takes the space before it", [text("Status update www.acme.example")], "Status update", { stripped: true }],
    ["an e-mail address goes", [text("Contacts (jane.doe@acme.co.uk)")], "Contacts ()", { stripped: true }],
    ["spaces and breaks collapse, marks other than emphasis go", [text("  Key "), { type: "hardBreak" }, text("\u00a0 risks  ", "bold", "link")], "Key risks", { redacted: false }],
    ["an empty title", [text("   ")], "Untitled section", {}],
  ])("%s", (_name, content, expected, flags) => {
    const title = cleanHeadingTitle(heading(2, ...content));
    expect(title.text).toBe(expected);
    expect(title).toMatchObject(flags);
    expect(JSON.stringify(title.content)).not.toMatch(/Jane|Ann|Bob|acme|intranet|"link"/);
  });

  it("keeps emphasis marks and cuts a long title at whole code points", () => {
    const bold = cleanHeadingTitle(heading(2, text("Key", "bold", "private"), text(" risks", "italic")));
    expect(bold.content).toEqual([{ type: "text", text: "…" }, { type: "text", text: " risks", marks: [{ type: "italic" }] }]);
    const cut = cleanHeadingTitle(heading(2, text(`${"a".repeat(199)}😀😀 tail`)));
    expect(cut).toMatchObject({ text: `${"a".repeat(199)}😀…`, shortened: true });
    const spaced = cleanHeadingTitle(heading(2, text(`${"a".repeat(199)} more`)));
    expect(spaced.text).toBe(`${"a".repeat(199)}…`);
  });
});

describe("deriving a template", () => {
  it("names the title and numbers specific headings, keeping standard section names", () => {
    const result = derived("# Acme Corp Q3 2025 review\n\nIntro.\n\n## Next steps\n\nDo it.\n\n## Hiring plan for Berlin\n\nHire.\n\n### Budget\n\nMoney.\n\n### Vendor shortlist\n\nList.");
    expect(outlineOf("# Acme Corp Q3 2025 review\n\n## Next steps\n\n## Hiring plan for Berlin\n\n### Budget\n\n### Vendor shortlist")).toEqual([
      [1, "Document title"], [2, "Next steps"], [2, "Section 2 title"], [3, "Budget"], [3, "Section 2.2 title"],
    ]);
    expect(result).toMatchObject({ headings: 5, placeholderHeadings: 3, adjustedLevels: 0, redactedHeadings: 0 });
  });

  it.each([
    ["two level-1 headings", "# One\n\n# Two", [[1, "Document title"], [2, "Section 1 title"]], 1],
    ["a level-4 heading under the title", "# One\n\n#### Summary", [[1, "Document title"], [2, "Summary"]], 1],
    ["a first heading below level 1", "## One\n\n### Summary\n\n## Risks", [[1, "Document title"], [2, "Summary"], [2, "Risks"]], 2],
    ["a level-3 heading after a level-4 one", "# T\n\n#### Goals\n\n### Risks\n\n#### Issues", [[1, "Document title"], [2, "Goals"], [2, "Risks"], [3, "Issues"]], 3],
  ])("levels: %s", (_name, markdown, outline, adjusted) => {
    expect(outlineOf(markdown)).toEqual(outline);
    expect(derived(markdown).adjustedLevels).toBe(adjusted);
  });

  it("counts what leaves the kept titles and never keeps a private word", () => {
    const result = derived(doc(
      heading(1, text("Plan for "), text("Jane Doe", "private")),
      heading(2, text("Budget for "), text("Jane Doe", "private")),
      heading(2, text("Status https://x.example/a update")),
      heading(2, text(`Notes ${"and ".repeat(60)}`)),
    ));
    expect(result).toMatchObject({ redactedHeadings: 1, addressedHeadings: 1, shortenedHeadings: 1, placeholderHeadings: 1 });
    const titles = result.variants.guidance.outline!.map((entry) => entry.titleText);
    expect(titles.slice(0, 3)).toEqual(["Document title", "Budget for …", "Status update"]);
    expect(result.variants.guidance.source).not.toContain("Jane");
  });

  it("describes each section's shape in guidance lines", () => {
    const table9 = `| ${Array.from({ length: 9 }, (_, i) => `C${i}`).join(" | ")} |\n|${" --- |".repeat(9)}\n|${" x |".repeat(9)}\n|${" y |".repeat(9)}`;
    const markdown = [
      "# Report", words(40), words(50), words(12),
      "## Summary", words(10),
      "## Findings", words(30), "- a\n- b\n- c", "1. one", "> quoted", "```mermaid\ngraph TD; A-->B\n```", "```python\nx = 1\n```", "```\nplain\n```", "![chart](pic.png)",
      "## Data", "| Region | Share % |\n| --- | --- |\n| N | 1 |\n| S | 2 |\n| E | 3 |", table9, "| A | B |\n| --- | --- |",
    ].join("\n\n");
    const lines = linesUnder(derived(markdown).variants.guidance.source);
    expect(lines["Document title"]).toEqual(["Write 3 paragraphs (about 100 words in total)."]);
    expect(lines["Summary"]).toEqual(["Write one short paragraph."]);
    expect(lines["Findings"]).toEqual([
      "Write one paragraph (about 30 words).",
      "Then add a bulleted list of about 3 items.",
      "Then add a numbered list.",
      "Then add a short quoted passage, only if the evidence supplies one to quote.",
      "Then add a Mermaid diagram in a fenced mermaid code block.",
      "Then add a python code block.",
      "Then add a code block.",
      "Then add a figure, with a caption if the request supplies one.",
    ]);
    expect(lines["Data"]).toEqual([
      "Add a table of about 3 rows with the columns Region, Share %.",
      "Then add a table of 9 columns and about 2 rows.",
      "Then add a table with the columns A, B.",
    ]);
    const outline = linesUnder(derived(markdown).variants.outline.source);
    expect(Object.values(outline)).toEqual(Array.from({ length: 4 }, () => ["Write this section from the request and the supplied evidence."]));
  });

  it("gives the blocks before the first heading to it, and each other heading the blocks up to the next", () => {
    const lines = linesUnder(derived([words(20), "- a\n- b", "# Report", words(30), "## Plan", "## Risks", words(5), "- c\n- d\n- e"].join("\n\n")).variants.guidance.source);
    expect(lines).toEqual({
      "Document title": ["Write one paragraph (about 20 words).", "Then add a bulleted list of about 2 items.", "Then write one paragraph (about 30 words)."],
      Plan: [],
      Risks: ["Write one short paragraph.", "Then add a bulleted list of about 3 items."],
    });
  });

  it("gives a heading-only document the neutral line on its leaf sections", () => {
    const result = derived("# Plan\n\n## Goals\n\n### Short term\n\n## Risks");
    for (const variant of [result.variants.guidance, result.variants.outline]) {
      expect(variant.outline!.map((entry) => entry.task)).toEqual([false, false, true, true]);
      expect(variant.sections).toEqual({ headings: 4, tasks: 2 });
    }
  });

  it("builds compiling variants with their own preambles, leaving pending insertions out", () => {
    const source = doc(
      heading(1, text("Plan")),
      { type: "paragraph", content: [text("Proposed words only", "insertion")] },
      heading(2, text("Inserted heading", "insertion")),
      { type: "paragraph", content: [text("Kept words here"), text(" and more proposed", "insertion")] },
    );
    const result = derived(source);
    expect(result.headings).toBe(1);
    const { guidance, outline } = result.variants;
    expect(guidance.source.startsWith("<!-- korvel-template: 1 -->\n")).toBe(true);
    expect(guidance.diagnostics).toEqual([]);
    expect(linesUnder(guidance.source)["Document title"]).toEqual(["Write one short paragraph."]);
    expect(guidance.source).toContain("Treat them as the intended structure, not as content to reproduce.");
    expect(outline.source).not.toContain("Treat them as the intended structure");
    expect(outline.source).toContain("Do not invent names, dates, figures or commitments the request and the evidence do not establish.");
    expect(deriveTemplate(parseMarkdownDocument("Just a paragraph."))).toEqual({ ok: false, reason: "no-headings" });
  });

  it("keeps a variant that does not compile, with its problems and counts but no outline", () => {
    const markdown = ["# Plan", ...Array.from({ length: 70 }, () => "## Risks\n\nA few words here.")].join("\n\n");
    const { guidance } = derived(markdown).variants;
    expect(guidance.outline).toBeNull();
    expect(guidance.sections).toEqual({ headings: 71, tasks: 70 });
    expect(guidance.diagnostics.map((d) => d.code)).toContain("too-many-sections");
    expect(guidance.source).toContain("## Risks");
  });
});
