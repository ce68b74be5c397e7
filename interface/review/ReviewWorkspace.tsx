import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { CommentButton, ComposerPanel } from "./ComposerPanel";
import { FormattingBar } from "./FormattingBar";
import { HOVER_CLEAR_MS, ProposalPills } from "./ProposalPills";
import type { ReviewController } from "./reviewController";
import type { ReviewComment } from "../changes/records";
import { ReviewSidebar } from "./ReviewSidebar";
import { useReviewView } from "./reviewView";
import { useShowRequests } from "./showFromElsewhere";
import { templateSection } from "../editor/directives";
import { DRAWER_BELOW } from "./sidebarModel";
import { useControllerVersion, useLayoutTick } from "./useReview";

export interface SidebarFrameControl {
  width: number;
  open: boolean;
  setWidth(width: number): void;
  setOpen(open: boolean): void;
}

export interface ReviewWorkspaceProps {
  controller: ReviewController;
  sidebar: SidebarFrameControl;
  /** The document shell's editable state; the read-only source view hides the editing aids. */
  editable?: boolean;
  /** False while the document's writes are paused: the agent then changes nothing. */
  agentWritable?: boolean;
  sourceView?: boolean;
  /** False while the workspace is hidden (the welcome screen): the formatting bar then asks no command whether it could run. */
  shown?: boolean;
  /** Whether a modal surface is up (Ctrl+Shift+M is ignored then). */
  modalOpen?: () => boolean;
  toolbarExtra?: ReactNode;
  commentButtonExtra?: ReactNode;
  reviewRequest?: (submit: (request: string) => void, close: () => void) => ReactNode;
  isFilingReview?: (text: string) => boolean;
  ratingPanel?: (comment: ReviewComment) => ReactNode;
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const update = () => setWidth(window.innerWidth);
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return width;
}

/** Puts the caret at the end of a section's heading and scrolls it into view. */
function showSectionHeading(controller: ReviewWorkspaceProps["controller"], sectionId: string): void {
  const editor = controller.editor;
  if (editor.isDestroyed) return;
  const section = templateSection(editor.state.doc, sectionId);
  if (!section) return;
  editor.chain().setTextSelection(section.headingEnd - 1).scrollIntoView().run();
}

// The views placed over the document follow its scrolling and the window's
// size; only they render again then, not the formatting bar and the sidebar
// (a scroll while typing, such as a line wrapping, would otherwise have the
// bar check every command against the document before typing pauses).
function FollowingLayout({ pane, version, children }: { pane: HTMLElement | null; version: number; children: (layoutTick: number) => ReactNode }) {
  return <>{children(useLayoutTick(pane) + version)}</>;
}

/** The document with its formatting bar, composer, pills and the review sidebar. */
export function ReviewWorkspace(props: ReviewWorkspaceProps) {
  const { controller, sidebar, editable = true, sourceView = false } = props;
  const version = useControllerVersion(controller);
  const [pane, setPane] = useState<HTMLDivElement | null>(null);
  const host = useRef<HTMLDivElement>(null);
  const view = useReviewView(controller, pane);
  useShowRequests(controller, (request) => {
    sidebar.setOpen(true);
    const templates = controller.templates;
    if (request.kind === "section") return showSectionHeading(controller, request.id);
    if (request.kind === "location" && templates.showLocation(request.id)) return;
    const id = request.kind === "location" ? request.questionId ?? request.id : request.id;
    const question = templates.questions().find((candidate) => candidate.id === id);
    const archived = question
      ? question.dismissedAt !== undefined || question.supersededBy !== undefined
      : controller.session.read().comments.some((comment) => comment.id === id && comment.archivedAt !== undefined);
    view.showCard(id, archived);
  });
  const windowWidth = useWindowWidth();
  const drawer = windowWidth < DRAWER_BELOW;
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const element = controller.editor.options.element as HTMLElement | null;
    if (element && host.current && element.parentElement !== host.current) host.current.appendChild(element);
  }, [controller]);

  useEffect(() => {
    controller.agent.setWritable(editable && props.agentWritable !== false);
  }, [controller, editable, props.agentWritable]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() !== "m" || !event.shiftKey || event.altKey || !(event.ctrlKey || event.metaKey)) return;
      if (props.modalOpen?.() || sourceView || !editable) return;
      event.preventDefault();
      controller.composer.open();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [controller, editable, sourceView, props.modalOpen]);

  const stopHoverTimer = useCallback(() => {
    if (hoverTimer.current) clearTimeout(hoverTimer.current);
    hoverTimer.current = null;
  }, []);
  const startHoverTimer = useCallback(() => {
    stopHoverTimer();
    hoverTimer.current = setTimeout(() => view.setHovered(null), HOVER_CLEAR_MS);
  }, [stopHoverTimer, view]);

  const onPaneMove = (event: React.MouseEvent) => {
    const target = event.target as HTMLElement;
    const dom = controller.editor.view.dom;
    if (!dom.contains(target)) return startHoverTimer();
    stopHoverTimer();
    const marked = target.closest("[data-comment-id]");
    const id = marked && dom.contains(marked) ? marked.getAttribute("data-comment-id") : null;
    if (id) view.setHovered(id);
  };

  return (
    <div className="review-workspace">
      {!sourceView && (
        <FormattingBar
          editor={controller.editor}
          readOnly={!editable || props.shown === false}
          insertImage={() => void controller.file.insertImage()}
          extra={props.toolbarExtra}
          version={version}
          templateAuthoring={controller.session.templateKind() === "authoring"}
        />
      )}
      <div className="review-body">
        <div
          ref={setPane}
          className="editor-pane"
          onMouseMove={onPaneMove}
          onMouseLeave={startHoverTimer}
          onMouseDown={() => {
            view.setFocused(null);
            view.setRefineOpen(null);
          }}
        >
          <div className="editor-page" ref={host} />
        </div>
        <FollowingLayout pane={pane} version={version}>
          {(layoutTick) => (
            <>
              <ProposalPills
                controller={controller}
                view={view}
                pane={pane}
                editable={editable}
                sourceView={sourceView}
                layoutTick={layoutTick}
                onPillsHover={(inside) => (inside ? stopHoverTimer() : startHoverTimer())}
              />
              <CommentButton controller={controller} pane={pane} editable={editable} sourceView={sourceView} layoutTick={layoutTick} extra={props.commentButtonExtra} />
              <ComposerPanel controller={controller} pane={pane} editable={editable} sourceView={sourceView} layoutTick={layoutTick} />
            </>
          )}
        </FollowingLayout>
        {sidebar.open && (
          <ReviewSidebar
            controller={controller}
            view={view}
            editable={editable}
            width={sidebar.width}
            drawer={drawer}
            onWidth={sidebar.setWidth}
            onClose={() => sidebar.setOpen(false)}
            reviewRequest={props.reviewRequest}
            isFilingReview={props.isFilingReview}
            ratingPanel={props.ratingPanel}
          />
        )}
      </div>
    </div>
  );
}

