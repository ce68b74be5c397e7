import { Extension } from "@tiptap/core";
import { Plugin, PluginKey, TextSelection } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";

type Box = { left: number; right: number; top: number; bottom: number };

// Every typed character asks the view to scroll the caret into view. The
// view's own scrolling measures every element from the caret up to the page,
// each with its computed style, even when nothing needs to move; while the
// caret is already in view of every element that could scroll, there is
// nothing for it to do. Only a collapsed text caret is checked; anything
// else, or a caret outside any box, takes the view's own scrolling.
export function caretInView(view: EditorView): boolean {
  const { selection } = view.state;
  if (!(selection instanceof TextSelection) || !selection.empty) return false;
  let caret: Box;
  try {
    caret = view.coordsAtPos(selection.head, 1);
  } catch {
    return false;
  }
  if (caret.bottom <= caret.top && caret.left === 0) return false;
  const doc = view.dom.ownerDocument;
  for (let element: Element | null = view.dom; element && element !== doc.body; element = element.parentElement) {
    const style = getComputedStyle(element);
    // Only an element that clips can be scrolled; the view stops at a fixed or sticky one.
    if ((style.overflowX !== "visible" || style.overflowY !== "visible") && !inside(caret, visibleBox(element as HTMLElement))) return false;
    if (style.position === "fixed" || style.position === "sticky") return true;
  }
  const viewport = doc.defaultView?.visualViewport;
  const width = viewport ? viewport.width : doc.documentElement.clientWidth;
  const height = viewport ? viewport.height : doc.documentElement.clientHeight;
  return inside(caret, { left: 0, top: 0, right: width, bottom: height });
}

// The element's box without its scroll bars, as the view measures it.
function visibleBox(element: HTMLElement): Box {
  const rect = element.getBoundingClientRect();
  const scaleX = rect.width / element.offsetWidth || 1;
  const scaleY = rect.height / element.offsetHeight || 1;
  return { left: rect.left, right: rect.left + element.clientWidth * scaleX, top: rect.top, bottom: rect.top + element.clientHeight * scaleY };
}

function inside(caret: Box, box: Box): boolean {
  return caret.top >= box.top && caret.bottom <= box.bottom && caret.left >= box.left && caret.right <= box.right;
}

export const CaretInView = Extension.create({
  name: "caretInView",
  addProseMirrorPlugins() {
    return [new Plugin({ key: new PluginKey("caretInView"), props: { handleScrollToSelection: caretInView } })];
  },
});
