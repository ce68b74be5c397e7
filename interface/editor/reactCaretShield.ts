// Before every commit React records the caret of a focused contenteditable as
// character offsets, walking every text node of the element up to the caret;
// in a long document that walk costs more than the whole keystroke. React
// recognises such an element by its `contentEditable` property being "true",
// so the editor's root answers with what the attribute means without that
// word. The browser reads the attribute, not the property, so editing is
// untouched; the editor restores its own selection after a render, so React's
// record was never needed.
export function shieldCaretFromReact(dom: HTMLElement): void {
  const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "contentEditable");
  if (!own?.get || !own.set) return;
  const { get, set } = own;
  Object.defineProperty(dom, "contentEditable", {
    configurable: true,
    get() {
      const value = get.call(this) as string;
      return value === "true" ? "inherit-true" : value;
    },
    set(value: string) {
      set.call(this, value);
    },
  });
}
