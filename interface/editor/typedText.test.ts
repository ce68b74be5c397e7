import { Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { afterEach, describe, expect, it } from "vitest";
import { editorExtensions } from "./extensions";
import { setMutationHold } from "./mutationHold";

let editor: Editor | null = null;
afterEach(() => {
  editor?.destroy();
  editor = null;
});

function mount(content: unknown[]): Editor {
  const element = document.createElement("div");
  document.body.append(element);
  editor = new Editor({ element, extensions: editorExtensions(), content: { type: "doc", content } as never });
  return editor;
}

/** A keypress as the browser sends it for a printable key; the test DOM's events have no character code of their own. */
function press(target: Editor, char: string, init: KeyboardEventInit & { charCode?: number } = {}): KeyboardEvent {
  const event = new KeyboardEvent("keypress", { key: char, bubbles: true, cancelable: true, ...init });
  Object.defineProperty(event, "charCode", { value: init.charCode ?? char.codePointAt(0) });
  target.view.dom.dispatchEvent(event);
  return event;
}

function caretAt(target: Editor, pos: number): void {
  target.view.focus();
  target.commands.setTextSelection(pos);
}

const runs = (target: Editor) => target.getJSON().content![0]!.content;
const paragraph = (...content: unknown[]) => ({ type: "paragraph", content });
const bold = (text: string) => ({ type: "text", text, marks: [{ type: "bold" }] });

describe("typing a character", () => {
  it("inserts it at the caret as a transaction, with the marks there, and the page shows it", () => {
    const ed = mount([paragraph({ type: "text", text: "ab " }, bold("cd"))]);
    caretAt(ed, 5); // between c and d
    const event = press(ed, "x");
    expect(event.defaultPrevented).toBe(true);
    expect(runs(ed)).toEqual([{ type: "text", text: "ab " }, bold("cxd")]);
    expect(ed.view.dom.textContent).toBe("ab cxd");
    expect(ed.state.selection.head).toBe(6);
    // The page's caret follows, so the next key is typed after the first.
    press(ed, "y");
    press(ed, "😀");
    expect(ed.state.doc.textContent).toBe("ab cxy😀d");
  });

  it("takes marks set for the next character and replaces a selection within the block", () => {
    const ed = mount([paragraph({ type: "text", text: "one two" })]);
    caretAt(ed, 8);
    ed.commands.toggleBold();
    press(ed, "!");
    expect(runs(ed)).toEqual([{ type: "text", text: "one two" }, bold("!")]);
    ed.commands.setTextSelection({ from: 1, to: 4 });
    press(ed, "1");
    expect(ed.state.doc.textContent).toBe("1 two!");
  });

  it("runs the typing shortcuts, as typing through the page does", () => {
    const ed = mount([paragraph()]);
    caretAt(ed, 1);
    press(ed, "#");
    press(ed, " ");
    expect(ed.state.doc.firstChild!.type.name).toBe("heading");
    expect(ed.state.doc.textContent).toBe("");
  });

  it.each([
    ["with Alt", { altKey: true }, "abc"],
    ["with Ctrl", { ctrlKey: true }, "abc"],
    ["with Meta", { metaKey: true }, "abc"],
    ["with Alt and Meta", { altKey: true, metaKey: true }, "abc"],
    ["as AltGr sent as Ctrl+Alt", { ctrlKey: true, altKey: true }, "axbc"],
  ])("types nothing for a key pressed %s, except AltGr's characters", (_, init, typed) => {
    const ed = mount([paragraph({ type: "text", text: "abc" })]);
    caretAt(ed, 2);
    press(ed, "x", init);
    expect(ed.state.doc.textContent).toBe(typed);
  });

  it.each([
    ["while composing", { isComposing: true }],
    ["as half a surrogate pair", { charCode: 0xd83d }],
  ])("leaves a key pressed %s to the browser", (_, init) => {
    const ed = mount([paragraph({ type: "text", text: "abc" })]);
    caretAt(ed, 2);
    const event = press(ed, "x", init);
    expect(event.defaultPrevented).toBe(false);
    expect(ed.state.doc.textContent).toBe("abc");
  });

  it("leaves the key to the browser when the page's selection is not the one the editor holds", () => {
    const ed = mount([paragraph({ type: "text", text: "first" }), paragraph({ type: "text", text: "second" })]);
    caretAt(ed, 2);
    // A click the editor has not yet read: the page's caret is in the second block.
    const unreported = (event: Event) => event.stopImmediatePropagation();
    window.addEventListener("selectionchange", unreported, true);
    document.getSelection()!.collapse(ed.view.dom.querySelectorAll("p")[1]!.firstChild!, 3);
    window.removeEventListener("selectionchange", unreported, true);
    const event = press(ed, "x");
    expect(event.defaultPrevented).toBe(false);
    expect(ed.state.doc.textContent).toBe("firstsecond");
  });

  // The editor's selection against one the page holds unreported: [anchor, head] in "abcdef", page null for the same one.
  it.each([
    ["a caret on the page, a range in the editor", [2, 5], [2, 2], false],
    ["a range on the page, a caret in the editor", [2, 2], [2, 5], false],
    ["the range backwards on the page", [2, 5], [5, 2], false],
    ["a range on the page from elsewhere to the editor's head", [2, 5], [3, 5], false],
    ["another caret on the page", [3, 3], [4, 4], false],
    ["the same range on both", [2, 5], null, true],
    ["the same backward range on both", [5, 2], null, true],
    ["the same caret on both", [3, 3], null, true],
  ] as const)("with %s, types only when they agree", (_, [anchor, head], page, typed) => {
    const ed = mount([paragraph({ type: "text", text: "abcdef" })]);
    ed.view.focus();
    ed.commands.setTextSelection({ from: anchor, to: head });
    if (anchor > head) ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, anchor, head)));
    if (page) {
      const unreported = (event: Event) => event.stopImmediatePropagation();
      window.addEventListener("selectionchange", unreported, true);
      const text = ed.view.dom.querySelector("p")!.firstChild!;
      document.getSelection()!.setBaseAndExtent(text, page[0] - 1, text, page[1] - 1);
      window.removeEventListener("selectionchange", unreported, true);
    }
    const event = press(ed, "x");
    expect(event.defaultPrevented).toBe(typed);
    const [from, to] = [Math.min(anchor, head), Math.max(anchor, head)];
    expect(ed.state.doc.textContent).toBe(typed ? `${"abcdef".slice(0, from - 1)}x${"abcdef".slice(to - 1)}` : "abcdef");
  });

  it("types nothing while the document is held", () => {
    const ed = mount([paragraph({ type: "text", text: "abc" })]);
    caretAt(ed, 2);
    setMutationHold(ed, true);
    const event = press(ed, "x");
    expect(event.defaultPrevented).toBe(true);
    expect(ed.state.doc.textContent).toBe("abc");
    expect(ed.view.dom.textContent).toBe("abc");
  });
});

describe("the view's write of a text it changed", () => {
  // The view writes only the span that differs, so the browser keeps the rest
  // of the text node as it was laid out and a caret in it stays where it was.
  // Text inserted at the page's caret goes in after the character before it,
  // with a copy of that character taken out again, so that a browser's caret
  // moves on past it (the test DOM's selection does not follow edits: where
  // the caret ends is checked in Chromium, tests/page/typing.test.mjs).
  type Write = [string, number, number | string, string?];
  const cases: { name: string; before: string; at: number; edit: (ed: Editor) => void; after: string; written: Write[] }[] = [
    { name: "a character typed in the middle", before: "abcdef", at: 4, edit: (ed) => press(ed, "x"), after: "abcxdef", written: [["insertData", 2, "cx"], ["deleteData", 4, 1]] },
    { name: "a character typed at the end", before: "abc", at: 4, edit: (ed) => press(ed, "x"), after: "abcx", written: [["insertData", 2, "cx"], ["deleteData", 4, 1]] },
    { name: "a character typed after the same character", before: "aaaa", at: 4, edit: (ed) => press(ed, "a"), after: "aaaaa", written: [["insertData", 2, "aa"], ["deleteData", 4, 1]] },
    { name: "a character typed before the same character", before: "abbc", at: 2, edit: (ed) => press(ed, "b"), after: "abbbc", written: [["insertData", 0, "ab"], ["deleteData", 2, 1]] },
    { name: "a character beyond the basic plane", before: "ab", at: 2, edit: (ed) => press(ed, "😀"), after: "a😀b", written: [["insertData", 0, "a😀"], ["deleteData", 3, 1]] },
    // Nothing lies before the caret to insert after: the view sets the caret.
    { name: "a character typed at the start", before: "abc", at: 1, edit: (ed) => press(ed, "x"), after: "xabc", written: [["replaceData", 0, 0, "x"]] },
    { name: "a character deleted", before: "abcdef", at: 4, edit: (ed) => ed.commands.deleteRange({ from: 3, to: 4 }), after: "abdef", written: [["replaceData", 2, 1, ""]] },
    { name: "a word replaced", before: "one two three", at: 4, edit: (ed) => ed.commands.insertContentAt({ from: 5, to: 8 }, "2"), after: "one 2 three", written: [["replaceData", 4, 3, "2"]] },
    { name: "text inserted away from the caret", before: "end", at: 4, edit: (ed) => ed.commands.insertContentAt(1, "the "), after: "the end", written: [["replaceData", 0, 0, "the "]] },
  ];
  it.each(cases)("$name writes only that span into the same text node", ({ before, at, edit, after, written }) => {
    const ed = mount([paragraph({ type: "text", text: before })]);
    caretAt(ed, at);
    const node = ed.view.dom.querySelector("p")!.firstChild as Text;
    const writes: Write[] = [];
    for (const method of ["replaceData", "insertData", "deleteData"] as const) {
      const write = (node[method] as (...args: unknown[]) => void).bind(node);
      (node as unknown as Record<string, unknown>)[method] = (...args: unknown[]) => {
        writes.push([method, ...args] as Write);
        write(...args);
      };
    }
    edit(ed);
    expect(ed.view.dom.querySelector("p")!.firstChild).toBe(node);
    expect(node.nodeValue).toBe(after);
    expect(writes).toEqual(written);
  });
});
