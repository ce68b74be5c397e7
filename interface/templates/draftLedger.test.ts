import { describe, expect, it } from "vitest";
import type { TemplateContract, TemplateSection } from "../formats/templateFile";
import {
  NO_SUCH_SECTION, ONLY_DRAFTED_CORRECTED, applyCorrection, countSectionAttempt, type DraftLedger, ledgerOf,
  markSectionRunning, mergeReplyQuestions, newDraftLedger, questionLabel, recordSectionResult, type ReplyQuestion,
  resumeDraftLedger, setSectionState, updateDraftRun,
} from "./draftLedger";

const section = (id: string, task = true): TemplateSection => ({
  id, parentId: null, level: 2, title: id, titleText: id, instructions: task ? "Write." : "", after: [], task,
});
const contract = (...sections: TemplateSection[]): TemplateContract => ({ syntaxVersion: 1, preamble: "", sections });
const ids = () => {
  let next = 0;
  return () => `id${++next}`;
};
const ask = (key: string, blocking = false, extra: Partial<ReplyQuestion> = {}): ReplyQuestion => ({
  key, text: `What is the ${key}?`, blocking, choices: [], ...extra,
});

describe("draft ledger", () => {
  const base = newDraftLedger("run-1", contract(section("top", false), section("a"), section("b")), 10);

  it("starts queued with one entry per task section and leaves its input untouched", () => {
    expect(base.run).toEqual({ id: "run-1", state: "queued", startedAt: 10, updatedAt: 10, reservedAttempts: 0, webLookups: 0, coordination: "pending" });
    expect(base.sections.map((entry) => entry.sectionId)).toEqual(["a", "b"]);
    const running = markSectionRunning(countSectionAttempt(base, "a", 11), "a", 12);
    expect(running.sections[0]).toMatchObject({ state: "running", attempts: 1, updatedAt: 12 });
    expect(base.sections[0]).toEqual({ sectionId: "a", state: "queued", attempts: 0, updatedAt: 10 });
    expect(() => markSectionRunning(base, "top", 12)).toThrow(NO_SUCH_SECTION);
  });

  it("keeps an error only for failed and interrupted sections, and clears the run's error on request", () => {
    const failed = setSectionState(base, "a", "failed", 20, "timeout");
    expect(failed.sections[0]).toMatchObject({ state: "failed", error: "timeout" });
    expect(setSectionState(failed, "a", "queued", 21, "timeout").sections[0]).not.toHaveProperty("error");
    expect(markSectionRunning(failed, "a", 22).sections[0]).not.toHaveProperty("error");
    const erred = updateDraftRun(base, { state: "failed", error: "budget" }, 30);
    expect(updateDraftRun(erred, { state: "paused" }, 31).run).toMatchObject({ state: "paused", error: "budget", updatedAt: 31 });
    expect(updateDraftRun(erred, { state: "queued", error: undefined }, 32).run).not.toHaveProperty("error");
  });

  it("resumes: running work is interrupted, new task sections are queued, questions of removed sections go", () => {
    let ledger: DraftLedger = updateDraftRun(markSectionRunning(base, "a", 40), { state: "running" }, 40);
    const next = ids();
    ledger = mergeReplyQuestions(ledger, "b", "att", [ask("owner")], next);
    const resumed = resumeDraftLedger(ledger, contract(section("a"), section("c")), 50);
    expect(resumed.run.state).toBe("interrupted");
    expect(resumed.sections).toEqual([
      { sectionId: "a", state: "interrupted", attempts: 0, updatedAt: 50 },
      { sectionId: "c", state: "queued", attempts: 0, updatedAt: 50 },
    ]);
    expect(resumed.questions).toEqual([]);
    expect(ledgerOf({ run: null, sections: resumed.sections, questions: [], nextOrdinal: 3 }, "run-2", 60).run).toMatchObject({ id: "run-2", state: "queued" });
  });

  it("merges questions of the same key from another section into the open one", () => {
    const next = ids();
    const first = mergeReplyQuestions(base, "a", "att-a", [ask("owner")], next);
    const merged = mergeReplyQuestions(first, "b", "att-b", [ask("owner", true), ask("owner")], next);
    expect(merged.questions).toHaveLength(1);
    expect(merged.questions[0]).toMatchObject({ ordinal: 1, blocking: true, sectionId: "a" });
    expect(merged.questions[0].locations.map((location) => location.sectionId)).toEqual(["a", "b", "b"]);
    expect(merged.nextOrdinal).toBe(2);
    // Asking again in "a" replaces that section's locations; a question left without any goes.
    const again = mergeReplyQuestions(merged, "a", "att-a2", [ask("date", false, { anchorHint: { kind: "after", quote: "Due" } })], next);
    expect(again.questions.map((question) => [question.key, question.ordinal])).toEqual([["owner", 1], ["date", 2]]);
    expect(again.questions[0].locations.map((location) => location.sectionId)).toEqual(["b", "b"]);
    expect(again.questions[1].locations[0]).toMatchObject({ anchor: { kind: "section" }, state: "open", hint: { kind: "after", quote: "Due" } });
  });

  it("records a section's result and applies a consistency correction", () => {
    const next = ids();
    const drafted = recordSectionResult(
      base, "a", "att", { outcome: "partial", bodyMarkdown: "Body.", questions: [ask("owner", true)], evidenceIds: ["e1"] },
      { bodyHash: "h1", reads: [{ sectionId: "b", hash: "hb" }], generationId: "gen-1", now: 70 }, next,
    );
    expect(drafted.sections[0]).toMatchObject({ state: "generated", coverage: "partial", staged: "Body.", bodyHash: "h1", evidenceIds: ["e1"], generationIds: ["gen-1"] });
    expect(() => applyCorrection(base, { sectionId: "a", bodyMarkdown: "x" }, "c", { bodyHash: "h", reads: [], now: 80 }, next)).toThrow(ONLY_DRAFTED_CORRECTED);
    // Without questions the section's own blocking question keeps it partial.
    const kept = applyCorrection(drafted, { sectionId: "a", bodyMarkdown: "Better." }, "c", { bodyHash: "h2", reads: [], generationId: "gen-2", now: 80 }, next);
    expect(kept.sections[0]).toMatchObject({ coverage: "partial", staged: "Better.", evidenceIds: ["e1"], generationIds: ["gen-1", "gen-2"] });
    // With questions they replace the section's, and coverage follows them.
    const cleared = applyCorrection(drafted, { sectionId: "a", bodyMarkdown: "Done.", questions: [], evidenceIds: [] }, "c", { bodyHash: "h3", reads: [], now: 81 }, next);
    expect(cleared.sections[0]).toMatchObject({ coverage: "complete", evidenceIds: [] });
    expect(cleared.questions).toEqual([]);
    const empty = applyCorrection(drafted, { sectionId: "a", bodyMarkdown: "  " }, "c", { bodyHash: "h4", reads: [], now: 82 }, next);
    expect(empty.sections[0].coverage).toBe("needs_input");
  });
});

it.each([
  ["short text stays", "  Who   owns it? ", "Who owns it?"],
  ["48 characters stay", "x".repeat(48), "x".repeat(48)],
  ["49 characters are cut to 47 and an ellipsis", "x".repeat(49), `${"x".repeat(47)}…`],
  ["cut back to a space past the 24th", `${"word ".repeat(9)}words`, `${"word ".repeat(9).trimEnd()}…`],
  ["no half surrogate pair", `${"x".repeat(46)}😀 more text here`, `${"x".repeat(46)}…`],
])("question label: %s", (_name, text, label) => {
  const made = questionLabel(text);
  expect(made).toBe(label);
  expect(made.length).toBeLessThanOrEqual(48);
});
