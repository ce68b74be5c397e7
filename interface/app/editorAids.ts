import type { AnyExtension } from "@tiptap/core";
import type { EditorSlot } from "../editor/extensions";

/**
 * The plug-ins the editor aids contribute to the window's editor, by slot. Each
 * aid adds its line here; the review controller adds block numbers and the
 * composer scope to theirs.
 */
export function editorAidSlots(): Partial<Record<EditorSlot, AnyExtension[]>> {
  return {};
}
