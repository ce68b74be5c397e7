import { describe, expect, it } from "vitest";
import { buildChoices, choiceChips, findChoiceCues, lengthBeads, readChoiceDraft, readChoices } from "./choices";
import { choicesPrompt, intraTurnOptions } from "../agent/turnChoices";

const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");

describe("edit choices", () => {
  it("finds cue words whole, longest first, without regard to case", () => {
    expect(findChoiceCues("More Formal, please").map((c) => [c.kind, c.text])).toEqual([["tone", "More Formal"]]);
    expect(findChoiceCues("warmth and tone-deaf lukewarm")).toEqual([]);
    expect(findChoiceCues("make this   paragraph shorter").map((c) => [c.kind, c.from, c.to])).toEqual([["scope", 5, 21], ["shorter", 22, 29]]);
  });

  it.each([
    ["make it shorter", { direction: "shorter", percent: 50 }, words(40), { direction: "shorter", targetWords: 20, sourceWords: 40 }],
    ["fix the grammar", { direction: "shorter", percent: 50 }, words(40), undefined],
    ["shorter", { direction: "shorter", percent: 50 }, "one", undefined],
    ["longer", { direction: "longer", percent: 110 }, "one", undefined],
    ["longer", { direction: "longer", percent: 250 }, "one", { direction: "longer", targetWords: 3, sourceWords: 1 }],
    ["shorter", { direction: "shorter", percent: 20 }, words(100), { direction: "shorter", targetWords: 35, sourceWords: 100 }],
  ] as const)("builds the length of %j at %j", (instruction, length, commented, expected) => {
    expect(buildChoices({ length }, instruction, commented)?.length).toEqual(expected);
  });

  it("keeps a scope without a cue and no record without any field", () => {
    expect(buildChoices({ scope: { kind: "sentence", label: "this sentence" } }, "fix it", "a b")).toEqual({ v: 1, scope: { kind: "sentence", label: "this sentence" } });
    expect(buildChoices({ tone: { warmth: "warm", formality: "casual" } }, "fix it", "a b")).toBeUndefined();
  });

  it("refuses records that break the rules", () => {
    const good = { v: 1, length: { direction: "shorter", targetWords: 5, sourceWords: 10 } };
    expect(readChoices(good)).toEqual(good);
    expect(readChoices({ v: 1 })).toEqual({ v: 1 });
    for (const bad of [
      { ...good, v: 2 },
      { v: 1, length: { direction: "shorter", targetWords: 10, sourceWords: 10 } },
      { v: 1, length: { direction: "longer", targetWords: 100_001, sourceWords: 10 } },
      { v: 1, length: { direction: "shorter", targetWords: 0, sourceWords: 10 } },
      { v: 1, scope: { kind: "sentence", label: "This sentence" } },
      { v: 1, tone: { warmth: "hot", formality: "formal" } },
    ]) expect(readChoices(bad)).toBeUndefined();
  });

  it("reads drafts field by field and holds percents in bounds", () => {
    expect(readChoiceDraft('{"length":{"direction":"longer","percent":300},"tone":{"warmth":"x"}}')).toEqual({ length: { direction: "longer", percent: 250 } });
    expect(readChoiceDraft("nope")).toEqual({});
  });

  it("writes the prompt and chips, and no prompt for a scope alone", () => {
    const record = { v: 1 as const, length: { direction: "shorter" as const, targetWords: 20, sourceWords: 40 }, tone: { warmth: "warm" as const, formality: "formal" as const } };
    expect(choicesPrompt(record)).toBe(
      "CHOICES THE USER MADE IN THE APP (follow them; they refine the instruction):\n- Length: about 20 words — shorter than the selected span, which has 40.\n- Tone: warm and formal.",
    );
    expect(choicesPrompt({ v: 1, scope: { kind: "paragraph", label: "the whole paragraph" } })).toBe("");
    expect(choiceChips(record).map((c) => c.lead + c.value + c.tail)).toEqual(["Shorter, to about 20 words.", "Warm and formal."]);
  });

  it("dims beads in a fixed scattered order", () => {
    const { dimmed } = lengthBeads(10, "shorter", 50);
    expect(dimmed.filter(Boolean)).toHaveLength(5);
    expect(lengthBeads(100, "longer", 200).extra).toBe(48);
  });

  it("stores the intra-turn options as one record and removes it when both are off", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) } as unknown as Storage;
    expect(intraTurnOptions.setEnabled("listening", true, storage)).toBe(true);
    expect(JSON.parse(store.get("korvel.intraTurn")!)).toEqual({ v: 1, blanks: false, listening: true });
    expect(intraTurnOptions.enabled("listening", storage)).toBe(true);
    intraTurnOptions.setEnabled("listening", false, storage);
    expect(store.has("korvel.intraTurn")).toBe(false);
  });

  it("keeps a choice that could not be stored for the life of the page", () => {
    const refuse = () => {
      throw new Error("quota");
    };
    const full = { getItem: () => null, setItem: refuse, removeItem: refuse } as unknown as Storage;
    expect(intraTurnOptions.setEnabled("blanks", true, full)).toBe(false);
    expect([intraTurnOptions.enabled("blanks", full), intraTurnOptions.enabled("listening", full)]).toEqual([true, false]);
    expect(intraTurnOptions.setEnabled("blanks", false, full)).toBe(false);
    expect(intraTurnOptions.enabled("blanks", full)).toBe(false);
  });
});
