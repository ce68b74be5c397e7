import { describe, expect, it } from "vitest";
import { textContentHash } from "./contentHash";
import { InvalidAt } from "./recordChecks";
import { parseTemplate, type TemplateContract } from "./templateFile";
import { authoringTemplateState, interruptTemplateWork, readTemplateState, type GeneratedTemplateState } from "./templateRecord";

const SOURCE = "<!-- korvel-template: 1 -->\n\n# Plan\n\n## Goals\n\nList the goals.\n\n## Risks\n\nList the risks.\n";

function contract(): TemplateContract {
  const parsed = parseTemplate(SOURCE);
  if (!parsed.ok) throw new Error("fixture does not parse");
  return parsed.contract;
}

type Mutable = Record<string, any>;

function generated(change: (record: Mutable) => void = () => {}): Mutable {
  const record: Mutable = {
    stateVersion: 1,
    kind: "generated",
    instanceId: "i1",
    pinned: { syntaxVersion: 1, source: SOURCE, sourceHash: textContentHash(SOURCE), contract: contract(), lineage: { authoringId: "a1" } },
    brief: "Draft it.",
    evidence: [{ id: "e1", label: "Notes", text: "Some notes." }],
    search: false,
    phase: "staging",
    run: { id: "r1", state: "running", startedAt: 1, updatedAt: 2, reservedAttempts: 1, webLookups: 0, coordination: "pending" },
    sections: [
      { sectionId: "s2", state: "generated", attempts: 1, updatedAt: 2, staged: "Goals.", evidenceIds: ["e1"] },
      { sectionId: "s3", state: "queued", attempts: 0, updatedAt: 2 },
    ],
    questions: [
      {
        id: "q1", ordinal: 1, sectionId: "s2", attemptId: "t1", text: "Which year?", blocking: true, choices: [], label: "Year",
        locations: [{ id: "l1", sectionId: "s2", anchor: { kind: "range", from: 0, to: 4, text: "Goal" }, state: "open", hint: { kind: "after", quote: "x" } }],
        status: "answered", answers: [{ revision: 1, text: "2024", at: 3 }],
        proposals: [{ commentId: "c1", answerRevision: 1, locationId: "l1" }],
      },
    ],
    nextOrdinal: 2,
    revisions: [{ id: "v1", sectionId: "s3", state: "running", commentIds: [], startedAt: 1, updatedAt: 2, questionId: "q1", answerRevision: 1 }],
    unknownMember: true,
  };
  change(record);
  return record;
}

function faultPath(value: unknown): string | undefined {
  try {
    readTemplateState(value);
    return undefined;
  } catch (error) {
    if (error instanceof InvalidAt) return error.path;
    throw error;
  }
}

const publish = (r: Mutable) => {
  r.phase = "published";
  r.baseline = { commitId: "m1", runId: "r1", publishedAt: 5, bodyHashes: { s2: "h" } };
  for (const section of r.sections) delete section.staged;
};

describe("reading a template record", () => {
  it("keeps the known members of a generated record and takes the source's instructions", () => {
    const stored = generated((r) => {
      r.pinned.contract.sections[1].instructions = "Stale words.";
      r.pinned.contract.preamble = "old";
    });
    const read = readTemplateState(stored) as GeneratedTemplateState;
    expect(read).not.toHaveProperty("unknownMember");
    expect(read.pinned.contract).toEqual(contract());
    expect(read.questions[0]).toEqual(generated().questions[0]);
    const kept = readTemplateState(generated((r) => (r.sections[1].keptOut = "typed"))) as GeneratedTemplateState;
    expect(kept.sections[1]).toMatchObject({ sectionId: "s3", keptOut: "typed" });
    expect(faultPath(generated((r) => (r.sections[1].keptOut = "other")))).toBe("file.template.sections[1].keptOut");
  });

  it("keeps an authoring record's original text only while its hash matches", () => {
    const record = authoringTemplateState("a1", SOURCE);
    expect(readTemplateState(record)).toEqual(record);
    const edited = { ...record, originalImport: { text: `${SOURCE}x`, hash: record.originalImport!.hash } };
    expect(readTemplateState(edited)).toEqual({ stateVersion: 1, kind: "authoring", syntaxVersion: 1, authoringId: "a1" });
    expect(authoringTemplateState("a2", "x".repeat(1_048_577))).not.toHaveProperty("originalImport");
  });

  it.each<[string, unknown, string]>([
    ["an authoring record of state version 2", { stateVersion: 2, kind: "authoring", syntaxVersion: 1, authoringId: "a" }, ".stateVersion (unsupported version)"],
    ["an authoring record of syntax version 2", { stateVersion: 1, kind: "authoring", syntaxVersion: 2, authoringId: "a" }, ".syntaxVersion (unsupported version)"],
    ["an authoring record without an id", { stateVersion: 1, kind: "authoring", syntaxVersion: 1, authoringId: "" }, ".authoringId"],
    ["an unknown kind", { stateVersion: 1, kind: "other" }, ".kind"],
    ["an array", [], ""],
    ["a published record without a baseline", generated((r) => (r.phase = "published", r.sections.forEach((s: Mutable) => delete s.staged))), ".baseline (does not match phase)"],
    ["a staging record with a baseline", generated((r) => (r.baseline = { commitId: "m", runId: "r", publishedAt: 1, bodyHashes: {} })), ".baseline (does not match phase)"],
    ["staged text after publication", generated((r) => (publish(r), r.sections[1].staged = "x")), ".sections[1].staged (after publication)"],
    ["a baseline hash of an unknown section", generated((r) => (publish(r), r.baseline.bodyHashes.s9 = "h")), ".baseline.bodyHashes (unknown section)"],
    ["a baseline hash that is not an id", generated((r) => (publish(r), r.baseline.bodyHashes.s2 = "")), ".baseline.bodyHashes entry"],
    ["a resolved question without a resolution", generated((r) => (r.questions[0].status = "resolved")), ".questions[0].resolution (does not match status)"],
    ["an open question with a resolution", generated((r) => (r.questions[0].status = "open", r.questions[0].resolution = { kind: "manual", at: 1 })), ".questions[0].resolution (does not match status)"],
    ["an answered question without answers", generated((r) => (r.questions[0].answers = [], r.questions[0].proposals = [], r.revisions = [])), ".questions[0].answers (status needs an answer)"],
    ["answers out of order", generated((r) => r.questions[0].answers.push({ revision: 1, text: "again", at: 4 })), ".questions[0].answers[1].revision"],
    ["an ordinal not below the next one", generated((r) => (r.nextOrdinal = 1)), ".questions[0].ordinal"],
    ["a proposal at another location", generated((r) => (r.questions[0].proposals[0].locationId = "l9")), ".questions[0].proposals[0].locationId"],
    [
      "two questions that supersede each other",
      generated((r) => {
        r.questions.push({ ...structuredClone(r.questions[0]), id: "q2", ordinal: 2, locations: [], proposals: [], supersededBy: "q1" });
        r.questions[0].supersededBy = "q2";
        r.nextOrdinal = 3;
      }),
      ".questions (supersession cycle)",
    ],
    ["an empty range", generated((r) => (r.questions[0].locations[0].anchor.to = 0)), ".questions[0].locations[0].anchor.to"],
    ["an unknown anchor", generated((r) => (r.questions[0].locations[0].anchor = { kind: "word" })), ".questions[0].locations[0].anchor.kind"],
    ["an unknown hint", generated((r) => (r.questions[0].locations[0].hint = { kind: "before" })), ".questions[0].locations[0].hint.kind"],
    ["a duplicate evidence id", generated((r) => r.evidence.push({ id: "e1", label: "", text: "" })), ".evidence (duplicate id)"],
    ["too much evidence", generated((r) => (r.evidence[0].text = "x".repeat(200_001))), ".evidence (too large)"],
    ["a section state of an unknown section", generated((r) => (r.sections[1].sectionId = "s9")), ".sections[1].sectionId (unknown section)"],
    ["unknown evidence", generated((r) => (r.sections[0].evidenceIds = ["e2"])), ".sections[0].evidenceIds[0] (unknown evidence)"],
    ["65 section states", generated((r) => (r.sections = Array.from({ length: 65 }, () => r.sections[1]))), ".sections"],
    ["a revision's answer without a question", generated((r) => delete r.revisions[0].questionId), ".revisions[0].answerRevision"],
    ["a run that is not a record", generated((r) => (r.run = "running")), ".run"],
    ["a source that does not match its hash", generated((r) => (r.pinned.source += " ")), ".pinned.sourceHash"],
    ["a contract of another structure", generated((r) => (r.pinned.contract.sections[2].level = 3)), ".pinned.contract (does not match its source)"],
    [
      "a source that no longer parses",
      generated((r) => {
        r.pinned.source = "# No marker\n\nText.";
        r.pinned.sourceHash = textContentHash(r.pinned.source);
      }),
      ".pinned.source (does not parse)",
    ],
  ])("refuses %s", (_label, value, suffix) => {
    expect(faultPath(value)).toBe(`file.template${suffix}`);
  });
});

describe("opening a drafted document", () => {
  it("marks work that was queued or running as interrupted", () => {
    const state = readTemplateState(generated()) as GeneratedTemplateState;
    const opened = interruptTemplateWork(state) as GeneratedTemplateState;
    expect(opened.run!.state).toBe("interrupted");
    expect(opened.sections.map((s) => s.state)).toEqual(["generated", "interrupted"]);
    expect(opened.revisions[0]!.state).toBe("interrupted");
    expect(interruptTemplateWork(opened)).toBe(opened);
    const authoring = authoringTemplateState("a1");
    expect(interruptTemplateWork(authoring)).toBe(authoring);
  });
});
