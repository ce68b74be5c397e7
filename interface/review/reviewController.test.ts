import type { JSONContent } from "@tiptap/core";
import { undo } from "@tiptap/pm/history";
import { afterEach, describe, expect, it } from "vitest";
import type { FeedbackBatchManager } from "../agent/feedbackPorts";
import { DocumentSession } from "../session/documentSession";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import {
  CANNOT_ATTACH, OVERLAPS_PENDING, TEXT_CHANGED_WHILE_TYPING, createReviewController, type ReviewController, type ReviewControllerOptions,
} from "./reviewController";
import { commentSpans, commentedText, hasTrackedChange } from "../changes/reviewMarkQueries";
import { listBlanks } from "../changes/proposalBlanks";
import { scriptedAgent, type ScriptedAgent } from "./fakeAgent";
import { comment as commentMark, doc, inserted, paragraph, text } from "../editor/testDocs";

const controllers: ReviewController[] = [];
afterEach(() => {
  for (const controller of controllers.splice(0)) controller.destroy();
});

let ids = 0;
function setup(content: JSONContent, options: ReviewControllerOptions = {}) {
  const agent = scriptedAgent();
  const signals: string[] = [];
  const controller = createReviewController({
    agent,
    randomId: () => `id-${++ids}`,
    recordSignal: (type) => signals.push(type),
    listening: () => true,
    ...options,
  });
  controllers.push(controller);
  controller.editor.commands.setContent(content);
  return { controller, agent, signals, editor: controller.editor, session: controller.session };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function select(controller: ReviewController, needle: string) {
  let found = -1;
  controller.editor.state.doc.descendants((node, pos) => {
    if (found >= 0 || !node.isTextblock) return found < 0;
    const at = node.textContent.indexOf(needle);
    if (at >= 0) found = pos + 1 + at;
    return false;
  });
  if (found < 0) throw new Error(`no ${needle}`);
  controller.editor.commands.setTextSelection({ from: found, to: found + needle.length });
}

function onlyComment(controller: ReviewController): ReviewComment {
  expect(controller.comments).toHaveLength(1);
  return controller.comments[0]!;
}

async function comment(controller: ReviewController, needle: string, request: string, mode: "edit" | "thread" = "edit") {
  select(controller, needle);
  controller.composer.open();
  controller.composer.submit(mode, request);
  await flush();
}

describe("comment → proposal → accept, reject and undo", () => {
  it("runs the edit, applies the proposal as a tracked change, and accepts it with its history", async () => {
    const { controller, agent, session, signals, editor } = setup(doc(paragraph(text("The quick brown fox jumps."))));
    agent.queue({ kind: "proposal", text: "quick red fox" });
    await comment(controller, "quick brown fox", "  make it red  ");

    const c = onlyComment(controller);
    expect(agent.asked[0]).toMatchObject({ kind: "edit", instruction: "make it red", spanText: "quick brown fox" });
    expect(c).toMatchObject({ status: "proposed", mode: "edit", spanTextAsSent: "quick brown fox", proposedText: "quick red fox" });
    expect(c.messages[0]).toMatchObject({ role: "user", text: "make it red" });
    expect(hasTrackedChange(editor, c.id)).toBe(true);
    expect(controller.composer.state).toBeNull();
    expect(editor.state.selection.from).toBe(editor.state.selection.to);

    controller.agent.accept(c.id);
    await flush();
    expect(editor.state.doc.textContent).toBe("The quick red fox jumps.");
    expect(onlyComment(controller).status).toBe("accepted");
    expect(session.history.events.map((e) => e.type)).toEqual(["posted", "proposed", "accepted"]);
    expect(session.history.events[2]).toMatchObject({ before: "quick brown fox", after: "quick red fox" });
    expect(signals).toEqual(["Comment.submitted", "Agent.editSucceeded", "Comment.accepted"]);

    // Undo of the accept brings the change and the proposed status back.
    undo(editor.state, editor.view.dispatch);
    expect(hasTrackedChange(editor, c.id)).toBe(true);
    expect(onlyComment(controller).status).toBe("proposed");
  });

  it("after the proposal's apply is undone, accept and reject record nothing and leave the text", async () => {
    const { controller, agent, session, editor, signals } = setup(doc(paragraph(text("The budget was far too large."))));
    agent.queue({ kind: "proposal", text: "too big." });
    await comment(controller, "too large.", "Shorter");
    const { id } = onlyComment(controller);
    expect(hasTrackedChange(editor, id)).toBe(true);
    undo(editor.state, editor.view.dispatch);
    expect(hasTrackedChange(editor, id)).toBe(false);
    expect(onlyComment(controller).status).toBe("cancelled");

    const events = session.history.events.length;
    for (const resolve of [controller.agent.accept, controller.agent.reject]) {
      resolve(id);
      expect(editor.state.doc.textContent).toBe("The budget was far too large.");
      expect(session.history.events).toHaveLength(events);
      expect(onlyComment(controller).status).toBe("cancelled");
    }
    expect(signals).not.toContain("Comment.accepted");
  });

  it("rejects a proposal back to the original text", async () => {
    const { controller, agent, editor, session } = setup(doc(paragraph(text("Alpha beta gamma."))));
    agent.queue({ kind: "proposal", text: "delta" });
    await comment(controller, "beta", "change");
    const { id } = onlyComment(controller);
    controller.agent.reject(id);
    expect(editor.state.doc.textContent).toBe("Alpha beta gamma.");
    expect(onlyComment(controller).status).toBe("rejected");
    expect(session.history.events.at(-1)).toMatchObject({ type: "rejected", before: "beta", after: "delta" });
  });

  it("marks a run whose text changed meanwhile as stale and leaves the document alone", async () => {
    const { controller, agent, editor } = setup(doc(paragraph(text("Alpha beta gamma."))));
    agent.hold();
    agent.queue({ kind: "proposal", text: "delta" });
    await comment(controller, "beta", "change");
    expect(onlyComment(controller).status).toBe("working");
    const span = commentSpans(editor.state.doc).get(onlyComment(controller).id)!;
    editor.commands.insertContentAt(span.from + 1, "X");
    await agent.release();
    expect(onlyComment(controller).status).toBe("stale");
    expect(hasTrackedChange(editor, onlyComment(controller).id)).toBe(false);
  });

  it("cancelling a run drops its late answer", async () => {
    const { controller, agent, editor } = setup(doc(paragraph(text("Alpha beta gamma."))));
    agent.hold();
    agent.queue({ kind: "proposal", text: "delta" });
    await comment(controller, "beta", "change");
    const { id } = onlyComment(controller);
    controller.agent.cancel(id);
    expect(onlyComment(controller).status).toBe("cancelled");
    await agent.release();
    expect(onlyComment(controller).status).toBe("cancelled");
    expect(hasTrackedChange(editor, id)).toBe(false);
    expect(controller.session.runs.size).toBe(0);
  });
});

describe("composer refusals", () => {
  it("refuses a request when the selected text changed while typing, then works after reselecting", async () => {
    const { controller, agent } = setup(doc(paragraph(text("One two three."))));
    agent.queue({ kind: "proposal", text: "2" });
    select(controller, "two");
    controller.composer.open();
    const { from } = controller.composer.state!.range;
    controller.editor.commands.insertContentAt(from + 1, "x");
    controller.composer.submit("edit", "number");
    expect(controller.composer.state?.error).toBe(TEXT_CHANGED_WHILE_TYPING);
    expect(controller.comments).toHaveLength(0);
    controller.composer.cancel();
    await comment(controller, "txwo", "number");
    expect(onlyComment(controller).status).toBe("proposed");
  });

  it("refuses an edit over text the agent has in hand but allows a question", async () => {
    const { controller, agent } = setup(doc(paragraph(text("One two three four."))));
    agent.hold();
    await comment(controller, "two three", "first");
    select(controller, "three four");
    controller.composer.open();
    controller.composer.submit("edit", "second");
    expect(controller.composer.state?.error).toBe(OVERLAPS_PENDING);
    controller.composer.submit("thread", "why?");
    expect(controller.composer.state).toBeNull();
    expect(controller.comments.map((c) => c.mode)).toEqual(["edit", "thread"]);
  });

  it("refuses a selection over another proposal's inserted run and leaves no mark behind", () => {
    const { controller } = setup(
      doc(paragraph(text("Keep "), text("new words", commentMark("other"), inserted("other", "p1")), text(" here."))),
    );
    select(controller, "Keep new words");
    controller.composer.open();
    controller.composer.submit("edit", "tidy");
    expect(controller.composer.state?.error).toBe(CANNOT_ATTACH);
    expect([...commentSpans(controller.editor.state.doc).keys()]).toEqual(["other"]);
    expect(controller.comments).toHaveLength(0);
  });

  it("sets the reach, clears the error, and records choices only with the cue word", async () => {
    const { controller, agent } = setup(doc(paragraph(text("One two three four five six seven eight nine ten."))));
    agent.hold();
    select(controller, "three four");
    controller.composer.open();
    expect(controller.composer.setReach({ from: 5, to: 3 })).toBe(false);
    expect(controller.composer.setReach({ from: 1, to: 51 })).toBe(true);
    expect(controller.composer.state).toMatchObject({ spanText: "One two three four five six seven eight nine ten.", origin: { from: 9, to: 19 } });
    controller.composer.submit("edit", "make it shorter", { length: { direction: "shorter", percent: 50 }, scope: { kind: "paragraph", label: "the whole paragraph" } });
    expect(onlyComment(controller).choices).toEqual({
      v: 1,
      length: { direction: "shorter", targetWords: 5, sourceWords: 10 },
      scope: { kind: "paragraph", label: "the whole paragraph" },
    });
  });

  it("reopens the composer from the drafts of a newly placed document, unless the anchor no longer fits", () => {
    const { controller, session } = setup(doc(paragraph(text("Hello world"))));
    const place = (anchor: unknown) => {
      session.replaced(null, "Untitled");
      session.update({ drafts: { composer: "tighten", "composer-anchor": JSON.stringify(anchor) } });
      session.commit();
    };
    place({ range: { from: 1, to: 6 }, spanText: "Hello", left: 0, top: 0, origin: { from: 1, to: 6 } });
    expect(controller.composer.state?.range).toEqual({ from: 1, to: 6 });
    place({ range: { from: 1, to: 600 }, spanText: "Hello" });
    expect(controller.composer.state).toBeNull();
  });
});

describe("agent actions", () => {
  const twoBlankReply = {
    kind: "proposal" as const,
    text: 'Meet [[blank:1]] on [[blank:2]]\n\n```korvel-blanks\n{"blanks":[{"id":1,"standIn":"name","kind":"person","question":"Who?"},{"id":2,"standIn":"date","kind":"date","question":"When?"}]}\n```',
  };

  it("refuses to accept with open blanks and clears the notice once both are filled", async () => {
    localStorage.setItem("korvel.intraTurn", JSON.stringify({ v: 1, blanks: true, listening: false }));
    const { controller, agent, editor } = setup(doc(paragraph(text("Meet someone soon."))));
    agent.queue(twoBlankReply);
    await comment(controller, "someone soon", "ask");
    localStorage.removeItem("korvel.intraTurn");
    const { id } = onlyComment(controller);
    const [b1, b2] = listBlanks(editor.state.doc, id).map((blank) => blank.id);
    const before = editor.state.doc;
    controller.agent.accept(id);
    expect(onlyComment(controller)).toMatchObject({ status: "proposed", notice: "Fill the 2 blanks first — or refine or reject this change." });
    expect(editor.state.doc).toBe(before);
    expect(controller.agent.fillBlank(id, b1!, "   Ann   Lee ")).toBe(true);
    expect(onlyComment(controller).notice).toBeDefined();
    expect(controller.agent.fillBlank(id, b2!, "x".repeat(201))).toBe(false);
    expect(controller.agent.fillBlank(id, b2!, "Monday")).toBe(true);
    expect(onlyComment(controller).notice).toBeUndefined();
    controller.agent.accept(id);
    expect(editor.state.doc.textContent).toBe("Meet Meet Ann Lee on Monday.");
  });

  it("archives only without a tracked change; removing one rejects the change first", async () => {
    const { controller, agent, editor } = setup(doc(paragraph(text("Alpha beta gamma."))));
    agent.queue({ kind: "proposal", text: "delta" });
    await comment(controller, "beta", "change");
    const { id } = onlyComment(controller);
    controller.agent.archive(id);
    expect(onlyComment(controller).archivedAt).toBeUndefined();
    controller.agent.remove(id);
    expect(controller.comments).toHaveLength(0);
    expect(editor.state.doc.textContent).toBe("Alpha beta gamma.");
    expect(commentSpans(editor.state.doc).size).toBe(0);
  });

  it("replies in a thread, then escalates it into an edit built from the thread", async () => {
    const { controller, agent } = setup(doc(paragraph(text("Alpha beta gamma."))));
    agent.queue({ kind: "reply", text: "Beta is vague." }, { kind: "proposal", text: "better" });
    await comment(controller, "beta", "Is this clear?", "thread");
    const { id } = onlyComment(controller);
    expect(onlyComment(controller)).toMatchObject({ status: "pending" });
    expect(onlyComment(controller).messages.map((m) => m.role)).toEqual(["user", "agent"]);
    controller.agent.escalate(id, "Fix it");
    await flush();
    expect(agent.asked[1]!.instruction).toBe(
      "Apply the change discussed in this comment thread:\n\nUser: Is this clear?\nAgent: Beta is vague.\nUser: Fix it",
    );
    expect(onlyComment(controller)).toMatchObject({ status: "proposed", proposedText: "better" });
  });

  it("refines a proposal into a revision that replaces the earlier one", async () => {
    const { controller, agent, editor } = setup(doc(paragraph(text("Alpha beta gamma."))));
    agent.queue({ kind: "proposal", text: "delta" }, { kind: "proposal", text: "epsilon" });
    await comment(controller, "beta", "change");
    const { id } = onlyComment(controller);
    controller.agent.refine(id, "  ");
    expect(agent.asked).toHaveLength(1);
    controller.agent.refine(id, "other word");
    await flush();
    expect(onlyComment(controller)).toMatchObject({ status: "proposed", proposedText: "epsilon" });
    expect(commentedText(editor, id)).toBe("beta");
    controller.agent.accept(id);
    expect(editor.state.doc.textContent).toBe("Alpha epsilon gamma.");
  });
});

describe("feedback batches", () => {
  function withBatch(batch: ReviewBatch | null) {
    const manager: FeedbackBatchManager = {
      batch, runFeedback: () => {}, cancelBatch: () => {}, dismissBatch: () => {}, resetForDocumentChange: () => {}, retrySites: () => {},
      subscribe: () => () => {},
    };
    return setup(doc(paragraph(text("One two three."))), { feedbackBatches: () => manager });
  }

  async function twoProposals(controller: ReviewController, agent: ScriptedAgent) {
    agent.queue({ kind: "proposal", text: "1" }, { kind: "proposal", text: "3" });
    await comment(controller, "One", "number");
    await comment(controller, "three", "number");
    for (const c of controller.comments) controller.session.dispatch({ type: "patch", id: c.id, patch: { batchId: "batch-1" } });
    return controller.comments.map((c) => c.id);
  }

  it("resolveBatch skips a change with a refine draft; acceptAll does not", async () => {
    const batch: ReviewBatch = { id: "batch-1", status: "done", siteIds: [], skipped: [], startedAt: 1 };
    const { controller, agent, session } = withBatch(batch);
    const [first, second] = await twoProposals(controller, agent);
    session.setDraft(`refine:${second}`, "hmm");
    controller.feedback.resolveBatch("batch-1", "accepted");
    expect(controller.comments.map((c) => c.status)).toEqual(["accepted", "proposed"]);
    controller.feedback.acceptAll();
    expect(controller.comments.map((c) => c.status)).toEqual(["accepted", "accepted"]);
    expect(first).toBeDefined();
  });

  it("dismissing a batch known only from its comments adds a record", async () => {
    const { controller, agent, session } = withBatch(null);
    const idsOfBatch = await twoProposals(controller, agent);
    controller.feedback.dismissBatch("batch-1");
    expect(session.read().batches).toEqual([
      { id: "batch-1", status: "done", siteIds: idsOfBatch, skipped: [], startedAt: 0, dismissedAt: expect.any(Number) },
    ]);
  });
});

it("keeps the session's dirty state in step with document changes", () => {
  const session = new DocumentSession();
  const { controller } = setup(doc(paragraph(text("a"))), { session });
  session.setDirty(false);
  session.commit();
  expect(controller.file.dirty).toBe(false);
  controller.editor.commands.insertContent("b");
  session.commit();
  expect(controller.file.dirty).toBe(true);
});

describe("typing as the views see it", () => {
  it("reports typing and the session commit after it as typing, and the first change after a save or any other change not", async () => {
    const { controller, editor, session } = setup(doc(paragraph(text("one")), paragraph(text("two"))));
    await flush();
    const seen: boolean[] = [];
    controller.subscribe(() => seen.push(controller.typing));
    session.setDirty(false);
    await flush();
    seen.length = 0;
    editor.view.dispatch(editor.state.tr.insertText("x", 2));
    await flush();
    // The first keystroke after a save makes the document unsaved: its commit is shown at once.
    expect(seen).toEqual([true, false]);
    seen.length = 0;
    editor.view.dispatch(editor.state.tr.insertText("y", 2));
    await flush();
    expect(seen).toEqual([true, true]);
    seen.length = 0;
    editor.view.dispatch(editor.state.tr.split(3));
    await flush();
    expect(seen).toEqual([false, false]);
  });
});
