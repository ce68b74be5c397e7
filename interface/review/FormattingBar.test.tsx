import { TextSelection } from "@tiptap/pm/state";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FormattingBar } from "./FormattingBar";
import { bold, destroyTestEditors, doc, makeEditor, paragraph, text } from "../editor/testDocs";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const unmounts: (() => void)[] = [];
afterEach(() => {
  unmounts.splice(0).forEach((unmount) => unmount());
  destroyTestEditors();
  vi.useRealTimers();
});

describe("the formatting bar", () => {
  it("keeps its states while typing, follows once typing pauses, and follows a selection move at once", () => {
    vi.useFakeTimers();
    const editor = makeEditor(doc(paragraph(text("plain "), text("strong", bold))));
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    unmounts.push(() => act(() => root.unmount()));
    let version = 0;
    const render = () => act(() => root.render(<FormattingBar editor={editor} readOnly={false} insertImage={() => {}} version={version++} />));
    const button = (title: string) => host.querySelector<HTMLButtonElement>(`button[title^="${title}"]`)!;
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, 3)));
    render();
    expect(button("Undo").disabled).toBe(true);
    expect(button("Bold").getAttribute("aria-pressed")).toBe("false");
    // Off a Mac the labels name Ctrl, not ⌘.
    expect(["Bold", "Heading 1", "Redo", "Link"].map((name) => button(name).title)).toEqual(["Bold (Ctrl+B)", "Heading 1 (Ctrl+Alt+1)", "Redo (Ctrl+Shift+Z)", "Link (Ctrl+K)"]);

    editor.view.dispatch(editor.state.tr.insertText("typed ", 3));
    render();
    expect(button("Undo").disabled).toBe(true);
    act(() => void vi.advanceTimersByTime(200));
    expect(button("Undo").disabled).toBe(false);

    // Into the bold text: no wait.
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, editor.state.doc.content.size - 3)));
    render();
    expect(button("Bold").getAttribute("aria-pressed")).toBe("true");
  });
});
