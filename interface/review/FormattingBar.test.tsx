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

/** An editor over "plain **strong**" and a root to render its bar into, both undone after the test; timers faked. */
function mountedBar() {
  vi.useFakeTimers();
  const editor = makeEditor(doc(paragraph(text("plain "), text("strong", bold))));
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  unmounts.push(() => act(() => root.unmount()));
  return { editor, host, root };
}

describe("the formatting bar", () => {
  it("keeps its states while typing, follows once typing pauses, and follows a selection move at once", () => {
    const { editor, host, root } = mountedBar();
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

  it("after a keystroke shows the marks at the caret, and follows read-only and its extra group at once", () => {
    const { editor, host, root } = mountedBar();
    let version = 0;
    const render = (readOnly: boolean, extra: string) =>
      act(() => root.render(<FormattingBar editor={editor} readOnly={readOnly} insertImage={() => {}} version={version++} extra={<span className="extra">{extra}</span>} />));
    const pressed = (title: string) => host.querySelector<HTMLButtonElement>(`button[title^="${title}"]`)!.getAttribute("aria-pressed");
    const enabled = () => [...host.querySelectorAll<HTMLButtonElement>("button.tool-button")].filter((button) => !button.disabled).map((button) => button.title.split(" (")[0]);
    const caret = (pos: number) => editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, pos)));
    const end = () => editor.state.doc.content.size - 1;

    caret(3);
    render(false, "first");
    expect([pressed("Bold"), enabled()]).toEqual(["false", expect.arrayContaining(["Bold", "Italic", "Insert image"])]);
    expect(enabled()).not.toContain("Link");
    // A keystroke at the end of the bold text, then the pause after it.
    caret(end());
    render(false, "first");
    editor.view.dispatch(editor.state.tr.insertText("x"));
    render(false, "typed");
    expect(host.querySelector(".extra")!.textContent).toBe("typed");
    act(() => void vi.advanceTimersByTime(200));
    expect([pressed("Bold"), pressed("Italic"), enabled()]).toEqual(["true", "false", expect.arrayContaining(["Undo", "Bold"])]);
    expect(editor.state.doc.textContent).toBe("plain strongx");

    const cases: [string, () => void, boolean, string[]][] = [
      ["read-only", () => {}, true, []],
      ["editable again", () => {}, false, ["Undo", "Bold", "Insert image"]],
      ["into the plain text", () => caret(3), false, ["Undo", "Bold"]],
    ];
    for (const [what, move, readOnly, shown] of cases) {
      move();
      render(readOnly, what);
      expect(enabled(), what).toEqual(shown.length ? expect.arrayContaining(shown) : []);
      expect(host.querySelector(".extra")!.textContent).toBe(what);
    }
    expect(pressed("Bold")).toBe("false");
  });
});
