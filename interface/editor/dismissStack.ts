// One stack of open popovers and panels: Escape and presses outside close the
// right layer, whoever opened it.

export interface DismissLayer {
  /** The layer's element, when it shows one. */
  element: () => Element | null;
  dismiss: () => void;
}

const layers: DismissLayer[] = [];
let listening = false;

function lastInDocumentOrder(elements: { layer: DismissLayer; element: Element }[]): DismissLayer {
  return elements.reduce((last, next) =>
    last.element.compareDocumentPosition(next.element) & Node.DOCUMENT_POSITION_FOLLOWING ? next : last,
  ).layer;
}

function withElements(): { layer: DismissLayer; element: Element }[] {
  return layers.flatMap((layer) => {
    const element = layer.element();
    return element ? [{ layer, element }] : [];
  });
}

function onKeyDown(event: KeyboardEvent): void {
  if (event.key !== "Escape" || layers.length === 0) return;
  const newest = layers[layers.length - 1]!;
  const shown = withElements();
  const target = !newest.element() || shown.length === 0 ? newest : lastInDocumentOrder(shown);
  event.preventDefault();
  target.dismiss();
}

function onMouseDown(event: MouseEvent): void {
  if (layers.length === 0) return;
  const pressed = event.target as Node | null;
  const shown = withElements();
  if (pressed && shown.some(({ element }) => element.contains(pressed))) return;
  const inside = pressed ? shown.filter(({ element }) => pressed.contains(element)) : [];
  const target = (inside.length > 0 ? inside : shown).at(-1)?.layer;
  target?.dismiss();
}

export function pushDismissLayer(layer: DismissLayer): () => void {
  if (!listening) {
    listening = true;
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("mousedown", onMouseDown, true);
  }
  layers.push(layer);
  return () => {
    const index = layers.indexOf(layer);
    if (index >= 0) layers.splice(index, 1);
  };
}

export const FLOATING_MARGIN = 8;

/** Where a panel goes below its anchor: at least 8 pixels inside the window, above the anchor when it would run past the bottom. */
export function floatingPosition(
  anchor: { left: number; top: number; bottom: number },
  panel: { width: number; height: number },
  viewport = { width: window.innerWidth, height: window.innerHeight },
  gap = 4,
): { left: number; top: number } {
  let top = anchor.bottom + gap;
  if (top + panel.height > viewport.height - FLOATING_MARGIN) top = anchor.top - gap - panel.height;
  const left = Math.min(Math.max(anchor.left, FLOATING_MARGIN), viewport.width - FLOATING_MARGIN - panel.width);
  return { left: Math.max(left, FLOATING_MARGIN), top: Math.max(top, FLOATING_MARGIN) };
}
