import { useEffect, useRef, useState } from "react";
import type { CardActions } from "./CommentCard";
import { blankCountOf } from "./blankServices";
import { commentState, type ReviewComment } from "../changes/records";
import type { ReviewController } from "./reviewController";
import { commentSpans } from "../changes/reviewMarkQueries";
import { listedComments, stepTarget, templateEntries, type SidebarFilter, type TemplateEntry } from "./sidebarModel";
import { useSessionSnapshot } from "./useReview";

// The sidebar's view state (filter, focused card, hovered comment, refine
// popover) and the actions cards and pills share.

export interface ReviewView {
  filter: SidebarFilter;
  setFilter(filter: SidebarFilter): void;
  focused: string | null;
  setFocused(id: string | null): void;
  hovered: string | null;
  setHovered(id: string | null): void;
  refineOpen: string | null;
  setRefineOpen(id: string | null): void;
  proposals: ReviewComment[];
  listed: ReviewComment[];
  /** Whether the document was drafted from a template: the cards are then its review list. */
  templateMode: boolean;
  /** Template mode's review list under the filter. */
  entries: TemplateEntry[];
  jump(id: string): void;
  /** Focuses a question's card and shows its location in the document. */
  selectQuestion(id: string): void;
  step(direction: 1 | -1, from?: string | null): void;
  accept(id: string): void;
  reject(id: string): void;
  refine(id: string): void;
  cardActions(): Omit<CardActions, "isFilingReview">;
  /** Shows a card asked for from elsewhere: the filter widened when it hides it, archived cards expanded, the card focused. */
  showCard(id: string, archived: boolean): void;
  /** Raised each time an archived card is asked for, so the sidebar expands its archived section. */
  archivedRequest: number;
}

/** The document element carrying the comment, scrolled to the middle of the editor pane. */
function scrollToComment(controller: ReviewController, pane: HTMLElement | null, id: string) {
  const dom = controller.editor.isDestroyed ? null : controller.editor.view.dom;
  const element = dom?.querySelector(`[data-comment-id="${CSS.escape(id)}"]`);
  if (!element || !pane) return;
  const paneRect = pane.getBoundingClientRect();
  const rect = element.getBoundingClientRect();
  const top = pane.scrollTop + rect.top - paneRect.top - pane.clientHeight / 2 + rect.height / 2;
  pane.scrollTo({ top: Math.max(0, top), behavior: "smooth" });
}

export function useReviewView(controller: ReviewController, pane: HTMLElement | null): ReviewView {
  const snapshot = useSessionSnapshot(controller);
  const [filter, setFilter] = useState<SidebarFilter>("all");
  const [focused, setFocused] = useState<string | null>(null);
  const [hovered, setHovered] = useState<string | null>(null);
  const [refineOpen, setRefineOpen] = useState<string | null>(null);
  const pendingScroll = useRef<string | null>(null);
  const pendingFocus = useRef<string | null>(null);
  const [archivedRequest, setArchivedRequest] = useState(0);
  const documentId = useRef(snapshot.id);

  useEffect(() => {
    if (documentId.current === snapshot.id) return;
    documentId.current = snapshot.id;
    setFocused(null);
    setHovered(null);
    setRefineOpen(null);
    setFilter("all");
    pendingScroll.current = null;
  }, [snapshot.id]);

  useEffect(() => {
    const id = pendingScroll.current;
    if (!id) return;
    pendingScroll.current = null;
    const frame = requestAnimationFrame(() => {
      document.querySelector(`.review-sidebar [data-card-id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "nearest" });
    });
    return () => cancelAnimationFrame(frame);
  });

  useEffect(() => {
    const id = pendingFocus.current;
    if (!id) return;
    const card = document.querySelector<HTMLElement>(`.review-sidebar [data-card-id="${CSS.escape(id)}"]`);
    if (!card) return;
    pendingFocus.current = null;
    card.scrollIntoView({ block: "nearest" });
    (card.querySelector<HTMLElement>("[data-badge]") ?? card).focus();
  });

  const listed = listedComments(snapshot.comments, commentSpans(controller.editor.state.doc));
  const proposals = listed.filter((comment) => commentState(comment).proposal);

  const templates = controller.templates;
  const templateMode = templates.kind() === "generated";
  const entries = templateMode ? templateEntries(templates.reviewItems(), templates.questions(), snapshot.comments, filter) : [];

  const jump = (id: string) => {
    setFocused(id);
    scrollToComment(controller, pane, id);
  };
  const selectQuestion = (id: string) => {
    setFocused(id);
    templates.selectQuestion(id);
  };
  const step = (direction: 1 | -1, from: string | null = focused) => {
    if (templateMode) {
      const target = stepTarget(entries, from, direction);
      if (!target) return;
      if (target.kind === "question") selectQuestion(target.id);
      else jump(target.id);
      pendingScroll.current = target.id;
      return;
    }
    const target = stepTarget(proposals, from, direction);
    if (!target) return;
    if (filter !== "all" && filter !== "pending") setFilter("pending");
    jump(target.id);
    pendingScroll.current = target.id;
  };
  const refineDraft = (id: string) => controller.session.read().drafts[`refine:${id}`] ?? "";
  const resolveAndStep = (id: string, outcome: "accept" | "reject") => {
    if (refineDraft(id) !== "") return;
    if (outcome === "accept" && blankCountOf(controller.editor.state.doc, id).open > 0) {
      controller.agent.accept(id);
      return;
    }
    const many = proposals.length > 1;
    const next = many ? stepTarget(proposals, id, 1) : undefined;
    if (outcome === "accept") controller.agent.accept(id);
    else controller.agent.reject(id);
    // The pressed button may go with the card's new state; the keyboard goes
    // back to the document, so Ctrl+Z and Edit > Undo reach its history.
    if (!controller.editor.isDestroyed) controller.editor.view.focus();
    if (next && next.id !== id) {
      if (filter !== "all" && filter !== "pending") setFilter("pending");
      jump(next.id);
      pendingScroll.current = next.id;
    }
  };
  const refine = (id: string) => {
    const draft = refineDraft(id);
    if (draft.trim() === "") return;
    controller.agent.refine(id, draft);
    controller.session.setDraft(`refine:${id}`, "");
    setRefineOpen(null);
  };

  const showCard = (id: string, archived: boolean) => {
    if (archived) setArchivedRequest((count) => count + 1);
    else if (filter !== "all") setFilter("all");
    if (!archived) {
      const question = templates.questions().some((candidate) => candidate.id === id);
      if (question) selectQuestion(id);
      else jump(id);
    }
    pendingFocus.current = id;
  };

  return {
    showCard,
    archivedRequest,
    filter,
    setFilter,
    focused,
    setFocused,
    hovered,
    setHovered,
    refineOpen,
    setRefineOpen,
    proposals,
    listed,
    templateMode,
    entries,
    jump,
    selectQuestion,
    step,
    accept: (id) => resolveAndStep(id, "accept"),
    reject: (id) => resolveAndStep(id, "reject"),
    refine,
    cardActions: () => ({
      jump,
      accept: (id) => resolveAndStep(id, "accept"),
      reject: (id) => resolveAndStep(id, "reject"),
      retry: (id) => controller.agent.retry(id),
      cancel: (id) => controller.agent.cancel(id),
      archive: (id) => controller.agent.archive(id),
      remove: (id) => controller.agent.remove(id),
      reply: (id, text) => controller.agent.reply(id, text),
      refine: (id, text) => {
        if (text.trim() === "") return;
        controller.agent.refine(id, text);
        setRefineOpen(null);
      },
      escalate: (id, text) => controller.agent.escalate(id, text),
      smoothWording: (id) => controller.agent.smoothWording(id),
    }),
  };
}
