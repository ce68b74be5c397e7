import { describe, expect, it } from "vitest";
import { findTermOccurrences, fixedTerms, isWholeWord, normalizeManualTerm } from "./termSearch";

const spans = (text: string, terms: readonly { value: string; kind: string }[], wholeWord?: boolean) =>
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

  it("tells letters and digits as the Unicode classes do, on either edge and for every ASCII character", () => {
    const others = ["\u00aa", "\u00b2", "\u00d7", "\u0660", "\ud800", "\udc00", "\u{1D400}", "\u{1F600}"];
    for (const char of [...Array.from({ length: 128 }, (_, code) => String.fromCharCode(code)), ...others]) {
      const clear = !/^[\p{L}\p{N}]$/u.test(char);
      expect([isWholeWord(`a${char}`, 0, 1), isWholeWord(`${char}a`, char.length, char.length + 1)], JSON.stringify(char)).toEqual([clear, clear]);
    }
  });
});

it("gives manual terms without a valid kind the kind MANUAL", () => {
  expect([{ value: "a" }, { value: "b", kind: "email" }, { value: "c", kind: "EMAIL" }].map(normalizeManualTerm)).toEqual([
    { value: "a", kind: "MANUAL" },
    { value: "b", kind: "MANUAL" },
    { value: "c", kind: "EMAIL" },
  ]);
});

describe("findTermOccurrences over many terms in a long text", () => {
  /** The search written plainly: term by term, longest first, each found by indexOf. */
  function termByTerm(text: string, terms: readonly { value: string; kind: string }[], wholeWord = true) {
    const ordered = terms.filter((term) => term.value !== "").sort((a, b) => b.value.length - a.value.length);
    const found: [number, number, string, string][] = [];
    for (const term of ordered) {
      for (let at = text.indexOf(term.value); at !== -1; at = text.indexOf(term.value, at + 1)) {
        if (!wholeWord || isWholeWord(text, at, at + term.value.length)) found.push([at, at + term.value.length, term.kind, term.value]);
      }
    }
    return found;
  }

  // Enough terms and text for the one-pass search; the fillers never occur.
  const fillers = Array.from({ length: 8 }, (_, k) => ({ value: `zq${k}zq`, kind: "MANUAL" }));
  const long = (sample: string) => Array.from({ length: Math.ceil(1100 / (sample.length + 3)) }, (_, k) => `${sample} ${k}.`).join("\n");
  const kinded = (kind: string, ...values: string[]) => values.map((value) => ({ value, kind }));

  // Run in this order: later lists reuse the search structures of earlier ones and must see only their own values.
  it.each([
    ["overlapping runs of one letter", "aaaa aaa a baaab", kinded("MANUAL", "a", "aa", "aaa", "aaaa")],
    ["a value inside another and inside longer words", "Ann Smith, Anna Smithson and Ann", kinded("PERSON", "Ann Smith", "Ann", "Smith", "nn S", "Anna")],
    ["one value under two kinds, and empty values", "Acme and Acme Ltd", [...kinded("ORG", "Acme", "", "Acme Ltd"), ...kinded("MANUAL", "Acme")]],
    ["letter case and Unicode letters at the edges", "an Anna plan, éAnn Zoë Zoëx \u{1D400}nn Ａｎｎ e\u0301t 😀Ann", kinded("MANUAL", "an", "An", "Ann", "Zoë", "\u{1D400}nn", "Ａｎｎ", "e\u0301", "😀")],
    ["punctuation at the edges and half of a surrogate pair", "Acme, Ltd. -x- 😀", kinded("ORG", ", Ltd", "Ltd.", "-x-", "\ud83d", "x")],
    ["a value branching into ASCII and other code units", "Ab Ac Aé A😀 Aéx Abc Aéy", kinded("MANUAL", "Ab", "Ac", "Aé", "A😀", "Aéx", "Abc", "Ad", "Aéy")],
    ["a few values of a list used before", "Ann Smith and Anna", kinded("PERSON", "Ann", "Anna")],
  ])("%s", (_name, sample, terms) => {
    const all = [...terms, ...fillers];
    // A fixed list takes the one pass in short texts too, once it has been searched a few times.
    for (const [text, list] of [[long(sample), all], [sample, fixedTerms(all)]] as const) {
      for (const wholeWord of [true, false]) {
        const expected = termByTerm(text, list, wholeWord);
        expect(spans(text, [...list], wholeWord), `whole words ${wholeWord}`).toEqual(expected);
        for (let use = 1; use <= 3; use++) expect(spans(text, list, wholeWord), `whole words ${wholeWord}, use ${use}`).toEqual(expected);
      }
    }
  });

  it("sees a list that changed in place", () => {
    const text = long("Ann and Bob");
    const terms = [...kinded("PERSON", "Ann"), ...fillers];
    expect(spans(text, terms)).toEqual(termByTerm(text, terms));
    terms[0] = { value: "Bob", kind: "PERSON" };
    expect(spans(text, terms)).toEqual(termByTerm(text, terms));
    expect(spans(text, terms).length).toBeGreaterThan(0);
  });
});
