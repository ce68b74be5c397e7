import type { ReviewComment } from "../changes/records";

export type ReviewFilter = "all" | "edits" | "questions";

export interface TemplateQuestion {
  id: string;
  ordinal: number;
  locations: { id: string }[];
  dismissedAt?: number;
  supersededBy?: string;
}

export interface ReviewItem {
  kind: "question" | "edit" | "discussion";
  id: string;
  pos: number | undefined;
  ordinal: number;
}

export interface ReviewPositions {
  question(locationId: string): number | undefined;
  comment(commentId: string): number | undefined;
}

export function compareReviewItems(a: ReviewItem, b: ReviewItem): number {
  if (a.pos !== b.pos) {
    if (a.pos === undefined) return 1;
    if (b.pos === undefined) return -1;
    return a.pos - b.pos;
  }
  const aQuestion = a.kind === "question";
  if (aQuestion !== (b.kind === "question")) return aQuestion ? -1 : 1;
  if (a.ordinal !== b.ordinal) return a.ordinal - b.ordinal;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export function reviewItems(
  questions: readonly TemplateQuestion[],
  comments: readonly ReviewComment[],
  positions: ReviewPositions,
  filter: ReviewFilter = "all",
): ReviewItem[] {
  const items: ReviewItem[] = [];
  if (filter !== "edits") {
    for (const question of questions) {
      if (question.dismissedAt !== undefined || question.supersededBy !== undefined) continue;
      const known = question.locations.map((location) => positions.question(location.id)).filter((pos): pos is number => pos !== undefined);
      items.push({ kind: "question", id: question.id, pos: known.length > 0 ? Math.min(...known) : undefined, ordinal: question.ordinal });
    }
  }
  if (filter !== "questions") {
    comments.forEach((comment, index) => {
      if (comment.archivedAt !== undefined) return;
      const kind = comment.mode === "edit" ? "edit" : "discussion";
      if (filter === "edits" && kind !== "edit") return;
      items.push({ kind, id: comment.id, pos: positions.comment(comment.id), ordinal: index });
    });
  }
  return items.sort(compareReviewItems);
}
