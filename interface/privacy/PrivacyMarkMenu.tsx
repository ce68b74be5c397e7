import type { Editor } from "@tiptap/core";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useDismissLayer } from "../ui/dismissStack";
import { runMarkAllPrivate, runNotPrivate, runNotPrivateEverywhere, selectRange } from "./privacyActions";
import { removeNotPrivateSpan, notPrivateSpanAt } from "./release";
import { maskedRangesAt } from "./release";
import { blockPrivateRuns } from "./release";

// The small menu at a clicked highlight: what it is, and the one or two
// things the user can do about it right there.

export type MarkMenuTarget =
  | { kind: "private"; manual: boolean; value: string; from: number; to: number }
  | { kind: "notPrivate"; id: string; value: string; from: number; to: number };

/** What a clicked element of the editor is to privacy mode, with the range its actions select. */
export function markMenuTarget(editor: Editor, element: Element): MarkMenuTarget | null {
  const hit = element.closest(".private-span, .not-private-span");
  if (!hit || !editor.view.dom.contains(hit)) return null;
  let pos: number;
  try {
    pos = editor.view.posAtDOM(hit, 0);
  } catch {
    return null;
  }
  if (hit.classList.contains("not-private-span")) {
    const span = notPrivateSpanAt(editor, pos);
    return span ? { kind: "notPrivate", id: span.id, value: span.text, from: span.from, to: span.to } : null;
  }
  const manual = hit.classList.contains("private-manual");
  // The release range: Not private must cover all of it to send the value as written.
  const masked = maskedRangesAt(editor.state, pos, pos + 1).find((range) => range.from <= pos && pos < range.to);
  if (masked) return { kind: "private", manual, value: masked.text, from: masked.releaseFrom, to: masked.releaseTo };
  // Before the first scan a hand-marked run is known only by its mark.
  const $pos = editor.state.doc.resolve(pos);
  if (!$pos.parent.isTextblock) return null;
  const run = blockPrivateRuns($pos.parent, $pos.before()).find((candidate) => candidate.start <= pos && pos < candidate.end);
  return run ? { kind: "private", manual: true, value: run.value, from: run.from, to: run.to } : null;
}

interface MenuItem {
  label: string;
  title?: string;
  act(): void;
}

function menuOf(editor: Editor, target: MarkMenuTarget): { label: string; note: string; items: MenuItem[] } {
  const select = () => selectRange(editor, target.from, target.to);
  if (target.kind === "notPrivate") {
    return {
      label: "Not private",
      note: "It is sent as written while it stays unchanged.",
      items: [
        { label: "Mark all private", act: () => (select(), runMarkAllPrivate(editor)) },
        {
          label: "Remove Not private",
          title: "Take the span off only — the text goes back to ordinary screening, which may not catch it",
          act: () => void removeNotPrivateSpan(editor, target.id),
        },
      ],
    };
  }
  return {
    label: target.manual ? "Marked private" : "Detected as private",
    note: target.manual ? "It is replaced before anything is sent, here and wherever it appears." : "It is replaced before anything is sent.",
    items: [
      { label: "Not private here", act: () => (select(), runNotPrivate(editor)) },
      { label: "Not private everywhere", title: "All matching occurrences in this document only", act: () => (select(), runNotPrivateEverywhere(editor)) },
    ],
  };
}

function MenuAt({ editor, target, x, y, keyboard, onClose }: { editor: Editor; target: MarkMenuTarget; x: number; y: number; keyboard: boolean; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState({ left: x, top: y });
  useDismissLayer(true, ref, onClose);
  const { label, note, items } = menuOf(editor, target);
  const buttons = () => [...(ref.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? [])];
  useLayoutEffect(() => {
    // Kept inside the window.
    const box = ref.current?.getBoundingClientRect();
    if (!box) return;
    setAt({ left: Math.max(4, Math.min(x, window.innerWidth - box.width - 4)), top: Math.max(4, Math.min(y, window.innerHeight - box.height - 4)) });
  }, [x, y]);
  useEffect(() => {
    // Opened from the keyboard it takes focus; opened by a click the text keeps it until an arrow key moves into the menu.
    if (keyboard) return void buttons()[0]?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (ref.current?.contains(document.activeElement)) return;
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        event.stopPropagation();
        const list = buttons();
        list[event.key === "ArrowDown" ? 0 : list.length - 1]?.focus();
      } else if (event.key !== "Escape" && !["Shift", "Control", "Alt", "Meta"].includes(event.key)) onClose();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [keyboard]);
  const onKeyDown = (event: React.KeyboardEvent) => {
    const list = buttons();
    const index = list.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" || event.key === "ArrowRight" ? 1 : event.key === "ArrowUp" || event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0 || list.length === 0) return;
    event.preventDefault();
    list[(index + step + list.length) % list.length]!.focus();
  };
  const choose = (item?: MenuItem) => {
    onClose();
    item?.act();
  };
  return (
    <div ref={ref} className="privacy-mark-menu" role="menu" aria-label={label} style={{ left: at.left, top: at.top }} onKeyDown={onKeyDown}>
      <p className="privacy-mark-menu-note">
        {label}: <strong>{target.value}</strong>. {note}
      </p>
      {items.map((item) => (
        <button key={item.label} type="button" role="menuitem" className="privacy-mark-menu-item" title={item.title} onClick={() => choose(item)}>
          {item.label}
        </button>
      ))}
      <button type="button" role="menuitem" className="privacy-mark-menu-item" onClick={() => choose()}>
        Keep
      </button>
    </div>
  );
}

/** Opens at a clicked private highlight or Not private span; mounted only while privacy mode is on. */
export function PrivacyMarkMenu({ editor }: { editor: Editor }) {
  const [open, setOpen] = useState<{ target: MarkMenuTarget; x: number; y: number; keyboard: boolean; returnTo: Element | null } | null>(null);
  useEffect(() => {
    const dom = editor.view.dom;
    const onClick = (event: MouseEvent) => {
      if (!(event.target instanceof Element) || editor.isDestroyed) return;
      const target = markMenuTarget(editor, event.target);
      // A click made for the keyboard (Enter on a focused highlight) has no click count.
      if (target) setOpen({ target, x: event.clientX, y: event.clientY, keyboard: event.detail === 0, returnTo: document.activeElement });
    };
    dom.addEventListener("click", onClick);
    return () => dom.removeEventListener("click", onClick);
  }, [editor]);
  if (!open) return null;
  const close = () => {
    const back = open.returnTo;
    setOpen(null);
    // Focus goes back where it was: the editor or the highlight itself.
    if (back instanceof HTMLElement && back.isConnected) back.focus({ preventScroll: true });
  };
  return <MenuAt editor={editor} target={open.target} x={open.x} y={open.y} keyboard={open.keyboard} onClose={close} />;
}
