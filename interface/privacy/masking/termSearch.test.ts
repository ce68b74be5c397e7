import { describe, expect, it } from "vitest";
import { findTermOccurrences, fixedManualTerms, fixedTerms, GrowingValueSearch, isWholeWord, manualTermList, normalizeManualTerm } from "./termSearch";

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

describe("manualTermList", () => {
  it("gives every list its kinds normalized, however often and in whatever order lists come", () => {
    const raw = [{ value: "Ann", kind: "person" }, { value: "Bob" }, { value: "Acme", kind: "ORG" }];
    const fixed = fixedManualTerms(raw);
    const kinds = (list: readonly { kind?: string }[]) => list.map((term) => term.kind);
    // A fixed list is taken as it is; a list of raw terms is normalized each time, also right after one was taken.
    for (const list of [fixed, fixed, raw, raw, fixed, raw]) {
      expect(kinds(manualTermList(list))).toEqual(["MANUAL", "MANUAL", "ORG"]);
      if (list === fixed) expect(manualTermList(list)).toBe(fixed);
    }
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

describe("GrowingValueSearch", () => {
  // Each value added runs into, out of or beside one added before it: a prefix, an extension, a branch midway, a first letter alone.
  it.each([
    ["longest first", ["Ann Smithson", "Ann Smith", "Ann Smyth", "Ann Smithsonian", "A", "Bo", "Bob"]],
    ["shortest first", ["A", "Ann", "Ann Smith", "Ann Smithson", "Annex", "Bob", "Bo"]],
    ["values inside others", ["nn Smi", "Ann Smith", "Smith", "mith", "Ann Smithson"]],
  ])("finds every value added so far after each addition: %s", (_name, values) => {
    const text = "Ann Smithsonian met Ann Smyth, Annex Bob and Bo; Ann Smith. A";
    const search = new GrowingValueSearch();
    for (let added = 1; added <= values.length; added++) {
      search.add(values[added - 1]!);
      const found: [number, string][] = [];
      search.scan(text, (value, start) => void found.push([start, value]));
      const expected: [number, string][] = [];
      for (const value of values.slice(0, added)) for (let at = text.indexOf(value); at !== -1; at = text.indexOf(value, at + 1)) expected.push([at, value]);
      expected.sort((a, b) => a[0] - b[0] || a[1].length - b[1].length);
      expect(found, values.slice(0, added).join(" | ")).toEqual(expected);
    }
  });

  it("finds the same however often it searches, and what is added after it has settled", () => {
    // A value of one unit, second units in ASCII and past it, half of a surrogate pair, a first unit shared by many values.
    const text = "Pa Pé P😀 PII x Pax Péx Q Qz 😀 <PII type=\"PERSON\"/> Pb";
    const search = new GrowingValueSearch();
    const values = ["Pa", "Pé", "P\ud83d", "x", "Pax", "Q", "\ude00"];
    for (const value of values) search.add(value);
    const plain = (list: readonly string[]) => {
      const expected: [number, string][] = [];
      for (const value of list) for (let at = text.indexOf(value); at !== -1; at = text.indexOf(value, at + 1)) expected.push([at, value]);
      return expected.sort((a, b) => a[0] - b[0] || a[1].length - b[1].length);
    };
    const scanned = () => {
      const found: [number, string][] = [];
      search.scan(text, (value, start) => void found.push([start, value]));
      return found;
    };
    for (let round = 0; round < 40; round++) expect(scanned(), `search ${round}`).toEqual(plain(values));
    // Near the root: a new unit after a known first unit, a new value of one unit; then further down only.
    for (const value of ["PI", "P", "Péx"]) {
      values.push(value);
      search.add(value);
      for (let round = 0; round < 40; round++) expect(scanned(), `${value}, search ${round}`).toEqual(plain(values));
    }
  });
});

