import type { Node as PmNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { Mapping } from "@tiptap/pm/transform";
import type { ReconcileContext } from "../session/commentsReducer";
import { lastResolution } from "../changes/records";
import type { ReviewEvent } from "../changes/records";
import { commentSpans, commentsWithChanges, liveProposalIdOf, renderedProposal } from "../changes/reviewMarkQueries";

/** The reconcile context of the transactions that turned one document into the next. */
export function reconcileContext(
  before: PmNode,
  after: PmNode,
  transactions: readonly Transaction[],
  events: () => readonly ReviewEvent[],
  unarchived: Map<string, number>,
): ReconcileContext {
  // Built on first use: most reconciles ask nothing of the spans before.
  let mapping: Mapping | null = null;
  return {
    live: (id) => commentsWithChanges(after).has(id),
    wasLive: (id) => commentsWithChanges(before).has(id),
    spans: (id) => commentSpans(after).has(id),
    spanSurvived: (id) => {
      const span = commentSpans(before).get(id);
      if (!span) return false;
      if (!mapping) {
        mapping = new Mapping();
        for (const tr of transactions) mapping.appendMapping(tr.mapping);
      }
      return mapping.map(span.from, 1) < mapping.map(span.to, -1);
    },
    lastResolution: (id) => lastResolution(events(), id),
    renderedProposal: (id) => renderedProposal(after, id),
    liveProposalId: (id) => liveProposalIdOf(after, id),
    unarchived,
  };
}
