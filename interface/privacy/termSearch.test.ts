import { describe, expect, it } from "vitest";
import { findTermOccurrences, isWholeWord, normalizeManualTerm } from "./termSearch";

const spans = (text: string, terms: { value: string; kind: string }[], wholeWord?: boolean) =>
  findTermOccurrences(text, terms, wholeWord).map((o) => [o.start, o.end, o.kind, o.text]);

describe("findTermOccurrences", () => {
  it("finds whole words only unless told otherwise, case-sensitively", () => {
    const terms = [{ value: "an", kind: "MANUAL" }];
    expect(spans("an Anna plan", terms)).toEqual([[0, 2, "MANUAL", "an"]]);
    expect(spans("an Anna plan", terms, false)).toEqual([
      [0, 2, "MANUAL", "an"],
      [10, 12, "MANUAL", "an"],
    ]);
  });

  it("lists longest terms first, finds overlapping hits and drops empty terms", () => {
    const terms = [
      { value: "", kind: "MANUAL" },
      { value: "aa", kind: "MANUAL" },
      { value: "aaa", kind: "ORG" },
    ];
    expect(spans("aaaa", terms, false)).toEqual([
      [0, 3, "ORG", "aaa"],
      [1, 4, "ORG", "aaa"],
      [0, 2, "MANUAL", "aa"],
      [1, 3, "MANUAL", "aa"],
      [2, 4, "MANUAL", "aa"],
    ]);
  });

  it("lets a term starting with punctuation follow a letter", () => {
    expect(spans("Acme, Ltd is here", [{ value: ", Ltd", kind: "ORG" }])).toEqual([[4, 9, "ORG", ", Ltd"]]);
  });
});

describe("isWholeWord", () => {
  it.each([
    ["Ann.", 0, 3, true],
    ["Anna", 0, 3, false],
    ["xAnn", 1, 4, false],
    ["éAnn", 1, 4, false],
    ["2Ann", 1, 4, false],
    ["_Ann_", 1, 4, true],
    ["\u{1D400}Ann", 2, 5, false], // a letter outside the basic plane before it
    ["\u{1F600}Ann", 2, 5, true], // an emoji is not a letter
  ] as const)("%s [%d, %d) is %s", (text, start, end, whole) => {
    expect(isWholeWord(text, start, end)).toBe(whole);
  });
});

it("gives manual terms without a valid kind the kind MANUAL", () => {
  expect([{ value: "a" }, { value: "b", kind: "email" }, { value: "c", kind: "EMAIL" }].map(normalizeManualTerm)).toEqual([
    { value: "a", kind: "MANUAL" },
    { value: "b", kind: "MANUAL" },
    { value: "c", kind: "EMAIL" },
  ]);
});
