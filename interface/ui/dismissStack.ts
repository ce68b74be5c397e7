import { useEffect, useRef } from "react";

// Every open popover and panel registers a layer here. Escape dismisses the
// newest layer without an element, else the layer whose element comes last in
// document order; a press outside every layer dismisses the newest layer whose
// element lies inside the pressed element, else the newest layer with one.

export interface DismissLayer {
  element(): Element | null;
  dismiss(): void;
}

export class DismissStack {
  private readonly layers: DismissLayer[] = [];

  push(layer: DismissLayer): () => void {
    this.layers.push(layer);
    return () => {
      const index = this.layers.indexOf(layer);
      if (index >= 0) this.layers.splice(index, 1);
    };
  }

  get size(): number {
    return this.layers.length;
  }

  /** The layer Escape closes, or nothing. */
  escapeTarget(): DismissLayer | undefined {
    const newest = this.layers[this.layers.length - 1];
    if (!newest) return undefined;
    if (!newest.element()) return newest;
    let target: DismissLayer | undefined;
    let targetElement: Element | null = null;
    for (const layer of this.layers) {
      const element = layer.element();
      if (!element) continue;
      if (!targetElement || targetElement.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) {
        target = layer;
        targetElement = element;
      }
    }
    return target;
  }

  /** The layer a press on `pressed` closes, or nothing when it lands inside a layer. */
  pressTarget(pressed: Node): DismissLayer | undefined {
    const elements = this.layers.map((layer) => layer.element());
    if (elements.some((element) => element?.contains(pressed))) return undefined;
    for (let i = this.layers.length - 1; i >= 0; i--) {
      const element = elements[i];
      if (element && pressed.contains(element)) return this.layers[i];
    }
    for (let i = this.layers.length - 1; i >= 0; i--) if (elements[i]) return this.layers[i];
    return undefined;
  }

  /** Installs the window listeners; returns their removal. */
  listen(target: Window): () => void {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      const layer = this.escapeTarget();
      if (!layer) return;
      event.preventDefault();
      event.stopPropagation();
      layer.dismiss();
    };
    const onPress = (event: MouseEvent) => {
      if (!(event.target instanceof Node)) return;
      this.pressTarget(event.target)?.dismiss();
    };
    target.addEventListener("keydown", onKey, true);
    target.addEventListener("mousedown", onPress, true);
    return () => {
      target.removeEventListener("keydown", onKey, true);
      target.removeEventListener("mousedown", onPress, true);
    };
  }
}

export const pageDismissStack = new DismissStack();
let listening = false;

/** Puts a layer on the page's one stack (listening from the first layer on); returns its removal. */
export function pushPageLayer(layer: DismissLayer): () => void {
  if (!listening && typeof window !== "undefined") {
    pageDismissStack.listen(window);
    listening = true;
  }
  return pageDismissStack.push(layer);
}

/** Registers a layer while `open`; the latest `onDismiss` is always the one called. */
export function useDismissLayer(open: boolean, ref: { current: Element | null } | null, onDismiss: () => void): void {
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    if (!open) return;
    return pushPageLayer({ element: () => ref?.current ?? null, dismiss: () => dismiss.current() });
  }, [open, ref]);
}
