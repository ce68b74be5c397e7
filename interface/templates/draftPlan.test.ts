import { describe, expect, it } from "vitest";
import type { TemplateContract, TemplateSection } from "../formats/templateFile";
import { parseTemplate } from "../formats/templateFile";
import { parseTemplateSource } from "../editor/markdown";
import {
  DEPENDENCY_CYCLE, DEPENDENCY_NOT_TASK, checkDraftInputs, compileTemplate, countPendingProposals, draftTitle,
  draftingOrder, newGeneratedTemplate, pendingTemplateView,
} from "./draftPlan";

const section = (id: string, after: string[] = [], extra: Partial<TemplateSection> = {}): TemplateSection => ({
  id, parentId: null, level: 2, title: id, titleText: id, instructions: "Write it.", after, task: true, ...extra,
});
const contractOf = (sections: TemplateSection[]): TemplateContract => ({ syntaxVersion: 1, preamble: "", sections });

describe("drafting order", () => {
  it.each<[string, TemplateSection[], string[] | string]>([
    ["independent sections keep outline order", [section("a"), section("b"), section("c")], ["a", "b", "c"]],
    ["a later dependency moves ahead", [section("a", ["c"]), section("b"), section("c")], ["b", "c", "a"]],
    ["repeated dependencies count once", [section("a", ["b", "b"]), section("b")], ["b", "a"]],
    ["containers are not placed", [section("top", [], { task: false, level: 1 }), section("a")], ["a"]],
    ["a section naming itself", [section("a", ["a"])], DEPENDENCY_NOT_TASK],
    ["a container as dependency", [section("top", [], { task: false }), section("a", ["top"])], DEPENDENCY_NOT_TASK],
    ["an unknown id", [section("a", ["zz"])], DEPENDENCY_NOT_TASK],
    ["two sections naming each other", [section("a", ["b"]), section("b", ["a"]), section("c")], DEPENDENCY_CYCLE],
  ])("%s", (_name, sections, expected) => {
    const order = draftingOrder(contractOf(sections));
    expect(order).toEqual(typeof expected === "string" ? { ok: false, message: expected } : { ok: true, order: expected });
  });
});

it.each([
  [{ brief: "x".repeat(20_001), evidence: [], search: false }, "The request is longer than 20,000 characters."],
  [{ brief: "", evidence: Array.from({ length: 17 }, () => ({ label: "", text: "" })), search: false }, "At most 16 evidence items can be supplied."],
  [{ brief: "", evidence: [{ label: "a", text: "x".repeat(200_001) }], search: false }, "The evidence is longer than 200,000 characters in all."],
  [{ brief: "", evidence: [{ label: "x".repeat(20_001), text: "" }], search: false }, "An evidence label is too long."],
  [{ brief: "x".repeat(20_000), evidence: [{ label: "a", text: "x".repeat(200_000) }], search: true }, undefined],
])("drafting input limits %#", (given, message) => {
  expect(checkDraftInputs(given)).toBe(message);
});

describe("draft title", () => {
  it.each<[string, TemplateSection[], string]>([
    ["the first level-1 title, trimmed", [section("a"), section("t", [], { level: 1, titleText: "  Plan  " })], "Plan"],
    ["no level-1 section", [section("a")], "Untitled draft"],
    ["a blank title", [section("t", [], { level: 1, titleText: "   " })], "Untitled draft"],
    ["a cut keeps whole code points", [section("t", [], { level: 1, titleText: "a".repeat(119) + "😀😀" })], "a".repeat(119) + "😀"],
  ])("%s", (_name, sections, expected) => {
    expect(draftTitle(contractOf(sections))).toBe(expected);
  });
});

const TEMPLATE = "<!-- korvel-template: 1 -->\n\n# Quarterly plan\n\nWrite the plan.\n\n## Risks\n\nList the risks.\n";

describe("compiled templates and new drafts", () => {
  it("compiles an editor document and pins it in a new generated record", () => {
    const compiled = compileTemplate(parseTemplateSource(TEMPLATE));
    if (!compiled.ok) throw new Error(JSON.stringify(compiled.diagnostics));
    expect(parseTemplate(compiled.source).ok).toBe(true);
    const ids = ["instance"];
    const record = newGeneratedTemplate(
      compiled,
      { brief: "Q3", evidence: [{ label: "notes", text: "n" }, { label: "mail", text: "m" }], search: true },
      "author-1",
      1_000,
      () => ids.shift() ?? "none",
    );
    const tasks = compiled.contract.sections.filter((entry) => entry.task).map((entry) => entry.id);
    expect(record).toMatchObject({
      stateVersion: 1, kind: "generated", instanceId: "instance", phase: "staging", run: null, questions: [], nextOrdinal: 1, revisions: [],
      pinned: { syntaxVersion: 1, source: compiled.source, sourceHash: compiled.hash, lineage: { authoringId: "author-1" } },
      evidence: [{ id: "e1", label: "notes", text: "n" }, { id: "e2", label: "mail", text: "m" }],
    });
    expect(record.sections).toEqual(tasks.map((sectionId) => ({ sectionId, state: "queued", attempts: 0, updatedAt: 1_000 })));
    expect(pendingTemplateView("p", "Plan", "mdannt", compiled.contract, [], 0)).toMatchObject({
      runnable: tasks.length > 0, sections: { headings: compiled.contract.sections.length, tasks: tasks.length },
    });
  });

  it("fails without a contract and is not runnable", () => {
    const compiled = compileTemplate(parseTemplateSource("# No marker\n\nText.\n"));
    expect(compiled.ok).toBe(false);
    expect(pendingTemplateView("p", "x", "session", undefined, compiled.diagnostics, 0)).toMatchObject({ runnable: false, outline: null });
  });

  it("counts pending proposals by distinct comment ids", () => {
    const mark = (type: string, commentId: string) => ({ type, attrs: { commentId } });
    const doc = {
      type: "doc",
      content: [
        { type: "paragraph", content: [{ type: "text", text: "a", marks: [mark("insertion", "c1")] }, { type: "text", text: "b", marks: [mark("deletion", "c1")] }] },
        { type: "paragraph", content: [{ type: "text", text: "c", marks: [mark("deletion", "c2"), mark("comment", "c3")] }] },
      ],
    };
    expect(countPendingProposals(doc)).toBe(2);
  });
});
