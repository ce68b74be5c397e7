import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../agent/chatTypes";
import type { GeneratedTemplateState } from "../formats/templateRecord";
import { draftingTemplates } from "../review/draftingTemplates";
import { createReviewController, defaultPrivacy, type PrivacyPort } from "../review/reviewController";
import { planNotPrivate } from "../privacy/release/privacyEditing";
import { PrivacyReleaseError } from "../privacy/masking/privacyErrors";
import { findTextOccurrences } from "../privacy/release/privateMarks";
import { tableDetector } from "../privacy/screening/testDetector";
import { PrivacyDetectorError } from "../privacy/masking/privacyErrors";
import { setErrorSink, type ErrorReport } from "../ui/errorReports";
import { createFileLayer } from "../session/fileLayer";
import { sessionControllerOf, sessionFileLayer } from "../session/SessionFrame";
import { noTemplateDrafting } from "../session/templateTransitions";
import { TestHost } from "../session/testHost";
import type { DraftQuestion, DraftSection } from "./draftLedger";
import { MESSAGES } from "./draftingController";
import { textContentHash } from "../formats/contentHash";
import { sectionBodyMarkdown } from "./placeDraft";
import { describeTemplateStatus, sectionStateLabel } from "./templateStatus";
import { newGeneratedTemplateState, templateSkeleton } from "./draftingSeam";
import { RequestRateLimiter } from "./draftRuns";
import { scriptedChat, sectionAnswer, stepOf, type ScriptedAnswer } from "./testDrafting";

const cleanups: (() => void)[] = [];
beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  vi.useRealTimers();
});

const owner = sectionAnswer("s4", "", {
  outcome: "needs_input",
  questions: [{ key: "owner", text: "Who is accountable for the pilot?", blocking: true, choices: [], label: "Owner needed", anchorHint: { kind: "section" } }],
});

/** Privacy mode on, screening "Ann Smith" as a person. */
const annDetector = tableDetector({ "Ann Smith": "PERSON" });
const privacyOn: PrivacyPort = {
  ...defaultPrivacy,
  mode: { policy: () => true, detector: () => annDetector, getState: () => ({ kind: "ready", loadMs: 1 }) },
};

function setup(
  script: Record<string, ScriptedAnswer[]> = {},
  { beforeAnswer, searchAvailable, privacy }: { beforeAnswer?: (step: string) => void; searchAvailable?: () => Promise<boolean>; privacy?: PrivacyPort } = {},
) {
  const host = new TestHost();
  const model = scriptedChat(script);
  const runIds: string[] = [];
  const files = createFileLayer({ invoke: host.invoke, listen: host.listen, inHost: () => true });
  let clock = 0;
  const sent: ChatMessage[][] = [];
  const review = createReviewController({
    ...(privacy ? { privacy } : {}),
    fileLayer: sessionFileLayer({
      files, invoke: host.invoke, inHost: () => true,
      drafting: { ...noTemplateDrafting, newGeneratedTemplateState: (snapshot, inputs, authoringId) => newGeneratedTemplateState(snapshot, inputs, authoringId), templateSkeleton },
    }),
    templates: draftingTemplates({
      host: {
        chat: async (messages: ChatMessage[], _tools, runId) => {
          runIds.push(runId);
          sent.push(messages);
          beforeAnswer?.(stepOf(messages));
          return model.chat(messages);
        },
        searchAvailable: searchAvailable ?? (async () => false),
      },
      cancelRun: async (runId) => host.invoke("cancel_run", { runId }),
      now: () => (clock += 1),
      sleep: () => new Promise(() => undefined),
      limiter: () => new RequestRateLimiter({ perMinute: 1_000, now: () => 0, sleep: async () => undefined }),
    }),
  });
  const documents = sessionControllerOf(review.session);
  const stop = documents.activate();
  cleanups.push(() => (stop(), review.destroy()));
  const record = () => review.session.read().template as unknown as GeneratedTemplateState;
  const sections = () => record().sections as unknown as DraftSection[];
  const text = () => review.editor.state.doc.textContent;
  const draft = async (search = false, brief = "A pilot") => {
    await documents.newTemplate();
    await review.templates.draft({ sessionId: review.session.read().id, revision: review.session.mutationRef, inputs: { brief, evidence: [], search } });
  };
  const typeInto = (words: string) =>
    review.editor.commands.insertContentAt(review.editor.state.doc.content.size, { type: "paragraph", content: [{ type: "text", text: words }] });
  return { host, review, documents, model, runIds, sent, record, sections, text, draft, typeInto, status: () => review.templates.status() };
}

describe("drafting the open template", () => {
  it("drafts the starter into a new document, places it in one step and marks the question", async () => {
    const seen: number[] = [];
    const t = setup({ s2: [sectionAnswer("s2", "Two findings:\n\n- *Nine* of twelve sites\n- A [short form](https://example.com/f)\n\n| a | b |\n|---|---|\n| 1 | 2 |")], s4: [owner] }, { beforeAnswer: () => seen.push(t.review.session.runs.size) });
    await t.draft();
    expect(t.model.steps()).toEqual(["s1", "s2", "s3", "s4", "coordination"]);
    // The run is in the session's table while it works, under one host run id.
    expect(seen.every((size) => size === 1)).toBe(true);
    expect([...t.review.session.runs.keys()]).toEqual([]);
    expect(new Set(t.runIds).size).toBe(1);
    expect(t.status()).toEqual({ activity: "idle", message: "Draft ready — 1 question; missing details are marked.", error: null });
    expect(t.text()).toContain("Nine of twelve sites");
    expect(t.record()).toMatchObject({ phase: "published", run: { state: "published" } });
    expect(t.sections().every((section) => section.staged === undefined)).toBe(true);
    const baseline = t.record().baseline as { bodyHashes: Record<string, string> };
    // Reads of the text as drafted now name the text as placed.
    const s2 = t.sections().find((section) => section.sectionId === "s2")!;
    expect(s2.reads?.find((read) => read.sectionId === "s1")?.hash).toBe(baseline.bodyHashes.s1);
    for (const id of ["s1", "s2", "s3", "s4"]) expect(baseline.bodyHashes[id]).toBe(textContentHash(sectionBodyMarkdown(t.review.editor.state.doc, id)));
    expect(t.review.templates.reviewItems("questions")).toHaveLength(1);
    // Progress went to the recovery store before every request and after placing.
    expect(t.host.callsOf("checkpoint_recovery").length).toBeGreaterThanOrEqual(7);
    expect(t.host.recovery.get(t.review.session.read().id)?.file).toMatchObject({ template: { phase: "published" } });
  });

  it("under privacy mode sends the brief masked and places the reply's placeholder restored", async () => {
    const t = setup({ s2: [sectionAnswer("s2", 'The pilot is led by <PII type="PERSON" id="1"/>.')], s4: [owner] }, { privacy: privacyOn });
    await t.draft(false, "A pilot led by Ann Smith");
    expect(t.sent.length).toBeGreaterThan(0);
    expect(JSON.stringify(t.sent)).not.toContain("Ann Smith");
    expect(JSON.stringify(t.sent)).toContain('<PII type=\\"PERSON\\" id=\\"1\\"/>');
    expect(t.record()).toMatchObject({ phase: "published" });
    expect(t.text()).toContain("The pilot is led by Ann Smith.");
  });

  it("stops on a failure the run cannot recover from, and reports it unless privacy mode refused the request", async () => {
    const reports: ErrorReport[] = [];
    const restore = setErrorSink((report) => reports.push(report));
    try {
      // Screening works while the sections are written and fails once the draft is being placed.
      let placing = () => false;
      const failing = (error: unknown): PrivacyPort => {
        const detector = {
          detect: async (input: string) => {
            if (placing()) throw error;
            return annDetector.detect(input);
          },
        };
        return { ...defaultPrivacy, mode: { policy: () => true, detector: () => detector, getState: () => ({ kind: "ready", loadMs: 1 }) } };
      };
      for (const [error, reported] of [[new PrivacyDetectorError(), false], [new TypeError("broken detector"), true]] as const) {
        reports.length = 0;
        const t = setup({ s2: [sectionAnswer("s2", "Two findings.")], s4: [owner] }, { privacy: failing(error) });
        placing = () => t.status().activity === "publishing";
        await t.draft();
        expect(t.status()).toEqual({ activity: "idle", message: MESSAGES.unexpected, error: "transport" });
        expect(reports.map((report) => [report.error, report.flow])).toEqual(reported ? [[error, "agent"]] : []);
      }
    } finally {
      restore();
    }
  });

  it("keeps text typed during a run: placing is refused on every resume, and keeping the draft fills only empty sections", async () => {
    let typed = false;
    const t = setup({}, { beforeAnswer: (step) => {
      if (step === "s3" && !typed) {
        typed = true;
        t.typeInto("My own owner text.");
      }
    } });
    await t.draft();
    expect(t.status()).toEqual({ activity: "idle", message: MESSAGES.changed, error: "stale" });
    expect(t.record()).toMatchObject({ phase: "staging", run: { state: "paused", error: "stale" } });
    expect(t.text()).not.toContain("Body of");

    await t.review.templates.resumeDraft();
    expect(t.status().message).toBe(MESSAGES.changed);
    expect(t.model.steps()).toEqual(["s1", "s2", "s3", "s4", "coordination"]);

    await t.review.templates.keepAvailableDraft();
    expect(t.record().phase).toBe("published");
    expect(t.text()).toContain("Body of s1.");
    expect(t.text()).toContain("My own owner text.");
    expect(t.text()).not.toContain("Body of s4.");
    expect(t.sections().find((section) => section.sectionId === "s4")).toMatchObject({ state: "queued", keptOut: "typed" });
    // It was drafted, and left out for the typed text: it is not called ungenerated.
    const record = t.record() as unknown as Parameters<typeof sectionStateLabel>[0];
    expect(sectionStateLabel(record, "s4")).toBe("Kept your text (the draft was kept out because you typed there)");
    const described = describeTemplateStatus(t.record() as never, t.status(), { pendingEdits: 0, templateErrors: 0, staleSections: 0 })!;
    expect(described.sentence).toContain("The draft of 1 section was kept out because you typed there.");
    expect(described.sentence).not.toContain("not generated");
    // Nothing is missing, so the export asks nothing and goes straight to the file dialog.
    await t.documents.exportMd();
    expect(t.documents.getSnapshot().pendingExport).toBeNull();
    expect(t.host.callsOf("pick_document")).toHaveLength(1);
  });

  it("cancelling while the draft starts sends nothing; cancelling a run ends it cancelled", async () => {
    let answer!: (value: boolean) => void;
    const t = setup({}, { searchAvailable: () => new Promise((resolve) => (answer = resolve)) });
    const drafting = t.draft(true);
    await vi.waitFor(() => expect(t.status().message).toBe(MESSAGES.starting));
    t.review.templates.cancelDraft();
    answer(true);
    await drafting;
    expect(t.model.calls).toHaveLength(0);
    expect(t.status()).toEqual({ activity: "idle", message: MESSAGES.cancelled, error: null });

    let cancelNow = false;
    const u = setup({}, { beforeAnswer: (step) => {
      if (step === "s2" && !cancelNow) {
        cancelNow = true;
        u.review.templates.cancelDraft();
      }
    } });
    await u.draft();
    expect(u.status().message).toBe(MESSAGES.cancelled);
    expect(u.record()).toMatchObject({ phase: "staging", run: { state: "cancelled" } });
    expect(u.host.callsOf("cancel_run").length).toBeGreaterThan(0);
  });

  it("a run cancelled while placing masks its bodies ends cancelled and masks nothing more", async () => {
    const asked: string[] = [];
    let coordinated = false;
    let cancelledAt = -1;
    let t: ReturnType<typeof setup>;
    const detector = tableDetector({ "Ann Smith": "PERSON" }, asked);
    const cancelling = {
      detect: async (input: string) => {
        const spans = await detector.detect(input);
        if (coordinated && cancelledAt < 0 && /^Body of s\d\.$/.test(input)) {
          cancelledAt = asked.length;
          t.review.templates.cancelDraft();
        }
        return spans;
      },
    };
    t = setup({}, { privacy: { ...privacyOn, mode: { ...privacyOn.mode!, detector: () => cancelling } }, beforeAnswer: (step) => void (coordinated ||= step === "coordination") });
    await t.draft();
    expect(cancelledAt).toBeGreaterThan(0);
    expect(asked.slice(cancelledAt)).toEqual([]);
    expect(t.status()).toEqual({ activity: "idle", message: MESSAGES.cancelled, error: null });
    expect(t.record()).toMatchObject({ phase: "staging", run: { state: "cancelled" } });
    expect(t.text()).not.toContain("Body of");
  });

  it("resumes a stopped draft reopened from disk without redrafting finished sections", async () => {
    const t = setup({ s3: [{ code: "dailyLimitReached", message: "Daily limit reached" }] });
    await t.draft();
    expect(t.status()).toEqual({ activity: "idle", message: MESSAGES.failed, error: "dailyLimit" });
    const instance = t.record().instanceId;
    // Saved as a quit in mid-request leaves it: the run and its section still running.
    t.review.session.updateTemplate((record) => ({
      ...record!,
      run: { ...(record!.run as object), state: "running" },
      sections: (record!.sections as unknown as DraftSection[]).map((section) => (section.sectionId === "s3" ? { ...section, state: "running" } : section)) as never,
    }));
    t.host.dialogs.push("/d/Pilot.mdann");
    await t.documents.save();
    t.host.dialogs.push("/d/Pilot.mdann");
    await t.documents.newDocument();
    await t.documents.open();
    expect(t.record()).toMatchObject({ phase: "staging", run: { state: "interrupted" } });
    expect(t.sections().find((section) => section.sectionId === "s3")!.state).toBe("interrupted");
    await t.review.templates.resumeDraft();
    expect(t.model.steps()).toEqual(["s1", "s2", "s3", "s3", "s4", "coordination"]);
    expect(t.record().phase).toBe("published");
    // A copy from disk drafts on as its own instance.
    expect(t.record().instanceId).not.toBe(instance);
  });

  it("answers, dismisses and resolves the drafted document's questions in its record", async () => {
    const t = setup({ s4: [owner] });
    await t.draft();
    const id = (t.record().questions[0] as { id: string }).id;
    const question = () => t.record().questions[0] as unknown as { status: string; answers: unknown[]; dismissedAt?: number; resolution?: unknown };
    t.review.templates.questionActions.answer(id, "x".repeat(20_001));
    expect(question().answers).toEqual([]);
    t.review.templates.questionActions.answer(id, " Dana ");
    expect(question()).toMatchObject({ status: "answered", answers: [{ revision: 1, text: "Dana" }] });
    t.review.templates.questionActions.dismiss(id);
    t.review.templates.questionActions.resolve(id, "manual", "Wrote it myself");
    t.review.templates.questionActions.reopen(id);
    expect(question()).toMatchObject({ status: "resolved", resolution: { kind: "manual", note: "Wrote it myself" } });
    expect(question().dismissedAt).toBeUndefined();
    t.review.templates.questionActions.unresolve(id);
    expect(question().status).toBe("answered");
  });
});

describe("updating a published draft from an answer", () => {
  const formQuestion = (key = "form", extra: Record<string, unknown> = {}) => ({
    key, text: "Which form is piloted?", blocking: false, choices: [], label: "Form needed", anchorHint: { kind: "section" }, ...extra,
  });
  const asking = (id: string, body: string, questions: unknown[]) => sectionAnswer(id, body, { outcome: "partial", questions });
  const comments = (t: ReturnType<typeof setup>) => t.review.session.read().comments;
  const questionOf = (t: ReturnType<typeof setup>, at = 0) => t.record().questions[at] as unknown as DraftQuestion;
  const stateOf = (t: ReturnType<typeof setup>, id: string) => t.sections().find((section) => section.sectionId === id)!.state;
  const settle = async (t: ReturnType<typeof setup>) => {
    await Promise.resolve();
    t.review.session.commit();
  };

  /** A published draft whose one question was answered, updated from and the change accepted. */
  const acceptedUpdate = async () => {
    const t = setup({ s1: [asking("s1", "We consider a small pilot.", [formQuestion()]), sectionAnswer("s1", "We consider a small pilot of the intake form.")] });
    await t.draft();
    const id = questionOf(t).id;
    t.review.templates.questionActions.answer(id, "The intake form");
    await t.review.templates.updateFromAnswer(id);
    t.review.agent.accept(comments(t)[0]!.id);
    await settle(t);
    return t;
  };

  it("proposes the answer's change for review; accepting it resolves the question and marks the sections that read it", async () => {
    const t = setup({ s1: [asking("s1", "We consider a small pilot.", [formQuestion()]), sectionAnswer("s1", "We consider a small pilot of the intake form.")] });
    await t.draft();
    const id = questionOf(t).id;
    t.review.templates.questionActions.answer(id, "The intake form");
    await t.review.templates.updateFromAnswer(id);
    expect(t.status()).toEqual({ activity: "idle", message: "Changes from your answer are ready to review.", error: null });
    expect(t.model.steps().at(-1)).toBe("s1");
    const [change] = comments(t);
    expect(change).toMatchObject({
      mode: "edit", status: "proposed", instruction: "Update this section from the answer to: Which form is piloted?",
      spanTextAsSent: "We consider a small pilot.", messages: [{ role: "user", text: "Use answer: The intake form" }, { kind: "proposal" }],
    });
    expect(questionOf(t)).toMatchObject({ status: "updatePending", proposals: [{ commentId: change!.id, answerRevision: 1 }] });
    expect(t.record().revisions).toMatchObject([{ sectionId: "s1", questionId: id, state: "generated", commentIds: [change!.id] }]);
    expect(t.review.templates.staleSections()).toEqual([]);

    // A rejected change leaves the answer waiting; the update can run again.
    t.review.agent.reject(change!.id);
    await settle(t);
    expect(questionOf(t)).toMatchObject({ status: "answered" });
    expect(questionOf(t).resolution).toBeUndefined();

    const again = await acceptedUpdate();
    expect(questionOf(again)).toMatchObject({ status: "resolved", resolution: { kind: "applied" }, locations: [{ state: "addressed" }] });
    expect(again.text()).toContain("of the intake form");
    // Every later section read the first one as drafted; its accepted text now differs.
    expect(again.review.templates.staleSections()).toEqual(["s2", "s3", "s4"]);
    expect(stateOf(again, "s1")).toBe("generated");
  });

  it("an undone acceptance reopens the question, and redoing it brings back the same resolution", async () => {
    // The clock moves on every reading, so a resolution made anew on the redo would carry a later time.
    let clock = 1_000_000;
    const moving = vi.spyOn(Date, "now").mockImplementation(() => (clock += 1_000));
    cleanups.push(() => moving.mockRestore());
    const t = await acceptedUpdate();
    const resolution = questionOf(t).resolution;
    expect(resolution).toMatchObject({ kind: "applied" });

    t.review.editor.commands.undo();
    await settle(t);
    expect(comments(t)[0]).toMatchObject({ status: "proposed" });
    expect(questionOf(t)).toMatchObject({ status: "updatePending", locations: [{ state: "open" }] });
    expect(questionOf(t).resolution).toBeUndefined();

    t.review.editor.commands.redo();
    await settle(t);
    expect(comments(t)[0]).toMatchObject({ status: "accepted" });
    expect(questionOf(t)).toMatchObject({ status: "resolved", locations: [{ state: "addressed" }] });
    expect(questionOf(t).resolution).toEqual(resolution);
  });

  it("revises the sections of two places in order and stops at the first that does not change", async () => {
    const twoPlaces = [formQuestion()];
    const t = setup({
      s1: [asking("s1", "We consider a small pilot.", twoPlaces), sectionAnswer("s1", "We consider a small pilot.")],
      s3: [asking("s3", "Run it at two sites.", twoPlaces)],
    });
    await t.draft();
    expect(questionOf(t).locations.map((location) => location.sectionId)).toEqual(["s1", "s3"]);
    const id = questionOf(t).id;
    t.review.templates.questionActions.answer(id, "The intake form");
    const before = t.model.calls.length;
    await t.review.templates.updateFromAnswer(id);
    expect(t.model.steps().slice(before)).toEqual(["s1"]);
    expect(t.status().message).toBe("The answer doesn't change this section.");
    expect(comments(t)).toEqual([]);
  });

  it("under privacy mode stops before any request when text marked Not private lies in a task section, and sends masked otherwise", async () => {
    // The release waits for the editor's privacy scan, which runs on real timers.
    vi.useRealTimers();
    const script = () => ({ s1: [asking("s1", "We consider a small pilot with Ann Smith.", [formQuestion()]), sectionAnswer("s1", "We consider a small pilot of the form.")] });
    const t = setup(script(), { privacy: privacyOn });
    await t.draft();
    const id = questionOf(t).id;
    t.review.templates.questionActions.answer(id, "The intake form");
    const made = planNotPrivate(t.review.editor.state, [findTextOccurrences(t.review.editor.state.doc, "small pilot")[0]!], { scan: null });
    if ("reason" in made) throw new Error(made.reason);
    t.review.editor.view.dispatch(made.tr);
    const before = t.sent.length;
    await t.review.templates.updateFromAnswer(id);
    expect(t.sent.length).toBe(before);
    expect(t.status()).toEqual({ activity: "idle", message: new PrivacyReleaseError("unsupported").message, error: "privacy" });
    expect(comments(t)).toEqual([]);
    expect(questionOf(t)).toMatchObject({ status: "answered", answers: [{ text: "The intake form" }] });

    const plain = setup(script(), { privacy: privacyOn });
    await plain.draft();
    plain.review.templates.questionActions.answer(questionOf(plain).id, "The intake form");
    const drafted = plain.sent.length;
    await plain.review.templates.updateFromAnswer(questionOf(plain).id);
    expect(plain.sent.length).toBe(drafted + 1);
    expect(JSON.stringify(plain.sent.slice(drafted))).not.toContain("Ann Smith");
    expect(plain.status().message).toBe("Changes from your answer are ready to review.");
  });

  it("keeps the question open when the reply asks its fact again, and drops a reply whose section was edited meanwhile", async () => {
    const t = setup({
      s1: [asking("s1", "We consider a small pilot.", [formQuestion()]), asking("s1", "We consider a small pilot of a form.", [formQuestion()])],
    });
    await t.draft();
    const id = questionOf(t).id;
    t.review.templates.questionActions.answer(id, "A form");
    await t.review.templates.updateFromAnswer(id);
    expect(t.status().message).toBe(
      "Changes from your answer are ready to review, but the update says the question's fact is still missing — the question stays open for another answer.",
    );
    expect(comments(t)).toHaveLength(1);
    expect(questionOf(t)).toMatchObject({ status: "answered", proposals: [] });

    let typed = false;
    const u = setup({ s1: [asking("s1", "We consider a small pilot.", [formQuestion()]), sectionAnswer("s1", "Another pilot.")] }, {
      beforeAnswer: (step) => {
        if (step === "s1" && u.record().phase === "published" && !typed) {
          typed = true;
          const heading = u.review.editor.state.doc.child(0);
          u.review.editor.commands.insertContentAt(heading.nodeSize + 1, "Typed. ");
        }
      },
    });
    await u.draft();
    const qid = questionOf(u).id;
    u.review.templates.questionActions.answer(qid, "The intake form");
    await u.review.templates.updateFromAnswer(qid);
    expect(typed).toBe(true);
    expect(u.status()).toEqual({
      activity: "idle",
      message: "The answer, this section or a section the update read changed while it was being written, so it wasn't applied. Your answer is kept — run the update again.",
      error: "stale",
    });
    expect(comments(u)).toEqual([]);
    expect(questionOf(u)).toMatchObject({ status: "answered", answers: [{ text: "The intake form" }] });
  });
});

describe("exporting a drafted document with gaps", () => {
  it("asks first, lists what is missing, reassesses on confirming and writes only when told to", async () => {
    const t = setup({ s4: [owner] });
    await t.draft();
    const view = () => t.documents.getSnapshot();
    await t.documents.exportMd();
    expect(t.host.callsOf("pick_document")).toHaveLength(0);
    const asked = view().pendingExport!.assessment;
    expect(asked).toMatchObject({ staging: false, complete: false, openQuestions: [{ kind: "question", label: "Question 1: Owner needed" }] });
    for (const group of ["dismissedQuestions", "unappliedAnswers", "lostLocations", "ungeneratedSections", "pendingEdits"] as const) expect(asked[group]).toEqual([]);

    // Answered while the question was up: the list is made again and nothing is written.
    t.review.templates.questionActions.answer((t.record().questions[0] as { id: string }).id, "Dana");
    expect(await t.documents.confirmExport()).toBe("changed");
    expect(view().pendingExport!.assessment).toMatchObject({ openQuestions: [], unappliedAnswers: [{ label: "Question 1: Owner needed" }] });
    expect(t.host.callsOf("pick_document")).toHaveLength(0);

    t.host.dialogs.push("/out/Memo.md");
    expect(await t.documents.confirmExport()).toBe("exported");
    expect(view().pendingExport).toBeNull();
    const written = t.host.disk.get("/out/Memo.md") as string;
    expect(written).toContain("Body of s1.");
    expect(written).not.toContain("Owner needed");

    await t.documents.exportMd();
    t.documents.cancelExport();
    expect(view().pendingExport).toBeNull();
    expect(t.host.callsOf("pick_document")).toHaveLength(1);
  });
});
