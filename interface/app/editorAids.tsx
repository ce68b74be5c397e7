import type { AnyExtension, Editor } from "@tiptap/core";
import { useCallback, useEffect, useSyncExternalStore, type JSX } from "react";
import type { DocumentSession } from "../session/documentSession";
import type { BlankAnchorHooks } from "../session/sessionServices";
import { BlankPopover } from "../editor/BlankPopover";
import { HeldBlanks, blankAnchorServices } from "../editor/blankAnchors";
import { ChangeBlankView, normaliseBlankValue, openBlankCount, setBlankValue, toggleBlankPopover } from "../editor/blanks";
import type { BlankActivation } from "../editor/changeBlank";
import { MermaidPreviews } from "../editor/diagrams";
import { TemplateDirectivePaste, TemplateStructureGuard } from "../editor/directives";
import { privacyEditorPlugins } from "../privacy/privacyPlugins";
import type { EditorSlot } from "../editor/extensions";
import { TemplateQuestionMarkers } from "../editor/questionMarkers";
import { SpellingMenu, SpellMenuStore } from "../editor/SpellingMenu";
import { Spellcheck, suggestionsFor } from "../editor/spell";
import "../editor/aids.css";

// Everything the editor's aids bring: the plugins for the editor's slots, the
// blank anchors the session saves, and the two floating views.

export interface EditorAidsOptions {
  /** Whether the open document is a template being written (pasted directives stay directives). */
  isTemplateSource?: () => boolean;
  /** Whether the open document is bound to a template (its headings are guarded). */
  isTemplateBound?: () => boolean;
  onQuestionMarker?: (activation: { questionId: string; locationId: string }) => void;
  /** Who has the document open (for example the session id and controller); a menu choice made after it changed does nothing. */
  documentContext?: () => unknown;
}

export interface EditorAids {
  /** The `slots` option of `editorExtensions`. */
  slots: Partial<Record<EditorSlot, AnyExtension[]>>;
  /** The blank-activation callback of `editorExtensions`: toggles the blank's popover. */
  onBlankActivate: (activation: BlankActivation) => void;
  /** The session's blank-anchor services. */
  blankAnchors: BlankAnchorHooks;
  /** The fill popover of the open blank; mount once beside the editor. */
  BlankFillPopover: (props: { session: DocumentSession }) => JSX.Element | null;
  /** The spelling menu of a right-clicked word; mount once beside the editor. */
  SpellingSuggestions: (props: { editor: Editor }) => JSX.Element | null;
}

/** Sets or clears a blank the way the review controller does; false when refused. */
export function fillBlankInSession(session: DocumentSession, commentId: string, blankId: string, value: string | null): boolean {
  const editor = session.editor;
  if (!editor || editor.isDestroyed) return false;
  const normalised = value === null ? null : normaliseBlankValue(value);
  if (value !== null && normalised === null) return false;
  if (!setBlankValue(editor, blankId, normalised)) return false;
  const comment = session.read().comments.find((candidate) => candidate.id === commentId);
  if (comment?.notice?.startsWith("Fill the") && openBlankCount(editor.state.doc, commentId) === 0) {
    session.dispatch({ type: "patch", id: commentId, patch: { notice: undefined } });
  }
  return true;
}

export function editorAids(options: EditorAidsOptions = {}): EditorAids {
  const menu = new SpellMenuStore(options.documentContext);
  let activate: ((activation: BlankActivation) => void) | null = null;

  function BlankFillPopover({ session }: { session: DocumentSession }) {
    const subscribe = useCallback((listener: () => void) => session.subscribe(listener), [session]);
    // Only the comments: the session commits at every keystroke, and a render
    // while the editor has the focus costs React a walk over the document.
    const comments = useSyncExternalStore(subscribe, () => session.getSnapshot().comments);
    const editor = session.editor;
    useEffect(() => {
      if (!editor) return;
      const handler = (activation: BlankActivation) => toggleBlankPopover(editor, activation);
      activate = handler;
      return () => {
        if (activate === handler) activate = null;
      };
    }, [editor]);
    const fill = useCallback((commentId: string, blankId: string, value: string | null) => fillBlankInSession(session, commentId, blankId, value), [session]);
    if (!editor || editor.isDestroyed) return null;
    return <BlankPopover editor={editor} comments={comments} fillBlank={fill} />;
  }

  function SpellingSuggestions({ editor }: { editor: Editor }) {
    const suggest = useCallback((word: string) => suggestionsFor(editor, word), [editor]);
    return <SpellingMenu editor={editor} store={menu} suggest={suggest} />;
  }

  return {
    slots: {
      codeBlock: [MermaidPreviews],
      templateDirective: [TemplateDirectivePaste.configure({ isTemplateSource: options.isTemplateSource ?? (() => false) })],
      blanks: [ChangeBlankView, HeldBlanks],
      privacy: privacyEditorPlugins(),
      spellcheck: [Spellcheck.configure({ openMenu: menu.open })],
      template: [
        TemplateStructureGuard.configure({ isBound: options.isTemplateBound ?? (() => false) }),
        TemplateQuestionMarkers.configure({ onActivate: options.onQuestionMarker ?? null }),
      ],
    },
    onBlankActivate: (activation) => activate?.(activation),
    blankAnchors: blankAnchorServices,
    BlankFillPopover,
    SpellingSuggestions,
  };
}
