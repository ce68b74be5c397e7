import { Extension } from "@tiptap/core";
import { Plugin, PluginKey, TextSelection } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";
import { isCommandKeyPress } from "../ui/modifiedKeys";

// A typed character goes into the document as a transaction instead of
// through the browser's own text insertion. The browser's insertion forces a
// layout and recounts the text before the caret for input methods, then the
// view reads the changed DOM back; in a long document that costs more than the
// transaction. The view's own keypress handling does the same for selections
// that span blocks; this covers the caret and selections within one block.
// A command key press (Alt, Ctrl or Meta, AltGr aside) types nothing at all.
// Composition, line breaks and surrogate halves keep the
// native path, and so does any keystroke where the page's selection is not
// the one the editor holds (the browser has not yet reported a click, say).
export function insertTypedText(view: EditorView, event: KeyboardEvent): boolean {
  if (view.composing || event.isComposing || !event.charCode || isCommandKeyPress(event)) return false;
  if (event.target !== view.dom) return false;
  // Some layouts send a character beyond the basic plane as two keypresses;
  // the browser's insertion puts the halves together.
  if (event.charCode >= 0xd800 && event.charCode <= 0xdfff) return false;
  const text = String.fromCodePoint(event.charCode);
  if (/[\r\n]/.test(text)) return false;
  const selection = view.state.selection;
  if (!(selection instanceof TextSelection) || !selection.$from.parent.inlineContent || !selectionMatchesPage(view, selection)) return false;
  const { from, to } = selection;
  const insert = () => view.state.tr.insertText(text).scrollIntoView();
  if (!view.someProp("handleTextInput", (handle) => handle(view, from, to, text, insert))) view.dispatch(insert());
  return true;
}

function selectionMatchesPage(view: EditorView, selection: TextSelection): boolean {
  const page = view.dom.ownerDocument.getSelection();
  if (!page?.anchorNode || !page.focusNode || !view.dom.contains(page.anchorNode)) return false;
  try {
    const anchor = view.posAtDOM(page.anchorNode, page.anchorOffset);
    if (anchor !== selection.anchor) return false;
    // A caret (the usual case while typing) is one point, looked up once.
    if (page.isCollapsed) return anchor === selection.head;
    return view.dom.contains(page.focusNode) && view.posAtDOM(page.focusNode, page.focusOffset) === selection.head;
  } catch {
    return false;
  }
}

export const TypedText = Extension.create({
  name: "typedText",
  // After every other extension's key handling.
  priority: 1,
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey("typedText"),
        // Handled without inserting: the view then keeps the browser from typing it too.
        props: { handleKeyPress: (view, event) => isCommandKeyPress(event) || insertTypedText(view, event) },
      }),
    ];
  },
});
