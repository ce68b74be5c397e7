import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { pushPageLayer } from "../ui/dismissStack";
import { placeFloating, viewportSize } from "../ui/floating";
import { sameFields } from "../ui/sameFields";
import { ignoreWord, learnWord, recheck, replaceMisspelling, spellcheckKey, type SpellMenuRequest } from "./spell";

// The menu of a right-clicked misspelled word: suggestions, Ignore, Add to Dictionary.

export interface SpellMenuTarget extends SpellMenuRequest {
  doc: PmNode;
  revision: number;
  /** Who had the document open when the menu opened (session id and controller). */
  context: unknown;
}

/** The open menu, if any; the spellcheck extension opens it, the menu component shows it. */
export class SpellMenuStore {
  private target: SpellMenuTarget | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly context: () => unknown = () => null) {}

  open = (request: SpellMenuRequest): void => {
    const revision = spellcheckKey.getState(request.editor.state)?.revision ?? 0;
    this.set({ ...request, doc: request.editor.state.doc, revision, context: this.context() });
  };

  close = (): void => this.set(null);

  current = (): SpellMenuTarget | null => this.target;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Whether a choice made now would still act on the word the menu was opened for. */
  stillValid(target: SpellMenuTarget, editor: Editor): boolean {
    if (target.editor !== editor || editor.isDestroyed || !editor.isEditable) return false;
    if (!sameFields(target.context, this.context())) return false;
    const state = editor.state;
    if ((spellcheckKey.getState(state)?.revision ?? 0) !== target.revision || state.doc !== target.doc) return false;
    if (!(target.from < target.to) || target.to > state.doc.content.size) return false;
    return state.doc.textBetween(target.from, target.to) === target.word;
  }

  private set(target: SpellMenuTarget | null): void {
    this.target = target;
    for (const listener of [...this.listeners]) listener();
  }
}

export interface SpellingMenuProps {
  editor: Editor;
  store: SpellMenuStore;
  suggest: (word: string) => string[];
}

export function SpellingMenu({ editor, store, suggest }: SpellingMenuProps) {
  const target = useSyncExternalStore(store.subscribe, store.current);
  if (!target || target.editor !== editor) return null;
  return <OpenMenu key={`${target.from}:${target.word}:${target.x}:${target.y}`} editor={editor} store={store} target={target} suggest={suggest} />;
}

function OpenMenu({ editor, store, target, suggest }: SpellingMenuProps & { target: SpellMenuTarget }) {
  const menu = useRef<HTMLDivElement>(null);
  const [suggestions, setSuggestions] = useState<string[] | null>(null);
  const [scroll, setScroll] = useState({ x: 0, y: 0 });
  const [position, setPosition] = useState({ left: target.x, top: target.y });

  useEffect(() => {
    // Suggestions are slow to compute: let "Checking…" show first.
    const timer = setTimeout(() => setSuggestions(suggest(target.word)), 0);
    return () => clearTimeout(timer);
  }, [suggest, target.word]);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    menu.current?.focus();
    const release = pushPageLayer({ element: () => menu.current, dismiss: store.close });
    return () => {
      release();
      const lost = !document.activeElement || document.activeElement === document.body || menu.current?.contains(document.activeElement);
      if (before && before.isConnected && lost) before.focus();
    };
  }, [store]);

  // Follows the scrolling of the panes around the editor.
  useEffect(() => {
    const scrolled = new Map<EventTarget, { left: number; top: number }>();
    const onScroll = (event: Event) => {
      const element = event.target as Element;
      if (!(element instanceof Element)) return;
      const first = scrolled.get(element) ?? { left: element.scrollLeft, top: element.scrollTop };
      scrolled.set(element, first);
      setScroll({ x: first.left - element.scrollLeft, y: first.top - element.scrollTop });
    };
    document.addEventListener("scroll", onScroll, true);
    return () => document.removeEventListener("scroll", onScroll, true);
  }, []);

  useLayoutEffect(() => {
    if (!menu.current) return;
    const at = { left: target.x + scroll.x, top: target.y + scroll.y };
    const next = placeFloating({ ...at, bottom: at.top }, { width: menu.current.offsetWidth, height: menu.current.offsetHeight }, viewportSize(), 0);
    if (next.left !== position.left || next.top !== position.top) setPosition(next);
  });

  const act = (action: () => void) => {
    if (store.stillValid(target, editor)) action();
    store.close();
  };
  const items = () => [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const list = items();
    if (list.length === 0) return;
    const index = list.indexOf(document.activeElement as HTMLElement);
    const next: Record<string, number> = {
      ArrowDown: (index + 1) % list.length,
      ArrowUp: (index - 1 + list.length) % list.length,
      Home: 0,
      End: list.length - 1,
    };
    if (!(event.key in next)) return;
    event.preventDefault();
    list[next[event.key]!]!.focus();
  };

  return (
    <div
      ref={menu}
      className="spelling-menu"
      role="menu"
      tabIndex={-1}
      aria-label={`Spelling suggestions for ${target.word}`}
      style={{ position: "fixed", left: position.left, top: position.top, zIndex: 50 }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      <div className="spelling-menu-note">Spelling (English, US) · On device</div>
      {suggestions === null && <div className="spelling-menu-status">Checking…</div>}
      {suggestions?.length === 0 && <div className="spelling-menu-status">No suggestions</div>}
      {suggestions?.map((suggestion) => (
        <button key={suggestion} type="button" role="menuitem" className="spelling-menu-item" onClick={() => act(() => replaceMisspelling(editor, target, suggestion))}>
          {suggestion}
        </button>
      ))}
      <div role="separator" className="spelling-menu-separator" />
      <button
        type="button"
        role="menuitem"
        className="spelling-menu-item"
        title="Ignore this word until Korvel restarts"
        onClick={() => act(() => {
          ignoreWord(target.word);
          recheck(editor);
        })}
      >
        Ignore
      </button>
      <button
        type="button"
        role="menuitem"
        className="spelling-menu-item"
        title="Save this word in Korvel’s local dictionary"
        onClick={() => act(() => {
          learnWord(target.word);
          recheck(editor);
        })}
      >
        Add to Dictionary
      </button>
    </div>
  );
}
