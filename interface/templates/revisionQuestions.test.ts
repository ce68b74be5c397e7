import { getSchema } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { editorExtensions } from "../editor/extensions";
import type { DraftQuestion } from "./draftLedger";
import { mergeRevisionQuestions } from "./revisionQuestions";

const schema = getSchema(editorExtensions(undefined, null, {}));
const doc = schema.nodeFromJSON({
  type: "doc",
  content: [
    { type: "heading", attrs: { level: 1, templateSectionId: "s1" }, content: [{ type: "text", text: "Memo" }] },
    { type: "heading", attrs: { level: 2, templateSectionId: "s2" }, content: [{ type: "text", text: "Owner" }] },
    { type: "paragraph", content: [{ type: "text", text: "The pilot starts in spring. The pilot starts in spring." }] },
    { type: "paragraph", content: [{ type: "text", text: "It runs at two sites." }] },
  ],
});

const question = (id: string, key: string, extra: Partial<DraftQuestion> = {}): DraftQuestion => ({
  id, ordinal: 1, sectionId: "s1", attemptId: "a", text: `About ${key}?`, blocking: false, choices: [], label: key,
  locations: [{ id: `${id}-l`, sectionId: "s1", anchor: { kind: "section" }, state: "open" }], status: "answered", answers: [], proposals: [], key, ...extra,
});

const ask = (key: string, extra: Record<string, unknown> = {}) => ({ key, text: `What is ${key}?`, blocking: true, choices: [], ...extra });

function merge(questions: DraftQuestion[], asked: ReturnType<typeof ask>[], aliases: [string, string][] = []) {
  let n = 0;
  return mergeRevisionQuestions({ questions, nextOrdinal: 2 }, asked, { sectionId: "s2", attemptId: "r1", doc, answeredQuestionId: "q1", keyAliases: new Map(aliases) }, () => `new${++n}`);
}

describe("questions from a revision", () => {
  it("adds a place to the question its key names, notes a fact asked again, and asks new facts once", () => {
    const result = merge([question("q1", "owner"), question("q2", "budget")], [ask("q1"), ask("budget"), ask("start"), ask("start")], [["q1", "q1"]]);
    expect(result).toMatchObject({ reasked: true, added: 3, nextOrdinal: 3 });
    expect(result.questions.map((q) => [q.id, q.locations.map((l) => l.sectionId)])).toEqual([
      ["q1", ["s1", "s2"]], ["q2", ["s1", "s2"]], ["new3", ["s2"]],
    ]);
    expect(result.questions[2]).toMatchObject({ ordinal: 2, key: "start", attemptId: "r1", status: "open" });
  });

  it.each([
    ["a quote found once", { kind: "after", quote: "two sites" }, "point"],
    ["a quote found twice", { kind: "after", quote: "in spring" }, "section"],
    ["a quote not in the section", { kind: "after", quote: "Memo" }, "section"],
  ])("anchors from %s", (_name, anchorHint, kind) => {
    const result = merge([], [ask("start", { anchorHint })]);
    expect(result.questions[0].locations[0].anchor.kind).toBe(kind);
  });

  it("leaves a question with a live place here alone, skips resolved ones and stops at the record's limits", () => {
    const here = question("q3", "owner", { locations: [{ id: "x", sectionId: "s2", anchor: { kind: "section" }, state: "open" }] });
    expect(merge([here], [ask("owner")]).questions).toEqual([here]);
    const resolved = question("q4", "owner", { status: "resolved", resolution: { kind: "manual", at: 1 } });
    expect(merge([resolved], [ask("owner")]).questions).toHaveLength(2);
    const crowded = question("q5", "owner", { locations: Array.from({ length: 64 }, (_, at) => ({ id: `l${at}`, sectionId: "s1", anchor: { kind: "section" as const }, state: "open" as const })) });
    expect(merge([crowded], [ask("owner")]).questions).toHaveLength(2);
    const full = Array.from({ length: 1_024 }, (_, at) => question(`f${at}`, `k${at}`));
    expect(merge(full, [ask("brand-new")])).toMatchObject({ added: 0 });
  });
});
