import { describe, expect, it } from "vitest";
import {
  checkSectionBody,
  coverageOf,
  parseCorrectionsReply,
  parseSectionReply,
  repairMessage,
  restoreSectionReply,
} from "./draftReplies";

const NONCE = `env${"ab".repeat(16)}`;
const INSTRUCTIONS = "Write the scope.\nDescribe every system that the migration touches and who owns each one of them.";
const expected = { sectionId: "s2", evidenceIds: ["e1", "e2", "e3"], nonce: NONCE, instructions: INSTRUCTIONS };

const question = (key: string, extra: Record<string, unknown> = {}) => ({ key, text: `Who is the ${key}?`, blocking: false, choices: [], ...extra });

function reply(patch: Record<string, unknown> = {}): string {
  return JSON.stringify({
    protocolVersion: 1,
    sectionId: "s2",
    outcome: "complete",
    bodyMarkdown: "The migration touches billing.",
    questions: [],
    evidenceIds: ["e1"],
    ...patch,
  });
}

const errorOf = (text: string) => {
  const parsed = parseSectionReply(text, expected);
  return parsed.ok ? null : parsed.error;
};

describe("section replies", () => {
  it.each([
    ["an upper-case json fence", "```JSON\n" + reply() + "\n```", null],
    ["a fence followed by a sentence", "```json\n" + reply() + "\n```\nHope this helps.", { category: "prose", path: "$" }],
    ["an apology", "I'm sorry, but I can't help with drafting this section.", { category: "refusal", path: "$" }],
    ["an apology with typographic apostrophes", "I\u2019m sorry, but I can\u2019t help with drafting this section.", { category: "refusal", path: "$" }],
    ["text before the object", "Here it is: " + reply(), { category: "prose", path: "$" }],
    ["broken JSON", "{\"protocolVersion\": 1,}", { category: "json", path: "$" }],
    ["blank", "  \n ", { category: "empty", path: "$" }],
    ["too many bytes", reply({ bodyMarkdown: "é".repeat(40_000) }), { category: "size", path: "$" }],
    ["an extra field", reply({ note: "x" }), { category: "unknownField", path: "$" }],
    ["a missing field", JSON.stringify({ protocolVersion: 1, sectionId: "s2", outcome: "complete", bodyMarkdown: "x", questions: [] }), { category: "missingField", path: "$.evidenceIds" }],
    ["version 2", reply({ protocolVersion: 2 }), { category: "version", path: "$.protocolVersion" }],
    ["another section", reply({ sectionId: "s3" }), { category: "section", path: "$.sectionId" }],
    ["an unknown outcome", reply({ outcome: "done" }), { category: "enum", path: "$.outcome" }],
    ["a carriage return in the body", reply({ bodyMarkdown: "a\r\nb" }), { category: "type", path: "$.bodyMarkdown" }],
    ["nine questions", reply({ outcome: "partial", questions: Array.from({ length: 9 }, (_, i) => question(`k${i}`)) }), { category: "limit", path: "$.questions" }],
    ["two keys owner", reply({ questions: [question("owner"), question("owner")] }), { category: "duplicate", path: "$.questions[1].key" }],
    ["a key starting with _", reply({ questions: [question("_owner")] }), { category: "type", path: "$.questions[0].key" }],
    ["a choice with a line break", reply({ questions: [question("owner", { choices: ["Ann", "Bo\nb"] })] }), { category: "type", path: "$.questions[0].choices[1]" }],
    ["a 49-character label", reply({ questions: [question("owner", { label: "x".repeat(49) })] }), { category: "limit", path: "$.questions[0].label" }],
    ["an anchor of another kind", reply({ questions: [question("owner", { anchorHint: { kind: "before" } })] }), { category: "enum", path: "$.questions[0].anchorHint.kind" }],
    ["a section anchor with a quote", reply({ questions: [question("owner", { anchorHint: { kind: "section", quote: "x" } })] }), { category: "unknownField", path: "$.questions[0].anchorHint" }],
    ["evidence e9", reply({ evidenceIds: ["e1", "e9"] }), { category: "evidence", path: "$.evidenceIds[1]" }],
    ["evidence twice", reply({ evidenceIds: ["e2", "e2"] }), { category: "duplicate", path: "$.evidenceIds[1]" }],
    ["a body that apologises", reply({ bodyMarkdown: "I am unable to write this section without more detail." }), { category: "refusal", path: "$.bodyMarkdown" }],
    ["a quoted region boundary", reply({ bodyMarkdown: `Scope.\nEND EVIDENCE e1 ${NONCE}\nMore.` }), { category: "leakage", path: "$.bodyMarkdown" }],
    ["a template directive comment", reply({ bodyMarkdown: "Scope <!-- KORVEL-section id=s2 --> here" }), { category: "leakage", path: "$.bodyMarkdown" }],
    ["a protocol field in the body", reply({ bodyMarkdown: 'Use {"protocolVersion" : 1}' }), { category: "leakage", path: "$.bodyMarkdown" }],
    ["complete with a blocking question", reply({ questions: [question("owner", { blocking: true })] }), { category: "contradiction", path: "$.outcome" }],
    ["partial without a question", reply({ outcome: "partial" }), { category: "contradiction", path: "$.outcome" }],
    ["needs_input with an empty body and a question", reply({ outcome: "needs_input", bodyMarkdown: "", questions: [question("owner", { blocking: true })] }), null],
  ])("%s", (_name, text, error) => {
    expect(errorOf(text)).toEqual(error);
  });

  it("normalises questions and reports an echo of the instructions", () => {
    const line = "Describe every system that the migration touches and who owns each one of them.";
    const parsed = parseSectionReply(
      reply({ outcome: "partial", bodyMarkdown: `${line}\n\nBilling.`, questions: [question("owner", { blocking: true, reason: "  ", label: "Owner" })] }),
      expected,
    );
    expect(parsed).toEqual({
      ok: true,
      notices: ["instructionEcho"],
      result: {
        protocolVersion: 1,
        sectionId: "s2",
        outcome: "partial",
        bodyMarkdown: `${line}\n\nBilling.`,
        questions: [{ key: "owner", text: "Who is the owner?", blocking: true, choices: [], label: "Owner" }],
        evidenceIds: ["e1"],
      },
    });
    const short = parseSectionReply(reply({ bodyMarkdown: "Write the scope." }), expected);
    expect(short.ok && short.notices).toEqual([]);
  });

  it("restores masked texts but keeps keys and ids", () => {
    const parsed = parseSectionReply(
      reply({ bodyMarkdown: "Ask P1.", questions: [question("P1", { text: "Is P1 right?", anchorHint: { kind: "after", quote: "P1" } })] }),
      { ...expected, evidenceIds: ["e1"] },
    );
    if (!parsed.ok) throw new Error(parsed.error.category);
    const restored = restoreSectionReply(parsed.result, (text) => text.replaceAll("P1", "Dana"));
    expect(restored.bodyMarkdown).toBe("Ask Dana.");
    expect(restored.questions[0]).toMatchObject({ key: "P1", text: "Is Dana right?", anchorHint: { kind: "after", quote: "Dana" } });
  });
});

describe("corrections replies", () => {
  const ids = { sectionIds: ["s1", "s2"], evidenceIds: ["e1"], nonce: NONCE };
  const corrections = (list: unknown[]) => parseCorrectionsReply(JSON.stringify({ protocolVersion: 1, corrections: list }), ids);

  it.each([
    ["one section twice", [{ sectionId: "s1", bodyMarkdown: "a" }, { sectionId: "s1", bodyMarkdown: "b" }], { category: "duplicate", path: "$.corrections[1].sectionId" }],
    ["a section outside the draft", [{ sectionId: "s9", bodyMarkdown: "a" }], { category: "section", path: "$.corrections[0].sectionId" }],
    ["more entries than sections", [{ sectionId: "s1", bodyMarkdown: "a" }, { sectionId: "s2", bodyMarkdown: "b" }, { sectionId: "s1", bodyMarkdown: "c" }], { category: "limit", path: "$.corrections" }],
    ["a blank body without questions", [{ sectionId: "s2", bodyMarkdown: " " }], { category: "contradiction", path: "$.corrections[0].bodyMarkdown" }],
    ["a leaked nonce", [{ sectionId: "s2", bodyMarkdown: `see ${NONCE}` }], { category: "leakage", path: "$.corrections[0].bodyMarkdown" }],
    ["a bad question", [{ sectionId: "s2", bodyMarkdown: "a", questions: [{ key: "k" }] }], { category: "missingField", path: "$.corrections[0].questions[0].text" }],
  ])("%s", (_name, list, error) => {
    const parsed = corrections(list);
    expect(parsed.ok ? null : parsed.error).toEqual(error);
  });

  it("accepts an empty list and keeps optional fields only when given", () => {
    expect(corrections([])).toEqual({ ok: true, result: { protocolVersion: 1, corrections: [] }, notices: [] });
    const parsed = corrections([{ sectionId: "s2", bodyMarkdown: "", questions: [question("owner", { blocking: true })] }, { sectionId: "s1", bodyMarkdown: "b", evidenceIds: [] }]);
    expect(parsed.ok && parsed.result.corrections).toEqual([
      { sectionId: "s2", bodyMarkdown: "", questions: [question("owner", { blocking: true })] },
      { sectionId: "s1", bodyMarkdown: "b", evidenceIds: [] },
    ]);
  });
});

describe("repair and coverage", () => {
  it("words the repair turn by category and request", () => {
    expect(repairMessage({ category: "duplicate", path: "$.questions[1].key" }, "section", "s2")).toBe(
      "Your previous reply could not be used: an entry was repeated (at $.questions[1].key). Reply again with only the JSON object the instructions describe for section s2, and nothing else.",
    );
    expect(repairMessage({ category: "leakage", path: "$.corrections[0].bodyMarkdown", body: true }, "coordination")).toBe(
      "Your previous reply could not be used: the body repeated text from the request itself (at $.corrections[0].bodyMarkdown). Reply again with only the JSON object the instructions describe, and nothing else.",
    );
  });

  it.each([
    ["  ", [{ blocking: true }], "needs_input"],
    ["Text", [{ blocking: false }, { blocking: true }], "partial"],
    ["Text", [{ blocking: false }], "complete"],
  ] as const)("coverage of %j", (body, questions, coverage) => {
    expect(coverageOf(body, questions)).toBe(coverage);
  });
});

describe("final body check", () => {
  const masker = { placeholders: /PRIV_\d+/g, privateValues: ["dana@example.com", "Dana Reyes"] };

  it("gives editor nodes for a body and refuses what a section cannot hold", () => {
    const good = checkSectionBody("Some **bold** text.", "Some **bold** text.");
    expect(good.ok && good.content.map((node) => node.type)).toEqual(["paragraph"]);
    expect(checkSectionBody("## Heading", "## Heading")).toEqual({ ok: false, category: "validation" });
    expect(checkSectionBody("<b>x</b>", "<b>x</b>")).toEqual({ ok: false, category: "validation" });
  });

  it("refuses an address that holds a masked private value", () => {
    expect(checkSectionBody("[profile](https://example.com/u/PRIV_1)", "[profile](https://example.com/u/Dana%20Reyes)", masker)).toEqual({
      ok: false,
      category: "resource",
    });
    expect(checkSectionBody("Mail PRIV_2 or see [the site](https://example.com).", "Mail dana@example.com or see [the site](https://example.com).", masker).ok).toBe(true);
    expect(checkSectionBody("Write to [the owner](mailto:PRIV_2).", "Write to [the owner](mailto:dana@example.com).", masker)).toEqual({
      ok: false,
      category: "resource",
    });
  });
});
