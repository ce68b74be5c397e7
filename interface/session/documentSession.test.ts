import { describe, expect, it, vi } from "vitest";
import { applyProposalInEditor } from "../editor/changeMarkdown";
import { DocumentSession, CANCELLED_NOTICE, lastConsistentSnapshot } from "./documentSession";
import type { ReviewComment } from "../changes/records";
import { comment, doc, makeEditor, paragraph, text } from "../editor/testDocs";

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const pending = (id: string): ReviewComment => ({ id, mode: "edit", status: "working", messages: [] });

function sessionWithEditor(content = doc(paragraph(text("The cat sat.", comment("c1"))))) {
  const cancelRun = vi.fn(async () => null);
  const session = new DocumentSession({ cancelRun });
  const editor = makeEditor(content);
  session.attach(editor);
  return { session, editor, cancelRun };
}

describe("commits", () => {
  it("folds two updates in one task step into one commit and one notification", async () => {
    const { session } = sessionWithEditor();
    const listener = vi.fn();
    session.subscribe(listener);
    const before = session.getSnapshot();
    session.update({ displayName: "A" });
    session.update({ saving: true });
    expect(session.getSnapshot()).toBe(before);
    expect(session.read()).toMatchObject({ displayName: "A", saving: true });
    await tick();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(session.getSnapshot()).toMatchObject({ displayName: "A", saving: true });
    expect(lastConsistentSnapshot()).toBe(session.getSnapshot());
  });

  it("builds a version 3 file object without empty members, and version 4 with a template", () => {
    const { session } = sessionWithEditor();
    session.commit();
    const file = session.getSnapshot().file!;
    expect(Object.keys(file)).toEqual(["version", "doc", "markdown", "comments", "history"]);
    expect(file.version).toBe(3);
    session.loadTemplate({ kind: "generated" });
    session.loadPrivacyTerms([{ value: "Ann" }]);
    session.commit();
    const templated = session.getSnapshot().file!;
    expect(templated.version).toBe(4);
    expect(Object.keys(templated)).toEqual(["version", "doc", "markdown", "comments", "history", "privacy", "template"]);
  });

  it("stores the document without privacy marks and reuses unchanged nodes' JSON", () => {
    const { session, editor } = sessionWithEditor(doc(
      paragraph(text("secret", { type: "private", attrs: { kind: "MANUAL", run: "r1" } })),
      paragraph(text("other")),
    ));
    session.commit();
    const first = session.getSnapshot().file!.doc;
    expect(first.content![0]!.content![0]).toEqual({ type: "text", text: "secret" });
    editor.commands.insertContentAt(1, "x");
    session.commit();
    const second = session.getSnapshot().file!.doc;
    expect(second).not.toBe(first);
    expect(second.content![1]).toBe(first.content![1]);
  });

  it("fills the Markdown on capture from the export form", () => {
    const { session, editor } = sessionWithEditor();
    applyProposalInEditor(editor, "c1", "The dog sat.");
    expect(session.capture().file!.markdown).toBe("The cat sat.");
  });
});

describe("dirty marks and drafts", () => {
  it("ignores dirty marks and record changes while work is held", () => {
    const { session } = sessionWithEditor();
    session.holdWork(true);
    session.setDirty(true);
    session.dispatch({ type: "add", comment: pending("c1") });
    session.setDraft("composer", "hello");
    session.commit();
    expect(session.getSnapshot()).toMatchObject({ revision: 0, comments: [], drafts: {} });
    session.applyComments({ type: "add", comment: pending("c1") });
    session.commit();
    expect(session.getSnapshot()).toMatchObject({ revision: 0, comments: [pending("c1")] });
  });

  it("keeps the practice document clean and without drafts or runs at risk", () => {
    const { session } = sessionWithEditor();
    session.replaced(null, "Practice", true);
    session.setDirty(true);
    session.setDraft("composer", "typed");
    session.runs.set("c1", { runId: "r", controller: new AbortController() });
    session.commit();
    const snapshot = session.getSnapshot();
    expect(snapshot.revision).toBe(snapshot.savedRevision);
    expect(session.dirtyRef).toBe(false);
    expect(session.hasUnsentDrafts()).toBe(false);
    expect(session.runsAtRisk()).toBe(0);
  });

  it("changes drafts only for a new text and counts each change", () => {
    const session = new DocumentSession();
    session.setDraft("composer", "");
    expect(session.read().draftRevision).toBe(0);
    session.setDraft("composer", "hi");
    session.setDraft("composer", "hi");
    session.setDraft("review-filing", "x");
    expect(session.read().draftRevision).toBe(2);
    expect(session.hasUnsentDrafts({ "review-filing": "x", "composer-choices": "y" })).toBe(false);
    session.setDraft("composer", "");
    expect(session.read()).toMatchObject({ drafts: { "review-filing": "x" }, draftRevision: 3 });
  });
});

describe("runs and operations", () => {
  it("cancels runs: proposed with the notice when a change stands, else cancelled", () => {
    const { session, editor, cancelRun } = sessionWithEditor(doc(
      paragraph(text("The cat sat.", comment("c1"))),
      paragraph(text("Other.", comment("c2"))),
    ));
    applyProposalInEditor(editor, "c1", "The dog sat.");
    session.applyComments({ type: "set", comments: [{ ...pending("c1"), errorMessage: "x" }, pending("c2")] });
    const controllers = [new AbortController(), new AbortController()];
    session.runs.set("c1", { runId: "run-1", controller: controllers[0]! });
    session.runs.set("c2", { runId: "run-2", controller: controllers[1]! });
    session.cancelRuns();
    expect(cancelRun.mock.calls).toEqual([["run-1"], ["run-2"]]);
    expect(controllers.every((controller) => controller.signal.aborted)).toBe(true);
    expect(session.read().comments).toEqual([
      { ...pending("c1"), status: "proposed", notice: CANCELLED_NOTICE },
      { ...pending("c2"), status: "cancelled" },
    ]);
    expect(session.runs.size).toBe(0);
  });

  it("keeps the queue going after a failing operation and runs operations one at a time", async () => {
    const session = new DocumentSession();
    const order: string[] = [];
    const first = session.enqueue(async () => {
      await tick();
      order.push("first");
      throw new Error("no");
    });
    const second = session.enqueue(() => {
      order.push("second");
      return 2;
    });
    await expect(first).rejects.toThrow("no");
    await expect(second).resolves.toBe(2);
    expect(order).toEqual(["first", "second"]);
  });

  it("gives a replaced document a new id, operation and vault and resumes persistence when a pause ends", () => {
    const session = new DocumentSession();
    const { id } = session.read();
    const vault = session.privacyVault;
    session.replaced("/docs/a.mdann", "a");
    expect(session.read()).toMatchObject({ welcome: false, path: "/docs/a.mdann", displayName: "a" });
    expect(session.read().id).not.toBe(id);
    expect(session.privacyVault).not.toBe(vault);
    expect(session.operation).toBe(1);
    const resume = vi.fn();
    session.persistence = { resume };
    session.setWritePause("A document is being reloaded.");
    session.setWritePause(null);
    expect(resume).toHaveBeenCalledTimes(1);
  });
});
