import { describe, expect, it } from "vitest";
import { PrivacyVault } from "./privacyVault";
import { findTermOccurrences, fixedManualTerms, fixedTermCollector } from "./termSearch";

describe("PrivacyVault", () => {
  it("numbers values in order and keeps the first kind and id of each", () => {
    const vault = new PrivacyVault();
    expect(vault.idFor("Ann", "PERSON")).toBe(1);
    expect(vault.idFor("Acme", "ORG")).toBe(2);
    expect(vault.idFor("Ann", "ORG")).toBe(1);
    expect(vault.kindOf("Ann")).toBe("PERSON");
    expect(vault.entry(1)).toEqual({ id: 1, kind: "PERSON", value: "Ann" });
    expect(vault.entry(3)).toBeUndefined();
    expect(vault.has("ann")).toBe(false);
    expect(vault.size).toBe(2);
  });

  it("starts again at 1 after a reset", () => {
    const vault = new PrivacyVault();
    vault.idFor("Ann", "PERSON");
    vault.idFor("Bob", "PERSON");
    vault.reset();
    expect(vault.size).toBe(0);
    expect(vault.entry(1)).toBeUndefined();
    expect(vault.idFor("Carol", "PERSON")).toBe(1);
  });

  it("lists values longest first, ties in code-unit order", () => {
    const vault = new PrivacyVault();
    for (const value of ["Bob", "Alice", "Ann", "Zoë", "Zoe"]) vault.idFor(value, "PERSON");
    expect(vault.values()).toEqual(["Alice", "Ann", "Bob", "Zoe", "Zoë"]);
    // A value added after a listing is in the next one; a caller's copy changes nothing.
    vault.values().pop();
    vault.idFor("Christabel", "PERSON");
    expect(vault.values()).toEqual(["Christabel", "Alice", "Ann", "Bob", "Zoe", "Zoë"]);
    vault.reset();
    expect(vault.values()).toEqual([]);
  });

  it("keeps the order as values come one by one between listings, and lists each with its kind", () => {
    const vault = new PrivacyVault();
    const added = ["Ann", "Al", "Bo", "Ann", "Zoë", "Christabel", "Aa", "Zz", "B", "Anna", "Zoe", "Ab", "Ba"];
    added.forEach((value, at) => {
      vault.idFor(value, value.length > 2 ? "PERSON" : "ORG");
      const expected = [...new Set(added.slice(0, at + 1))].sort((a, b) => b.length - a.length || (a < b ? -1 : a > b ? 1 : 0));
      expect(vault.values()).toEqual(expected);
      expect(vault.terms()).toEqual(expected.map((v) => ({ value: v, kind: vault.kindOf(v) })));
    });
  });

  it("finds its values in a text as a search of its listed terms does, value after value as they come, and none after a reset", () => {
    const vault = new PrivacyVault();
    const text = "Ann Smith met Anna at Acme Ltd; ANN, Ann-Marie and 😀Ann saw Zoë and Zoëx. Smith & Ann Smith";
    const added: [string, string][] = [["Ann", "PERSON"], ["Ann Smith", "PERSON"], ["Smith", "ORG"], ["nn", "MANUAL"], ["Acme Ltd", "ORG"], ["Acme", "ORG"], ["Zoë", "PERSON"], ["😀", "MANUAL"], ["Ann", "ORG"]];
    for (const [value, kind] of added) {
      vault.idFor(value, kind);
      expect(vault.occurrences(text), value).toEqual(findTermOccurrences(text, vault.terms()));
    }
    expect(vault.occurrences(text).length).toBeGreaterThan(5);
    vault.reset();
    expect(vault.occurrences(text)).toEqual([]);
  });

  it("finds a fixed list's terms anywhere in its own pass, as a search of the list does, its own values still whole words only", () => {
    const vault = new PrivacyVault();
    // A term that is a value of the vault, one inside words, one under two kinds, terms overlapping, an empty one.
    const first = fixedManualTerms([{ value: "Ann" }, { value: "nn" }, { value: "Acme", kind: "ORG" }, { value: "Acme" }, { value: "Smith" }, { value: "ith" }, { value: "" }]);
    const second = fixedManualTerms([{ value: "Zo" }, { value: "Ann" }]);
    const texts = ["Ann Smith met Anna at Acme Ltd; ANN, Ann-Marie and Joanna saw Zoë and Zoëx.", "Smithson and Acme's Zoë", "no term here"];
    const check = (list: typeof first) => {
      const collector = fixedTermCollector(list)!;
      for (const text of texts) {
        expect(vault.occurrencesWith(text, collector), text).toEqual(findTermOccurrences(text, vault.terms()));
        expect(collector.take(), text).toEqual(findTermOccurrences(text, list, false));
        // The terms the vault's search now holds are no values of the vault.
        expect(vault.occurrences(text), text).toEqual(findTermOccurrences(text, vault.terms()));
      }
    };
    check(first);
    for (const value of ["Ann", "Zoë", "Acme Ltd"]) vault.idFor(value, "PERSON");
    // Lists taking turns, then a reset: each list's terms are found whatever the search held before.
    check(first);
    check(second);
    check(first);
    vault.reset();
    check(first);
    vault.idFor("Smith", "PERSON");
    check(second);
    expect(fixedTermCollector(fixedManualTerms([{ value: "" }]))).toBeNull();
  });

  it("files an invalid kind as MANUAL", () => {
    const vault = new PrivacyVault();
    vault.idFor("x", "lower");
    expect(vault.kindOf("x")).toBe("MANUAL");
  });
});
