import { afterEach, describe, expect, it, vi } from "vitest";
import type { AgentPort } from "./agentTurn";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import { createReviewController, defaultPrivacy, type PrivacyPort, type ReviewController } from "../review/reviewController";
import { tableDetector } from "../privacy/screening/testDetector";
import { planNotPrivate } from "../privacy/release/privacyEditing";
import { pendingPrivacyChoice } from "../privacy/release/privacyChoice";
import { findTextOccurrences } from "../privacy/release/privateMarks";
import { documentMarkdown } from "../editor/changeMarkdown";
import { commentSpans } from "../changes/reviewMarkQueries";
import { comment as commentMark, doc, paragraph, text } from "../editor/testDocs";
import type { AgentTurnRequest, AgentTurnResult } from "./agentTurn";
import type { ChatMessage, ChatReply } from "./chatTypes";
import { feedbackBatches, NOTHING_MATCHED, NOTHING_TO_CHANGE, siteInstruction } from "./feedbackBatches";
import { NO_JSON_OBJECT } from "./feedbackPlan";

// A whole pass through the review controller: the planner's chat is scripted
// per request, and each site's edit turn answers by the span it was sent.

const controllers: ReviewController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.destroy();
});

const flush = async (times = 4) => {
  for (let i = 0; i < times; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const planReply = (sites: unknown[]): ChatReply => ({ content: JSON.stringify({ sites }), tool_calls: [], tools_unsupported: false, generation: null });

const PARAGRAPHS = [
  "The project was a huge success for everyone.",
  "We finished early and under budget.",
  "Thanks to the team for all the hard work.",
  "Next year will be even better, we are sure.",
];

/** Privacy mode on, screening from a table of values, or not ready at all. */
function privacyOn(ready: boolean): PrivacyPort {
  const detector = tableDetector({ "Ann Smith": "PERSON", Paris: "LOCATION" });
  return {
    ...defaultPrivacy,
    mode: {
      policy: () => true,
      detector: () => (ready ? detector : null),
      getState: () => (ready ? { kind: "ready", loadMs: 1 } : { kind: "needsDownload", totalBytes: 10 }),
    },
  };
}

function setup(options: { paragraphs?: string[]; holdEdits?: boolean; privacy?: PrivacyPort } = {}) {
  let ids = 0;
  const chats: { messages: ChatMessage[]; runId: string; answer: Deferred<ChatReply> }[] = [];
  const cancelled: string[] = [];
  const signals: { type: string; payload?: Record<string, string> }[] = [];
  const turns: { request: AgentTurnRequest; answer: Deferred<string> }[] = [];
  const replies = new Map<string, string>();
  const agent: AgentPort = {
    async runTurn(request) {
      const answer = deferred<string>();
      turns.push({ request, answer });
      if (!options.holdEdits) answer.resolve(replies.get(request.texts.spanText) ?? request.texts.spanText);
      const result: AgentTurnResult = { text: await answer.promise, toolTurns: [], fetched: false, sourceUrls: [], nextCite: 1, toolsUnsupported: false };
      return result;
    },
  };
  const controller = createReviewController({
    agent,
    ...(options.privacy ? { privacy: options.privacy } : {}),
    randomId: () => `c${++ids}`,
    recordSignal: (type, payload) => signals.push({ type, payload }),
    feedbackBatches: feedbackBatches({
      host: {
        chat: (messages, _tools, runId) => {
          const answer = deferred<ChatReply>();
          chats.push({ messages, runId, answer });
          return answer.promise;
        },
      },
      cancelRun: async (runId) => void cancelled.push(runId),
      randomId: () => `b${++ids}`,
      now: () => 1000,
    }),
  });
  controllers.push(controller);
  controller.editor.commands.setContent(doc(...(options.paragraphs ?? PARAGRAPHS).map((line) => paragraph(text(line)))));
  const batch = (): ReviewBatch => controller.session.read().batches.at(-1)!;
  const sites = (): ReviewComment[] => controller.comments.filter((comment) => comment.batchId !== undefined);
  const spanOf = (id: string) => {
    const span = commentSpans(controller.editor.state.doc).get(id);
    return span ? controller.editor.state.doc.textBetween(span.from, span.to) : null;
  };
  return { controller, chats, cancelled, signals, turns, replies, batch, sites, spanOf };
}

// Several editors and runs per test: allow for a busy machine.
describe("a feedback pass", { timeout: 30_000 }, () => {
  it("plans, places a comment per usable site, edits each from the same document text and settles", async () => {
    const t = setup();
    t.replies.set("was a huge success", "went well");
    t.replies.set("finished early", "finished two weeks early");
    t.replies.set("the hard work", "the careful work");
    t.replies.set("even better", "better");
    const baseline = documentMarkdown(t.controller.editor);
    t.controller.feedback.run("  Be more measured.  ");
    expect(t.batch()).toMatchObject({ status: "planning", feedback: "Be more measured.", siteIds: [], skipped: [] });
    expect(t.controller.feedback.batch?.id).toBe(t.batch().id);
    expect(t.chats[0]!.messages[1]!.content).toContain("FULL DOCUMENT:\n\nThe project was a huge success");

    t.chats[0]!.answer.resolve(
      planReply([
        { quote: "was a huge success", instruction: "Tone it down." },
        { quote: "finished early", instruction: "Say how early." },
        { quote: "a huge success for everyone", instruction: "Overlaps the first." },
        { quote: "Nothing like this is written", instruction: "Not there." },
        { quote: "The project was a huge success for everyone.\nWe finished", instruction: "Two paragraphs." },
        { quote: "the hard work", instruction: "Less cliché." },
        { quote: "even better", instruction: "Do not promise." },
      ]),
    );
    await flush();

    const batch = t.batch();
    expect(batch.status).toBe("done");
    expect(batch.completedAt).toBe(1000);
    expect(batch.skipped).toEqual([
      { reason: "not-found", quote: "Nothing like this is written" },
      { reason: "oversized", quote: "The project was a huge success for everyone.\nWe finished" },
      { reason: "overlap", quote: "a huge success for everyone" },
    ]);
    const sites = t.sites();
    expect(batch.siteIds).toEqual(sites.map((site) => site.id));
    expect(sites.map((site) => [site.status, site.messages[0]!.text])).toEqual([
      ["proposed", "Tone it down."],
      ["proposed", "Say how early."],
      ["proposed", "Less cliché."],
      ["proposed", "Do not promise."],
    ]);
    expect(sites[0]!.instruction).toBe(siteInstruction("Be more measured.", "Tone it down."));
    expect(sites[0]!.instruction).toContain("The user gave this feedback about the whole document:\n\nBe more measured.\n\nApply it to the selected span: Tone it down.\n\n\n");
    // The fourth site started after others had changed the document, and still saw the text the plan was made from.
    expect(t.turns.map((turn) => turn.request.texts.docMarkdown)).toEqual([baseline, baseline, baseline, baseline]);
    expect(t.turns.map((turn) => turn.request.runId)).not.toContain(t.chats[0]!.runId);

    await flush();
    expect(t.signals.filter((s) => s.type.startsWith("Agent.feedback") || s.type === "Comment.submitted")).toEqual([
      ...Array.from({ length: 4 }, () => ({ type: "Comment.submitted", payload: { kind: "feedback" } })),
      { type: "Agent.feedbackPlanned", payload: { sites: "4", skipped: "3" } },
      { type: "Agent.feedbackBatchSettled", payload: { proposed: "4", failed: "0" } },
    ]);

    t.controller.feedback.resolveBatch(batch.id, "accepted");
    expect(t.sites().map((site) => site.status)).toEqual(["accepted", "accepted", "accepted", "accepted"]);
    expect(t.controller.editor.state.doc.textContent).toContain("The project went well for everyone.");
    expect(t.controller.editor.state.doc.textContent).toContain("We finished two weeks early");
  });

  it.each([
    ["an empty plan", () => planReply([]), { status: "done", note: NOTHING_TO_CHANGE }, { type: "Agent.feedbackPlanned", payload: { sites: "0", skipped: "0" } }],
    [
      "a plan none of whose places match",
      () => planReply([{ quote: "Nowhere in the text", instruction: "x" }]),
      { status: "error", errorMessage: NOTHING_MATCHED, skipped: [{ reason: "not-found", quote: "Nowhere in the text" }] },
      { type: "Agent.feedbackPlanned", payload: { sites: "0", skipped: "1" } },
    ],
    [
      "a reply without JSON",
      () => ({ ...planReply([]), content: "Looks fine to me." }),
      { status: "error", errorMessage: NO_JSON_OBJECT },
      { type: "Agent.feedbackPlanFailed", payload: { reason: "parse" } },
    ],
    [
      "a failed request",
      () => {
        throw { code: "timeout", message: "The agent took too long to answer." };
      },
      { status: "error", errorMessage: "The agent took too long to answer." },
      { type: "Agent.feedbackPlanFailed", payload: { reason: "timeout" } },
    ],
  ])("ends on %s with no comment", async (_name, answer, expected, signal) => {
    const t = setup();
    t.controller.feedback.run("Fix it");
    try {
      t.chats[0]!.answer.resolve(answer());
    } catch (error) {
      t.chats[0]!.answer.reject(error);
    }
    await flush();
    expect(t.batch()).toMatchObject(expected);
    expect(t.sites()).toEqual([]);
    expect(t.signals.filter((s) => s.type.startsWith("Agent.feedback"))).toEqual([signal]);
  });

  it("leaves a passage with pending work and an accepted earlier change alone", async () => {
    const t = setup();
    t.controller.editor.commands.setContent(
      doc(paragraph(text("The project "), text("was a huge success", commentMark("mine")), text(" for everyone.")), paragraph(text("We finished early."))),
    );
    t.controller.session.dispatch({ type: "add", comment: { id: "mine", mode: "edit", status: "pending", messages: [{ role: "user", text: "x", ts: 1 }] } });
    t.controller.session.dispatch({
      type: "add",
      comment: { id: "old", mode: "edit", status: "accepted", batchId: "earlier", proposedText: "We finished early.", messages: [{ role: "user", text: "x", ts: 1 }] },
    });
    t.controller.feedback.run("Measured");
    expect(t.chats[0]!.messages[1]!.content).toContain(
      'Prior review decisions (do not repeat unchanged reviewed passages):\n[{"decision":"accepted","text":"We finished early."}]',
    );
    t.chats[0]!.answer.resolve(
      planReply([
        { quote: "huge success", instruction: "Tone down." },
        { quote: "We finished early.", instruction: "Again." },
      ]),
    );
    await flush();
    expect(t.batch()).toMatchObject({
      status: "error",
      skipped: [
        { reason: "overlap", quote: "huge success" },
        { reason: "reviewed", quote: "We finished early." },
      ],
    });
  });
});

describe("cancelling and retrying", { timeout: 30_000 }, () => {
  it("cancelling while planning makes no comment, tells the host and ignores the late plan", async () => {
    const t = setup();
    t.controller.feedback.run("Shorter");
    const runId = t.chats[0]!.runId;
    t.controller.feedback.cancel();
    expect(t.batch()).toMatchObject({ status: "cancelled", completedAt: 1000 });
    expect(t.cancelled).toEqual([runId]);
    t.chats[0]!.answer.resolve(planReply([{ quote: "was a huge success", instruction: "x" }]));
    await flush();
    expect(t.batch().status).toBe("cancelled");
    expect(t.sites()).toEqual([]);
    expect(commentSpans(t.controller.editor.state.doc).size).toBe(0);
  });

  it("cancelling all of the session's runs cancels the pass too", async () => {
    const t = setup();
    t.controller.feedback.run("Shorter");
    t.controller.session.cancelRuns();
    expect(t.batch().status).toBe("cancelled");
  });

  it("a pass cancelled while running keeps finished proposals, and its late end does not settle the retry that followed", async () => {
    const t = setup({ holdEdits: true });
    t.controller.feedback.run("Measured");
    t.chats[0]!.answer.resolve(
      planReply(["The project", "was a huge success", "finished early", "the hard work", "even better"].map((quote) => ({ quote, instruction: "Change." }))),
    );
    await flush();
    expect(t.batch().status).toBe("running");
    expect(t.turns).toHaveLength(3);
    t.turns[0]!.answer.resolve("went well");
    await flush();
    expect(t.sites().map((site) => site.status)).toEqual(["proposed", "working", "working", "working", "pending"]);

    t.controller.feedback.cancel();
    expect(t.batch().status).toBe("cancelled");
    expect(t.sites().map((site) => site.status)).toEqual(["proposed", "cancelled", "cancelled", "cancelled", "cancelled"]);

    const batchId = t.batch().id;
    t.controller.feedback.retrySites(batchId);
    expect(t.batch()).toMatchObject({ id: batchId, status: "running" });
    await flush();
    expect(t.turns).toHaveLength(7);
    expect(t.turns[4]!.request.texts.instruction).toBe(t.sites()[1]!.instruction);

    // The cancelled pass's runs end now; the retried batch is still at work.
    for (const turn of t.turns.slice(1, 4)) turn.answer.resolve("old answer");
    await flush();
    expect(t.batch().status).toBe("running");
    expect(t.signals.filter((s) => s.type === "Agent.feedbackBatchSettled")).toEqual([]);

    for (const turn of t.turns.slice(4)) turn.answer.resolve(`new ${turn.request.texts.spanText}`);
    await flush();
    for (const turn of t.turns.slice(7)) turn.answer.resolve(`new ${turn.request.texts.spanText}`);
    await flush();
    expect(t.batch().status).toBe("done");
    expect(t.sites().map((site) => site.status)).toEqual(["proposed", "proposed", "proposed", "proposed", "proposed"]);
    expect(t.signals.filter((s) => s.type === "Agent.feedbackBatchSettled")).toEqual([
      { type: "Agent.feedbackBatchSettled", payload: { proposed: "5", failed: "0" } },
    ]);
  });

  it("the next pass archives the cancelled sites of earlier passes", async () => {
    const t = setup({ holdEdits: true });
    t.controller.feedback.run("Measured");
    t.chats[0]!.answer.resolve(planReply([{ quote: "finished early", instruction: "x" }]));
    await flush();
    t.controller.feedback.cancel();
    const [cancelledSite] = t.sites();
    expect(cancelledSite!.status).toBe("cancelled");
    t.controller.feedback.run("Again");
    const archived = t.controller.comments.find((comment) => comment.id === cancelledSite!.id)!;
    expect(archived.archivedAt).toBe(1000);
    expect(t.spanOf(cancelledSite!.id)).toBeNull();
  });

  it("retry planning dismisses an interrupted pass with no sites and starts a new one with its feedback", async () => {
    const t = setup();
    t.controller.session.setBatches([{ id: "old", status: "interrupted", feedback: "Shorter please", siteIds: [], skipped: [], startedAt: 5 }]);
    t.controller.feedback.retrySites("old");
    const batches = t.controller.session.read().batches;
    expect(batches[0]).toMatchObject({ id: "old", dismissedAt: 1000 });
    expect(batches[1]).toMatchObject({ status: "planning", feedback: "Shorter please" });
    expect(t.chats).toHaveLength(1);
    expect(t.chats[0]!.messages[1]!.content).toContain("FEEDBACK ABOUT THE WHOLE DOCUMENT:\n\nShorter please");
    // A second call while that pass is planning does nothing.
    t.controller.feedback.retrySites("old");
    t.controller.feedback.run("Other");
    expect(t.chats).toHaveLength(1);
  });
});

describe("a feedback pass under privacy mode", { timeout: 30_000 }, () => {
  it("plans from placeholders only and places the sites it names by their restored text", async () => {
    const { controller, chats, sites, spanOf } = setup({ paragraphs: ["Ann Smith moved to Paris last spring.", "The office there is small."], privacy: privacyOn(true) });
    controller.feedback.run("Make it formal");
    await flush(8);
    expect(chats).toHaveLength(1);
    const sent = JSON.stringify(chats[0]!.messages);
    expect(sent).not.toMatch(/Ann|Smith|Paris/);
    const person = sent.match(/<PII type=\\"PERSON\\" id=\\"(\d+)\\"\/>/);
    expect(person).not.toBeNull();
    chats[0]!.answer.resolve(planReply([{ quote: `<PII type="PERSON" id="${person![1]}"/> moved`, instruction: "Use the full title" }]));
    await flush(8);
    expect(sites().map((site) => spanOf(site.id))).toEqual(["Ann Smith moved"]);
  });

  it("sends nothing while screening is not ready, and records only the reason", async () => {
    const { controller, chats, batch, signals } = setup({ privacy: privacyOn(false) });
    controller.feedback.run("Make it formal");
    await flush(8);
    expect(chats).toHaveLength(0);
    expect(batch()).toMatchObject({ status: "error", errorMessage: expect.stringContaining("the on-device screening model hasn't been downloaded") });
    expect(signals).toContainEqual({ type: "Privacy.blocked", payload: { path: "review", reason: "unavailable" } });
    expect(signals).toContainEqual({ type: "Agent.feedbackPlanFailed", payload: { reason: "privacy" } });
  });
});

describe("a feedback pass releasing text marked Not private", { timeout: 30_000 }, () => {
  function releasing(paragraphs: string[]) {
    const t = setup({ paragraphs, privacy: privacyOn(true) });
    const editor = t.controller.editor;
    const made = planNotPrivate(editor.state, [findTextOccurrences(editor.state.doc, "Paris")[0]!], { scan: null });
    if ("reason" in made) throw new Error(made.reason);
    editor.view.dispatch(made.tr);
    return t;
  }
  const sentBody = (t: ReturnType<typeof setup>) => t.chats.map((chat) => chat.messages.map((message) => message.content).join("\n")).join("\n");

  it("plans from the released text as written, the rest masked, and asks first when the value is private elsewhere", async () => {
    const one = releasing(["Ann Smith moved to Paris last spring.", "The office there is small."]);
    one.controller.feedback.run("Make it formal");
    await vi.waitFor(() => expect(one.chats).toHaveLength(1), { timeout: 20_000 });
    expect(sentBody(one)).toMatch(/<PII type="PERSON" id="\d+"\/> moved to Paris last spring\./);
    expect(sentBody(one)).not.toContain("Ann Smith");

    // A second, unmarked Paris: the user is asked, and leaving the shown one as is sends only it as written.
    const two = releasing(["Ann Smith moved to Paris last spring.", "Paris is far from home."]);
    pendingPrivacyChoice.hosts++;
    try {
      two.controller.feedback.run("Make it formal");
      await vi.waitFor(() => expect(pendingPrivacyChoice.snapshot()).not.toBeNull(), { timeout: 20_000 });
      expect(two.chats).toHaveLength(0);
      const pending = pendingPrivacyChoice.snapshot();
      expect(pending?.plan.occurrences.map((occurrence) => occurrence.text)).toEqual(["Paris"]);
      pending!.choose("leave");
      await vi.waitFor(() => expect(two.chats).toHaveLength(1), { timeout: 20_000 });
    } finally {
      pendingPrivacyChoice.hosts--;
    }
    expect(sentBody(two)).toContain("moved to Paris last spring.");
    expect(sentBody(two)).toMatch(/<PII type="LOCATION" id="\d+"\/> is far from home\./);

    // Cancel sends nothing; the user's own cancel is not counted as privacy mode blocking the pass.
    const three = releasing(["Ann Smith moved to Paris last spring.", "Paris is far from home."]);
    pendingPrivacyChoice.hosts++;
    try {
      three.controller.feedback.run("Make it formal");
      await vi.waitFor(() => expect(pendingPrivacyChoice.snapshot()).not.toBeNull(), { timeout: 20_000 });
      pendingPrivacyChoice.snapshot()!.cancel();
      await vi.waitFor(() => expect(three.batch().status).toBe("error"), { timeout: 20_000 });
    } finally {
      pendingPrivacyChoice.hosts--;
    }
    expect(three.chats).toHaveLength(0);
    expect(three.batch().errorMessage).toContain("Request cancelled. Nothing was sent.");
    expect(three.signals.filter((signal) => signal.type === "Privacy.blocked")).toEqual([]);
    expect(three.signals).toContainEqual({ type: "Agent.feedbackPlanFailed", payload: { reason: "privacy" } });
  });

  it("stops before sending when the other copy is private and no dialog can ask, or the document is too long to send whole", async () => {
    const unasked = releasing(["Ann Smith moved to Paris last spring.", "Paris is far from home."]);
    unasked.controller.feedback.run("Make it formal");
    await vi.waitFor(() => expect(unasked.batch().status).toBe("error"), { timeout: 20_000 });
    expect(unasked.chats).toHaveLength(0);
    expect(unasked.batch()).toMatchObject({ status: "error", errorMessage: expect.stringContaining("text you marked Not private also appears where it is kept private") });
    expect(unasked.signals).toContainEqual({ type: "Privacy.blocked", payload: { path: "review", reason: "release" } });

    const long = releasing(["Ann Smith moved to Paris last spring.", "x".repeat(60_001)]);
    long.controller.feedback.run("Make it formal");
    await vi.waitFor(() => expect(long.batch().status).toBe("error"), { timeout: 20_000 });
    expect(long.chats).toHaveLength(0);
    expect(long.batch()).toMatchObject({ status: "error", errorMessage: expect.stringContaining("only be sent with a document short enough to send whole") });
  });
});
