import { afterEach, describe, expect, it } from "vitest";
import type { AgentTurnRequest, AgentTurnResult } from "../agent/agentTurn";
import { undo } from "@tiptap/pm/history";
import { PAGE_READ_IN_EDIT, UNTRACKABLE, WHOLE_DOCUMENT } from "../agent/replyProtocol";
import { proposeSectionRevision } from "../agent/sectionRevisions";
import { CancelledError } from "../agent/toolLoop";
import { PrivacyLeakError, PrivacyReleaseError } from "../privacy/masking/privacyErrors";
import type { AgentPort } from "../agent/agentTurn";
import { CANCELLED_NOTICE } from "../session/documentSession";
import { draftedTemplateRecord } from "./draftedFixture";
import type { ReviewComment } from "../changes/records";
import { createReviewController, type ReviewController } from "./reviewController";
import { renderedProposal } from "../changes/reviewMarkQueries";
import { TEXT_GONE } from "./runManager";
import { comment as commentMark, describeText, doc, paragraph, text } from "../editor/testDocs";
import { setErrorSink, type ErrorReport } from "../ui/errorReports";

// The run manager through the review controller, with a port whose turns the test settles.

interface Pending {
  request: AgentTurnRequest;
  settle(answer: Partial<AgentTurnResult> | { fail: unknown }): Promise<void>;
}

const controllers: ReviewController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.destroy();
});

function setup(...moreParagraphs: string[]) {
  return harness((controller) =>
    controller.editor.commands.setContent(
      doc(paragraph(text("Start "), text("the old words", commentMark("c1")), text(" end.")), ...moreParagraphs.map((line) => paragraph(text(line)))),
    ),
  );
}

/** The comment c1 as the test's own document puts it in place. */
function harness(place: (controller: ReviewController, record: ReviewComment) => void) {
  const pending: Pending[] = [];
  const signals: { type: string; payload?: Record<string, string> }[] = [];
  const agent: AgentPort = {
    runTurn: (request) =>
      new Promise((resolve, reject) => {
        request.signal.addEventListener("abort", () => reject(new CancelledError()));
        pending.push({
          request,
          async settle(answer) {
            if ("fail" in answer) reject(answer.fail);
            else resolve({ text: "", toolTurns: [], fetched: false, sourceUrls: [], nextCite: 1, toolsUnsupported: false, ...answer });
            await new Promise((done) => setTimeout(done, 0));
          },
        });
      }),
  };
  let ids = 0;
  const controller = createReviewController({
    agent,
    randomId: () => `id-${++ids}`,
    recordSignal: (type, payload) => signals.push({ type, payload }),
  });
  controllers.push(controller);
  const record: ReviewComment = { id: "c1", mode: "edit", status: "pending", instruction: "fix", messages: [{ role: "user", text: "fix", ts: 1 }] };
  place(controller, record);
  controller.session.dispatch({ type: "add", comment: record });
  // Reach the run manager the way a card's Retry does.
  const retry = () => controller.agent.retry("c1");
  const now = () => controller.session.read().comments[0]!;
  return { controller, pending, signals, retry, now };
}

/** A drafted document whose section s2 holds the pending change of c1, listed in a drafting revision. */
function draftWithProposal(controller: ReviewController, record: ReviewComment): void {
  const heading = (id: string, title: string) => ({ type: "heading", attrs: { level: 2, templateSectionId: id }, content: [text(title)] });
  controller.editor.commands.setContent(
    doc(heading("s1", "Pilot memo"), paragraph(text("A small pilot.")), heading("s2", "Evidence"), paragraph(text("Most stalled.")), heading("s3", "Owner")),
  );
  controller.session.loadTemplate({ ...draftedTemplateRecord(), revisions: [{ sectionId: "s2", commentIds: ["c1"] }] } as never);
  expect(proposeSectionRevision(controller.editor, { markdown: "Nine of twelve stalled.", sectionId: "s2", commentId: "c1", proposalId: "p1" })).toMatchObject({ ok: true });
  Object.assign(record, {
    status: "proposed",
    proposedText: "Nine of twelve stalled.",
    liveProposalId: "p1",
    messages: [...record.messages, { role: "agent", kind: "proposal", text: "Nine of twelve stalled.", rendered: "Nine of twelve stalled.", ts: 2, proposalId: "p1" }],
  });
}

describe("run manager", () => {
  it("a retry supersedes the earlier run; only the newer result lands", async () => {
    const { pending, retry, now, controller } = setup();
    retry();
    retry();
    expect(pending).toHaveLength(2);
    expect(pending[0]!.request.signal.aborted).toBe(true);
    expect(pending[0]!.request.runId).not.toBe(pending[1]!.request.runId);
    await pending[1]!.settle({ text: "the new words" });
    expect(now()).toMatchObject({ status: "proposed", proposedText: "the new words" });
    expect(renderedProposal(controller.editor, "c1")).toBe("the new words");
    expect(controller.session.runs.size).toBe(0);
  });

  it("refuses at once when the commented text is gone, with no turn", async () => {
    const { pending, retry, now, controller, signals } = setup();
    controller.editor.commands.setContent(doc(paragraph(text("Nothing commented."))));
    retry();
    expect(pending).toHaveLength(0);
    expect(now()).toMatchObject({ status: "error", errorMessage: TEXT_GONE });
    expect(signals.at(-1)).toEqual({ type: "Agent.editFailed", payload: { reason: "stale" } });
  });

  it("cancels a first request to cancelled, and a revision back to its pending change", async () => {
    const { pending, retry, now, controller } = setup();
    retry();
    controller.agent.cancel("c1");
    expect(now()).toMatchObject({ status: "cancelled" });
    retry();
    await pending[1]!.settle({ text: "the new words" });
    controller.agent.refine("c1", "shorter");
    expect(now().status).toBe("working");
    controller.agent.cancel("c1");
    expect(now()).toMatchObject({ status: "proposed", notice: CANCELLED_NOTICE });
    await pending[2]!.settle({ text: "REPLACEMENT:\nlate" });
    expect(now().proposedText).toBe("the new words");
  });

  it.each([
    [{ fail: { code: "dailyLimitReached", message: "Limit reached." } }, "error", "Your daily AI allowance is used up. Try again after it resets. Limit reached.", "dailyLimit"],
    [{ text: "the new words", fetched: true }, "error", PAGE_READ_IN_EDIT, undefined],
    [{ text: "This line of the document is long enough.\nAnother document line that is long enough." }, "error", WHOLE_DOCUMENT, "parse"],
    [{ text: "   " }, "error", "The agent returned an empty reply", "parse"],
  ] as const)("shows a failed turn on the comment (%#)", async (answer, status, message, reason) => {
    const { pending, retry, now, signals } = setup("This line of the document is long enough.", "Another document line that is long enough.");
    retry();
    await pending[0]!.settle(answer as never);
    expect(now()).toMatchObject({ status, errorMessage: message });
    expect(signals.find((signal) => signal.type === "Agent.editFailed")?.payload?.reason).toBe(reason);
  });

  it("reports a failed turn under the flow agent, but not a privacy refusal nor a turn on the practice document", async () => {
    const reports: ErrorReport[] = [];
    const restore = setErrorSink((report) => reports.push(report));
    try {
      const failure = { code: "http", message: "The service answered 502." };
      const plain = setup();
      plain.retry();
      await plain.pending[0]!.settle({ fail: failure });
      expect(reports).toEqual([{ error: failure, flow: "agent", handled: true }]);

      const privacy = setup();
      privacy.retry();
      await privacy.pending[0]!.settle({ fail: new PrivacyLeakError() });
      const practice = harness((controller) => {
        controller.editor.commands.setContent(doc(paragraph(text("Start "), text("the old words", commentMark("c1")), text(" end."))));
        controller.session.replaced(null, "Practice document", true);
      });
      practice.retry();
      await practice.pending[0]!.settle({ fail: failure });
      expect(practice.now()).toMatchObject({ status: "error" });
      expect(reports).toHaveLength(1);
    } finally {
      restore();
    }
  });

  // The user's own Cancel of the privacy choice still fails the edit, but is not counted as privacy mode blocking it.
  it.each([
    [new PrivacyReleaseError("cancelled"), "Request cancelled. Nothing was sent.", undefined],
    [new PrivacyReleaseError("conflict"), new PrivacyReleaseError("conflict").message, "release"],
    [new PrivacyLeakError(), new PrivacyLeakError().message, "leak"],
  ])("records a privacy failure of %s", async (error, message, blocked) => {
    const { pending, retry, now, signals } = setup();
    retry();
    await pending[0]!.settle({ fail: error });
    expect(now()).toMatchObject({ status: "error", errorMessage: message });
    expect(signals.filter((signal) => signal.type === "Privacy.blocked")).toEqual(blocked ? [{ type: "Privacy.blocked", payload: { path: "chat", reason: blocked } }] : []);
    expect(signals.filter((signal) => signal.type === "Agent.editFailed")).toEqual([{ type: "Agent.editFailed", payload: { reason: "privacy" } }]);
  });

  it("marks a run stale when the text changed while the agent worked, and keeps a receipt with its proposal", async () => {
    const { pending, retry, now, controller } = setup();
    retry();
    controller.editor.commands.insertContentAt(8, "x");
    await pending[0]!.settle({ text: "new" });
    expect(now()).toMatchObject({ status: "stale", errorMessage: "The text changed while the agent was working — retry to re-run against the new text" });

    const fresh = setup();
    fresh.retry();
    await fresh.pending[0]!.settle({ text: "the new words", generation: { id: "g1", receipt: "r1", receiptExpiresAt: "2030-01-01T00:00:00Z", model: "m" } });
    const proposal = fresh.now().messages.at(-1)!;
    expect(proposal).toMatchObject({ kind: "proposal", generation: { id: "g1", receipt: "r1", receiptExpiresAt: "2030-01-01T00:00:00Z" } });
    expect(proposal.generation).not.toHaveProperty("model");
    expect(proposal.proposalId).toBeDefined();
  });

  it("answers a thread whose text was deleted, sending the span as gone", async () => {
    const { pending, controller, now } = setup();
    controller.session.dispatch({ type: "patch", id: "c1", patch: { mode: "thread", instruction: undefined } });
    controller.editor.commands.setContent(doc(paragraph(text("Nothing commented."))));
    controller.agent.reply("c1", "Thoughts?");
    expect(pending[0]!.request.texts.spanText).toBe("(text no longer present)");
    await pending[0]!.settle({ text: "Looks fine." });
    expect(now()).toMatchObject({ status: "pending" });
    expect(now().messages.at(-1)).toMatchObject({ role: "agent", text: "Looks fine." });
  });

  it("revises a drafted section's change block by block, as one undo step", async () => {
    const { pending, now, controller } = harness(draftWithProposal);
    const proposed = controller.editor.state.doc;
    controller.agent.refine("c1", "Say when.");
    await pending[0]!.settle({ text: "REPLACEMENT:\nNine of twelve stalled in May." });
    expect(now()).toMatchObject({ status: "proposed", proposedText: "Nine of twelve stalled in May." });
    expect(describeText(controller.editor)[3]).toEqual([
      "Most  [comment:c1 deletion:c1]", "Nine of twelve  [comment:c1 insertion:c1]", "stalled [comment:c1]", " in May [comment:c1 insertion:c1]", ". [comment:c1]",
    ]);
    undo(controller.editor.state, controller.editor.view.dispatch);
    expect(controller.editor.state.doc.eq(proposed)).toBe(true);
  });

  it.each([
    ["Nine of twelve stalled.\n\n---", UNTRACKABLE],
    ["| a |\n| - |\n| <b>x</b> |", "The revision couldn't be applied — still showing the previous proposal"],
  ])("keeps a drafted section's change when the revision can't be tracked (%#)", async (replacement, message) => {
    const { pending, now, controller } = harness(draftWithProposal);
    const proposed = controller.editor.state.doc;
    controller.agent.refine("c1", "Add more.");
    await pending[0]!.settle({ text: `REPLACEMENT:\n${replacement}` });
    expect(now()).toMatchObject({ status: "proposed", errorMessage: message });
    expect(controller.editor.state.doc.eq(proposed)).toBe(true);
  });
});
