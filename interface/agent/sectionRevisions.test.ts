import type { Editor, JSONContent } from "@tiptap/core";
import { undo } from "@tiptap/pm/history";
import { afterEach, describe, expect, it } from "vitest";
import { setMutationHold } from "../editor/mutationHold";
import { acceptChange, rejectChange } from "../changes/resolveChange";
import { comment, deleted, describeText, destroyTestEditors, doc, inserted, makeEditor, paragraph, text } from "../editor/testDocs";
import { blockDifference, mergeHunks, proposeSectionRevision, reviseSectionProposal } from "./sectionRevisions";

afterEach(destroyTestEditors);

const section = (id: string, title: string): JSONContent => ({ type: "heading", attrs: { level: 2, templateSectionId: id }, content: [text(title)] });
const plain = (value: string) => paragraph(text(value));

/** A drafted document: a lead paragraph, section s1 with the given body, section s2 after it. */
function drafted(...body: JSONContent[]): Editor {
  return makeEditor(doc(plain("Lead text."), section("s1", "Findings"), ...body, section("s2", "Owner"), plain("Operations owns it.")));
}

/** The document's text, block by block, pending changes shown by describeText. */
const blocksOf = (editor: Editor) => editor.state.doc.content.content.map((node) => node.textContent);

const ALPHA = "Alpha is first.";
const BETA = "Beta comes second.";
const GAMMA = "Gamma ends it.";

describe("block difference", () => {
  it.each([
    ["equal lists", ["a", "b"], ["a", "b"], []],
    ["the middle item rewritten", ["a", "b", "c"], ["a", "B", "c"], [{ kind: "replace", old: [1], next: [1], at: 1 }]],
    ["two items become three", ["a", "b", "c", "d"], ["a", "x", "y", "z", "d"], [{ kind: "replace", old: [1, 2], next: [1, 2, 3], at: 1 }]],
    ["an item added at the end", ["a"], ["a", "b"], [{ kind: "insert", old: [], next: [1], at: 1 }]],
    ["two items removed: one delete each", ["a", "b", "c"], ["c"], [{ kind: "delete", old: [0], next: [], at: 0 }, { kind: "delete", old: [1], next: [], at: 1 }]],
    // On a tie the old side advances, so the later "b" pairs and "a" moves.
    ["a swap", ["a", "b"], ["b", "a"], [{ kind: "delete", old: [0], next: [], at: 0 }, { kind: "insert", old: [], next: [1], at: 2 }]],
  ])("%s", (_name, oldList, newList, hunks) => {
    expect(blockDifference(oldList, newList).hunks).toEqual(hunks);
  });

  it("merges hunks into one from the first start to the last end, the new side between the pairs around them", () => {
    const difference = blockDifference(["a", "b", "c", "d"], ["a", "B", "c", "D", "e"]);
    expect(difference.hunks).toHaveLength(2);
    expect(mergeHunks(difference, 5)).toEqual({ kind: "replace", old: [1, 2, 3], next: [1, 2, 3, 4], at: 1 });
  });
});

describe("proposing a section revision", () => {
  const propose = (editor: Editor, markdown: string, extra: Partial<Parameters<typeof proposeSectionRevision>[1]> = {}) =>
    proposeSectionRevision(editor, { markdown, sectionId: "s1", commentId: "c1", proposalId: "p1", ...extra });

  it("rewrites the second of three paragraphs as a word difference in that paragraph only", () => {
    const editor = drafted(plain(ALPHA), plain(BETA), plain(GAMMA));
    const result = propose(editor, `${ALPHA}\n\nBeta comes next.\n\n${GAMMA}`);
    expect(result).toEqual({ ok: true, hunks: [{ commentId: "c1", proposalId: "p1", kind: "replace", markdown: "Beta comes next.", original: BETA }] });
    const lines = describeText(editor);
    expect(lines[2]).toEqual([ALPHA]);
    expect(lines[3]).toEqual(["Beta comes  [comment:c1]", "second [comment:c1 deletion:c1]", "next [comment:c1 insertion:c1]", ". [comment:c1]"]);
    expect(lines[4]).toEqual([GAMMA]);
  });

  it("changes nothing and dispatches nothing when it fails", () => {
    const cases: [string, Editor, string, Record<string, unknown>, Record<string, unknown>][] = [
      ["equal apart from empty paragraphs", drafted(plain(ALPHA), paragraph(), plain(BETA)), `${ALPHA}\n\n\n\n${BETA}`, {}, { reason: "unchanged" }],
      ["a heading in the body", drafted(plain(ALPHA)), "## New heading\n\nText.", {}, { reason: "invalid-body", detail: "heading" }],
      ["an unknown section", drafted(plain(ALPHA)), "Other.", { sectionId: "s9" }, { reason: "missing-section" }],
      ["a comment id in use", drafted(paragraph(text(ALPHA, comment("c1")))), "Other.", {}, { reason: "comment-exists" }],
      [
        "another pending change in the body",
        drafted(paragraph(text("Old", comment("c7"), deleted("c7")), text("New", comment("c7"), inserted("c7")))),
        "Other.",
        {},
        { reason: "overlap" },
      ],
      // A divider has no text to carry the insertion mark: rejecting would leave it behind.
      ["an added divider", drafted(plain(ALPHA)), `${ALPHA}\n\n---`, {}, { reason: "untrackable" }],
      ["a minted id that repeats the first", drafted(plain(ALPHA), plain(BETA)), `A.\n\n${ALPHA}\n\nB.`, { mintIds: () => ({ commentId: "c1", proposalId: null }) }, { reason: "comment-exists" }],
    ];
    for (const [name, editor, markdown, extra, failure] of cases) {
      const before = editor.state;
      expect(propose(editor, markdown, extra), name).toMatchObject({ ok: false, ...failure });
      expect(editor.state, name).toBe(before);
    }
  });

  it("is refused when the editor rejects the transaction", () => {
    const editor = drafted(plain(ALPHA));
    setMutationHold(editor, true);
    const before = editor.state.doc;
    expect(propose(editor, "Alpha is last.")).toEqual({ ok: false, reason: "refused" });
    expect(editor.state.doc.eq(before)).toBe(true);
  });

  it("replaces two paragraphs by three as one hunk whose accept and reject give exactly the new and the old body", () => {
    const body = "One new paragraph.\n\nA second one.\n\nAnd a third.";
    for (const decide of [acceptChange, rejectChange]) {
      const editor = drafted(plain(ALPHA), plain(BETA));
      const result = propose(editor, body);
      expect(result).toMatchObject({ ok: true, hunks: [{ kind: "replace", markdown: body, original: `${ALPHA}\n\n${BETA}` }] });
      decide(editor, "c1");
      const expected = decide === acceptChange ? ["One new paragraph.", "A second one.", "And a third."] : [ALPHA, BETA];
      expect(blocksOf(editor)).toEqual(["Lead text.", "Findings", ...expected, "Owner", "Operations owns it."]);
    }
  });

  it("without mintIds joins changes in the first and last paragraph into one hunk over the range between them", () => {
    const editor = drafted(plain(ALPHA), plain(BETA), plain(GAMMA));
    const result = propose(editor, `Alpha is new.\n\n${BETA}\n\nGamma is new.`);
    expect(result).toMatchObject({ ok: true, hunks: [{ kind: "replace", original: `${ALPHA}\n\n${BETA}\n\n${GAMMA}` }] });
  });

  it("with mintIds writes each hunk under its own comment, and accepting every one gives the new body", () => {
    const editor = drafted(plain(ALPHA), plain(BETA), plain(GAMMA));
    let minted = 0;
    const mintIds = () => ({ commentId: `m${++minted}`, proposalId: `q${minted}` });
    const result = propose(editor, `Alpha is new.\n\n${BETA}\n\n${GAMMA}\n\nDelta follows.`, { mintIds });
    expect(result).toMatchObject({
      ok: true,
      hunks: [
        { commentId: "c1", proposalId: "p1", kind: "replace", markdown: "Alpha is new.", original: ALPHA },
        { commentId: "m1", proposalId: "q1", kind: "insert", markdown: "Delta follows.", original: "" },
      ],
    });
    // Rejecting one leaves the other pending; accepting both gives the requested body.
    rejectChange(editor, "m1");
    expect(blocksOf(editor).slice(2, 5)).toEqual(["Alpha is firstnew.", BETA, GAMMA]);
    acceptChange(editor, "c1");
    expect(blocksOf(editor)).toEqual(["Lead text.", "Findings", "Alpha is new.", BETA, GAMMA, "Owner", "Operations owns it."]);
  });

  it("fills an empty section, and one undo takes the whole change back", () => {
    const editor = drafted();
    const before = editor.state.doc;
    expect(propose(editor, "- First point\n- Second point")).toMatchObject({ ok: true, hunks: [{ kind: "fill", original: "" }] });
    expect(editor.state.doc.child(2).type.name).toBe("bulletList");
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.eq(before)).toBe(true);
  });

  it("leaves pending changes of other sections as they were", () => {
    const editor = makeEditor(
      doc(section("s1", "Findings"), plain(ALPHA), section("s2", "Owner"), paragraph(text("Old", comment("c7"), deleted("c7")), text("New", comment("c7"), inserted("c7")))),
    );
    const other = editor.state.doc.child(3);
    expect(propose(editor, "Alpha is new.")).toMatchObject({ ok: true });
    expect(editor.state.doc.child(3).eq(other)).toBe(true);
  });
});

describe("revising a section proposal", () => {
  const revise = (editor: Editor, markdown: string, commentId = "c1") =>
    reviseSectionProposal(editor, { markdown, sectionId: "s1", commentId, proposalId: "p2" });

  function proposed(markdown: string, ...body: JSONContent[]): Editor {
    const editor = drafted(...body);
    expect(proposeSectionRevision(editor, { markdown, sectionId: "s1", commentId: "c1", proposalId: "p1" })).toMatchObject({ ok: true });
    return editor;
  }

  it("replaces the pending change in one undo step, and undo brings the previous proposal back", () => {
    const editor = proposed(`${ALPHA}\n\nBeta comes next.`, plain(ALPHA), plain(BETA));
    const previous = editor.state.doc;
    // A revision is the new text of the comment's blocks, as a refine reply gives it.
    expect(revise(editor, "Beta comes last.")).toEqual({
      ok: true,
      hunk: { commentId: "c1", proposalId: "p2", kind: "replace", markdown: "Beta comes last.", original: BETA },
    });
    expect(describeText(editor)[3]).toEqual(["Beta comes  [comment:c1]", "second [comment:c1 deletion:c1]", "last [comment:c1 insertion:c1]", ". [comment:c1]"]);
    undo(editor.state, editor.view.dispatch);
    expect(editor.state.doc.eq(previous)).toBe(true);
  });

  it("revises a pure insertion at the place it was inserted, and an empty body for it is unchanged", () => {
    const editor = proposed(`${ALPHA}\n\nInserted here.\n\n${BETA}`, plain(ALPHA), plain(BETA));
    const before = editor.state;
    expect(revise(editor, "")).toEqual({ ok: false, reason: "unchanged" });
    expect(editor.state).toBe(before);
    expect(revise(editor, "Inserted instead.")).toMatchObject({ ok: true, hunk: { kind: "insert", original: "" } });
    acceptChange(editor, "c1");
    expect(blocksOf(editor).slice(2, 5)).toEqual([ALPHA, "Inserted instead.", BETA]);
  });

  it("turns an empty new body into a delete of the old blocks", () => {
    const editor = proposed("Beta comes next.", plain(BETA));
    expect(revise(editor, "")).toMatchObject({ ok: true, hunk: { kind: "delete", markdown: "", original: BETA } });
    acceptChange(editor, "c1");
    expect(blocksOf(editor)).toEqual(["Lead text.", "Findings", "Owner", "Operations owns it."]);
  });

  it("leaves another comment's pending change in the same section alone", () => {
    const editor = drafted(
      paragraph(text("Old", comment("c7"), deleted("c7")), text("New", comment("c7"), inserted("c7"))),
      paragraph(text("Beta comes ", comment("c1")), text("second", comment("c1"), deleted("c1", "p1")), text("next", comment("c1"), inserted("c1", "p1")), text(".", comment("c1"))),
    );
    const other = editor.state.doc.child(2);
    expect(revise(editor, "Beta comes last.")).toMatchObject({ ok: true, hunk: { kind: "replace", original: BETA } });
    expect(editor.state.doc.child(2).eq(other)).toBe(true);
    acceptChange(editor, "c1");
    expect(blocksOf(editor).slice(2, 4)).toEqual(["OldNew", "Beta comes last."]);
  });

  it("keeps the old change when it fails", () => {
    const outside = makeEditor(doc(section("s1", "Findings"), plain(ALPHA), section("s2", "Owner"), paragraph(text("Owner", comment("c1"), deleted("c1")))));
    const cases: [string, Editor, string, string, Record<string, unknown>][] = [
      ["an unknown comment", proposed("Beta comes next.", plain(BETA)), "Other.", "c9", { reason: "missing-proposal" }],
      ["a change outside the section", outside, "Other.", "c1", { reason: "missing-proposal" }],
      ["a body that adds a divider", proposed("Beta comes next.", plain(BETA)), "Beta comes next.\n\n---", "c1", { reason: "untrackable" }],
      ["a directive in the body", proposed("Beta comes next.", plain(BETA)), "<!-- korvel-note -->", "c1", { reason: "invalid-body", detail: "directive" }],
    ];
    for (const [name, editor, markdown, commentId, failure] of cases) {
      const before = editor.state;
      expect(revise(editor, markdown, commentId), name).toMatchObject({ ok: false, ...failure });
      expect(editor.state, name).toBe(before);
    }
  });
});
