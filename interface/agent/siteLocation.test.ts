import { afterEach, describe, expect, it } from "vitest";
import { bold, bulletList, deleted, destroyTestEditors, doc, inserted, makeEditor, paragraph, text } from "../editor/testDocs";
import { documentText, dropOverlappingSites, locateSite, matchQuote, reduceMarkdown } from "./siteLocation";

afterEach(() => destroyTestEditors());

describe("matchQuote", () => {
  const twice = "The cat sat. Later the cat sat again on a mat.";
  it.each([
    ["a unique exact quote", "Hello world, hello moon.", "hello moon", undefined, { ok: true, start: 13, end: 23 }],
    ["a quote found twice without context", twice, "cat sat", undefined, { ok: false, reason: "ambiguous" }],
    ["a context that picks one of two", twice, "cat sat", "Later the", { ok: true, start: 23, end: 30 }],
    ["a context matching neither falls back to the exact rule", twice, "cat sat", "nowhere near", { ok: false, reason: "ambiguous" }],
    ["a context matching neither with one exact match", "One cat sat here.", "cat sat", "nowhere", { ok: true, start: 4, end: 11 }],
    ["emphasis in the quote", "It was very good indeed.", "very **good** indeed", undefined, { ok: true, start: 7, end: 23 }],
    ["a leading list marker", "Buy more milk today", "- Buy more milk", undefined, { ok: true, start: 0, end: 13 }],
    ["letter case only when nothing else matches", "The Quick Brown fox", "quick brown", undefined, { ok: true, start: 4, end: 15 }],
    ["collapsed white space", "one  two\tthree", "one two three", undefined, { ok: true, start: 0, end: 14 }],
    ["a link written as Markdown", "See the guide for more.", "See the [guide](https://x.test) for", undefined, { ok: true, start: 0, end: 17 }],
    ["an escaped character and an entity", "Cost: 5 * 3 & more", "5 \\* 3 &amp; more", undefined, { ok: true, start: 6, end: 18 }],
    ["nothing like it", "Alpha beta", "gamma delta", undefined, { ok: false, reason: "not-found" }],
    ["a blank quote", "Alpha beta", "   ", undefined, { ok: false, reason: "not-found" }],
  ])("%s", (_name, plain, quote, context, expected) => {
    expect(matchQuote(plain, quote, context)).toEqual(expected);
  });

  it("drops a loose match that overlaps an exact one and counts overlapping exact matches", () => {
    expect(matchQuote("aaaa", "aaa")).toEqual({ ok: false, reason: "ambiguous" });
    // The exact match and the lower-case one are the same place: one match wins.
    expect(matchQuote("Go now. go now.", "Go now")).toEqual({ ok: true, start: 0, end: 6 });
  });

  it("reduces Markdown to the text it shows", () => {
    expect(reduceMarkdown("## A *big* `x*y` __word__ snake_case")).toBe("A big x*y word snake_case");
    expect(reduceMarkdown("> quoted ~~old~~ text")).toBe("quoted old text");
  });
});

describe("locateSite", () => {
  it("maps a match to its document range, across marks", () => {
    const editor = makeEditor(doc(paragraph(text("Intro.")), paragraph(text("It was "), text("very good", bold), text(" indeed."))));
    const found = locateSite(editor, "was **very good** indeed");
    expect(found.ok).toBe(true);
    if (!found.ok) return;
    expect(editor.state.doc.textBetween(found.range.from, found.range.to)).toBe("was very good indeed");
    expect(found.text).toBe("was very good indeed");
  });

  it("finds a quote of a list item", () => {
    const editor = makeEditor(doc(bulletList([paragraph(text("first item"))], [paragraph(text("second item"))])));
    const found = locateSite(editor, "- second item");
    expect(found.ok && editor.state.doc.textBetween(found.range.from, found.range.to)).toBe("second item");
  });

  it("reads block breaks as line breaks, so a quote across paragraphs comes back with one", () => {
    const editor = makeEditor(doc(paragraph(text("End of one.")), paragraph(), paragraph(text("Start of two."))));
    expect(documentText(editor.state.doc).text).toBe("End of one.\n\nStart of two.");
    const found = locateSite(editor, "one.\n\nStart");
    expect(found.ok && found.text).toBe("one.\n\nStart");
  });

  it("does not see text that only a pending insertion holds, and still sees deleted text", () => {
    const editor = makeEditor(
      doc(paragraph(text("Keep this "), text("brand new words", inserted("c1")), text("old words", deleted("c1")), text(" here."))),
    );
    expect(locateSite(editor, "brand new words")).toEqual({ ok: false, reason: "not-found" });
    const found = locateSite(editor, "this old words here");
    expect(found.ok && found.text).toBe("this old words here");
  });

  it("refuses a range that holds an image", () => {
    const editor = makeEditor(
      doc(paragraph(text("Before "), { type: "image", attrs: { src: "a.png" } }, text("after the picture."))),
    );
    expect(documentText(editor.state.doc).text).toBe("Before after the picture.");
    expect(locateSite(editor, "Before after")).toEqual({ ok: false, reason: "not-found" });
    expect(locateSite(editor, "after the picture").ok).toBe(true);
  });
});

describe("dropOverlappingSites", () => {
  it("keeps the first of two overlapping sites in plan order", () => {
    const site = (quote: string, from: number, to: number) => ({ site: { quote, instruction: "x" }, range: { from, to }, text: quote });
    const { kept, overlapping } = dropOverlappingSites([site("a", 5, 10), site("b", 8, 12), site("c", 10, 14)]);
    expect(kept.map((s) => s.site.quote)).toEqual(["a", "c"]);
    expect(overlapping.map((s) => s.site.quote)).toEqual(["b"]);
  });
});
