import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { Mapping } from "@tiptap/pm/transform";
import type { ReconcileContext } from "./commentsReducer";
import { lastResolution } from "./records";
import type { ReviewEvent } from "./records";
import { commentSpans, commentsWithChanges, liveProposalIdOf, renderedProposal } from "./reviewMarkQueries";

/** The reconcile context of the transactions that turned one document into the next. */
export function reconcileContext(
  before: PmNode,
  after: PmNode,
  transactions: readonly Transaction[],
  events: () => readonly ReviewEvent[],
  unarchived: Map<string, number>,
): ReconcileContext {
  const mapping = new Mapping();
  for (const tr of transactions) mapping.appendMapping(tr.mapping);
  const spansBefore = commentSpans(before);
  return {
    live: (id) => commentsWithChanges(after).has(id),
    spans: (id) => commentSpans(after).has(id),
    spanSurvived: (id) => {
      const span = spansBefore.get(id);
      if (!span) return false;
      return mapping.map(span.from, 1) < mapping.map(span.to, -1);
    },
    lastResolution: (id) => lastResolution(events(), id),
    renderedProposal: (id) => renderedProposal(after, id),
    liveProposalId: (id) => liveProposalIdOf(after, id),
    unarchived,
  };
}
