import { describe, expect, it } from "vitest";
import { diffBlockText, diffWords, mapOffsetByChars, splitAtInlineNodes, wordTokens, type DiffRun } from "./wordDiff";

const shape = (runs: DiffRun[]) => runs.map((run) => [run.type, run.text]);

describe("diffWords", () => {
  it.each([
    ["equal texts", "same text", "same text", [["equal", "same text"]]],
    ["two empty texts", "", "", []],
    ["one word changed", "The cat sat.", "The dog sat.", [["equal", "The "], ["delete", "cat"], ["insert", "dog"], ["equal", " sat."]]],
    ["a word removed", "one two three", "one three", [["equal", "one "], ["delete", "two "], ["equal", "three"]]],
    ["kept punctuation is not folded in", "first, then", "then, first",
      [["delete", "first"], ["insert", "then"], ["equal", ", "], ["delete", "then"], ["insert", "first"]]],
    ["a run of white space is one token", "x  y", "x y", [["equal", "x"], ["delete", "  "], ["insert", " "], ["equal", "y"]]],
    ["spelling changes replace the word", "colour", "color", [["delete", "colour"], ["insert", "color"]]],
    ["accents are word characters", "café", "cafe", [["delete", "café"], ["insert", "cafe"]]],
    ["case is not folded", "New York", "new york", [["delete", "New York"], ["insert", "new york"]]],
    ["lines keep their break", "line one\nline two", "line one\nline 2", [["equal", "line one\nline "], ["delete", "two"], ["insert", "2"]]],
  ])("%s", (_label, oldText, newText, expected) => {
    expect(shape(diffWords(oldText, newText))).toEqual(expected);
  });

  it("carries separating white space over with its old offsets", () => {
    const runs = diffWords("a b c", "x y z");
    expect(shape(runs)).toEqual([["delete", "a b c"], ["insert", "x y z"]]);
    expect(runs[1]!.origSources).toEqual([null, 1, null, 3, null]);
  });

  it("gives an empty old text an insert run with empty sources, an empty new text a delete run", () => {
    expect(diffWords("", "new words")).toEqual([{ type: "insert", text: "new words", origSources: Array(9).fill(null) }]);
    expect(diffWords("old words", "")).toEqual([{ type: "delete", text: "old words" }]);
  });

  it("reads CR LF as one token and a lone CR as another", () => {
    expect(wordTokens("a\r\nb\rc\n")).toEqual(["a", "\r\n", "b", "\r", "c", "\n"]);
    expect(shape(diffWords("a\r\nb", "a\rb"))).toEqual([["equal", "a"], ["delete", "\r\n"], ["insert", "\r"], ["equal", "b"]]);
  });

  it("counts an astral character as one token of two units", () => {
    expect(wordTokens("a😀b")).toEqual(["a", "😀", "b"]);
    expect(wordTokens("Ωμέγα×2")).toEqual(["Ω", "μ", "έ", "γ", "α", "×", "2"]);
    const runs = diffWords("x 😀 y", "x 😁 y");
    expect(shape(runs)).toEqual([["equal", "x "], ["delete", "😀"], ["insert", "😁"], ["equal", " y"]]);
    expect(runs[2]!.origSources).toEqual([null, null]);
  });
});

describe("diffBlockText", () => {
  it("spells both texts for a long random edit", () => {
    const words = (seed: number) => Array.from({ length: 400 }, (_, i) => `w${(i * seed) % 37}`).join(" ");
    const oldText = words(7);
    const newText = words(11);
    const runs = diffBlockText(oldText, newText);
    expect(runs.filter((r) => r.type !== "insert").map((r) => r.text).join("")).toBe(oldText);
    expect(runs.filter((r) => r.type !== "delete").map((r) => r.text).join("")).toBe(newText);
  });
});

describe("mapOffsetByChars", () => {
  it.each([
    ["inside kept text", "abcd", "abXcd", 2, 2],
    ["after an insertion", "abcd", "abXcd", 3, 4],
    ["inside removed text", "abcd", "ad", 2, 1],
    ["nothing in common", "abcd", "xyz", 2, 0],
    ["past the end", "ab", "abc", 5, 3],
  ])("%s", (_label, oldText, newText, offset, expected) => {
    expect(mapOffsetByChars(oldText, newText, offset)).toBe(expected);
  });
});

describe("splitAtInlineNodes", () => {
  it("cuts a changed stretch at an image using the carried-over space", () => {
    const runs = splitAtInlineNodes(diffWords("Send the file today", "Send the report tomorrow"), [13]);
    expect(shape(runs)).toEqual([
      ["equal", "Send the "], ["delete", "file"], ["insert", "report"], ["delete", " today"], ["insert", " tomorrow"],
    ]);
    expect(runs[4]!.origSources![0]).toBe(13);
  });

  it("falls back to the character mapping when nothing was carried over", () => {
    const runs = splitAtInlineNodes(diffWords("abcd", "xyz"), [2]);
    expect(shape(runs)).toEqual([["delete", "ab"], ["delete", "cd"], ["insert", "xyz"]]);
  });

  it("passes runs through without offsets or offsets at run edges", () => {
    const runs = diffWords("The cat sat.", "The dog sat.");
    expect(splitAtInlineNodes(runs, [])).toEqual(runs);
    expect(splitAtInlineNodes(runs, [4, 7, 7])).toEqual(runs);
  });
});
