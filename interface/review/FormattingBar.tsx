import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { Selection } from "@tiptap/pm/state";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { useDismissLayer } from "../ui/dismissStack";
import { useReturnFocus } from "../ui/focusTrap";
import { placeFloating, viewportSize } from "../ui/floating";
import { Icon, type IconName } from "../ui/icons";
import { insertTemplateDirective } from "../editor/directives";
import { formatShortcut } from "../session/fileLayer";
import { SECTION_METADATA_ACCESSIBLE_NAME, SECTION_METADATA_LABEL, sectionMetadataTarget } from "../formats/sectionMetadata";

// The toolbar above the document. A button is enabled when its command could run
// now (asked with `can()`, without running it); no button takes the focus.

interface BarButton {
  key: string;
  title: string;
  label: IconName | string;
  run: (editor: Editor) => boolean;
  can: (editor: Editor) => boolean;
  pressed?: (editor: Editor) => boolean;
}

const chain = (editor: Editor) => editor.chain().focus();
// A press on a button leaves the focus in the document.
const keep = (event: React.MouseEvent) => event.preventDefault();
// Labels by platform: "Ctrl+B" on Linux and Windows, "⌘B" on a Mac.
const keys = formatShortcut;
const level = (n: 1 | 2 | 3) => ({
  key: `h${n}`,
  title: `Heading ${n} (${keys(String(n), undefined, false, true)})`,
  label: `H${n}`,
  run: (e: Editor) => chain(e).toggleHeading({ level: n }).run(),
  can: (e: Editor) => e.can().toggleHeading({ level: n }),
  pressed: (e: Editor) => e.isActive("heading", { level: n }),
});

const GROUPS: BarButton[][] = [
  [
    { key: "undo", title: `Undo (${keys("Z")})`, label: "undo", run: (e) => chain(e).undo().run(), can: (e) => e.can().undo() },
    { key: "redo", title: `Redo (${keys("Z", undefined, true)})`, label: "redo", run: (e) => chain(e).redo().run(), can: (e) => e.can().redo() },
  ],
  [level(1), level(2), level(3)],
  [
    { key: "bold", title: `Bold (${keys("B")})`, label: "bold", run: (e) => chain(e).toggleBold().run(), can: (e) => e.can().toggleBold(), pressed: (e) => e.isActive("bold") },
    { key: "italic", title: `Italic (${keys("I")})`, label: "italic", run: (e) => chain(e).toggleItalic().run(), can: (e) => e.can().toggleItalic(), pressed: (e) => e.isActive("italic") },
    { key: "strike", title: `Strikethrough (${keys("X", undefined, true)})`, label: "strike", run: (e) => chain(e).toggleStrike().run(), can: (e) => e.can().toggleStrike(), pressed: (e) => e.isActive("strike") },
    { key: "code", title: `Inline code (${keys("E")})`, label: "code", run: (e) => chain(e).toggleCode().run(), can: (e) => e.can().toggleCode(), pressed: (e) => e.isActive("code") },
  ],
  [
    { key: "bulletList", title: `Bulleted list (${keys("8", undefined, true)})`, label: "bulletList", run: (e) => chain(e).toggleBulletList().run(), can: (e) => e.can().toggleBulletList(), pressed: (e) => e.isActive("bulletList") },
    { key: "orderedList", title: `Numbered list (${keys("7", undefined, true)})`, label: "orderedList", run: (e) => chain(e).toggleOrderedList().run(), can: (e) => e.can().toggleOrderedList(), pressed: (e) => e.isActive("orderedList") },
  ],
  [
    { key: "blockquote", title: `Quote (${keys("B", undefined, true)})`, label: "blockquote", run: (e) => chain(e).toggleBlockquote().run(), can: (e) => e.can().toggleBlockquote(), pressed: (e) => e.isActive("blockquote") },
    { key: "codeBlock", title: `Code block (${keys("C", undefined, false, true)})`, label: "codeBlock", run: (e) => chain(e).toggleCodeBlock().run(), can: (e) => e.can().toggleCodeBlock(), pressed: (e) => e.isActive("codeBlock") },
    { key: "rule", title: "Horizontal rule", label: "rule", run: (e) => chain(e).setHorizontalRule().run(), can: (e) => e.can().setHorizontalRule() },
  ],
];

export interface BarStates {
  /** Per group, per button: whether it shows pressed (undefined when it has no pressed state) and whether it is enabled. */
  buttons: { pressed: boolean | undefined; enabled: boolean }[][];
  linkEnabled: boolean;
  linkPressed: boolean;
}

/** What the bar shows for the editor's state. */
export function barStates(editor: Editor, readOnly: boolean): BarStates {
  return {
    buttons: GROUPS.map((group) => group.map((button) => ({ pressed: button.pressed?.(editor), enabled: !readOnly && button.can(editor) }))),
    linkEnabled: !readOnly && canLink(editor),
    linkPressed: editor.isActive("link"),
  };
}

// The command checks look at the document around the selection, which at the
// document's top level means every block before it: too much for every
// keystroke in a long document. While typing (the document changes under a
// caret) the bar keeps its states and follows once typing pauses; any other
// change is followed at once.
const TYPING_SETTLE_MS = 120;

interface ComputedStates {
  doc: PmNode;
  selection: Selection;
  readOnly: boolean;
  states: BarStates;
}

function useBarStates(editor: Editor, readOnly: boolean): BarStates {
  const last = useRef<ComputedStates | null>(null);
  const settled = useRef(false);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const { doc, selection } = editor.state;
  const prev = last.current;
  const typing = !settled.current && prev !== null && prev.doc !== doc && prev.readOnly === readOnly && selection.empty && prev.selection.empty;
  if (!typing && !(prev && prev.doc === doc && prev.readOnly === readOnly && prev.selection.eq(selection))) {
    last.current = { doc, selection, readOnly, states: barStates(editor, readOnly) };
    settled.current = false;
  }
  useEffect(() => {
    if (!typing) return;
    const timer = setTimeout(() => {
      settled.current = true;
      rerender();
    }, TYPING_SETTLE_MS);
    return () => clearTimeout(timer);
  });
  return last.current!.states;
}

export function canLink(editor: Editor): boolean {
  const { selection } = editor.state;
  return (!selection.empty || editor.isActive("link")) && editor.can().setLink({ href: "https://example.com" });
}

export interface FormattingBarProps {
  editor: Editor;
  readOnly: boolean;
  /** The file layer's image insertion ("Choose file…"). */
  insertImage: () => void;
  /** What the shell adds, shown as a seventh group. */
  extra?: ReactNode;
  /** Raised on editor changes, so the pressed and enabled states follow. */
  version: number;
  /** Whether the document is a template being written; it then offers section metadata. */
  templateAuthoring?: boolean;
}

type PopoverKind = "link" | "image";

export function FormattingBar({ editor, readOnly, insertImage, extra, version, templateAuthoring = false }: FormattingBarProps) {
  void version;
  const [popover, setPopover] = useState<PopoverKind | null>(null);
  const states = useBarStates(editor, readOnly);
  const { linkEnabled } = states;
  const linkEnabledRef = useRef(linkEnabled);
  linkEnabledRef.current = linkEnabled;

  useEffect(() => {
    if (readOnly) setPopover(null);
  }, [readOnly]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== "k" || !(event.ctrlKey || event.metaKey) || event.shiftKey || event.altKey) return;
      if (!editor.view.hasFocus() || !linkEnabledRef.current) return;
      event.preventDefault();
      setPopover("link");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [editor]);

  // The buttons change only with their states, which typing keeps: the bar
  // renders at every transaction, but its buttons are not made again then.
  const buttons = useMemo(
    () => (
      <>
        {GROUPS.map((group, index) => (
          <div className="toolbar-group" key={index}>
            {group.map((button, place) => {
              const { pressed, enabled } = states.buttons[index]![place]!;
              return (
                <button
                  key={button.key}
                  type="button"
                  className="tool-button"
                  title={button.title}
                  aria-label={button.title}
                  aria-pressed={button.pressed ? Boolean(pressed) : undefined}
                  disabled={!enabled}
                  tabIndex={-1}
                  onMouseDown={keep}
                  onClick={() => button.run(editor)}
                >
                  {button.label.length <= 2 ? button.label : <Icon name={button.label as IconName} />}
                </button>
              );
            })}
          </div>
        ))}
        <div className="toolbar-group">
          <button
            type="button" className="tool-button" title={`Link (${keys("K")})`} aria-label={`Link (${keys("K")})`} aria-pressed={states.linkPressed}
            disabled={!states.linkEnabled} tabIndex={-1} onMouseDown={keep} onClick={() => setPopover("link")}
          >
            <Icon name="link" />
          </button>
          <button
            type="button" className="tool-button" title="Insert image" aria-label="Insert image" disabled={readOnly} tabIndex={-1}
            onMouseDown={keep} onClick={() => setPopover("image")}
          >
            <Icon name="image" />
          </button>
        </div>
      </>
    ),
    [editor, readOnly, states],
  );
  return (
    <div className="formatting-bar" role="toolbar" aria-label="Formatting">
      {buttons}
      {templateAuthoring && (
        <div className="toolbar-group">
          <SectionMetadataButton editor={editor} readOnly={readOnly} />
        </div>
      )}
      {extra && <div className="toolbar-group">{extra}</div>}
      {popover && !readOnly && (
        <LinkImagePopover kind={popover} editor={editor} onClose={() => setPopover(null)} onChooseFile={() => (setPopover(null), insertImage())} />
      )}
    </div>
  );
}

/** Gives the caret's section an id: a section directive right under its heading. */
function SectionMetadataButton({ editor, readOnly }: { editor: Editor; readOnly: boolean }) {
  const target = sectionMetadataTarget(editor.state.doc, editor.state.selection.from);
  return (
    <button
      type="button"
      className="tool-button"
      title={target.hint}
      aria-label={SECTION_METADATA_ACCESSIBLE_NAME}
      disabled={readOnly || !target.ok}
      tabIndex={-1}
      onMouseDown={(event) => event.preventDefault()}
      onClick={() => {
        const current = sectionMetadataTarget(editor.state.doc, editor.state.selection.from);
        if (current.ok) insertTemplateDirective(editor, current.body, current.pos);
      }}
    >
      {SECTION_METADATA_LABEL}
    </button>
  );
}

export const INLINE_IMAGE_MESSAGE = "That is an inline image. Use Choose file… so the document stores it as an asset.";

function LinkImagePopover({ kind, editor, onClose, onChooseFile }: { kind: PopoverKind; editor: Editor; onClose: () => void; onChooseFile: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const inLink = kind === "link" && editor.isActive("link");
  const [value, setValue] = useState(() => (kind === "link" ? String(editor.getAttributes("link").href ?? "") : ""));
  const [message, setMessage] = useState<string | null>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  useDismissLayer(true, ref, onClose);
  useReturnFocus(true);

  useLayoutEffect(() => {
    const coords = editor.view.coordsAtPos(editor.state.selection.from);
    const size = { width: ref.current?.offsetWidth ?? 320, height: ref.current?.offsetHeight ?? 110 };
    setPosition(placeFloating(coords, size, viewportSize(), 8));
  }, [editor]);
  const focusedOnce = useRef(false);
  useEffect(() => {
    if (!position || focusedOnce.current) return;
    focusedOnce.current = true;
    field.current?.focus();
    field.current?.select();
  }, [position]);

  const submit = () => {
    const address = value.trim();
    if (address === "") return;
    if (kind === "link") {
      editor.chain().focus().extendMarkRange("link").setLink({ href: address }).run();
      onClose();
      return;
    }
    if (/^data:/i.test(address)) {
      setMessage(INLINE_IMAGE_MESSAGE);
      return;
    }
    editor.chain().focus().insertContent({ type: "image", attrs: { src: address } }).run();
    onClose();
  };

  return (
    <div
      ref={ref}
      className="link-popover floating-panel"
      role="dialog"
      aria-label={kind === "link" ? "Link" : "Insert image"}
      style={position ? { left: position.left, top: position.top } : { visibility: "hidden" }}
    >
      <input
        ref={field}
        className="text-field"
        value={value}
        placeholder={kind === "link" ? "https://example.com" : "Image address"}
        aria-label={kind === "link" ? "Link address" : "Image address"}
        onChange={(event) => setValue(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            submit();
          }
        }}
      />
      {message && <p className="popover-message" role="alert">{message}</p>}
      <div className="button-row">
        {kind === "image" && (
          <button type="button" className="button" onClick={onChooseFile}>
            Choose file…
          </button>
        )}
        {inLink && (
          <button type="button" className="button" onClick={() => (editor.chain().focus().extendMarkRange("link").unsetLink().run(), onClose())}>
            Remove
          </button>
        )}
        <button type="button" className="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button primary" disabled={value.trim() === ""} onClick={submit}>
          {kind === "link" ? "Apply" : "Insert"}
        </button>
      </div>
    </div>
  );
}
