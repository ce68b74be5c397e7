import type { ReviewComment } from "../changes/records";
import { isAppError } from "../host/errors";
import { isPrivacyError, privacyBlockReason } from "../privacy/masking";
import {
  accountKeyOf, buildRatingInput, cleanNote, freshEntry, mergeChange, nextSend, NOTE_LIMIT, ratingTargetOf, ratingView, readStoredRatings, reopenTime,
  selectedContext, settleRating, STORAGE_PREFIX, writeStoredRatings, type ContextSelection, type EditRatingInput, type EditRatingRow, type Outcome,
  type RatingChange, type RatingEntry, type RatingResult, type RatingTarget, type RatingView, type StoredRating,
} from "./editRatings";

// The state behind the "Rate this edit" panels: one entry per rateable
// proposal of the open document, sent one submission at a time per proposal,
// settled from the host's answers, and the confirmed ratings kept per account.
// Answers that arrive after the account or the document changed are dropped.

export const ACCOUNT_REREAD_MS = 10 * 60 * 1000;
export const PRIVACY_CONTEXT_REFUSED = "Privacy mode is on, so the passage and conversation aren't shared with a rating. Send the note on its own, or turn privacy mode off.";
const SCREEN_CHANGED = "Not sent: the document or account changed while the note was being screened.";
const RECEIPT_BLOCKED = "This edit's rating receipt is unavailable or expired. Generate a new edit to rate it.";
const LIMITED = "You've rated the most edits allowed today.";

/** Privacy mode's screening of a note; present only while privacy mode is on. */
export interface RatingPrivacyGate {
  mask(text: string): Promise<string>;
  /** Throws a privacy error when the outgoing messages may not leave. */
  guard(messages: { role: "user"; content: string }[]): void;
}

export interface RatingStorePorts {
  /** submit_edit_rating, without the wrapper that asks the user to sign in. */
  submit(rating: EditRatingInput, account: string): Promise<unknown>;
  getAccount(): Promise<{ email: string }>;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void } | null;
  privacyGate(): RatingPrivacyGate | null;
  signal(type: string, payload: Record<string, string>): void;
  now(): number;
  randomId(): string;
}

export interface EditRatingViewOf extends RatingView {
  proposalId: string;
  outcome: Outcome;
  key: string;
  feedbackSaved: boolean;
}

interface Tracker {
  state: "failed" | "screening" | "queued" | "saved";
  submissionId?: string;
}

const hasText = (change: RatingChange | null | undefined) =>
  !!change && (typeof change.feedback === "string" || (change.attachments !== undefined && Object.keys(change.attachments).length > 0));

function withoutText(change: RatingChange | null): RatingChange | null {
  if (!change) return null;
  const { attachments: _attachments, ...rest } = change;
  if (typeof rest.feedback === "string") delete rest.feedback;
  return Object.keys(rest).length === 0 ? null : rest;
}

function resultOf(answer: unknown, now: number): RatingResult {
  const reply = answer as { status?: string; rating?: EditRatingRow; resets_at?: unknown };
  if (reply?.status === "saved" && reply.rating) return { kind: "saved", row: reply.rating };
  if (reply?.status === "revisionConflict" && reply.rating) return { kind: "conflict", row: reply.rating };
  return { kind: "limited", reopensAt: reopenTime(reply?.resets_at, now) };
}

export class EditRatingStore {
  private epoch = 0;
  private accountKey: string | null = null;
  private signedIn = false;
  private entries = new Map<string, RatingEntry>();
  private stored = new Map<string, StoredRating>();
  private drafts = new Map<string, { text: string; documentId: string }>();
  private lastOutcome = new Map<string, Outcome>();
  private noteReturns = new Map<string, number>();
  private textScopes = new Map<string, { epoch: number; documentId: string }>();
  private submissions = new Map<string, Tracker>();
  private createsReopenAt: string | null = null;
  private comments: readonly ReviewComment[] = [];
  private documentId = "";
  private reads = 0;
  private lastRead = -Infinity;
  private mounted = true;
  private listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly ports: RatingStorePorts) {}

  // Rendering

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  getVersion = () => this.version;
  private changed(): void {
    this.version++;
    for (const listener of [...this.listeners]) listener();
  }

  attach(): void {
    this.mounted = true;
  }

  dispose(): void {
    this.mounted = false;
  }

  get enabled(): boolean {
    return this.signedIn;
  }

  // Account

  private applyAccount(email: string | null): void {
    const key = email === null ? null : accountKeyOf(email);
    if (key !== this.accountKey) {
      this.epoch++;
      this.accountKey = key;
      for (const map of [this.entries, this.drafts, this.lastOutcome, this.noteReturns, this.textScopes, this.submissions]) map.clear();
      this.createsReopenAt = null;
      this.stored = key === null ? new Map() : this.readStored(key);
    }
    this.signedIn = key !== null;
    if (!this.signedIn) {
      this.drafts.clear();
      this.textScopes.clear();
    }
    this.followOutcomes();
    this.changed();
  }

  private readStored(key: string): Map<string, StoredRating> {
    try {
      return readStoredRatings(this.ports.storage?.getItem(STORAGE_PREFIX + key) ?? null);
    } catch {
      return new Map();
    }
  }

  /** Re-reads the account unless it was read less than ten minutes ago; a forced read always does. */
  reread(force = false): void {
    if (!force && this.ports.now() - this.lastRead < ACCOUNT_REREAD_MS) return;
    this.observeRead(this.ports.getAccount());
  }

  refresh = () => this.reread(true);

  observe(account: { email: string } | null): void {
    this.reads++;
    this.lastRead = this.ports.now();
    this.applyAccount(account?.email ?? null);
  }

  observeRead(pending: Promise<{ email: string }>): void {
    const read = ++this.reads;
    this.lastRead = this.ports.now();
    pending.then(
      (account) => {
        if (read === this.reads && this.mounted) this.applyAccount(account.email);
      },
      (reason: unknown) => {
        if (read === this.reads && this.mounted && isAppError(reason) && reason.code === "unauthorized") this.applyAccount(null);
      },
    );
  }

  // Inputs of every render

  setInputs(comments: readonly ReviewComment[], documentId: string): void {
    if (comments === this.comments && documentId === this.documentId) return;
    const switched = documentId !== this.documentId;
    this.comments = comments;
    this.documentId = documentId;
    if (switched) {
      this.lastOutcome.clear();
      for (const [id, draft] of this.drafts) if (draft.documentId !== documentId) this.drafts.delete(id);
    }
    this.followOutcomes(switched);
  }

  private targets(): Map<string, { comment: ReviewComment; target: RatingTarget }> {
    const out = new Map<string, { comment: ReviewComment; target: RatingTarget }>();
    for (const comment of this.comments) {
      const target = ratingTargetOf(comment);
      if (target) out.set(target.proposalId, { comment, target });
    }
    return out;
  }

  /** Accepting or rejecting an edit updates its rating's outcome and nothing else. */
  private followOutcomes(switched = false): void {
    if (!this.signedIn) return;
    const targets = this.targets();
    for (const id of [...this.lastOutcome.keys()]) if (!targets.has(id)) this.lastOutcome.delete(id);
    for (const id of [...this.drafts.keys()]) if (!targets.has(id)) this.drafts.delete(id);
    for (const [id, entry] of this.entries) {
      if (switched || !targets.has(id)) this.entries.set(id, { ...entry, queued: withoutText(entry.queued) });
    }
    for (const [id, { target }] of targets) {
      const before = this.lastOutcome.get(id);
      this.lastOutcome.set(id, target.outcome);
      if (before === undefined || before === target.outcome) continue;
      const entry = this.entries.get(id) ?? (this.stored.has(id) ? this.entryFor(target) : undefined);
      if (!entry || !(entry.saved || entry.inflight || entry.unsettled || entry.queued)) continue;
      const change: RatingChange = entry.saved ? { outcome: target.outcome, updateKind: "outcome" } : { outcome: target.outcome };
      this.entries.set(id, { ...entry, queued: mergeChange(entry.queued, change) });
      if (!["failed", "conflict", "blocked", "limited"].includes(entry.status)) this.pump(id);
    }
  }

  // Entries

  private entryFor(target: RatingTarget): RatingEntry {
    const existing = this.entries.get(target.proposalId);
    if (existing && existing.generationId === target.generationId && existing.proposalRevision === target.proposalRevision) return existing;
    const kept = this.stored.get(target.proposalId);
    const same = kept && kept.generationId === target.generationId && kept.proposalRevision === target.proposalRevision;
    const entry = freshEntry(
      target,
      same ? { revision: kept.revision, score: kept.score, outcome: kept.outcome, hasFeedback: kept.hasFeedback, ...(kept.attachments ? { attachments: kept.attachments } : {}) } : null,
    );
    if (same && kept.noteUncertain) entry.noteUncertain = true;
    if (same && kept.attachmentsUncertain) entry.attachmentsUncertain = true;
    if (!entry.saved && this.createsReopenAt !== null && Date.parse(this.createsReopenAt) > this.ports.now()) {
      return { ...entry, status: "limited", message: LIMITED, reopensAt: this.createsReopenAt };
    }
    return entry;
  }

  private gatedEntry(target: RatingTarget): RatingEntry {
    const entry = this.entryFor(target);
    if (!entry.saved) {
      const expires = target.receiptExpiresAt === undefined ? NaN : Date.parse(target.receiptExpiresAt);
      if (target.generationReceipt === undefined || Number.isNaN(expires) || expires <= this.ports.now()) {
        return { ...entry, status: "blocked", message: RECEIPT_BLOCKED };
      }
    }
    if (entry.status === "limited" && entry.reopensAt !== undefined && Date.parse(entry.reopensAt) <= this.ports.now()) {
      const { message: _message, reopensAt: _reopens, ...rest } = entry;
      return { ...rest, status: entry.saved ? "saved" : "idle" };
    }
    return entry;
  }

  private current(): boolean {
    return this.mounted && this.signedIn && this.accountKey !== null;
  }

  private clearPassedLimit(): void {
    if (this.createsReopenAt !== null && Date.parse(this.createsReopenAt) <= this.ports.now()) this.createsReopenAt = null;
  }

  view(comment: ReviewComment): EditRatingViewOf | null {
    if (!this.signedIn) return null;
    const target = ratingTargetOf(comment);
    if (!target) return null;
    const entry = this.gatedEntry(target);
    return {
      ...ratingView(entry),
      proposalId: target.proposalId,
      outcome: target.outcome,
      key: [this.epoch, this.documentId, target.proposalId, this.noteReturns.get(target.proposalId) ?? 0].join(":"),
      feedbackSaved: this.submissions.get(target.proposalId)?.state === "saved",
    };
  }

  // Changes

  private applyChange(comment: ReviewComment, make: (target: RatingTarget) => RatingChange): void {
    if (!this.current()) return;
    const target = ratingTargetOf(comment);
    if (!target || !this.targets().has(target.proposalId)) return;
    this.clearPassedLimit();
    let entry = this.gatedEntry(target);
    if (entry.status === "limited" || entry.status === "blocked") return;
    const change = make(target);
    if (hasText(change)) this.textScopes.set(target.proposalId, { epoch: this.epoch, documentId: this.documentId });
    if (entry.status === "failed" || entry.status === "conflict") {
      const { message: _message, ...rest } = entry;
      entry = { ...rest, status: entry.saved ? "saved" : "idle" };
    }
    this.entries.set(target.proposalId, { ...entry, queued: mergeChange(entry.queued, change) });
    this.pump(target.proposalId);
    this.changed();
  }

  private pump(proposalId: string): void {
    let entry = this.entries.get(proposalId);
    if (!entry || this.accountKey === null || !this.signedIn) return;
    const scope = this.textScopes.get(proposalId);
    if (hasText(entry.queued) && (!scope || scope.epoch !== this.epoch || scope.documentId !== this.documentId || !this.targets().has(proposalId))) {
      entry = { ...entry, queued: withoutText(entry.queued) };
    }
    const next = nextSend(entry, this.ports.randomId);
    entry = next.entry;
    this.entries.set(proposalId, entry);
    const tracker = this.submissions.get(proposalId);
    if (tracker?.state === "queued" && tracker.submissionId === undefined) {
      if (next.submission && hasText(next.submission.change)) tracker.submissionId = next.submission.submissionId;
      else if (!hasText(entry.queued)) tracker.state = "failed";
    }
    if (!next.submission) return;
    const submission = next.submission;
    const input = buildRatingInput(entry, submission);
    const epoch = this.epoch;
    const account = this.accountKey;
    const documentId = this.documentId;
    void this.send(proposalId, input, submission.change, account).then((result) => this.settle(proposalId, submission.submissionId, result, epoch, documentId));
  }

  private async send(proposalId: string, input: EditRatingInput, change: RatingChange, account: string): Promise<RatingResult> {
    const gate = this.ports.privacyGate();
    const epoch = this.epoch;
    const documentId = this.documentId;
    try {
      if (gate) {
        if (input.attachments && Object.keys(input.attachments).length > 0) {
          this.ports.signal("Privacy.blocked", { path: "rating", reason: "attachments" });
          return { kind: "refused", message: PRIVACY_CONTEXT_REFUSED };
        }
        if (typeof input.feedback === "string") {
          const masked = await gate.mask(input.feedback);
          if (!this.mounted || epoch !== this.epoch || account !== this.accountKey || !this.signedIn || documentId !== this.documentId || !this.targets().has(proposalId)) {
            return { kind: "refused", message: SCREEN_CHANGED };
          }
          gate.guard([{ role: "user", content: masked }]);
          input = { ...input, feedback: masked };
        }
      }
      const entry = this.entries.get(proposalId);
      if (entry?.saved) {
        this.writeStored(proposalId, entry, { noteUncertain: typeof change.feedback === "string", attachmentsUncertain: change.attachments !== undefined && Object.keys(change.attachments).length > 0 });
      }
      return resultOf(await this.ports.submit(input, account), this.ports.now());
    } catch (error) {
      if (isPrivacyError(error)) {
        this.ports.signal("Privacy.blocked", { path: "rating", reason: privacyBlockReason(error) });
        return { kind: "refused", message: (error as { message: string }).message };
      }
      return { kind: "error", code: isAppError(error) ? error.code : "io" };
    }
  }

  private settle(proposalId: string, submissionId: string, result: RatingResult, epoch: number, documentId: string): void {
    if (!this.mounted || epoch !== this.epoch) return;
    const before = this.entries.get(proposalId);
    if (!before) return;
    let entry = settleRating(before, submissionId, result);
    const tracker = this.submissions.get(proposalId);
    if (tracker?.submissionId === submissionId) tracker.state = result.kind === "saved" && entry.status !== "failed" ? "saved" : "failed";
    else if (tracker?.state === "saved" && result.kind === "conflict") tracker.state = "failed";
    if (entry.returnedNote !== undefined) {
      const note = entry.returnedNote;
      const { returnedNote: _note, ...rest } = entry;
      entry = rest;
      if (!this.signedIn || documentId !== this.documentId || !this.targets().has(proposalId)) {
        entry = { ...entry, noteSentence: undefined };
      } else if (!this.drafts.has(proposalId) || this.drafts.get(proposalId)!.documentId !== this.documentId) {
        this.drafts.set(proposalId, { text: note, documentId: this.documentId });
        this.noteReturns.set(proposalId, (this.noteReturns.get(proposalId) ?? 0) + 1);
      } else {
        entry = { ...entry, noteSentence: entry.noteUncertain ? "Your earlier note may not have been sent." : "Your earlier note wasn't sent." };
      }
    }
    if (entry.status === "limited" && entry.reopensAt !== undefined) this.createsReopenAt = entry.reopensAt;
    this.entries.set(proposalId, entry);
    if (tracker?.state === "queued" && tracker.submissionId === undefined && !hasText(entry.queued)) tracker.state = "failed";
    if (entry.saved) this.writeStored(proposalId, entry);
    if (result.kind === "error" && (result.code === "forbidden" || result.code === "cancelled")) this.reread(true);
    if (entry.status === "saving") this.pump(proposalId);
    this.changed();
  }

  private writeStored(proposalId: string, entry: RatingEntry, uncertain: { noteUncertain?: boolean; attachmentsUncertain?: boolean } = {}): void {
    if (!entry.saved || this.accountKey === null) return;
    const saved = entry.saved;
    const stored: StoredRating = {
      generationId: entry.generationId, proposalRevision: entry.proposalRevision, revision: saved.revision, score: saved.score, outcome: saved.outcome,
      hasFeedback: saved.hasFeedback,
    };
    if (entry.noteUncertain || uncertain.noteUncertain) stored.noteUncertain = true;
    if (entry.attachmentsUncertain || uncertain.attachmentsUncertain) stored.attachmentsUncertain = true;
    if (saved.attachments) stored.attachments = saved.attachments;
    this.stored.delete(proposalId);
    this.stored.set(proposalId, stored);
    try {
      this.ports.storage?.setItem(STORAGE_PREFIX + this.accountKey, writeStoredRatings(this.stored));
    } catch {
      // A full or refused store only loses the copy shown after a restart.
    }
  }

  // The user's actions

  rate(comment: ReviewComment, score: number): void {
    this.applyChange(comment, (target) => ({ score, outcome: target.outcome }));
  }

  /** A note alone, masked first with privacy mode on. */
  sendNote(comment: ReviewComment, text: string): void {
    const note = cleanNote(text);
    const target = ratingTargetOf(comment);
    if (!this.current() || note === "" || !target) return;
    this.setNoteDraft(target.proposalId, "");
    this.maskThen(comment, target, note, (masked) => this.applyChange(comment, (t) => ({ feedback: masked, outcome: t.outcome })));
  }

  sendFeedback(comment: ReviewComment, text: string, selection: ContextSelection): void {
    const note = cleanNote(text);
    const target = ratingTargetOf(comment);
    if (!target) return;
    const tracker: Tracker = { state: "failed" };
    if (this.current()) this.submissions.set(target.proposalId, tracker);
    if (!this.current() || note.length > NOTE_LIMIT) return;
    let attachments;
    try {
      attachments = selectedContext(comment, selection);
    } catch {
      return;
    }
    const attached = Object.keys(attachments).length > 0;
    if (note === "" && !attached) return;
    const score = this.view(comment)?.score;
    if (score === null || score === undefined) return;
    this.setNoteDraft(target.proposalId, "");
    const goOn = (change: RatingChange) => {
      if (this.submissions.get(target.proposalId) === tracker) tracker.state = "queued";
      this.applyChange(comment, () => change);
    };
    if (this.ports.privacyGate()) {
      if (attached) {
        this.ports.signal("Privacy.blocked", { path: "rating", reason: "attachments" });
        return this.failPanel(target, tracker, note, PRIVACY_CONTEXT_REFUSED);
      }
      tracker.state = "screening";
      this.maskThen(comment, target, note, (masked) => goOn({ feedback: masked, score, outcome: target.outcome }), tracker);
      return;
    }
    goOn({ ...(note !== "" ? { feedback: note } : {}), ...(attached ? { attachments } : {}), score, outcome: target.outcome });
  }

  private maskThen(comment: ReviewComment, target: RatingTarget, note: string, then: (text: string) => void, tracker?: Tracker): void {
    const gate = this.ports.privacyGate();
    if (!gate) return then(note);
    const epoch = this.epoch;
    gate.mask(note).then(
      (masked) => {
        if (epoch === this.epoch && this.mounted) then(masked);
      },
      (error: unknown) => {
        if (epoch !== this.epoch || !this.mounted) return;
        this.ports.signal("Privacy.blocked", { path: "rating", reason: "unavailable" });
        this.failPanel(target, tracker ?? { state: "failed" }, note, error instanceof Error || isAppError(error) ? (error as { message: string }).message : String(error));
        void comment;
      },
    );
  }

  /** A privacy refusal before anything was sent: the note goes back into the box. */
  private failPanel(target: RatingTarget, tracker: Tracker, note: string, message: string): void {
    if (tracker.submissionId === undefined && tracker.state !== "saved") tracker.state = "failed";
    const entry = this.gatedEntry(target);
    if (!entry.inflight) {
      this.drafts.set(target.proposalId, { text: note, documentId: this.documentId });
      this.noteReturns.set(target.proposalId, (this.noteReturns.get(target.proposalId) ?? 0) + 1);
      this.entries.set(target.proposalId, { ...entry, status: "failed", message, retryable: false });
    }
    this.changed();
  }

  removeSharedText(comment: ReviewComment): void {
    const target = ratingTargetOf(comment);
    if (target) this.submissions.delete(target.proposalId);
    this.applyChange(comment, () => ({ feedback: null, attachments: {} }));
  }

  removeNote(comment: ReviewComment): void {
    const target = ratingTargetOf(comment);
    if (target) this.submissions.delete(target.proposalId);
    this.applyChange(comment, () => ({ feedback: null }));
  }

  retry(comment: ReviewComment): void {
    const target = ratingTargetOf(comment);
    if (!this.current() || !target) return;
    this.clearPassedLimit();
    const entry = this.gatedEntry(target);
    if (entry.status === "blocked" || entry.status === "limited") return;
    if (entry.status === "failed" || entry.status === "conflict") {
      const { message: _message, ...rest } = entry;
      this.entries.set(target.proposalId, { ...rest, status: entry.saved ? "saved" : "idle" });
    } else this.entries.set(target.proposalId, entry);
    this.pump(target.proposalId);
    this.changed();
  }

  noteDraft(proposalId: string): string {
    const draft = this.drafts.get(proposalId);
    return draft && draft.documentId === this.documentId ? draft.text : "";
  }

  setNoteDraft(proposalId: string, text: string): void {
    if (!this.current() || !this.targets().has(proposalId)) return;
    if (text === "") this.drafts.delete(proposalId);
    else this.drafts.set(proposalId, { text, documentId: this.documentId });
  }
}
