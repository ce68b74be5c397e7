import { useEffect, useRef } from "react";
import type { ReviewController } from "./reviewController";

// Another part of the window (the export check of a drafted document) asking
// the review panel to show one of its items: a card, or a place in the document.

export interface ShowRequest {
  kind: "question" | "location" | "section" | "edit";
  id: string;
  questionId?: string;
}

type Listener = (request: ShowRequest) => void;
const listeners = new WeakMap<ReviewController, Set<Listener>>();

export function requestShow(controller: ReviewController, request: ShowRequest): void {
  for (const listener of [...(listeners.get(controller) ?? [])]) listener(request);
}

export function useShowRequests(controller: ReviewController, onShow: Listener): void {
  const latest = useRef(onShow);
  latest.current = onShow;
  useEffect(() => {
    const listener: Listener = (request) => latest.current(request);
    let set = listeners.get(controller);
    if (!set) listeners.set(controller, (set = new Set()));
    set.add(listener);
    return () => void set.delete(listener);
  }, [controller]);
}
