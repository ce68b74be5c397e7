import type { JSONContent } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { describeBlock, describeSection, guidanceLines, type BlockDescription } from "./sectionShapes";

const text = (value: string, ...marks: string[]): JSONContent => (marks.length > 0 ? { type: "text", text: value, marks: marks.map((type) => ({ type })) } : { type: "text", text: value });
const paragraph = (...content: JSONContent[]): JSONContent => ({ type: "paragraph", content });
const words = (count: number) => paragraph(text(Array.from({ length: count }, (_, i) => `w${i}`).join(" ")));
const list: JSONContent = { type: "bulletList", content: [{ type: "listItem", content: [words(2)] }, { type: "listItem", content: [words(3)] }] };
const image: JSONContent = { type: "image", attrs: { src: "pic.png" } };
const rule: JSONContent = { type: "horizontalRule" };

// One description a block, the nulls left out: the path each run of paragraphs is gathered against.
const oneByOne = (blocks: JSONContent[]) => blocks.map(describeBlock).filter((block): block is BlockDescription => block !== null);

describe("a section's shape", () => {
  it.each<[string, JSONContent[], string[]]>([
    ["no blocks", [], []],
    ["one paragraph", [words(30)], ["Write one paragraph (about 30 words)."]],
    ["a run of paragraphs", [words(40), words(50), words(12)], ["Write 3 paragraphs (about 100 words in total)."]],
    ["paragraphs either side of an empty one", [words(20), paragraph(), words(20)], ["Write 2 paragraphs (about 40 words in total)."]],
    ["paragraphs either side of a block that says nothing", [words(20), rule, words(20)], ["Write 2 paragraphs (about 40 words in total)."]],
    ["paragraphs either side of private text only", [words(20), paragraph(text("Jane Doe", "private")), words(20)], ["Write 2 paragraphs (about 40 words in total)."]],
    ["a list between runs", [words(20), words(20), list, words(10)], ["Write 2 paragraphs (about 40 words in total).", "Then add a bulleted list of about 2 items.", "Then write one short paragraph."]],
    ["a figure paragraph between runs", [words(20), paragraph(image), words(20)], ["Write one paragraph (about 20 words).", "Then add a figure, with a caption if the request supplies one.", "Then write one paragraph (about 20 words)."]],
    ["a list first", [list, words(3), words(4)], ["Add a bulleted list of about 2 items.", "Then write 2 short paragraphs."]],
    ["words split over texts", [paragraph(text("one tw"), text("o three", "bold"), text(" "), text("four", "private"), text("five six"))], ["Write one short paragraph."]],
  ])("%s: described as block by block", (_, blocks, lines) => {
    expect(guidanceLines(describeSection(blocks))).toEqual(lines);
    expect(guidanceLines(oneByOne(blocks))).toEqual(lines);
    expect(describeSection(blocks).length === 0).toBe(oneByOne(blocks).length === 0);
  });

  it("counts the words of a run exactly, across texts, marks and white space", () => {
    const blocks = [
      paragraph(text("  alpha\tbeta\u00a0gamma  ")),
      paragraph(text("delta"), text("epsilon", "italic"), { type: "hardBreak" }, text("zeta")),
      paragraph(text("eta "), text("Secret Name", "private"), text(" theta")),
    ];
    // 3 + 2 ("deltaepsilon" runs on, the break parts "zeta") + 2, the private words left out.
    expect(describeSection(blocks)).toEqual([{ kind: "paragraph", words: 7, paragraphs: 3 }]);
    expect(oneByOne(blocks).map((block) => (block as { words: number }).words)).toEqual([3, 2, 2]);
  });

  // JavaScript's \s is the definition of white space: its words are the pieces a split on it leaves.
  const splitWords = (value: string) => value.split(/\s+/).filter((piece) => piece !== "").length;
  it.each<[string, string[]]>([
    ["every white space \\s knows", ["a\tb\vc\fd\re\nf g\u00a0h\u1680i\u2000j\u2005k\u200al\u2028m\u2029n\u202fo\u205fp\u3000q\ufeffr"]],
    ["characters that look like space but are none", ["a\u0085b\u200bc\u180ed\u007fe\u0001f\u001fg\u00a1h\u2060i"]],
    ["letters beyond ASCII and astral characters", ["Grüße  naïve\u00a0café", " 😀😀 tail ", "中文 字"]],
    ["a word running on across texts", ["one tw", "o three ", " four", "five"]],
    ["texts of white space only", ["  ", "\u3000", "\t"]],
    ["words between texts of white space only", ["a", "\u3000", "b", "\u2028", "c"]],
    ["empty texts between words", ["alpha", "", "beta", "", " gamma"]],
  ])("counts the words of %s as a split on \\s does", (_name, texts) => {
    const words = splitWords(texts.join(""));
    // A paragraph without words says nothing about shape.
    expect(describeSection([paragraph(...texts.map((value) => text(value)))])).toEqual(words === 0 ? [] : [{ kind: "paragraph", words, paragraphs: 1 }]);
  });

  it("tells every code unit apart as white space or part of a word as \\s does", () => {
    const wrong: string[] = [];
    for (let code = 0; code < 0x10000; code++) {
      const unit = String.fromCharCode(code);
      const expected = /\s/.test(unit) ? 2 : 1;
      const [prose] = describeSection([paragraph(text(`a${unit}b`))]);
      if ((prose as { words: number }).words !== expected) wrong.push(code.toString(16));
    }
    expect(wrong).toEqual([]);
  });
});

