import type { Editor } from "@tiptap/core";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import type { ReviewComment } from "../changes/records";
import {
  blankCounts, blankProgressText, blankSpec, blankViewState, normaliseBlankValue, openBlankPopover, previewBlank, type BlankSpec,
} from "./blanks";
import { listBlanks } from "../changes/proposalBlanks";
import { pushPageLayer } from "../ui/dismissStack";
import { placeFloating, viewportSize } from "../ui/floating";

// The popover that fills a blank: mentions from the document, a month picker for
// dates, a field for anything else, and "Leave blank".

export const REFUSED_VALUE = "That can't go in the sentence. Try something shorter.";

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

export interface BlankPopoverProps {
  editor: Editor;
  comments: readonly ReviewComment[];
  /** Sets or clears a blank; false when the value was refused. */
  fillBlank: (commentId: string, blankId: string, value: string | null) => boolean;
}

interface OpenBlank {
  id: string;
  commentId: string;
  value: string | null;
  preview: string | null;
  spec: BlankSpec;
}

// Follows the editor while a blank's popover is open or closing. Without one,
// a keystroke renders nothing here: a render while the editor has the focus
// costs React a walk over the document.
function useEditorVersion(editor: Editor): number {
  const version = useRef(0);
  const subscribe = useCallback(
    (notify: () => void) => {
      let wasOpen = Boolean(blankViewState(editor.state)?.open);
      const onChange = () => {
        const open = Boolean(blankViewState(editor.state)?.open);
        if (!open && !wasOpen) return;
        wasOpen = open;
        version.current++;
        notify();
      };
      editor.on("transaction", onChange);
      return () => {
        editor.off("transaction", onChange);
      };
    },
    [editor],
  );
  return useSyncExternalStore(subscribe, () => version.current);
}

function openBlank(editor: Editor, comments: readonly ReviewComment[]): OpenBlank | null {
  if (editor.isDestroyed || !editor.isEditable) return null;
  const view = blankViewState(editor.state);
  if (!view?.open) return null;
  const blank = listBlanks(editor.state.doc).find((candidate) => candidate.id === view.open);
  const comment = blank?.commentId ? comments.find((candidate) => candidate.id === blank.commentId) : undefined;
  const spec = comment && blankSpec(comment, blank!.id);
  if (!blank || !comment || !spec) return null;
  return { id: blank.id, commentId: comment.id, value: blank.value, preview: view.preview?.id === blank.id ? view.preview.text : null, spec };
}

const mentionHeading = (kind: string) =>
  kind === "person" ? "People in this document" : kind === "date" ? "Your document mentions" : "In this document";

const placeholderOf = (kind: string) => (kind === "person" ? "A name or a role" : kind === "date" ? "e.g. 3 March 2026" : "Type it in");

export function BlankPopover({ editor, comments, fillBlank }: BlankPopoverProps) {
  useEditorVersion(editor);
  const blank = openBlank(editor, comments);
  const [announcement, setAnnouncement] = useState("");
  const openId = blankViewState(editor.state)?.open ?? null;

  // Closes when the blank or its description is gone, or the document became read-only.
  useEffect(() => {
    if (openId && !blank && !editor.isDestroyed) editor.view.dispatch(previewBlank(openBlankPopover(editor.state.tr, null), null));
  });

  const close = useCallback(() => {
    if (editor.isDestroyed) return;
    editor.view.dispatch(openBlankPopover(editor.state.tr, null));
    editor.view.dispatch(previewBlank(editor.state.tr, null));
  }, [editor]);

  const fill = useCallback(
    (target: OpenBlank, value: string | null): boolean => {
      const accepted = fillBlank(target.commentId, target.id, value);
      if (!accepted) return false;
      close();
      const count = blankCounts(editor.state.doc).get(target.commentId);
      setAnnouncement(blankProgressText(count?.open ?? 0, count?.filled ?? 0));
      return true;
    },
    [close, editor, fillBlank],
  );

  return (
    <>
      <div className="blank-popover-announcer" aria-live="polite" style={{ position: "absolute", width: 1, height: 1, overflow: "hidden", clipPath: "inset(50%)" }}>
        {announcement}
      </div>
      {blank && <BlankPanel key={blank.id} editor={editor} blank={blank} onFill={fill} onClose={close} />}
    </>
  );
}

interface PanelProps {
  editor: Editor;
  blank: OpenBlank;
  onFill: (blank: OpenBlank, value: string | null) => boolean;
  onClose: () => void;
}

function BlankPanel({ editor, blank, onFill, onClose }: PanelProps) {
  const panel = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const [typing, setTyping] = useState(false);
  const [typed, setTyped] = useState("");
  const [refused, setRefused] = useState(false);
  const [year, setYear] = useState(() => new Date().getFullYear());
  const { spec } = blank;
  const shown = blank.preview ?? blank.value;

  useEffect(() => pushPageLayer({ element: () => panel.current, dismiss: onClose }), [onClose]);

  useLayoutEffect(() => {
    const anchor = editor.view.dom.querySelector(`[data-blank-id="${CSS.escape(blank.id)}"]`);
    if (!anchor || !panel.current) return;
    const rect = anchor.getBoundingClientRect();
    const next = placeFloating(rect, { width: panel.current.offsetWidth, height: panel.current.offsetHeight }, viewportSize(), 4);
    if (!position || next.left !== position.left || next.top !== position.top) setPosition(next);
  });

  const preview = (text: string | null) => {
    if (!editor.isDestroyed) editor.view.dispatch(previewBlank(editor.state.tr, text === null ? null : { id: blank.id, text }));
  };
  const choose = (value: string | null) => {
    if (!onFill(blank, value)) setRefused(true);
  };
  const chipProps = (value: string) => ({
    type: "button" as const,
    "aria-pressed": value === blank.value,
    onMouseEnter: () => preview(value),
    onMouseLeave: () => preview(null),
    onFocus: () => preview(value),
    onBlur: () => preview(null),
    onClick: () => choose(value),
  });
  const monthKeys = (event: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...event.currentTarget.querySelectorAll<HTMLButtonElement>("button")];
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const moves: Record<string, number> = { ArrowLeft: (index + 11) % 12, ArrowRight: (index + 1) % 12, Home: 0, End: 11 };
    if (index < 0 || !(event.key in moves)) return;
    event.preventDefault();
    buttons[moves[event.key]!]!.focus();
  };
  const headingId = `blank-popover-${blank.id}`;

  return (
    <div
      ref={panel}
      className="blank-popover"
      role="dialog"
      aria-labelledby={headingId}
      style={{ position: "fixed", left: position?.left ?? -9999, top: position?.top ?? 0, zIndex: 40 }}
    >
      <div className="blank-popover-question">
        <span id={headingId} className="blank-popover-heading" role="heading" aria-level={2}>
          {spec.question}
        </span>{" "}
        <b className="blank-popover-value" aria-live="polite">
          {shown ?? "\u00a0"}
        </b>
      </div>
      {spec.mentions.length > 0 && (
        <div className="blank-popover-mentions">
          <div className="blank-popover-subheading">{mentionHeading(spec.kind)}</div>
          {spec.mentions.map((mention) => (
            <button key={mention} className="blank-chip" {...chipProps(mention)}>
              {mention}
            </button>
          ))}
        </div>
      )}
      {spec.kind === "date" && (
        <div className="blank-popover-months">
          <div className="blank-popover-year">
            {spec.mentions.length > 0 ? "or pick a month in" : "Pick a month in"}{" "}
            <button type="button" aria-label="Previous year" onClick={() => setYear(year - 1)}>
              ‹
            </button>
            <span>{year}</span>
            <button type="button" aria-label="Next year" onClick={() => setYear(year + 1)}>
              ›
            </button>
          </div>
          <div role="group" aria-label={`Months in ${year}`} className="blank-month-grid" onKeyDown={monthKeys}>
            {MONTHS.map((month) => {
              const value = `${month} ${year}`;
              return (
                <button key={month} className="blank-month" aria-label={value} {...chipProps(value)}>
                  {month[0]}
                </button>
              );
            })}
          </div>
        </div>
      )}
      {typing ? (
        <input
          className="blank-popover-input"
          autoFocus
          placeholder={placeholderOf(spec.kind)}
          inputMode={spec.kind === "number" ? "decimal" : undefined}
          aria-label={`${spec.question} Type the answer, then press Enter.`}
          value={typed}
          onChange={(event) => {
            setTyped(event.target.value);
            setRefused(false);
            preview(normaliseBlankValue(event.target.value));
          }}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.nativeEvent.isComposing || typed.trim() === "") return;
            event.preventDefault();
            choose(normaliseBlankValue(typed) ?? typed);
          }}
        />
      ) : (
        <button type="button" className="blank-chip blank-chip-other" onClick={() => setTyping(true)}>
          + {spec.kind === "person" ? "Someone else" : "Something else"}
        </button>
      )}
      {blank.value !== null && (
        <button type="button" className="blank-chip blank-chip-clear" onClick={() => choose(null)}>
          Leave blank
        </button>
      )}
      {refused && (
        <div className="blank-popover-refused" role="alert">
          {REFUSED_VALUE}
        </div>
      )}
    </div>
  );
}
