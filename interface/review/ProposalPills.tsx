import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useDismissLayer } from "../ui/dismissStack";
import { clamp, WINDOW_MARGIN } from "../ui/floating";
import { blankCountOf, fillFirstNotice } from "./blankServices";
import type { ReviewController } from "./reviewController";
import { commentSpans } from "../changes/reviewMarkQueries";
import type { ReviewView } from "./reviewView";
import { useDraft } from "./useDraft";

export const HOVER_CLEAR_MS = 250;

export interface ProposalPillsProps {
  controller: ReviewController;
  view: ReviewView;
  pane: HTMLElement | null;
  editable: boolean;
  sourceView?: boolean;
  zoom?: number;
  layoutTick: number;
  /** Entering or leaving the pills stops or starts the hover timer. */
  onPillsHover: (inside: boolean) => void;
}

/** Accept, reject and refine beside the end of every proposed change that is in view. */
export function ProposalPills({ controller, view, pane, editable, sourceView = false, zoom = 1, layoutTick, onPillsHover }: ProposalPillsProps) {
  void layoutTick;
  const { editor } = controller;
  if (sourceView || !editable || !pane || editor.isDestroyed) return null;
  // Read only for a pill that shows: a layout read in the render makes the engine
  // lay out the whole window at once, the window's first render included.
  let spans: ReturnType<typeof commentSpans> | undefined;
  let rects: { pane: DOMRect; content: DOMRect } | undefined;
  return (
    <>
      {view.listed.map((comment) => {
        if (comment.status !== "proposed") return null;
        const shown = view.hovered === comment.id || view.focused === comment.id || view.refineOpen === comment.id;
        if (!shown) return null;
        spans ??= commentSpans(editor.state.doc);
        const span = spans.get(comment.id);
        if (!span) return null;
        rects ??= { pane: pane.getBoundingClientRect(), content: editor.view.dom.getBoundingClientRect() };
        const { pane: paneRect, content: contentRect } = rects;
        let end: { top: number; bottom: number };
        try {
          end = editor.view.coordsAtPos(span.to, -1);
        } catch {
          return null;
        }
        if (end.bottom < paneRect.top || end.top > paneRect.bottom) return null;
        const left = Math.max(
          WINDOW_MARGIN,
          Math.min(contentRect.right - 14 * zoom, paneRect.right - 8, window.innerWidth - 112),
        );
        const top = clamp(end.top - 2, 8, window.innerHeight - 96);
        const open = blankCountOf(editor.state.doc, comment.id).open;
        const draft = controller.session.read().drafts[`refine:${comment.id}`] ?? "";
        const keep = (event: React.MouseEvent) => event.preventDefault();
        return (
          <div key={comment.id}>
            <div
              className="proposal-pills"
              role="group"
              aria-label="Proposed change"
              style={{ left, top }}
              onMouseEnter={() => onPillsHover(true)}
              onMouseLeave={() => onPillsHover(false)}
            >
              <button
                type="button" className="pill accept" title={open > 0 ? fillFirstNotice(open) : "Accept this change"}
                disabled={draft !== "" || open > 0} onMouseDown={keep} onClick={() => view.accept(comment.id)}
              >
                Accept
              </button>
              <button type="button" className="pill reject" title="Reject this change" disabled={draft !== ""} onMouseDown={keep} onClick={() => view.reject(comment.id)}>
                Reject
              </button>
              <button
                type="button" className="pill" title="Refine this change with the agent" onMouseDown={keep}
                onClick={() => {
                  view.setFocused(comment.id);
                  view.setRefineOpen(comment.id);
                }}
              >
                Refine
              </button>
            </div>
            {view.refineOpen === comment.id && <RefinePopover controller={controller} view={view} commentId={comment.id} left={left - 340} top={top + 26} />}
          </div>
        );
      })}
    </>
  );
}

function RefinePopover({ controller, view, commentId, left, top }: { controller: ReviewController; view: ReviewView; commentId: string; left: number; top: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const [draft, setDraft] = useDraft(controller.session, `refine:${commentId}`);
  const [place, setPlace] = useState({ left, top });
  const close = () => view.setRefineOpen(null);
  useDismissLayer(true, ref, close);
  useLayoutEffect(() => {
    const width = ref.current?.offsetWidth ?? 340;
    const height = ref.current?.offsetHeight ?? 120;
    setPlace({
      left: clamp(left, WINDOW_MARGIN, window.innerWidth - WINDOW_MARGIN - width),
      top: clamp(top, WINDOW_MARGIN, window.innerHeight - WINDOW_MARGIN - height),
    });
  }, [left, top]);
  useEffect(() => field.current?.focus(), []);
  return (
    <div ref={ref} className="refine-popover floating-panel" role="dialog" aria-label="Refine this change" style={place}>
      <textarea
        ref={field}
        className="card-field"
        rows={2}
        value={draft}
        aria-label="Refine this change"
        placeholder="Refine or ask about this change… (↵ to send, ⇧↵ for a new line)"
        onChange={(event) => setDraft(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            if (draft.trim() !== "") view.refine(commentId);
          }
        }}
      />
      <div className="button-row">
        <button type="button" className="button" onClick={close}>
          Cancel
        </button>
        <button type="button" className="button primary" disabled={draft.trim() === ""} onClick={() => view.refine(commentId)}>
          Send
        </button>
      </div>
    </div>
  );
}
