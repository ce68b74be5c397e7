import { describe, expect, it } from "vitest";
import type { TemplateRecord } from "../formats/templateRecord";
import type { DraftStatus } from "./draftingController";
import { describeTemplateStatus, sectionStateLabel } from "./templateStatus";
import { contractOf } from "./testDrafting";

const idle: DraftStatus = { activity: "idle", message: null, error: null };
const none = { pendingEdits: 0, templateErrors: 0, staleSections: 0 };
const contract = contractOf([{ id: "s1", instructions: "" }, { id: "s2" }, { id: "s3" }]);

function drafted(extra: Record<string, unknown>): TemplateRecord {
  return {
    kind: "generated", stateVersion: 1, instanceId: "i", pinned: { syntaxVersion: 1, source: "", sourceHash: "h", contract },
    brief: "", evidence: [], search: false, phase: "staging", run: null, questions: [], nextOrdinal: 1, revisions: [],
    sections: [{ sectionId: "s2", state: "generated", attempts: 1, updatedAt: 0, coverage: "partial" }, { sectionId: "s3", state: "queued", attempts: 0, updatedAt: 0 }],
    ...extra,
  } as TemplateRecord;
}

const hint = " Resume to continue, or keep the available draft and leave the rest ungenerated.";

describe("template status", () => {
  it.each([
    ["an authored template with problems", { kind: "authoring" } as TemplateRecord, idle, { ...none, templateErrors: 2 }, {
      kindLabel: "Template", word: "2 problems", tone: "warn",
      sentence: "Editing a template: its headings are the outline of the document it makes, and the text under each heading is the instruction for that section. It has 2 problems to fix before Draft document can use it.",
    }],
    ["a run interrupted by a restart", drafted({ run: { state: "interrupted" } }), idle, none, {
      word: "Paused", tone: "warn",
      sentence: `Drafting was interrupted — 1 of 2 sections drafted. Nothing is sent until you resume; a request that was in flight may already have been charged.${hint}`,
    }],
    ["a run paused by rate limiting", drafted({ run: { state: "paused", error: "rateLimited" } }), idle, none, {
      word: "Paused", tone: "warn",
      sentence: `Drafting paused — the service asked Korvel to slow down — 1 of 2 sections drafted.${hint}`,
    }],
    ["a run at work", drafted({ run: { state: "running" } }), { activity: "drafting", message: "Drafting…", error: null }, none, {
      word: "Drafting", tone: "working", sentence: "Drafting the document — 1 of 2 sections drafted. Nothing needs your approval while it works.",
    }],
    ["a published draft with a gap and edits", drafted({ phase: "published" }), idle, { ...none, pendingEdits: 2 }, {
      word: "Ready", tone: "warn", sentence: "Draft ready — no open questions. 1 section was not generated. 2 changes to review.",
    }],
    ["a published draft with one section left out for typed text and one not generated", drafted({
      phase: "published",
      sections: [{ sectionId: "s2", state: "queued", keptOut: "typed", attempts: 1, updatedAt: 0 }, { sectionId: "s3", state: "queued", attempts: 0, updatedAt: 0 }],
    }), idle, none, {
      word: "Ready", tone: "warn",
      sentence: "Draft ready — no open questions. 1 section was not generated. The draft of 1 section was kept out because you typed there.",
    }],
    ["a published draft after a failed step", drafted({ phase: "published", questions: [{ id: "q", status: "open", locations: [], answers: [] }] }), { activity: "idle", message: null, error: "stale" }, none, {
      word: "Questions", tone: "error",
      sentence: "Draft ready — 1 question; missing details are marked. 1 section was not generated. The last step stopped: the document changed while it was working.",
    }],
  ])("%s", (_name, record, status, counts, expected) => {
    expect(describeTemplateStatus(record, status as DraftStatus, counts)).toMatchObject(expected);
  });

  it("labels sections by their state, coverage and whether the draft was placed", () => {
    const staging = drafted({ sections: [{ sectionId: "s2", state: "failed", error: "parse", attempts: 1, updatedAt: 0 }, { sectionId: "s3", state: "generated", coverage: "needs_input", attempts: 1, updatedAt: 0 }] });
    const state = staging as unknown as Parameters<typeof sectionStateLabel>[0];
    expect(["s1", "s2", "s3"].map((id) => sectionStateLabel(state, id))).toEqual(["Heading only", "Failed — a reply could not be read", "Drafted; needs your input"]);
    const published = { ...state, phase: "published" as const };
    expect(sectionStateLabel(published, "s2")).toBe("Failed — a reply could not be read (not generated)");
    expect(describeTemplateStatus(null, idle, none)).toBeNull();
  });
});
