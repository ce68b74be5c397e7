// A key pressed with Alt, Ctrl or Meta is a command, never text: Alt+F over a
// selected word must not replace it with "f". AltGr's characters ("@" on a
// German layout) are text: X11 sends AltGr as a modifier of its own, without
// Alt, and Windows as Ctrl+Alt. Composition and dead keys reach the page
// without these modifiers and keep typing.

type KeyPress = Pick<KeyboardEvent, "altKey" | "ctrlKey" | "metaKey" | "isComposing">;

export function isCommandKeyPress(event: KeyPress): boolean {
  if (event.isComposing) return false;
  if (event.ctrlKey && event.altKey && !event.metaKey) return false;
  return event.altKey || event.ctrlKey || event.metaKey;
}

/** Keeps the browser from typing command key presses into any field of the page. */
export function startCommandKeyGuard(target: Pick<Window, "addEventListener" | "removeEventListener"> = window): () => void {
  const guard = (event: Event) => {
    if (isCommandKeyPress(event as KeyboardEvent)) event.preventDefault();
  };
  target.addEventListener("keypress", guard, true);
  return () => target.removeEventListener("keypress", guard, true);
}
