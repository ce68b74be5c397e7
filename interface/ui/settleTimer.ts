// A wait that every keystroke starts again: the spelling check, the privacy
// scan and the diagram previews run once typing pauses. Clearing and setting
// a timeout at every key costs more than the rest of what those do then, so
// starting again only moves the deadline; the one pending timeout, when it
// comes before the deadline, waits out the rest. A deadline sooner than the
// pending timeout's sets a new one.

export interface SettleTimer {
  /** Runs the timer's work `delay` ms from now, instead of whenever it was due. */
  start(delay: number): void;
  cancel(): void;
}

export function settleTimer(fire: () => void): SettleTimer {
  let deadline = 0;
  let due = 0;
  let handle: ReturnType<typeof setTimeout> | null = null;
  const arm = (delay: number) => {
    due = Date.now() + delay;
    handle = setTimeout(tick, delay);
  };
  const tick = () => {
    handle = null;
    const rest = deadline - Date.now();
    if (rest > 0) arm(rest);
    else fire();
  };
  return {
    start(delay) {
      deadline = Date.now() + delay;
      if (handle !== null && due <= deadline) return;
      if (handle !== null) clearTimeout(handle);
      arm(delay);
    },
    cancel() {
      if (handle !== null) clearTimeout(handle);
      handle = null;
    },
  };
}
