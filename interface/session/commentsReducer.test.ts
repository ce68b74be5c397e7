import { describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { redo, undo } from "@tiptap/pm/history";
import type { Transaction } from "@tiptap/pm/state";
import { applyProposalInEditor } from "../editor/changeMarkdown";
import { commentsReducer, type CommentsAction } from "./commentsReducer";
import { linkNotice, unsourcedLinks } from "./linkCheck";
import { reconcileContext } from "../review/reconcileContext";
import type { ReviewComment, ReviewEvent } from "../changes/records";
import { acceptChange, revertChange } from "../changes/resolveChange";
import { renderedProposal } from "../changes/reviewMarkQueries";
import { reviewItems } from "./reviewItems";
import { comment as commentMark, doc, makeEditor, paragraph, text } from "../editor/testDocs";

const C = "c1";
const base = (patch: Partial<ReviewComment> = {}): ReviewComment => ({ id: C, mode: "edit", status: "pending", messages: [], ...patch });

describe("link check", () => {
  it("treats case, www, trailing slash, utm parameters and fragments as the same link", () => {
    const allowed = ["https://www.Example.com/page/?utm_source=x&id=2#top"];
    expect(unsourcedLinks("See [a](https://example.com/page?id=2) and [b](HTTPS://EXAMPLE.COM/page?id=2&UTM_medium=y)", allowed)).toEqual([]);
  });

  it("reports each new link once, in order, with singular and plural notices", () => {
    const links = unsourcedLinks('[a](https://new.one/x "t") [b](https://new.two) [c](https://new.one/x/)', []);
    expect(links).toEqual(["https://new.one/x", "https://new.two"]);
    expect(linkNotice(links)).toBe(
      "This change adds links that didn't come from a search result: https://new.one/x, https://new.two. Check them before accepting.",
    );
    expect(linkNotice(["https://a.b"])).toBe("This change adds a link that didn't come from a search result: https://a.b. Check it before accepting.");
  });

  it("sets the notice when a proposal brings a link from nowhere, and not for a document's own link", () => {
    const append = (text: string, docMarkdown: string) =>
      commentsReducer([base()], { type: "appendProposal", id: C, proposal: { text, rendered: text, ts: 1, sourceUrls: [], docMarkdown, proposalId: "p" } })[0]!;
    expect(append("[x](https://x.io)", "").notice).toMatch(/^This change adds a link/);
    const fine = append("[x](https://x.io)", "Already [here](https://x.io).");
    expect(fine.notice).toBeUndefined();
    expect(fine).toMatchObject({ status: "proposed", proposedText: "[x](https://x.io)", liveProposalId: "p" });
    expect(fine.messages).toEqual([{ role: "agent", kind: "proposal", text: "[x](https://x.io)", rendered: "[x](https://x.io)", ts: 1, proposalId: "p" }]);
  });
});

describe("commentsReducer", () => {
  it("answers the same list for unknown ids and clears patched fields set to nothing", () => {
    const list = [base({ errorMessage: "boom" })];
    for (const action of [
      { type: "patch", id: "nope", patch: { status: "error" } },
      { type: "remove", id: "nope" },
      { type: "archive", id: "nope", at: 1 },
    ] as CommentsAction[]) expect(commentsReducer(list, action)).toBe(list);
    expect(commentsReducer(list, { type: "patch", id: C, patch: { errorMessage: undefined } })[0]).not.toHaveProperty("errorMessage");
  });

  it("reconciles a list without proposals or archives to the very same list", () => {
    const list = [base(), base({ id: "c2", status: "error" })];
    const { state } = makeEditor(doc(paragraph(text("x"))));
    const ctx = reconcileContext(state.doc, state.doc, [], () => [], new Map());
    expect(commentsReducer(list, { type: "reconcile", ctx })).toBe(list);
  });
});

/** An editor whose transactions reconcile the comment records, as the review controller does. */
function reviewed(editor: Editor, initial: ReviewComment[]) {
  const store = { comments: initial, events: [] as ReviewEvent[] };
  const unarchived = new Map<string, number>();
  editor.on("transaction", ({ transaction }: { transaction: Transaction }) => {
    if (!transaction.docChanged) return;
    const ctx = reconcileContext(transaction.before, transaction.doc, [transaction], () => store.events, unarchived);
    store.comments = commentsReducer(store.comments, { type: "reconcile", ctx });
  });
  return store;
}

const proposalMessage = (textValue: string, proposalId: string, rendered: string) =>
  ({ role: "agent", kind: "proposal", text: textValue, ts: 1, proposalId, rendered }) as const;

describe("reconcile after undo and redo", () => {
  it("brings an accepted comment back to proposed on undo and to accepted again on redo", () => {
    const editor = makeEditor(doc(paragraph(text("The cat sat.", commentMark(C)))));
    applyProposalInEditor(editor, C, "The dog sat.", { proposalId: "p1" });
    const store = reviewed(editor, [base({ status: "proposed", messages: [proposalMessage("The dog sat.", "p1", "The dog sat.")] })]);
    store.events.push({ type: "proposed", commentId: C, ts: 1 }, { type: "accepted", commentId: C, ts: 2 });
    acceptChange(editor, C);
    store.comments = commentsReducer(store.comments, { type: "patch", id: C, patch: { status: "accepted" } });

    undo(editor.state, editor.view.dispatch);
    expect(store.comments[0]!.status).toBe("proposed");
    redo(editor.state, editor.view.dispatch);
    expect(store.comments[0]!.status).toBe("accepted");
  });

  it("takes a proposal whose apply is undone off the card, and brings it back on redo", () => {
    const editor = makeEditor(doc(paragraph(text("The cat sat.", commentMark(C)))));
    applyProposalInEditor(editor, C, "The dog sat.", { proposalId: "p1" });
    const store = reviewed(editor, [base({ status: "proposed", proposedText: "The dog sat.", messages: [proposalMessage("The dog sat.", "p1", "The dog sat.")] })]);
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.textContent).toBe("The cat sat.");
    expect(store.comments[0]!.status).toBe("cancelled");
    redo(editor.state, editor.view.dispatch);
    expect(store.comments[0]!.status).toBe("proposed");
    // Typing elsewhere leaves a live proposal alone.
    editor.commands.insertContentAt(1, "So: ");
    expect(store.comments[0]!.status).toBe("proposed");
  });

  it("shows the first proposal's text again when a revision over it is undone", () => {
    const editor = makeEditor(doc(paragraph(text("The cat sat.", commentMark(C)))));
    applyProposalInEditor(editor, C, "The dog sat.", { proposalId: "p1" });
    const store = reviewed(editor, [base({ status: "proposed", proposedText: "The dog sat.", liveProposalId: "p1", messages: [proposalMessage("The dog sat.", "p1", "The dog sat.")] })]);
    revertChange(editor, C);
    applyProposalInEditor(editor, C, "The bird sat.", { proposalId: "p2", joinPrevious: true });
    store.comments = commentsReducer(store.comments, {
      type: "appendProposal", id: C, proposal: { text: "The bird sat.", rendered: renderedProposal(editor, C), ts: 2, proposalId: "p2" },
    });
    expect(store.comments[0]!.proposedText).toBe("The bird sat.");
    undo(editor.state, editor.view.dispatch);
    expect(store.comments[0]).toMatchObject({ status: "proposed", proposedText: "The dog sat.", liveProposalId: "p1" });
  });

  it("un-archives on undo of the mark's removal and archives again with the first time on redo", () => {
    const editor = makeEditor(doc(paragraph(text("note", commentMark(C)))));
    const store = reviewed(editor, [base({ mode: "thread", status: "pending", archivedAt: 5 })]);
    const unmark = () => editor.view.dispatch(editor.state.tr.removeMark(0, editor.state.doc.content.size, editor.schema.marks.comment!));
    unmark();
    expect(store.comments[0]!.archivedAt).toBe(5);
    undo(editor.state, editor.view.dispatch);
    expect(store.comments[0]!.archivedAt).toBeUndefined();
    redo(editor.state, editor.view.dispatch);
    expect(store.comments[0]!.archivedAt).toBe(5);
  });
});

describe("reviewItems", () => {
  it("puts questions first at a shared position, keeps list order, and unplaced comments last", () => {
    const comments = [base({ id: "b" }), base({ id: "a" }), base({ id: "z", mode: "thread" }), base({ id: "gone", archivedAt: 1 })];
    const positions = { question: (id: string) => (id === "l1" ? 10 : undefined), comment: (id: string) => ({ a: 10, b: 10 } as Record<string, number>)[id] };
    const items = reviewItems([{ id: "q", ordinal: 0, locations: [{ id: "l1" }] }], comments, positions);
    expect(items.map((item) => item.id)).toEqual(["q", "b", "a", "z"]);
    expect(reviewItems([], comments, positions, "edits").map((item) => item.kind)).toEqual(["edit", "edit"]);
  });
});
