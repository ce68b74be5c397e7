import { afterEach, describe, expect, it } from "vitest";
import { TemplateQuestionMarkers, questionPositions } from "../editor/questionMarkers";
import type { QuestionRecord } from "./templateController";
import { DRAFTED_DOC, draftedDocumentText, draftedTemplateRecord, openDocumentText } from "../review/draftedFixture";
import { writeDocumentFile } from "../formats/mdannFile";
import { createReviewController, type ReviewController } from "../review/reviewController";
import { commentSpans } from "../changes/reviewMarkQueries";
import { listedComments, templateCountLine, templateEntries, unplacedDivider, type SidebarFilter } from "../review/sidebarModel";
import { archivedQuestions } from "./templateController";
import { doc, paragraph, text } from "../editor/testDocs";

const controllers: ReviewController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.destroy();
});

function opened(fileText = draftedDocumentText()) {
  const controller = createReviewController({ slots: { template: [TemplateQuestionMarkers] } });
  controllers.push(controller);
  openDocumentText(controller, fileText);
  return controller;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const ids = (controller: ReviewController, filter: SidebarFilter) =>
  templateEntries(controller.templates.reviewItems(), controller.templates.questions(), controller.comments, filter).map((entry) => entry.id);

describe("template mode of a drafted document opened from its file", () => {
  it("lists questions and comments by their place, questions first at a tie and unplaced items last", () => {
    const controller = opened();
    expect(controller.templates.kind()).toBe("generated");
    // The point location is verified against its saved text; resolved q2 has no marker and sits at its section's heading.
    expect(questionPositions(controller.editor.state).map((marker) => [marker.locationId, marker.placement])).toEqual([["l1", "point"]]);
    expect(controller.templates.reviewItems().map((item) => item.id)).toEqual(["q1", "c1", "q2", "c2", "q4", "c3", "c4"]);
    expect(controller.templates.reviewItems("edits").map((item) => item.id)).toEqual(["c1", "c3", "c4"]);
    expect(controller.templates.reviewItems("questions").map((item) => item.id)).toEqual(["q1", "q2", "q4"]);
  });

  it.each<[SidebarFilter, string[], number]>([
    ["all", ["q1", "c1", "q2", "c2", "q4", "c3", "c4"], 4],
    ["questions", ["q1", "q2", "q4"], 2],
    ["edits", ["c1", "c3", "c4"], 1],
    ["pending", ["q1", "c1", "q4", "c4"], 2],
    ["discussions", ["c2"], -1],
    // The only unplaced item left is resolved, so no divider.
    ["resolved", ["q2", "c3"], -1],
  ])("filter %s keeps %j, divider at %i", (filter, kept, divider) => {
    const controller = opened();
    expect(ids(controller, filter)).toEqual(kept);
    const entries = templateEntries(controller.templates.reviewItems(), controller.templates.questions(), controller.comments, filter);
    expect(unplacedDivider(entries)).toBe(divider);
  });

  it("counts unresolved questions, dismissed ones included, and pending edits", () => {
    const controller = opened();
    const listed = listedComments(controller.comments, commentSpans(controller.editor.state.doc));
    expect(templateCountLine(controller.templates.unresolvedCount(), listed.filter((c) => c.status === "proposed").length)).toBe(
      "3 unresolved questions · 1 pending edit",
    );
    expect(templateCountLine(1, 2)).toBe("1 unresolved question · 2 pending edits");
  });

  it("dismisses, reopens and resolves questions in the record the file saves, and follows with the markers", async () => {
    const controller = opened();
    const { templates, session } = controller;
    templates.dismissQuestion("q1");
    await flush();
    expect(templates.questions().find((q) => q.id === "q1")!.dismissedAt).toEqual(expect.any(Number));
    expect(ids(controller, "all")).not.toContain("q1");
    // Dismissed is not resolved: the marker stays.
    expect(questionPositions(controller.editor.state).map((marker) => marker.locationId)).toEqual(["l1"]);
    expect(session.read().revision).not.toBe(session.read().savedRevision);
    // A dismissed question is still an open gap in the document.
    expect(templates.unresolvedCount()).toBe(3);

    templates.reopenQuestion("q1");
    await flush();
    expect(templates.questions().find((q) => q.id === "q1")).not.toHaveProperty("dismissedAt");
    expect(questionPositions(controller.editor.state).map((marker) => marker.locationId)).toEqual(["l1"]);

    templates.resolveQuestion("q4");
    expect(templates.questions().find((q) => q.id === "q4")).toMatchObject({ status: "resolved", resolution: { kind: "manual" } });
    templates.reopenQuestion("q2");
    expect(templates.questions().find((q) => q.id === "q2")).toMatchObject({ status: "answered" });
    expect(templates.questions().find((q) => q.id === "q2")).not.toHaveProperty("resolution");
    expect(templates.unresolvedCount()).toBe(3);
    await flush();
    // What the session saves is the changed record.
    const saved = session.capture().file!.template as unknown as { questions: QuestionRecord[] };
    expect(saved.questions.map((q) => q.status)).toEqual(["open", "answered", "open", "resolved"]);
  });

  it("selects a question at its first open placed location, else its first", () => {
    const controller = opened();
    expect(controller.templates.selectQuestion("q1")).toBe("l1");
    expect(controller.templates.selectQuestion("q2")).toBe("l2");
    expect(controller.templates.selectQuestion("q4")).toBeNull();
    expect(controller.templates.selectQuestion("nope")).toBeNull();
  });

  it("is plain for a document without a template record", () => {
    const controller = createReviewController({ slots: { template: [TemplateQuestionMarkers] } });
    controllers.push(controller);
    controller.editor.commands.setContent(doc(paragraph(text("Plain"))));
    expect(controller.templates.kind()).toBeNull();
    expect(controller.templates.reviewItems()).toEqual([]);
    expect(controller.templates.unresolvedCount()).toBe(0);
  });
});

describe("a draft paused before it was placed", () => {
  // The document is still the bare outline; the drafted bodies and their questions are held apart.
  function pausedUnplaced(): string {
    const record = draftedTemplateRecord();
    const { baseline: _baseline, ...staging } = record;
    const sections = (record.sections as Record<string, unknown>[]).map((section) => ({ ...section, staged: "Drafted text." }));
    const asked = (record.questions as QuestionRecord[]).map((question) => ({
      ...question,
      locations: question.locations.map((location) => ({ ...location, anchor: { kind: "section" }, hint: { kind: "after", quote: "Drafted" } })),
    }));
    const outline = { type: "doc", content: DRAFTED_DOC.content!.filter((node) => node.type === "heading") };
    const run = { id: "run-1", state: "paused", error: "stale", startedAt: 1, updatedAt: 2, reservedAttempts: 3, webLookups: 0, coordination: "pending" };
    return writeDocumentFile({
      version: 4, doc: outline, markdown: "", comments: [], history: [],
      template: { ...staging, phase: "staging", run, sections, questions: asked } as never,
    });
  }

  it("offers none of its questions, counts none and marks none in the document", async () => {
    const controller = opened(pausedUnplaced());
    await flush();
    const { templates } = controller;
    expect(templates.kind()).toBe("generated");
    expect(templates.questions()).toEqual([]);
    expect(templates.reviewItems()).toEqual([]);
    expect(templates.reviewItems("questions")).toEqual([]);
    expect(archivedQuestions(templates.questions())).toEqual([]);
    expect(templates.unresolvedCount()).toBe(0);
    expect(questionPositions(controller.editor.state)).toEqual([]);
    // They are kept for when the draft is placed.
    expect(controller.session.read().template?.questions).toHaveLength(4);
  });
});

describe("archived template questions", () => {
  it("come newest dismissal first, a supersession without one counting as 0, then by ordinal", () => {
    const q = (id: string, ordinal: number, extra: Partial<QuestionRecord>) => ({ id, ordinal, ...extra }) as QuestionRecord;
    const list = [q("a", 2, { dismissedAt: 5 }), q("b", 1, { supersededBy: "a" }), q("c", 3, { dismissedAt: 9 }), q("d", 0, {}), q("e", 0, { supersededBy: "c" })];
    expect(archivedQuestions(list).map((question) => question.id)).toEqual(["c", "a", "e", "b"]);
  });
});
