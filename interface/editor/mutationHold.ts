import { Extension, type Editor } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";

// Editors whose document is held while the session holds work; a destroyed
// editor simply drops out of the weak set.
const heldEditors = new WeakSet<Editor>();

export function setMutationHold(editor: Editor, held: boolean): void {
  if (held) heldEditors.add(editor);
  else heldEditors.delete(editor);
}

export function isMutationHeld(editor: Editor): boolean {
  return heldEditors.has(editor);
}

export const MutationHold = Extension.create({
  name: "mutationHold",
  addProseMirrorPlugins() {
    const editor = this.editor;
    return [
      new Plugin({
        key: new PluginKey("mutationHold"),
        filterTransaction: (tr) => !tr.docChanged || !heldEditors.has(editor),
      }),
    ];
  },
});
