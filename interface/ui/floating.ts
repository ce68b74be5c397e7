// Placement of floating panels: at least 8 pixels inside the window, and above
// the anchor when the panel would run past the bottom.

export const WINDOW_MARGIN = 8;

export interface Anchor {
  left: number;
  /** Top of the anchor line; the panel flips above it. */
  top: number;
  /** Bottom of the anchor line; the panel normally hangs below it. */
  bottom: number;
}

export interface Size {
  width: number;
  height: number;
}

export function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(high, value));
}

/** The panel's top-left corner for an anchor, `gap` pixels off the anchor line. */
export function placeFloating(anchor: Anchor, panel: Size, viewport: Size, gap: number): { left: number; top: number } {
  const left = clamp(anchor.left, WINDOW_MARGIN, Math.max(WINDOW_MARGIN, viewport.width - WINDOW_MARGIN - panel.width));
  let top = anchor.bottom + gap;
  if (top + panel.height > viewport.height - WINDOW_MARGIN) top = anchor.top - gap - panel.height;
  top = clamp(top, WINDOW_MARGIN, Math.max(WINDOW_MARGIN, viewport.height - WINDOW_MARGIN - panel.height));
  return { left, top };
}

export function viewportSize(): Size {
  return { width: window.innerWidth, height: window.innerHeight };
}
