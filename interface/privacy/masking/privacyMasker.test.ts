import { describe, expect, it } from "vitest";
import { maskText, type PrivacyDetector } from "./maskText";
import { fixedManualTerms } from "./termSearch";
import { tableDetector } from "../screening/testDetector";
import { placeholderFor } from "./placeholders";
import type { PrivacyControllerState } from "./privacyErrors";
import {
  RESTARTED_MESSAGE, assertPrivacyUnchanged, maskJsonText, maskToolTurn, privacyGateFor, privacyMasker, screenToolCalls,
} from "./privacyMasker";
import { PrivacyVault } from "./privacyVault";

function setup(table: Record<string, string> = { "Ann Smith": "PERSON", Paris: "LOCATION" }) {
  const vault = new PrivacyVault();
  let detector: PrivacyDetector | null = tableDetector(table);
  let state: PrivacyControllerState = { kind: "ready", loadMs: 1 };
  const masker = privacyMasker({ vault, manualTerms: () => [{ value: "Zorblat" }], detector: () => detector, state: () => state });
  return {
    vault, masker,
    setDetector: (next: PrivacyDetector | null) => (detector = next),
    setState: (next: PrivacyControllerState) => (state = next),
  };
}

describe("the privacy masker", () => {
  it("masks values, manual terms and further copies, restores replies, and guards what it masked", async () => {
    const { masker, vault } = setup();
    const masked = await masker.mask("Ann Smith met Ann Smith in Paris about Zorblat.");
    const person = placeholderFor("PERSON", vault.idFor("Ann Smith", "PERSON"));
    expect(masked).toBe(`${person} met ${person} in ${placeholderFor("LOCATION", vault.idFor("Paris", "LOCATION"))} about ${placeholderFor("MANUAL", vault.idFor("Zorblat", "MANUAL"))}.`);
    expect(masker.restore(`Dear ${person}`)).toBe("Dear Ann Smith");
    expect(() => masker.guard([{ role: "user", content: masked }])).not.toThrow();
    expect(() => masker.guard([{ role: "user", content: "A\u00adnn Smith" }])).toThrow("private text was about to leave the device unmasked");
    // A substring of a known value is caught only when asked for.
    expect(() => masker.guard([{ role: "user", content: "the Ann Smithson papers" }])).not.toThrow();
    expect(() => masker.guard([{ role: "user", content: "the Ann Smithson papers" }], { knownValueSubstrings: true })).toThrow();
  });

  it.each([
    ["left as it was, the value readable once decoded", "see %41nn Smith", true],
    ["masked, the value readable once decoded elsewhere", "Ann Smith and %41nn Smith", true],
    ["masked, nothing readable afterwards", "Paris only", false],
    ["left as it was, nothing to read", "nothing here", false],
  ])("leak-tests the masked text itself: %s", async (_name, text, leaks) => {
    const { masker } = setup();
    await masker.mask("Ann Smith");
    const masking = masker.mask(text);
    if (leaks) await expect(masking).rejects.toThrow("private text was about to leave the device unmasked");
    else await expect(masking).resolves.not.toMatch(/Paris|Ann/);
  });

  it.each([
    [{ kind: "unknown" } as PrivacyControllerState, "Privacy mode's setting hasn't been read yet. Try again in a moment."],
    [{ kind: "needsDownload", totalBytes: 1 } as PrivacyControllerState, "Privacy mode is on, but the on-device screening model hasn't been downloaded. Open Settings → Privacy to continue, or turn privacy mode off."],
    [{ kind: "downloading", file: "model", index: 0, count: 2, received: 0, total: 0 } as PrivacyControllerState, "Privacy mode is on, and the screening model is still downloading (0%). Try again once it is ready."],
  ])("without a ready detector, masking fails by the state: %j", async (state, message) => {
    const { masker, setDetector, setState } = setup();
    setDetector(null);
    setState(state);
    await expect(masker.mask("Ann Smith")).rejects.toMatchObject({ name: "PrivacyUnavailableError", message });
  });

  // Kept placeholders, a manual term inside a word, a value met before and one first found here, a copy the detector missed.
  const BLOCKS = [
    "Ann Smith met Bob in Paris.",
    `${placeholderFor("PERSON", 1)} and Ann Smith, not ${placeholderFor("PERSON", 7)}.`,
    "Zorblats in Paris; Bob again, and Bob.",
    "Nothing here.",
    "",
    "Paris, Ann Smith and Bob.",
  ];

  it("masks blocks in a run as it masks each text alone, numbering alike", async () => {
    const table = { "Ann Smith": "PERSON", Paris: "LOCATION", Bob: "PERSON" };
    const vault = new PrivacyVault();
    const manualTerms = fixedManualTerms([{ value: "Zorblat" }]);
    const run = setup(table);
    const each = [];
    for (const text of BLOCKS) {
      const { spans, candidates } = await maskText(text, { vault, detector: tableDetector(table), manualTerms });
      each.push({ spans, candidates });
    }
    expect(await run.masker.maskBlocks(BLOCKS)).toEqual(each);
    expect(run.vault.values()).toEqual(vault.values());
    expect(each.flatMap((block) => block.spans.map((span) => span.id))).toEqual([1, 2, 3, 1, 4, 3, 2, 2, 3, 1, 2]);
  });

  it("keeps this vault's placeholders in a block whole, a manual term inside one and beside plain blocks included", async () => {
    const vault = new PrivacyVault();
    const id = vault.idFor("Ann Smith", "PERSON");
    const masker = privacyMasker({ vault, manualTerms: () => [{ value: "ERSO" }], detector: () => tableDetector({}), state: () => ({ kind: "ready", loadMs: 1 }) });
    const texts = ["an ERSO first", `met ${placeholderFor("PERSON", id)} and ERSO`, `escaped &lt;PII type="PERSON" id="${id}"/&gt; ERSO`, "an ERSO last"];
    const blocks = await masker.maskBlocks(texts);
    // The kept placeholder is no value; the escaped form is not kept, so the term inside it is masked too.
    const first = (text: string) => text.indexOf("ERSO");
    const last = (text: string) => text.lastIndexOf("ERSO");
    expect(blocks.map((block) => block.spans.map((span) => span.start))).toEqual([[first(texts[0]!)], [last(texts[1]!)], [first(texts[2]!), last(texts[2]!)], [first(texts[3]!)]]);
    expect(blocks.flatMap((block) => block.spans.map((span) => span.text))).toEqual(["ERSO", "ERSO", "ERSO", "ERSO", "ERSO"]);
  });

  it("reads the manual terms for every block of a run, a term changed in place included", async () => {
    const vault = new PrivacyVault();
    const terms = [{ value: "Zorblat" }];
    let reads = 0;
    const masker = privacyMasker({
      vault,
      manualTerms: () => (++reads === 3 ? [...terms, { value: "Quux", kind: "ORG" }] : terms),
      detector: () => tableDetector({}),
      state: () => ({ kind: "ready", loadMs: 1 }),
    });
    const texts = ["Zorblat Quux Frob", "Zorblat Quux Frob", "Zorblat Quux Frob", "Zorblat Quux Frob", "Zorblat Quux Frob"];
    const first = await masker.maskBlocks(texts.slice(0, 4));
    terms[0]!.value = "Frob";
    const [last] = await masker.maskBlocks(texts.slice(4));
    expect([...first, last!].map((block) => block.spans.map((span) => `${span.kind}:${span.text}`))).toEqual([
      ["MANUAL:Zorblat"],
      ["MANUAL:Zorblat"],
      ["MANUAL:Zorblat", "ORG:Quux"],
      // Quux is a known value of the vault from here on.
      ["MANUAL:Zorblat", "ORG:Quux"],
      ["MANUAL:Zorblat", "ORG:Quux", "MANUAL:Frob"],
    ]);
  });

  it.each([
    ["a text no view reads through", ["Ann Smith", "broken \\ud800 escape"], "PrivacyLeakError"],
    ["a detector lost on the way", ["Ann Smith", "lost here"], "PrivacyUnavailableError"],
    ["an unusable answer", ["Ann Smith", "unusable here"], "PrivacyDetectorError"],
  ])("stops a run of blocks at %s, the values of the blocks before it numbered", async (_name, texts, error) => {
    const { masker, vault, setDetector } = setup();
    const table = tableDetector({ "Ann Smith": "PERSON" });
    setDetector({
      detect: async (text) => {
        if (text.startsWith("lost")) throw Object.assign(new Error("gone"), { code: "detectorLost" });
        if (text.startsWith("unusable")) return [{ start: 0, end: 99, kind: "PERSON", text: "x", confidence: 1 }];
        return table.detect(text);
      },
    });
    await expect(masker.maskBlocks(texts)).rejects.toMatchObject({ name: error });
    expect(vault.values()).toEqual(["Ann Smith"]);
  });

  it("refuses to send when the model was reloaded between masking and the guard", async () => {
    const { masker, setDetector } = setup();
    const masked = await masker.mask("Ann Smith");
    setDetector(tableDetector({}));
    expect(() => masker.guard([{ role: "user", content: masked }])).toThrow(RESTARTED_MESSAGE);
  });

  it("masks tool data as JSON: one placeholder for one value, numbers kept, a key colliding with a placeholder refused", async () => {
    const { masker, vault } = setup({ "Ann Smith": "PERSON", "4242": "CUSTOMER_ID" });
    const mask = (text: string) => masker.mask(text);
    const person = () => placeholderFor("PERSON", vault.idFor("Ann Smith", "PERSON"));
    const masked = JSON.parse(await maskJsonText('{"to":"Ann Smith","cc":"Ann Smith","count":42,"id":4242,"ok":true}', mask));
    expect(masked).toEqual({ to: person(), cc: person(), count: 42, id: placeholderFor("CUSTOMER_ID", vault.idFor("4242", "CUSTOMER_ID")), ok: true });
    await expect(maskJsonText(JSON.stringify({ "Ann Smith": 1, [person()]: 2 }), mask)).rejects.toThrow(
      "Privacy mode could not screen a tool's data without merging two of its fields, so nothing was sent.",
    );
    expect(await maskJsonText("not json: Ann Smith", mask)).toBe(`not json: ${person()}`);
    expect(await maskJsonText("  ", mask)).toBe("  ");
    const turn = await maskToolTurn({ id: "t1", name: "web_search", arguments: { query: "Ann Smith" }, query: "Ann Smith", results: [{ title: "Ann Smith's page", url: "https://x.test/", cite: 1 }] }, mask);
    expect(JSON.stringify(turn)).not.toContain("Ann Smith");
    expect(turn.results).toEqual([{ title: `${person()}'s page`, url: "https://x.test/", cite: 1 }]);
  });

  it("gives the model's tool calls new ids, known names only and masked arguments", async () => {
    const { masker } = setup();
    const screened = await screenToolCalls(masker, new Set(["read_section"]))([
      { function: { name: "read_section", arguments: '{"title":"Ann Smith"}' } },
      { function: { name: "Ann_Smith-notes", arguments: "{}" } },
    ]);
    expect(screened.map((c) => c.function.name)).toEqual(["read_section", "unknown_tool"]);
    expect(screened.every((c) => /^call_[0-9a-f]{20}$/.test(c.id) && c.type === "function")).toBe(true);
    expect(screened[0]!.function.arguments).not.toContain("Ann");
  });
});

describe("the gate of a document", () => {
  const session = { privacyVault: new PrivacyVault(), read: () => ({ privacyTerms: [] }) };
  it.each([
    [false, null],
    [true, "masker"],
    [null, "masker"],
  ] as const)("with the policy %s the gate is %s", (policy, expected) => {
    const gate = privacyGateFor(session, { policy: () => policy, detector: () => null, getState: () => ({ kind: "unknown" }) });
    expect(gate === null ? null : "masker").toBe(expected);
  });

  it("stops a run that began with privacy off once privacy may be on", () => {
    expect(() => assertPrivacyUnchanged(null, { policy: () => false })).not.toThrow();
    expect(() => assertPrivacyUnchanged(null, { policy: () => null })).toThrow(
      "Privacy mode was switched on while the agent was working, so the run was stopped before anything more was sent. Retry to run it screened.",
    );
    const gate = privacyGateFor(session, { policy: () => true, detector: () => null, getState: () => ({ kind: "checking" }) });
    expect(() => assertPrivacyUnchanged(gate, { policy: () => true })).not.toThrow();
  });
});
