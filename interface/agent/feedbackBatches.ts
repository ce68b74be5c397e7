import { errorText, failureSignalReason } from "../host/errors";
import { invoke } from "../host/invoke";
import type { FeedbackBatchFactory, FeedbackBatchManager, FeedbackDeps, FeedbackPassPrivacy } from "./feedbackPorts";
import { documentMarkdown } from "../editor/changeMarkdown";
import type { ReviewBatch, ReviewComment } from "../changes/records";
import { commentedText, commentSpans, removeCommentMark } from "../changes/reviewMarkQueries";
import { hostTurnCommands, RELEASE_DOCUMENT_LIMIT, type TurnHost } from "./agentTurn";
import type { ChatMessage, ToolCall } from "./chatTypes";
import { runWithConcurrency } from "./concurrency";
import { documentDigest } from "./documentDigest";
import { buildFeedbackPlanMessages, planFeedbackSites, QUOTE_MAX, type FeedbackSite, type PlanResult } from "./feedbackPlan";
import { mintEnvelopeNonce, PRIVACY_RULES, type AgentTarget } from "./prompts";
import { dropOverlappingSites, locateSite, type LocatedSite } from "./siteLocation";
import { CancelledError } from "./toolLoop";

// One whole-document feedback pass at a time per document: plan the sites,
// place a comment on each, run their edits three at once, and keep the pass
// as a batch record in the session so the sidebar's card shows it and the
// document file saves it.

export const SITE_CONCURRENCY = 3;
export const NOTHING_TO_CHANGE = "The agent read the document and found nothing that needs changing.";
export const NOTHING_MATCHED = "None of the places the agent chose could be matched to the document — try rephrasing the feedback.";
const PRIOR_LEAD = "Prior review decisions (do not repeat unchanged reviewed passages):";
const FAILED = new Set(["error", "stale", "cancelled"]);

type Skip = ReviewBatch["skipped"][number];
type PriorDecision = { decision: "accepted" | "rejected"; text: string };

export interface FeedbackServices {
  host: Pick<TurnHost, "chat">;
  cancelRun(runId: string): Promise<unknown>;
  randomId(): string;
  now(): number;
}

const defaultServices: FeedbackServices = {
  host: hostTurnCommands,
  cancelRun: (runId) => invoke("cancel_run", { runId }),
  randomId: () => crypto.randomUUID(),
  now: () => Date.now(),
};

const noPrivacy: FeedbackPassPrivacy = { gate: null, assertUnchanged: () => {}, blocked: () => null };

interface InFlight {
  id: string;
  runId: string;
  abort: AbortController;
  launched: Set<string>;
  siteIds: string[];
  startedAt: number;
}

/** The instruction a site's comment carries to its edit run. */
export function siteInstruction(feedback: string, instruction: string): string {
  return [
    "The user gave this feedback about the whole document:",
    "",
    feedback,
    "",
    `Apply it to the selected span: ${instruction}`,
    "",
    "",
    "Change only what the feedback requires. Keep every word that already satisfies it exactly as it is. If the span already satisfies the feedback, return it verbatim.",
  ].join("\n");
}

function targetOf(kind: string | null): AgentTarget {
  if (kind === "authoring") return "template-edit";
  if (kind === "generated") return "document-edit";
  return "document";
}

export class FeedbackBatchController implements FeedbackBatchManager {
  private inFlight: InFlight | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly deps: FeedbackDeps,
    private readonly services: FeedbackServices = defaultServices,
  ) {
    deps.session.cancelOperations.add(() => this.cancelBatch());
  }

  get batch(): ReviewBatch | null {
    const batches = this.deps.session.read().batches;
    for (let i = batches.length - 1; i >= 0; i--) if (batches[i]!.dismissedAt === undefined) return batches[i]!;
    return null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private find(id: string): ReviewBatch | undefined {
    return this.deps.session.read().batches.find((batch) => batch.id === id);
  }

  /** Replaces the batch of that id, or appends it. */
  private put(batch: ReviewBatch): void {
    const batches = this.deps.session.read().batches;
    const at = batches.findIndex((candidate) => candidate.id === batch.id);
    this.deps.session.setBatches(at < 0 ? [...batches, batch] : batches.map((candidate, index) => (index === at ? batch : candidate)));
    for (const listener of [...this.listeners]) listener();
  }

  private change(id: string, patch: Partial<ReviewBatch>): void {
    const batch = this.find(id);
    if (!batch) return;
    const next: Record<string, unknown> = { ...batch };
    for (const [key, value] of Object.entries(patch)) {
      if (value === undefined) delete next[key];
      else next[key] = value;
    }
    this.put(next as unknown as ReviewBatch);
  }

  // Results are checked against the record they were started under: a retry
  // reuses the batch id, so the id alone would let a cancelled pass settle it.
  private isCurrent(record: InFlight): boolean {
    return this.inFlight !== null && this.inFlight.runId === record.runId && !record.abort.signal.aborted;
  }

  private signal(type: string, record: InFlight, payload: Record<string, string>): void {
    this.deps.recordSignal?.(type, payload, this.services.now() - record.startedAt);
  }

  private comments(): readonly ReviewComment[] {
    return this.deps.comments();
  }

  private priorDecisions(): PriorDecision[] {
    const decisions: PriorDecision[] = [];
    for (const comment of this.comments()) {
      if (comment.batchId === undefined) continue;
      const text = comment.status === "accepted" ? comment.proposedText : comment.status === "rejected" ? comment.spanTextAsSent : undefined;
      if (text) decisions.push({ decision: comment.status as PriorDecision["decision"], text });
    }
    return decisions;
  }

  runFeedback(request: string): void {
    const { editor, session } = this.deps;
    const feedback = request.trim();
    if (editor.isDestroyed || feedback === "" || this.inFlight || session.read().practice) return;
    const now = this.services.now();

    // Cancelled sites of earlier passes have had their chance; the new pass starts clean.
    let archived = false;
    for (const comment of this.comments()) {
      if (comment.batchId === undefined || comment.status !== "cancelled" || comment.archivedAt !== undefined) continue;
      removeCommentMark(editor, comment.id);
      this.deps.dispatch({ type: "archive", id: comment.id, at: now });
      archived = true;
    }
    if (archived) this.deps.setDirty(true);

    const record: InFlight = {
      id: this.services.randomId(),
      runId: this.services.randomId(),
      abort: new AbortController(),
      launched: new Set(),
      siteIds: [],
      startedAt: now,
    };
    this.inFlight = record;
    this.put({ id: record.id, feedback, status: "planning", siteIds: [], skipped: [], startedAt: now });
    void this.pass(record, feedback);
  }

  private async pass(record: InFlight, feedback: string): Promise<void> {
    const { editor, session } = this.deps;
    const baseline = documentMarkdown(editor);
    const priors = this.priorDecisions();
    const passPrivacy = this.deps.passPrivacy?.(record.abort.signal) ?? noPrivacy;
    const privacy = passPrivacy.gate;
    const restore = (text: string) => (privacy ? privacy.restore(text) : text);
    const release = privacy?.release ?? null;
    // Without fills the outbound step only checks that nothing moved.
    let outbound: (messages: ChatMessage[]) => ChatMessage[] = (messages) => (release?.verify(), messages);
    const chat = async (messages: ChatMessage[], tools?: Parameters<TurnHost["chat"]>[1]) => {
      passPrivacy.assertUnchanged();
      // The guard always sees the screened form; the released one replaces it last.
      privacy?.guard(messages);
      return this.services.host.chat(outbound(messages), tools, record.runId);
    };

    let plan: PlanResult;
    try {
      const released = release ? await release.prepare() : null;
      // Without privacy mode the request goes out at once, with nothing to wait for.
      const documentSent = released ? released.screened.doc : privacy ? await privacy.maskDocument() : baseline;
      let feedbackSent = privacy ? await privacy.mask(feedback) : feedback;
      if (priors.length > 0) {
        const decisions: PriorDecision[] = [];
        for (const prior of priors) decisions.push({ decision: prior.decision, text: privacy ? await privacy.mask(prior.text) : prior.text });
        feedbackSent = `${feedbackSent}\n\n${PRIOR_LEAD}\n${JSON.stringify(decisions)}`;
      }
      const fills = released?.hasFills === true;
      // Released text goes only with the whole document, never beside an outline.
      if (fills && documentSent.length > RELEASE_DOCUMENT_LIMIT) throw release!.tooLong();
      const digest = fills ? null : documentDigest(documentSent);
      const target = targetOf(session.templateKind());
      const markerDocument = fills ? released!.markers.doc : "";
      const envelope = target === "document" ? undefined : mintEnvelopeNonce([documentSent, feedbackSent, digest?.text ?? "", markerDocument]);
      if (fills) {
        // No outline means no tools: the planner's one request is built here from both forms.
        const options = { target, digest: null, privacy: true, ...(envelope ? { envelope } : {}) };
        outbound = release!.outbound(buildFeedbackPlanMessages(documentSent, feedbackSent, options), buildFeedbackPlanMessages(markerDocument, feedbackSent, options), {
          offered: new Set(),
          toolRounds: false,
          staticText: PRIVACY_RULES,
        });
      }
      plan = await planFeedbackSites(documentSent, feedbackSent, {
        chat,
        digest,
        privacy: privacy !== null,
        target,
        ...(envelope ? { envelope } : {}),
        runId: record.runId,
        signal: record.abort.signal,
        now: () => this.services.now(),
        ...(privacy
          ? { screenToolCalls: (calls: ToolCall[]) => privacy.screenToolCalls(calls), screenAssistantText: (text: string) => privacy.screenAssistantText(text) }
          : {}),
      });
    } catch (error) {
      if (error instanceof CancelledError || !this.isCurrent(record)) return;
      this.inFlight = null;
      this.change(record.id, { status: "error", errorMessage: errorText(error), completedAt: this.services.now() });
      this.signal("Agent.feedbackPlanFailed", record, { reason: passPrivacy.blocked(error) ?? failureSignalReason(error) });
      return;
    }
    if (!this.isCurrent(record)) return;
    if (editor.isDestroyed) {
      this.inFlight = null;
      return;
    }
    if (!plan.ok) {
      this.inFlight = null;
      this.change(record.id, { status: "error", errorMessage: plan.message, completedAt: this.services.now() });
      this.signal("Agent.feedbackPlanFailed", record, { reason: plan.failure });
      return;
    }
    if (plan.sites.length === 0) {
      this.inFlight = null;
      this.change(record.id, { status: "done", note: NOTHING_TO_CHANGE, completedAt: this.services.now() });
      this.signal("Agent.feedbackPlanned", record, { sites: "0", skipped: "0" });
      return;
    }
    const sites = plan.sites.map((site) => ({
      quote: restore(site.quote),
      instruction: restore(site.instruction),
      ...(site.context !== undefined ? { context: restore(site.context) } : {}),
    }));
    let placed: { siteIds: string[]; skipped: Skip[] };
    try {
      placed = this.placeSites(record, sites, feedback, priors);
    } catch (error) {
      // A place the editor refuses ends the pass with its reason rather than leaving it planning.
      this.inFlight = null;
      this.change(record.id, { status: "error", errorMessage: errorText(error), completedAt: this.services.now() });
      return;
    }
    const { siteIds, skipped } = placed;
    this.signal("Agent.feedbackPlanned", record, { sites: String(siteIds.length), skipped: String(skipped.length) });
    if (siteIds.length === 0) {
      this.inFlight = null;
      this.change(record.id, { status: "error", errorMessage: NOTHING_MATCHED, skipped, completedAt: this.services.now() });
      return;
    }
    this.deps.setDirty(true);
    record.siteIds = siteIds;
    this.change(record.id, { status: "running", siteIds, skipped });
    const byId = new Map(this.comments().map((comment) => [comment.id, comment]));
    await this.runSites(record, siteIds, (id) => byId.get(id)?.instruction ?? "", { docMarkdown: baseline });
  }

  /** Places a comment on every usable site, in plan order; the others are skipped with their reason. */
  private placeSites(record: InFlight, sites: FeedbackSite[], feedback: string, priors: PriorDecision[]): { siteIds: string[]; skipped: Skip[] } {
    const { editor, session } = this.deps;
    const skipped: Skip[] = [];
    const located: LocatedSite<FeedbackSite>[] = [];
    for (const site of sites) {
      const found = locateSite(editor, site.quote, site.context);
      if (!found.ok) skipped.push({ reason: found.reason, quote: site.quote });
      else if (found.text.includes("\n") || found.text.length > QUOTE_MAX) skipped.push({ reason: "oversized", quote: site.quote });
      else located.push({ site, range: found.range, text: found.text });
    }
    const { kept, overlapping } = dropOverlappingSites(located);
    for (const site of overlapping) skipped.push({ reason: "overlap", quote: site.site.quote });

    const reviewed = new Set(priors.map((prior) => prior.text.trim()));
    const siteIds: string[] = [];
    for (const { site, range, text } of kept) {
      if (reviewed.has(text.trim())) {
        skipped.push({ reason: "reviewed", quote: site.quote });
        continue;
      }
      const doc = editor.state.doc;
      if (this.deps.findPendingOverlap(range, session.read().comments, commentSpans(doc))) {
        skipped.push({ reason: "overlap", quote: site.quote });
        continue;
      }
      const id = this.services.randomId();
      // The mark is tried on a transaction first, so a refused place leaves nothing behind.
      const tr = editor.state.tr.addMark(range.from, range.to, editor.schema.marks.comment!.create({ commentId: id }));
      if (commentedText(tr.doc, id) !== text) {
        skipped.push({ reason: "not-found", quote: site.quote });
        continue;
      }
      editor.view.dispatch(tr);
      const comment: ReviewComment = {
        id,
        mode: "edit",
        status: "pending",
        batchId: record.id,
        instruction: siteInstruction(feedback, site.instruction),
        messages: [{ role: "user", text: site.instruction, ts: this.services.now() }],
      };
      this.deps.dispatch({ type: "add", comment });
      this.deps.history.push({ type: "posted", commentId: id });
      this.deps.recordSignal?.("Comment.submitted", { kind: "feedback" });
      siteIds.push(id);
    }
    return { siteIds, skipped };
  }

  private async runSites(record: InFlight, ids: readonly string[], instructionOf: (id: string) => string, options: { docMarkdown?: string }): Promise<void> {
    const { editor, runs } = this.deps;
    await runWithConcurrency(
      ids,
      async (id) => {
        if (!this.isCurrent(record)) return;
        record.launched.add(id);
        const comment = options.docMarkdown === undefined ? this.comments().find((candidate) => candidate.id === id) : undefined;
        await runs.runEdit(editor, id, instructionOf(id), comment, options.docMarkdown === undefined ? {} : { docMarkdown: options.docMarkdown });
      },
      { concurrency: SITE_CONCURRENCY, signal: record.abort.signal },
    );
    if (!this.isCurrent(record)) return;
    this.inFlight = null;
    this.change(record.id, { status: "done", completedAt: this.services.now() });
    // Counted once the last run's own updates have landed.
    setTimeout(() => {
      const sites = new Set(this.find(record.id)?.siteIds ?? record.siteIds);
      const settled = this.comments().filter((comment) => (sites.has(comment.id) || comment.batchId === record.id) && comment.archivedAt === undefined);
      const proposed = settled.filter((comment) => comment.status === "proposed").length;
      const failed = settled.filter((comment) => FAILED.has(comment.status)).length;
      this.signal("Agent.feedbackBatchSettled", record, { proposed: String(proposed), failed: String(failed) });
    }, 0);
  }

  /** Lets go of the pass in flight on both tiers; answers it, or null when there was none. */
  private stop(): InFlight | null {
    const record = this.inFlight;
    if (!record) return null;
    this.inFlight = null;
    record.abort.abort();
    try {
      this.services.cancelRun(record.runId).catch(() => {});
    } catch {
      // The host may be gone; the pass is stopped on this side anyway.
    }
    return record;
  }

  cancelBatch(): void {
    const record = this.stop();
    if (!record) return;
    for (const id of record.siteIds) {
      if (record.launched.has(id)) this.deps.runs.cancelComment(id);
      else this.deps.dispatch({ type: "patch", id, patch: { status: "cancelled" } });
    }
    this.change(record.id, { status: "cancelled", completedAt: this.services.now() });
  }

  dismissBatch(): void {
    const batch = this.batch;
    if (!batch || this.inFlight?.id === batch.id) return;
    this.change(batch.id, { dismissedAt: this.services.now() });
  }

  resetForDocumentChange(): void {
    const record = this.stop();
    if (!record) return;
    for (const id of record.launched) this.deps.runs.cancelComment(id);
  }

  retrySites(batchId: string): void {
    if (this.inFlight || this.deps.editor.isDestroyed) return;
    const batch = this.find(batchId);
    if (!batch) return;
    const sites = new Set(batch.siteIds);
    const failed = this.comments().filter(
      (comment) => (sites.has(comment.id) || comment.batchId === batchId) && comment.archivedAt === undefined && FAILED.has(comment.status),
    );
    if (failed.length > 0 && batch.status !== "planning" && batch.status !== "running") {
      const record: InFlight = {
        id: batch.id,
        runId: this.services.randomId(),
        abort: new AbortController(),
        launched: new Set(),
        siteIds: failed.map((comment) => comment.id),
        startedAt: this.services.now(),
      };
      this.inFlight = record;
      this.change(batch.id, { status: "running", errorMessage: undefined });
      const instructions = new Map(failed.map((comment) => [comment.id, comment.instruction ?? comment.messages[0]?.text ?? ""]));
      void this.runSites(record, record.siteIds, (id) => instructions.get(id) ?? "", {});
      return;
    }
    if (failed.length === 0 && batch.feedback !== undefined && batch.siteIds.length === 0 && (batch.status === "error" || batch.status === "interrupted")) {
      this.change(batch.id, { dismissedAt: this.services.now() });
      this.runFeedback(batch.feedback);
    }
  }
}

/** The window's feedback batches: plans through the host's chat relay under each pass's run id. */
export function feedbackBatches(services: Partial<FeedbackServices> = {}): FeedbackBatchFactory {
  const use = { ...defaultServices, ...services };
  return (deps) => new FeedbackBatchController(deps, use);
}
