import { Extension } from "@tiptap/core";
import type { Mark, Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, TextSelection, type EditorState } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { blocksMarkedOrWritten } from "../screening";
import { privacyHighlightKey, type MaskedRangeSpec } from "./privacyHighlight";
import { blockPrivateRuns, forEachTextBlock } from "./privateMarks";

// Two small companions of the highlight: a lock at the start of every
// private stretch, and the keyboard of a highlight that has focus.

type LockKind = "manual" | "detected";

function lockWidget(kind: LockKind): HTMLElement {
  const lock = document.createElement("span");
  lock.className = "private-underline-lock";
  lock.dataset.kind = kind;
  lock.setAttribute("aria-hidden", "true");
  lock.contentEditable = "false";
  const anchor = document.createElement("span");
  anchor.className = "private-lock-anchor";
  lock.append(anchor);
  return lock;
}

/** A lock before the text at `pos`, wrapped in that text's marks other than the private one. */
function lockAt(doc: PmNode, pos: number, kind: LockKind, origin: "run" | "scan"): Decoration {
  const first = doc.resolve(pos).nodeAfter;
  const marks: readonly Mark[] = (first?.marks ?? []).filter((mark) => mark.type.name !== "private");
  const key = `lock:${kind}:${marks.map((mark) => `${mark.type.name}${JSON.stringify(mark.attrs)}`).join(",")}`;
  return Decoration.widget(pos, () => lockWidget(kind), { side: -1, marks, key, lock: kind, origin });
}

function runLocks(block: PmNode, pos: number, doc: PmNode): Decoration[] {
  return blockPrivateRuns(block, pos).map((run) => lockAt(doc, run.from, "manual", "run"));
}

/** Locks at the drawn highlights of a scan; runs have their own. */
function scanLocks(doc: PmNode, set: DecorationSet): Decoration[] {
  const locks: Decoration[] = [];
  for (const decoration of set.find()) {
    const spec = decoration.spec as Partial<MaskedRangeSpec>;
    if (spec.effectivelyMasked || spec.released || spec.source === undefined) continue;
    locks.push(lockAt(doc, decoration.from, spec.source === "manual" ? "manual" : "detected", "scan"));
  }
  return locks;
}

const locksKey = new PluginKey<DecorationSet>("privateUnderlineLocks");
const fromRuns = (spec: { origin?: string }) => spec.origin === "run";
const fromScan = (spec: { origin?: string }) => spec.origin === "scan";

export const PrivateUnderlineLocks = Extension.create({
  name: "privateUnderlineLocks",
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key: locksKey,
        state: {
          init(_config, state) {
            const locks: Decoration[] = [];
            forEachTextBlock(state.doc, (block, pos) => locks.push(...runLocks(block, pos, state.doc)));
            return DecorationSet.create(state.doc, locks);
          },
          apply(tr, value, _old, state) {
            let set = value;
            if (tr.docChanged) {
              // Only the blocks the change reached are looked at again.
              set = set.map(tr.mapping, tr.doc);
              for (const pos of blocksMarkedOrWritten(tr)) {
                const block = tr.doc.nodeAt(pos);
                if (!block) continue;
                set = set.remove(set.find(pos, pos + block.nodeSize, fromRuns)).add(tr.doc, runLocks(block, pos, tr.doc));
              }
            }
            // A landed scan replaces the highlight locks whole.
            const scanned = tr.getMeta(privacyHighlightKey) as { decorations?: DecorationSet } | undefined;
            if (scanned?.decorations) set = set.remove(set.find(undefined, undefined, fromScan)).add(state.doc, scanLocks(state.doc, scanned.decorations));
            return set;
          },
        },
        props: {
          decorations: (state) => locksKey.getState(state),
        },
      }),
    ];
  },
});

/** The drawn highlight that has keyboard focus inside this editor, if any. */
function focusedHighlight(view: EditorView): HTMLElement | null {
  const active = view.dom.ownerDocument.activeElement;
  if (!(active instanceof HTMLElement) || active === view.dom || !view.dom.contains(active)) return null;
  return active.closest<HTMLElement>(".private-span");
}

const ALLOWED_WITH_MOD = new Set(["c", "z", "y"]);
export const TIP_DISMISSED = "data-private-tip-dismissed";

function refuseWhileFocused(view: EditorView, event: Event): boolean {
  if (!focusedHighlight(view)) return false;
  event.preventDefault();
  return true;
}

/** A focused highlight is read, not typed into: Enter opens its menu or goes to it, Escape goes back to the text. */
export const PrivateHighlightInteraction = Extension.create({
  name: "privateHighlightInteraction",
  addProseMirrorPlugins() {
    let hovered: HTMLElement | null = null;
    // A highlight takes focus from the keyboard only: a click in it places the caret in the text.
    let pointerDown = false;
    return [
      new Plugin({
        key: new PluginKey("privateHighlightInteraction"),
        props: {
          handleKeyDown(view, event) {
            if (event.key === "Escape" && hovered) view.dom.setAttribute(TIP_DISMISSED, "");
            const focused = focusedHighlight(view);
            if (!focused) return false;
            if (event.key === "Tab" || ((event.ctrlKey || event.metaKey) && ALLOWED_WITH_MOD.has(event.key.toLowerCase()))) return false;
            event.preventDefault();
            if (event.key === "Escape") view.focus();
            else if (event.key === "Enter" || event.key === " ") {
              if (focused.classList.contains("private-manual")) {
                const box = focused.getBoundingClientRect();
                focused.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: box.left, clientY: box.bottom }));
              } else {
                const start = view.posAtDOM(focused, 0);
                view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, start)));
                view.focus();
              }
            }
            return true;
          },
          handleDOMEvents: {
            mousedown() {
              pointerDown = true;
              setTimeout(() => (pointerDown = false));
              return false;
            },
            focusin(view, event) {
              if (pointerDown && event.target instanceof Element && event.target.closest(".private-span")) queueMicrotask(() => view.focus());
              return false;
            },
            beforeinput: refuseWhileFocused,
            paste: refuseWhileFocused,
            cut: refuseWhileFocused,
            drop: refuseWhileFocused,
            mouseover(_view, event) {
              const over = event.target instanceof Element ? event.target.closest<HTMLElement>(".private-span") : null;
              if (over) hovered = over;
              return false;
            },
            mouseout(view, event) {
              if (!hovered) return false;
              const into = event.relatedTarget;
              if (into instanceof Node && hovered.contains(into)) return false;
              hovered = null;
              view.dom.removeAttribute(TIP_DISMISSED);
              return false;
            },
          },
        },
      }),
    ];
  },
});

/** The locks drawn in a state, in document order. */
export function underlineLocks(state: EditorState): { pos: number; kind: LockKind }[] {
  return (locksKey.getState(state)?.find() ?? []).map((decoration) => ({ pos: decoration.from, kind: decoration.spec.lock as LockKind })).sort((a, b) => a.pos - b.pos);
}
