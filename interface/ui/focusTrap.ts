import { useEffect, type KeyboardEvent } from "react";

const FOCUSABLE =
  "button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex='-1'])";

/** A modal's key handler: Tab and Shift+Tab go round the modal's own controls and never leave it. */
export function keepTabInside(event: KeyboardEvent<HTMLElement>): void {
  if (event.key !== "Tab") return;
  const container = event.currentTarget;
  const focusable = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (focusable.length === 0) {
    event.preventDefault();
    return;
  }
  const first = focusable[0]!;
  const last = focusable[focusable.length - 1]!;
  const active = document.activeElement;
  if (event.shiftKey && (active === first || active === container || !container.contains(active))) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !container.contains(active))) {
    event.preventDefault();
    first.focus();
  }
}

// The document's editor, where keys go when what opened a surface is gone.
const EDITOR = ".doc-editor";

/**
 * While `active`, remembers what had the focus; when it ends (Escape, a close,
 * an unmount) gives the focus back, unless something else has taken it since.
 * When nothing had it, or that element is gone, the editor takes it, so that
 * keys never go nowhere. Call it before any effect that moves the focus into
 * the new surface.
 */
export function useReturnFocus(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const before = document.activeElement;
    return () => {
      const now = document.activeElement;
      if (now && now !== document.body) return;
      const target = before instanceof HTMLElement && before !== document.body && before.isConnected ? before : document.querySelector<HTMLElement>(EDITOR);
      target?.focus({ preventScroll: true });
    };
  }, [active]);
}

/**
 * Runs `then` once `element` is laid out (a view shown by the next render), trying
 * for a few frames; nothing happens when it stays hidden.
 */
export function whenShown(element: () => HTMLElement | null, then: () => void, frames = 10): void {
  const target = element();
  if (!target?.isConnected) return;
  if (target.getClientRects().length > 0) then();
  else if (frames > 0) requestAnimationFrame(() => whenShown(element, then, frames - 1));
}
