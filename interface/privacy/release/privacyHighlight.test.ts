import type { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { afterEach, describe, expect, it } from "vitest";
import { destroyTestEditors, doc, makeEditor, paragraph, text } from "../../editor/testDocs";
import type { PrivacyDetector } from "../masking/maskText";
import { underlineLocks } from "./highlightAids";
import { applyMarkPrivate, markNotPrivate, planMarkPrivate } from "./privacyEditing";
import { PrivacyHighlight, privacyScanSummary, refreshPrivacyScan } from "./privacyHighlight";
import type { PrivacyScanSource } from "../masking/privacyMasker";
import { privacyEditorPlugins } from "../privacyPlugins";
import { PrivacyVault } from "../masking/privacyVault";
import { findTextOccurrences } from "./privateMarks";
import { tableDetector } from "../screening/testDetector";

afterEach(() => destroyTestEditors());

function scanned(lines: string[], options: { enabled?: boolean; detector?: PrivacyDetector | null; terms?: { value: string }[] } = {}) {
  const asked: string[] = [];
  const world = {
    enabled: options.enabled ?? true,
    detector: options.detector === undefined ? tableDetector({ "Ann Smith": "PERSON", Paris: "LOCATION" }, asked) : options.detector,
  };
  const source: PrivacyScanSource = {
    enabled: () => world.enabled,
    detector: () => world.detector,
    terms: () => options.terms ?? [],
    vault: () => new PrivacyVault(),
  };
  const editor = makeEditor(doc(...lines.map((line) => paragraph(text(line)))), {
    slots: { privacy: [...privacyEditorPlugins(), PrivacyHighlight.configure({ source, debounceMs: 0 })] },
  });
  return { editor, asked, world };
}

/** Waits until the scan has landed. */
async function settled(editor: Editor): Promise<void> {
  for (let i = 0; i < 200 && privacyScanSummary(editor.state).scanning; i++) await new Promise((resolve) => setTimeout(resolve, 5));
  expect(privacyScanSummary(editor.state).scanning).toBe(false);
}

/** The detected values drawn in the editor, as text and kind. */
const drawn = (editor: Editor) => [...editor.view.dom.querySelectorAll(".private-span.private-detected")].map((el) => `${el.textContent}:${el.getAttribute("data-private-kind")}`);

describe("the privacy highlight", () => {
  it("draws what a request would mask, and draws nothing with privacy mode off", async () => {
    const on = scanned(["Ann Smith met Zorblat in Paris."]);
    await settled(on.editor);
    expect(drawn(on.editor)).toEqual(["Ann Smith:PERSON", "Paris:LOCATION"]);
    expect(on.editor.view.dom.querySelector(".private-detected")?.getAttribute("data-private-label")).toBe("Person · replaced before sending");
    expect(privacyScanSummary(on.editor.state)).toEqual({ detected: 2, manual: 0, complete: true, failed: false, scanning: false });

    const off = scanned(["Ann Smith met Zorblat in Paris."], { enabled: false });
    await settled(off.editor);
    expect(off.editor.view.dom.querySelectorAll(".private-detected")).toHaveLength(0);
    expect(privacyScanSummary(off.editor.state)).toEqual({ detected: 0, manual: 0, complete: true, failed: false, scanning: false });
  });

  it("says scanning right after an edit and screens only the block that changed", async () => {
    const { editor, asked } = scanned(["Ann Smith is here.", "Paris is there."]);
    await settled(editor);
    expect(asked).toEqual(["Ann Smith is here.", "Paris is there."]);
    editor.view.dispatch(editor.state.tr.insertText("!", editor.state.doc.child(0).nodeSize - 1));
    expect(privacyScanSummary(editor.state).scanning).toBe(true);
    await settled(editor);
    expect(asked.slice(2)).toEqual(["Ann Smith is here.!"]);
    expect(drawn(editor)).toEqual(["Ann Smith:PERSON", "Paris:LOCATION"]);
  });

  it("keeps the other blocks drawn when the model fails on one, and reports the scan incomplete", async () => {
    const table = tableDetector({ "Ann Smith": "PERSON" });
    const flaky: PrivacyDetector = { detect: async (input) => (input.includes("boom") ? Promise.reject(new Error("boom")) : table.detect(input)) };
    const { editor } = scanned(["Ann Smith is here.", "boom"], { detector: flaky });
    await settled(editor);
    expect(drawn(editor)).toEqual(["Ann Smith:PERSON"]);
    expect(privacyScanSummary(editor.state)).toMatchObject({ complete: false, failed: true });

    const manualOnly = scanned(["Zorblat and Ann Smith"], { detector: null, terms: [{ value: "Zorblat" }] });
    await settled(manualOnly.editor);
    expect(privacyScanSummary(manualOnly.editor.state)).toMatchObject({ manual: 1, complete: false });
  });

  it("leaves a value a Not private span covers whole undrawn, and refuses Not private cutting through one", async () => {
    const { editor } = scanned(["Ann Smith went to Paris."]);
    await settled(editor);
    const select = (value: string) => {
      const found = findTextOccurrences(editor.state.doc, value)[0]!;
      editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, found.from, found.to)));
    };
    select("Smith");
    expect(markNotPrivate(editor)).toEqual({ reason: "crossing" });
    select("to Paris");
    expect(markNotPrivate(editor)).toMatchObject({ text: "to Paris" });
    refreshPrivacyScan(editor);
    await settled(editor);
    expect(drawn(editor)).toEqual(["Ann Smith:PERSON"]);
  });
});

describe("the highlight's locks and keyboard", () => {
  const locks = (editor: Editor) =>
    [...editor.view.dom.querySelectorAll(".private-underline-lock")].map((lock) => `${lock.getAttribute("data-kind")}>${lock.nextSibling?.textContent ?? lock.parentElement?.nextSibling?.textContent}`);

  it("puts a lock before every drawn value and every private run, in the text's other marks, and keeps them through edits elsewhere", async () => {
    const { editor } = scanned(["Ann Smith met Zorblat.", "Nothing here."]);
    const zorblat = findTextOccurrences(editor.state.doc, "Zorblat")[0]!;
    editor.view.dispatch(editor.state.tr.addMark(zorblat.from, zorblat.to, editor.schema.marks.bold!.create()));
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, zorblat.from, zorblat.to)));
    const plan = planMarkPrivate(editor.state);
    if ("reason" in plan) throw new Error(plan.reason);
    applyMarkPrivate(editor, plan);
    await settled(editor);
    expect(underlineLocks(editor.state)).toEqual([
      { pos: 1, kind: "detected" },
      { pos: zorblat.from, kind: "manual" },
    ]);
    const manualLock = editor.view.dom.querySelector('.private-underline-lock[data-kind="manual"]')!;
    expect(manualLock.closest("strong")).not.toBeNull();
    expect(manualLock.getAttribute("aria-hidden")).toBe("true");
    expect(manualLock.getAttribute("contenteditable")).toBe("false");
    expect(manualLock.querySelector(".private-lock-anchor")).not.toBeNull();

    // Typing in the other block maps the locks; a new copy of the term gets its own at once.
    editor.chain().setTextSelection(editor.state.doc.content.size - 1).insertContent(" Zorblat").run();
    const copies = findTextOccurrences(editor.state.doc, "Zorblat");
    expect(underlineLocks(editor.state).filter((lock) => lock.kind === "manual").map((lock) => lock.pos)).toEqual(copies.map((copy) => copy.from));
    expect(locks(editor)).toContain("detected>Ann Smith");
  });

  it("reads a focused highlight instead of typing into it: keys refused, Enter goes to a detected value's start, Escape back to the text", async () => {
    const { editor } = scanned(["Say hello to Ann Smith today."]);
    document.body.append(editor.view.dom.parentElement ?? editor.view.dom);
    await settled(editor);
    const highlight = editor.view.dom.querySelector<HTMLElement>(".private-span.private-detected")!;
    highlight.focus();
    expect(document.activeElement).toBe(highlight);
    const press = (key: string, init: KeyboardEventInit = {}) => {
      const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
      highlight.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const before = editor.state.doc;
    expect(press("x")).toBe(true);
    expect(press("Backspace")).toBe(true);
    expect(editor.state.doc).toBe(before);
    expect(press("Tab")).toBe(false);
    expect(press("c", { ctrlKey: true })).toBe(false);
    expect(press("Enter")).toBe(true);
    expect(editor.state.selection.from).toBe(findTextOccurrences(editor.state.doc, "Ann Smith")[0]!.from);
    highlight.focus();
    press("Escape");
    expect(document.activeElement).toBe(editor.view.dom);
  });
});
