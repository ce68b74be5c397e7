import { useEffect, useState, useSyncExternalStore } from "react";
import type { SessionState } from "../session/documentSession";
import type { ReviewController } from "./reviewController";
import { settleTimer } from "../ui/settleTimer";

/** How long the views wait after a keystroke before they follow the typing. */
export const TYPING_SETTLE_MS = 150;

interface ViewClock {
  subscribe(listener: () => void): () => void;
  version(): number;
  snapshot(): SessionState;
}

const clocks = new WeakMap<ReviewController, ViewClock>();

// What the views show of the controller. Every change reaches them at once,
// except typing inside a text block: re-rendering the workspace costs time in
// proportion to the document (the toolbar's command checks, React's reading of
// the editor's selection at each commit), so the views follow a burst of typing
// once it pauses.
function viewClock(controller: ReviewController): ViewClock {
  const known = clocks.get(controller);
  if (known) return known;
  let version = controller.version;
  let snapshot = controller.session.getSnapshot();
  let unsubscribe: (() => void) | null = null;
  const listeners = new Set<() => void>();
  const show = () => {
    timer.cancel();
    version = controller.version;
    snapshot = controller.session.getSnapshot();
    for (const listener of [...listeners]) listener();
  };
  const timer = settleTimer(show);
  const onChange = () => {
    if (!controller.typing) return show();
    timer.start(TYPING_SETTLE_MS);
  };
  const clock: ViewClock = {
    subscribe(listener) {
      listeners.add(listener);
      if (!unsubscribe) {
        unsubscribe = controller.subscribe(onChange);
        version = controller.version;
        snapshot = controller.session.getSnapshot();
      }
      return () => {
        listeners.delete(listener);
        if (listeners.size > 0 || !unsubscribe) return;
        unsubscribe();
        unsubscribe = null;
        timer.cancel();
      };
    },
    version: () => version,
    snapshot: () => snapshot,
  };
  clocks.set(controller, clock);
  return clock;
}

/** Re-renders on every change the controller reports (typing once it pauses); answers its version. */
export function useControllerVersion(controller: ReviewController): number {
  const clock = viewClock(controller);
  return useSyncExternalStore(clock.subscribe, clock.version);
}

export function useSessionSnapshot(controller: ReviewController): SessionState {
  const clock = viewClock(controller);
  return useSyncExternalStore(clock.subscribe, clock.snapshot);
}

/** A counter raised on scrolling inside `scroller`, window resizes and zoom, for floating positions. */
export function useLayoutTick(scroller: HTMLElement | null): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let frame = 0;
    const bump = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setTick((n) => n + 1);
      });
    };
    window.addEventListener("resize", bump);
    scroller?.addEventListener("scroll", bump, { passive: true });
    const observer = typeof ResizeObserver === "undefined" || !scroller ? null : new ResizeObserver(bump);
    observer?.observe(scroller!);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener("resize", bump);
      scroller?.removeEventListener("scroll", bump);
      observer?.disconnect();
    };
  }, [scroller]);
  return tick;
}

export const isMac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
