import { Editor, type AnyExtension } from "@tiptap/core";
import type { BlankActivation } from "../editor/changeBlank";
import { BLOCK_CHUNKS } from "../editor/blockChunks";
import { editorExtensions, type EditorSlot, type PrivacySource } from "../editor/extensions";
import { shieldCaretFromReact } from "../editor/reactCaretShield";
import { PrivacyHighlight } from "../privacy/release";
import { privacyScanSource, type PrivacyModeSource } from "../privacy/masking";
import type { DocumentSession } from "../session/documentSession";
import { pastedImagesOf } from "../session/images";
import { LineNumbers } from "./blockNumbers";
import { ComposerScope } from "./composerScope";

// The review's editor: the editor aids' plug-ins with block numbers and the
// composer scope, privacy mode's highlight while it may be on, mounted on the
// session.

export interface ReviewEditorDeps {
  session: DocumentSession;
  slots?: Partial<Record<EditorSlot, AnyExtension[]>>;
  privacySource: PrivacySource | null;
  privacyMode?: PrivacyModeSource;
  element?: HTMLElement;
}

export function createReviewEditor({ session, slots: given, privacySource: source, privacyMode, element }: ReviewEditorDeps): Editor {
  const slots = { ...given };
  slots.lineNumbers = [...(slots.lineNumbers ?? []), LineNumbers];
  slots.composerScope = [...(slots.composerScope ?? []), ComposerScope];
  // While privacy mode may be on, the document shows what a request would mask.
  const privacySource =
    privacyMode && !source?.highlight
      ? { ...source, highlight: PrivacyHighlight.configure({ source: privacyScanSource(session, privacyMode) }) }
      : source;
  const editor = new Editor({
    element: element ?? document.createElement("div"),
    extensions: editorExtensions(
      session.assets,
      privacySource,
      { slots, isKnownComment: (id) => session.read().comments.some((comment) => comment.id === id), pastedImages: pastedImagesOf(session) },
      (activation: BlankActivation) => session.blankActivated(activation),
    ),
    // Empty: the document comes with the session. (Not read as Markdown: the
    // parser's first run would be part of the window's start for nothing.)
    content: "",
    // The framework's "delete" events are not listened to; making them replays every transaction.
    enableCoreExtensions: { delete: false },
    editorProps: { attributes: { class: "doc-editor", "aria-label": "Document", spellcheck: "false" }, blockChunks: BLOCK_CHUNKS },
  });
  shieldCaretFromReact(editor.view.dom);
  session.attach(editor);
  return editor;
}
