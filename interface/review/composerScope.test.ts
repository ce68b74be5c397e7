import { describe, expect, it } from "vitest";
import { ComposerScope, composerScopeKey, scopeLabel, selectionScopes, sentencesOf, setComposerScope } from "./composerScope";
import { doc, makeEditor, paragraph, text } from "../editor/testDocs";

const TWO = doc(paragraph(text("First one here. Second one there.")), paragraph(text("Another block. With two.")));

function rangeOf(editor: ReturnType<typeof makeEditor>, needle: string) {
  let found = { from: -1, to: -1 };
  editor.state.doc.descendants((node, pos) => {
    if (!node.isTextblock || found.from >= 0) return found.from < 0;
    const at = node.textContent.indexOf(needle);
    if (at >= 0) found = { from: pos + 1 + at, to: pos + 1 + at + needle.length };
    return false;
  });
  return found;
}

describe("composer scope", () => {
  it("labels a sentence, part of a sentence and whole paragraphs", () => {
    const editor = makeEditor(TWO);
    const d = editor.state.doc;
    expect(scopeLabel(d, rangeOf(editor, "Second one there."))).toBe("this sentence");
    expect(scopeLabel(d, rangeOf(editor, " Second one there."))).toBe("this sentence");
    expect(scopeLabel(d, rangeOf(editor, "one there"))).toBe("part of a sentence");
    expect(scopeLabel(d, { from: 1, to: d.content.size - 1 })).toBe("these two paragraphs");
    expect(scopeLabel(d, rangeOf(editor, "First one here. Second one there."))).toBe("this paragraph");
  });

  it("offers the sentence and the paragraph, never the same range twice", () => {
    const editor = makeEditor(TWO);
    const d = editor.state.doc;
    expect(selectionScopes(d, rangeOf(editor, "one there")).map((c) => [c.kind, c.label])).toEqual([
      ["selection", "part of a sentence"],
      ["sentence", "this sentence"],
      ["paragraph", "the whole paragraph"],
    ]);
    expect(selectionScopes(d, { from: 1, to: d.content.size - 1 }).map((c) => [c.kind, c.label])).toEqual([["selection", "these two paragraphs"]]);
  });

  it("splits sentences with the platform or the fallback pattern alike", () => {
    const text = "He said “stop.” Then (quietly) left! Fine?  ";
    const pieces = (useFallback: boolean) => sentencesOf(text, useFallback).map((s) => text.slice(s.start, s.end));
    expect(pieces(true)).toEqual(["He said “stop.”", "Then (quietly) left!", "Fine?"]);
    expect(pieces(false)).toEqual(pieces(true));
  });

  it("maps the highlighted range through edits and drops it when it collapses", () => {
    const editor = makeEditor(doc(paragraph(text("abcdef"))), { slots: { composerScope: [ComposerScope] } });
    editor.view.dispatch(setComposerScope(editor.state.tr, { range: { from: 3, to: 5 } }));
    editor.commands.insertContentAt(1, "xx");
    expect(composerScopeKey.getState(editor.state)!.range).toEqual({ from: 5, to: 7 });
    expect(editor.view.dom.querySelector(".composer-scope")?.textContent).toBe("cd");
    editor.commands.deleteRange({ from: 4, to: 8 });
    expect(composerScopeKey.getState(editor.state)!.range).toBeNull();
  });
});
