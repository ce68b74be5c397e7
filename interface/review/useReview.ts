import { useEffect, useState, useSyncExternalStore } from "react";
import type { SessionState } from "./documentSession";
import type { ReviewController } from "./reviewController";

/** Re-renders on every change the controller reports; answers its version. */
export function useControllerVersion(controller: ReviewController): number {
  return useSyncExternalStore(controller.subscribe, () => controller.version);
}

export function useSessionSnapshot(controller: ReviewController): SessionState {
  return useSyncExternalStore(
    (listener) => controller.session.subscribe(listener),
    controller.session.getSnapshot,
  );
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
