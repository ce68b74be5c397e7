import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { undo } from "@tiptap/pm/history";
import { afterEach, describe, expect, it } from "vitest";
import { destroyTestEditors, doc, makeEditor, paragraph, text } from "../../editor/testDocs";
import {
  applyMarkPrivate, markNotPrivate, MARK_PRIVATE_MESSAGES, NOT_PRIVATE_MESSAGES, planMarkPrivate, planNotPrivate, restorePrivacyState,
  unmarkPrivateTerm,
} from "./privacyEditing";
import { privacyEditorPlugins } from "../privacyPlugins";
import { consentBasis, documentPrivateTerms, findTextOccurrences, notPrivateRecord, validNotPrivateSpans } from "./privateMarks";

afterEach(() => destroyTestEditors());

function editorWith(...lines: string[]): Editor {
  return makeEditor(doc(...lines.map((line) => paragraph(text(line)))), { slots: { privacy: privacyEditorPlugins() } });
}

/** Selects the n-th copy (from 0) of a text. */
function select(editor: Editor, value: string, nth = 0): void {
  const found = findTextOccurrences(editor.state.doc, value)[nth];
  if (!found) throw new Error(`no copy ${nth} of ${value}`);
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, found.from, found.to)));
}

/** The private texts of the document, in order. */
function privateTexts(editor: Editor): string[] {
  const out: string[] = [];
  editor.state.doc.descendants((node) => {
    if (node.isText && node.marks.some((mark) => mark.type.name === "private")) out.push(node.text!);
  });
  return out;
}

function markAll(editor: Editor, value: string): void {
  select(editor, value);
  const plan = planMarkPrivate(editor.state);
  if ("reason" in plan) throw new Error(plan.reason);
  expect(applyMarkPrivate(editor, plan)).toEqual({ ok: true, value });
}

const typeAt = (editor: Editor, pos: number, value: string) => editor.view.dispatch(editor.state.tr.insertText(value, pos));
const endOf = (editor: Editor) => editor.state.doc.content.size - 1;

describe("marking text private", () => {
  it("marks every exact copy, inside longer words too, and copies typed later; one undo takes it all back", () => {
    const editor = editorWith("Ann met Annabel and ann.");
    markAll(editor, "Ann");
    expect(privateTexts(editor)).toEqual(["Ann", "Ann"]);
    expect(documentPrivateTerms(editor.state.doc)).toEqual([{ value: "Ann" }]);
    typeAt(editor, endOf(editor), " Then Ann left.");
    expect(privateTexts(editor)).toEqual(["Ann", "Ann", "Ann"]);
    // Typing after a copy does not join it: the cursor's stored marks lost the mark.
    typeAt(editor, endOf(editor), " Ann");
    editor.view.dispatch(editor.state.tr.insertText("x"));
    expect(privateTexts(editor).at(-1)).toBe("Ann");
    while (undo(editor.state, editor.view.dispatch));
    expect(privateTexts(editor)).toEqual([]);
    expect(documentPrivateTerms(editor.state.doc)).toEqual([]);
  });

  it.each<[string, string[], (editor: Editor) => void, string]>([
    ["an over-long selection", ["x".repeat(513)], (e) => select(e, "x".repeat(513)), MARK_PRIVATE_MESSAGES.long],
    ["a selection over two paragraphs", ["one", "two"], (e) => e.commands.setTextSelection({ from: 2, to: 7 }), MARK_PRIVATE_MESSAGES.multiline],
    ["a blank selection", ["a   b"], (e) => select(e, "   "), MARK_PRIVATE_MESSAGES.empty],
  ])("refuses %s", (_name, lines, choose, message) => {
    const editor = editorWith(...lines);
    choose(editor);
    const plan = planMarkPrivate(editor.state);
    expect("reason" in plan && MARK_PRIVATE_MESSAGES[plan.reason]).toBe(message);
  });

  it("unmarking a term keeps copies of other terms private and voids every consent", () => {
    const editor = editorWith("Ann Smith and Ann.", "Paris");
    markAll(editor, "Ann");
    markAll(editor, "Ann Smith");
    select(editor, "Ann Smith");
    expect(markNotPrivate(editor)).toMatchObject({ consented: true });
    expect(validNotPrivateSpans(editor.state.doc)[0]!.manualConsent).not.toBeNull();
    unmarkPrivateTerm(editor, "Ann Smith");
    expect(privateTexts(editor)).toEqual(["Ann", "Ann"]);
    expect(validNotPrivateSpans(editor.state.doc).every((span) => span.manualConsent === null)).toBe(true);
  });
});

describe("Not private", () => {
  it("lasts while unchanged: an edit inside takes it off, typing at its end does not extend it, a copy pastes plain", () => {
    const editor = editorWith("We met in Paris today.");
    select(editor, "Paris");
    expect(markNotPrivate(editor)).toMatchObject({ text: "Paris", elsewhere: false, consented: false });
    const span = validNotPrivateSpans(editor.state.doc)[0]!;
    typeAt(editor, span.to, "ian");
    expect(validNotPrivateSpans(editor.state.doc).map((s) => s.text)).toEqual(["Paris"]);
    typeAt(editor, span.from + 2, "x");
    expect(validNotPrivateSpans(editor.state.doc)).toEqual([]);
    expect(editor.state.doc.textContent).toContain("Paxrisian");

    const pasted = editorWith("Go to Lyon.");
    select(pasted, "Lyon");
    markNotPrivate(pasted);
    select(pasted, "Lyon");
    const slice = pasted.state.selection.content();
    const copied = pasted.view.someProp("transformCopied", (f) => f(slice, pasted.view)) ?? slice;
    let marked = false;
    copied.content.descendants((node) => void (marked ||= node.marks.some((mark) => mark.type.name === "notPrivate")));
    expect(marked).toBe(false);
  });

  it.each<[string, string, () => string[], string]>([
    ["cutting through a hand-marked value", "Ann Smith", () => ["Ann Smith"], NOT_PRIVATE_MESSAGES.crossing],
    ["a placeholder-shaped text", '<PII type="PERSON" id="1"/>', () => [], NOT_PRIVATE_MESSAGES.placeholder],
  ])("refuses %s", (_name, line, terms, message) => {
    const editor = editorWith(line);
    for (const term of terms()) markAll(editor, term);
    if (terms().length > 0) select(editor, "Smith");
    else editor.commands.setTextSelection({ from: 1, to: 1 + line.length });
    const result = markNotPrivate(editor);
    expect("reason" in result && NOT_PRIVATE_MESSAGES[result.reason]).toBe(message);
  });

  it("takes off, in the editor too, a span whose id another block repeats and every span past the first 100", () => {
    const marked = (editor: Editor) => {
      const ids: string[] = [];
      editor.state.doc.descendants((node) => void node.marks.forEach((mark) => mark.type.name === "notPrivate" && ids.push(mark.attrs.id as string)));
      return ids;
    };
    const markRanges = (editor: Editor, spans: { value: string; nth?: number; id: string }[]) => {
      const tr = editor.state.tr;
      for (const { value, nth, id } of spans) {
        const found = findTextOccurrences(editor.state.doc, value)[nth ?? 0]!;
        tr.addMark(found.from, found.to, editor.schema.marks.notPrivate!.create({ id, text: value }));
      }
      editor.view.dispatch(tr);
    };
    const repeated = editorWith("Ann is here.", "Bob is there.", "Cy too.");
    markRanges(repeated, [{ value: "Ann", id: "same" }, { value: "Cy", id: "own" }]);
    markRanges(repeated, [{ value: "Bob", id: "same" }]);
    expect(marked(repeated)).toEqual(["own"]);
    expect(notPrivateRecord(repeated.state.doc).map((span) => span.id)).toEqual(["own"]);

    const many = editorWith(...Array.from({ length: 102 }, (_, i) => `Item${i} here`));
    markRanges(many, Array.from({ length: 102 }, (_, i) => ({ value: `Item${i}`, id: `id-${i}` })));
    expect(marked(many)).toHaveLength(100);
    expect(marked(many).at(-1)).toBe("id-99");
  });

  it("holds at most 100 spans, and a scan not yet done or a value cut by the selection stops it", () => {
    const editor = editorWith(...Array.from({ length: 101 }, (_, i) => `Item${i} here`));
    let ids = 0;
    for (let i = 0; i < 100; i++) {
      select(editor, `Item${i} `);
      const plan = planNotPrivate(editor.state, [{ from: editor.state.selection.from, to: editor.state.selection.to }], { randomId: () => `id-${ids++}` });
      if ("reason" in plan) throw new Error(plan.reason);
      editor.view.dispatch(plan.tr);
    }
    select(editor, "Item100");
    expect(markNotPrivate(editor)).toEqual({ reason: "limit" });
    const range = [{ from: editor.state.selection.from, to: editor.state.selection.to }];
    expect(planNotPrivate(editor.state, range, { scan: { ready: false, releaseRanges: () => [] } })).toEqual({ reason: "scanning" });
    expect(planNotPrivate(editor.state, range, { scan: { ready: true, releaseRanges: (from, to) => [{ from: from - 1, to }] } })).toEqual({ reason: "crossing" });
  });
});

describe("the file's privacy record", () => {
  it("comes back on opening: terms marked again, spans restored up to 100, consents only on the same basis", () => {
    const source = editorWith("Ann and Zorblat in Paris.");
    markAll(source, "Zorblat");
    const basis = consentBasis([{ value: "Zorblat" }]);
    expect(consentBasis([{ value: "B" }, { value: "A" }])).toBe(consentBasis([{ value: "A" }, { value: "B" }]));
    expect(consentBasis([{ value: "A", kind: "ORG" }])).not.toBe(consentBasis([{ value: "A" }]));

    const opened = editorWith("Ann and Zorblat in Paris.");
    const paris = { id: "p1", from: 20, to: 25, text: "Paris", manualConsent: { version: 1 as const, basis } };
    const many = Array.from({ length: 150 }, (_, i) => ({ id: `x${i}`, from: 1, to: 4, text: "Ann" }));
    restorePrivacyState(opened, { manual: [{ value: "Zorblat" }], notPrivate: [paris, ...many] });
    expect(privateTexts(opened)).toEqual(["Zorblat"]);
    // The first of the 150 copies fits; the rest overlap it. The record is in document order.
    expect(notPrivateRecord(opened.state.doc)).toEqual([{ id: "x0", from: 1, to: 4, text: "Ann" }, paris]);

    // Terms edited by hand: another basis, so the consent is dropped.
    const edited = editorWith("Ann and Zorblat in Paris.");
    restorePrivacyState(edited, { manual: [{ value: "Zorblat" }, { value: "Ann" }], notPrivate: [paris] });
    expect(notPrivateRecord(edited.state.doc)).toEqual([{ id: "p1", from: 20, to: 25, text: "Paris" }]);

    // Another format: both cleared.
    restorePrivacyState(edited, null);
    expect(privateTexts(edited)).toEqual([]);
    expect(notPrivateRecord(edited.state.doc)).toEqual([]);
  });
});
