import type { FeedbackBatchManager } from "../agent/feedbackPorts";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import type { DocumentSession } from "../session/documentSession";
import type { ReviewAgent } from "./cardActions";

// Whole-document feedback passes as the review shows them: the running pass
// through the agent's manager, the passes the document keeps, and resolving
// a pass's proposals together.

export interface ReviewFeedback {
  readonly batch: ReviewBatch | null;
  readonly batches: ReviewBatch[];
  run(request: string): void;
  cancel(): void;
  dismiss(): void;
  retrySites(batchId: string): void;
  dismissBatch(batchId: string): void;
  resolveBatch(batchId: string, outcome: "accepted" | "rejected"): void;
  acceptAll(): void;
  rejectAll(): void;
}

export interface ReviewFeedbackDeps {
  session: DocumentSession;
  manager: FeedbackBatchManager;
  agent: Pick<ReviewAgent, "accept" | "reject">;
  now: () => number;
}

export function createReviewFeedback({ session, manager, agent, now }: ReviewFeedbackDeps): ReviewFeedback {
  const find = (id: string) => session.read().comments.find((comment) => comment.id === id);
  const resolveEach = (list: readonly ReviewComment[], outcome: "accepted" | "rejected") => {
    for (const comment of list) {
      const current = find(comment.id);
      if (!current || current.status !== "proposed" || current.archivedAt !== undefined) continue;
      if (outcome === "accepted") agent.accept(current.id);
      else agent.reject(current.id);
    }
  };
  const batchComments = (batch: Pick<ReviewBatch, "id" | "siteIds">) =>
    session.read().comments.filter((comment) => comment.batchId === batch.id || batch.siteIds.includes(comment.id));

  return {
    get batch() {
      return manager.batch;
    },
    get batches() {
      return session.read().batches;
    },
    run: (request) => manager.runFeedback(request),
    cancel: () => manager.cancelBatch(),
    dismiss: () => manager.dismissBatch(),
    retrySites: (batchId) => manager.retrySites(batchId),
    dismissBatch(batchId) {
      const batches = session.read().batches;
      const at = now();
      if (batches.some((batch) => batch.id === batchId)) {
        session.setBatches(batches.map((batch) => (batch.id === batchId ? { ...batch, dismissedAt: at } : batch)));
        return;
      }
      const siteIds = session.read().comments.filter((comment) => comment.batchId === batchId).map((comment) => comment.id);
      session.setBatches([...batches, { id: batchId, status: "done", siteIds, skipped: [], startedAt: 0, dismissedAt: at }]);
    },
    resolveBatch(batchId, outcome) {
      const batch = session.read().batches.find((candidate) => candidate.id === batchId) ?? { id: batchId, siteIds: [] };
      const drafts = session.read().drafts;
      resolveEach(batchComments(batch).filter((comment) => (drafts[`refine:${comment.id}`] ?? "") === ""), outcome);
    },
    acceptAll() {
      const batch = manager.batch;
      if (batch) resolveEach(batchComments(batch), "accepted");
    },
    rejectAll() {
      const batch = manager.batch;
      if (batch) resolveEach(batchComments(batch), "rejected");
    },
  };
}
