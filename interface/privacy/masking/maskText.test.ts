import { describe, expect, it, vi } from "vitest";
import { maskText, type DetectedSpan, type PrivacyDetector } from "./maskText";
import { placeholderFor } from "./placeholders";
import { PrivacyDetectorError } from "./privacyErrors";
import { PrivacyVault } from "./privacyVault";
import { isWholeWord } from "./termSearch";

/** A detector that reports only the first occurrence of each listed value, as a model that sees one mention would. */
function tableDetector(table: Record<string, string>): PrivacyDetector {
  return {
    detect: async (text) =>
      Object.entries(table).flatMap(([value, kind]) => {
        const start = text.indexOf(value);
        return start === -1 ? [] : [{ start, end: start + value.length, kind, text: value, confidence: 0.9 }];
      }),
  };
}

const fixedDetector = (spans: unknown[]): PrivacyDetector => ({ detect: async () => spans as DetectedSpan[] });
const P = placeholderFor;

describe("maskText", () => {
  it("masks detected values and their further whole-word copies under one id each", async () => {
    const vault = new PrivacyVault();
    const text = "Ann Smith works at Acme. Ask Ann Smith, not Acmeville.";
    const result = await maskText(text, { vault, detector: tableDetector({ Acme: "ORG", "Ann Smith": "PERSON" }), manualTerms: [] });
    expect(result.text).toBe(`${P("PERSON", 1)} works at ${P("ORG", 2)}. Ask ${P("PERSON", 1)}, not Acmeville.`);
    expect(result.spans.map((s) => [s.start, s.text, s.source, s.id])).toEqual([
      [0, "Ann Smith", "detector", 1],
      [19, "Acme", "detector", 2],
      [29, "Ann Smith", "known", 1],
    ]);
    // Every span any source found, the copy inside "Acmeville" not among them.
    expect(result.candidates.map((s) => [s.start, s.source])).toEqual([
      [19, "detector"],
      [0, "detector"],
      [29, "known"],
    ]);
  });

  const span = (text: string, value: string, kind: string, from = 0) => {
    const start = text.indexOf(value, from);
    return { start, end: start + value.length, kind, text: value, confidence: 1 };
  };
  it.each<[string, string, (text: string) => DetectedSpan[], [number, number, string][]]>([
    ["copies beside the detected places", "Lee met Lee, then Lee.", (t) => [span(t, "Lee", "PERSON"), span(t, "Lee", "PERSON", 4)], [[18, 21, "PERSON"]]],
    ["a copy of a longer value where a shorter one was detected", "Ann Lee or Ann, and Ann Lee.", (t) => [span(t, "Ann", "PERSON"), span(t, "Ann Lee", "ORG", 5)], [
      [0, 7, "ORG"],
      [11, 14, "PERSON"],
      [20, 23, "PERSON"],
    ]],
    ["the first kind a value was detected as", "Kent, Kent and Kent", (t) => [span(t, "Kent", "LOCATION"), span(t, "Kent", "PERSON", 1)], [[15, 19, "LOCATION"]]],
    ["one detected place", "Kent met Kent", (t) => [span(t, "Kent", "LOCATION")], [[9, 13, "LOCATION"]]],
    ["nothing detected", "Kent and Kent", () => [], []],
  ])("finds the further copies of detected values: %s", async (_, text, detected, copies) => {
    const result = await maskText(text, { vault: new PrivacyVault(), detector: fixedDetector(detected(text)), manualTerms: [] });
    const further = result.candidates.filter((c) => c.source === "known").map((c) => [c.start, c.end, c.kind]);
    expect(further.sort((a, b) => (a[0] as number) - (b[0] as number) || (a[1] as number) - (b[1] as number))).toEqual(copies);
  });

  /** The further copies written plainly: each value once under its first kind, longest first, every whole-word place but the detected ones. */
  function plainCopies(text: string, detected: readonly DetectedSpan[]): [number, number, string][] {
    const firsts = detected.filter((d, i) => detected.findIndex((e) => e.text === d.text) === i).sort((a, b) => b.text.length - a.text.length);
    const out: [number, number, string][] = [];
    for (const { text: value, kind } of firsts) {
      for (let at = text.indexOf(value); at !== -1; at = text.indexOf(value, at + 1)) {
        const end = at + value.length;
        if (isWholeWord(text, at, end) && !detected.some((d) => d.start === at && d.end === end)) out.push([at, end, kind]);
      }
    }
    return out;
  }
  const spansOf = (text: string, values: [string, string][]) => values.map(([value, kind], i) => span(text, value, kind, i === 0 ? 0 : text.indexOf(value) + (values.slice(0, i).some(([v]) => v === value) ? 1 : 0)));
  it.each<[string, string, [string, string][]]>([
    ["a few spans, the shorter value first", "Bo and Bobby Lane; Bo, Bobby Lane.", [["Bo", "PERSON"], ["Bobby Lane", "PERSON"]]],
    ["more spans than are searched one by one", `Bobby Lane and Bo; Bo, Bobby Lane. ${"Cy met Di, Ed saw Fa; Gu, Ha. ".repeat(3)}`, [
      ["Bobby Lane", "PERSON"], ["Bo", "PERSON"], ["Cy", "PERSON"], ["Di", "ORG"], ["Ed", "PERSON"], ["Fa", "LOCATION"], ["Gu", "PERSON"], ["Ha", "PERSON"], ["Cy", "ORG"], ["Di", "PERSON"],
    ]],
  ])("lists further copies longest value first, each value's by position: %s", async (_, text, values) => {
    const detected = spansOf(text, values);
    // None of the values, some or all already in the vault, under a kind of their own that tells its hits from the copies.
    for (const known of [0, 1, values.length]) {
      const vault = new PrivacyVault();
      for (const [value] of values.slice(0, known)) vault.idFor(value, "CASE_ID");
      const result = await maskText(text, { vault, detector: fixedDetector([...detected].sort((a, b) => a.start - b.start)), manualTerms: [] });
      const further = result.candidates.filter((c) => c.source === "known" && c.kind !== "CASE_ID").map((c) => [c.start, c.end, c.kind]);
      expect(further).toEqual(plainCopies(text, [...detected].sort((a, b) => a.start - b.start)));
      expect(further.length).toBeGreaterThan(1);
    }
  });

  it("masks a manual term inside a longer word but not a detected value's copy there", async () => {
    const vault = new PrivacyVault();
    const result = await maskText("Bob and Annabel; Bobby", {
      vault,
      detector: tableDetector({ Bob: "PERSON" }),
      manualTerms: [{ value: "Ann" }],
    });
    expect(result.text).toBe(`${P("PERSON", 1)} and ${P("MANUAL", 2)}abel; Bobby`);
  });

  it("cuts a detector span around a manual term, trims the pieces and numbers them by position", async () => {
    const vault = new PrivacyVault();
    const text = "Dr Ann Smith Jr";
    const result = await maskText(text, {
      vault,
      detector: fixedDetector([{ start: 3, end: 15, kind: "PERSON", text: "Ann Smith Jr", confidence: 1 }]),
      manualTerms: [{ value: "Smith" }],
    });
    expect(result.text).toBe(`Dr ${P("PERSON", 1)} ${P("MANUAL", 2)} ${P("PERSON", 3)}`);
    expect(result.spans.map((s) => s.text)).toEqual(["Ann", "Smith", "Jr"]);
  });

  // [label, text, detector span's value, manual term, masked text]
  it.each<[string, string, string, string, string]>([
    ["the term opening the span", "Ann Smith met", "Ann Smith", "Ann", `${P("MANUAL", 1)} ${P("PERSON", 2)} met`],
    ["the term closing the span", "Ann Smith met", "Ann Smith", "Smith", `${P("PERSON", 1)} ${P("MANUAL", 2)} met`],
    ["the term running past the span's start", "AnnAnn Smith", "Ann Smith", "AnnA", `${P("MANUAL", 1)}${P("PERSON", 2)}`],
    ["the term covering the whole span", "Dr Ann Smith", "Smith", "Ann Smith", `Dr ${P("MANUAL", 1)}`],
  ])("masks what a manual term leaves of a detector span: %s", async (_, text, value, term, masked) => {
    const detected = span(text, value, "PERSON", text.lastIndexOf(value));
    const result = await maskText(text, { vault: new PrivacyVault(), detector: fixedDetector([detected]), manualTerms: [{ value: term }] });
    expect(result.text).toBe(masked);
  });

  it("keeps the vault's first kind for a value detected under another", async () => {
    const vault = new PrivacyVault();
    vault.idFor("Acme", "PERSON");
    // "Acmes" hides the value from the whole-word search of known values, so the detector's ORG span is the one used.
    const result = await maskText("Acmes", {
      vault,
      detector: fixedDetector([{ start: 0, end: 4, kind: "ORG", text: "Acme", confidence: 1 }]),
      manualTerms: [],
    });
    expect(result.text).toBe(`${P("PERSON", 1)}s`);
    expect(vault.size).toBe(1);
  });

  it("keeps only canonical placeholders of the vault's own entries", async () => {
    const vault = new PrivacyVault();
    vault.idFor("Ann", "PERSON");
    const text = `${P("PERSON", 1)} &lt;PII type="PERSON" id="1"/&gt; ${P("ORG", 1)}`;
    const result = await maskText(text, { vault, detector: fixedDetector([]), manualTerms: [{ value: "PERSON" }, { value: "ORG" }] });
    expect(result.text).toBe(`${P("PERSON", 1)} &lt;PII type="${P("MANUAL", 2)}" id="1"/&gt; <PII type="${P("MANUAL", 3)}" id="1"/>`);
  });

  it("numbers new values in order of first position across sources", async () => {
    const vault = new PrivacyVault();
    const result = await maskText("Bob met Ann", { vault, detector: tableDetector({ Bob: "PERSON" }), manualTerms: [{ value: "Ann" }] });
    expect(result.text).toBe(`${P("PERSON", 1)} met ${P("MANUAL", 2)}`);
  });

  it.each([
    ["a text unlike the slice", { start: 0, end: 3, kind: "PERSON", text: "Bob" }],
    ["a lower-case kind", { start: 0, end: 3, kind: "person", text: "Ann" }],
    ["an empty range", { start: 2, end: 2, kind: "PERSON", text: "" }],
    ["a range past the end", { start: 4, end: 12, kind: "PERSON", text: "met Bob" }],
    ["a fractional offset", { start: 0.5, end: 3, kind: "PERSON", text: "Ann" }],
    ["a missing offset", { end: 3, kind: "PERSON", text: "Ann" }],
  ])("fails the whole text on %s", async (_name, span) => {
    const vault = new PrivacyVault();
    const good = { start: 8, end: 11, kind: "PERSON", text: "Bob" };
    await expect(maskText("Ann met Bob", { vault, detector: fixedDetector([good, span]), manualTerms: [] })).rejects.toBeInstanceOf(
      PrivacyDetectorError,
    );
    expect(vault.size).toBe(0);
  });

  it("drops blank detector spans and never asks about an empty text", async () => {
    const vault = new PrivacyVault();
    const blank = await maskText("Ann  x", {
      vault,
      detector: fixedDetector([{ start: 3, end: 5, kind: "PERSON", text: "  ", confidence: 1 }]),
      manualTerms: [],
    });
    expect(blank).toEqual({ text: "Ann  x", spans: [], candidates: [] });
    // White space beyond ASCII is white space too, around a value as much as alone.
    const wide = await maskText("Ann\u00a0\u3000Bob\u2003x", {
      vault,
      detector: fixedDetector([
        { start: 3, end: 5, kind: "PERSON", text: "\u00a0\u3000", confidence: 1 },
        { start: 4, end: 9, kind: "PERSON", text: "\u3000Bob\u2003", confidence: 1 },
      ]),
      manualTerms: [],
    });
    expect(wide.text).toBe(`Ann\u00a0\u3000${P("PERSON", 1)}\u2003x`);
    expect(wide.candidates.map((c) => c.text)).toEqual(["\u3000Bob\u2003"]);
    const detect = vi.fn(async () => []);
    expect(await maskText("", { vault, detector: { detect }, manualTerms: [{ value: "Ann" }] })).toEqual({ text: "", spans: [], candidates: [] });
    expect(detect).not.toHaveBeenCalled();
  });
});
