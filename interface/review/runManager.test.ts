import { afterEach, describe, expect, it } from "vitest";
import type { AgentTurnRequest, AgentTurnResult } from "../agent/agentTurn";
import { PAGE_READ_IN_EDIT, WHOLE_DOCUMENT } from "../agent/replyProtocol";
import { CancelledError } from "../agent/toolLoop";
import type { AgentPort } from "./agentPorts";
import { CANCELLED_NOTICE } from "./documentSession";
import type { ReviewComment } from "./records";
import { createReviewController, type ReviewController } from "./reviewController";
import { renderedProposal } from "./reviewMarkQueries";
import { TEXT_GONE } from "./runManager";
import { comment as commentMark, doc, paragraph, text } from "./testDocs";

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
  controller.editor.commands.setContent(
    doc(paragraph(text("Start "), text("the old words", commentMark("c1")), text(" end.")), ...moreParagraphs.map((line) => paragraph(text(line)))),
  );
  const record: ReviewComment = { id: "c1", mode: "edit", status: "pending", instruction: "fix", messages: [{ role: "user", text: "fix", ts: 1 }] };
  controller.session.dispatch({ type: "add", comment: record });
  // Reach the run manager the way a card's Retry does.
  const retry = () => controller.agent.retry("c1");
  const now = () => controller.session.read().comments[0]!;
  return { controller, pending, signals, retry, now };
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
});
