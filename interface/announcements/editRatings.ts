// The page's rules of edit ratings: which proposal of a comment can be rated,
// one entry per proposal with what the service confirmed, what is being sent
// and what waits, how the host's answer settles it, the view the panel shows,
// the context texts a user may share, and the stored form. No side effects.
import type { CommentMessage, ReviewComment } from "../changes/records";

export type Outcome = "pending" | "accepted" | "rejected";
export type Score = 1 | 2 | 3 | 4 | 5;

export interface ConsentFlags {
  original_sentence: boolean;
  rewritten_sentence: boolean;
  conversation: boolean;
}

export interface ConversationMessage {
  role: "user" | "assistant";
  content: string;
}

export interface RatingAttachments {
  original_sentence?: string;
  rewritten_sentence?: string;
  conversation?: ConversationMessage[];
}

export interface RatingTarget {
  proposalId: string;
  generationId: string;
  generationReceipt?: string;
  receiptExpiresAt?: string;
  proposalRevision: number;
  outcome: Outcome;
}

export interface SavedRating {
  revision: number;
  score: number;
  outcome: Outcome;
  hasFeedback: boolean;
  attachments?: ConsentFlags;
}

export interface RatingChange {
  score?: number;
  outcome?: Outcome;
  feedback?: string | null;
  attachments?: RatingAttachments;
  updateKind?: "outcome";
}

export interface RatingSubmission {
  submissionId: string;
  baseRevision: number;
  change: RatingChange;
}

export type RatingStatus = "idle" | "saving" | "saved" | "failed" | "conflict" | "blocked" | "limited";

export interface RatingEntry {
  proposalId: string;
  generationId: string;
  generationReceipt?: string;
  proposalRevision: number;
  saved: SavedRating | null;
  inflight: RatingSubmission | null;
  unsettled: RatingSubmission | null;
  queued: RatingChange | null;
  status: RatingStatus;
  message?: string;
  retryable?: boolean;
  blockedBy?: "forbidden" | "notFound" | "conflict";
  noteSentence?: string;
  noteUncertain?: boolean;
  attachmentsUncertain?: boolean;
  reopensAt?: string;
  returnedNote?: string;
}

/** An `EditRatingRow` as the host writes it. */
export interface EditRatingRow {
  proposal_id: string;
  generation_id: string;
  proposal_revision: number;
  revision: number;
  score: number;
  outcome: Outcome;
  has_feedback: boolean;
  attachments?: ConsentFlags;
  created_at?: string | null;
  updated_at?: string | null;
}

/** The `rating` argument of submit_edit_rating. */
export interface EditRatingInput {
  proposal_id: string;
  generation_id: string;
  generation_receipt?: string;
  attachment_consent: ConsentFlags;
  attachments?: RatingAttachments;
  update_kind?: "outcome";
  proposal_revision: number;
  base_revision: number;
  submission_id: string;
  score?: number;
  outcome?: Outcome;
  feedback?: string | null;
}

export type RatingResult =
  | { kind: "saved"; row: EditRatingRow }
  | { kind: "conflict"; row: EditRatingRow }
  | { kind: "limited"; reopensAt: string }
  | { kind: "refused"; message: string }
  | { kind: "error"; code: string };

export const NOTE_LIMIT = 1000;
export const RECEIPT_LIMIT = 4096;
export const SENTENCE_LIMIT = 4000;
export const MESSAGE_LIMIT = 2000;
export const CONVERSATION_LIMIT = 8000;
export const MAX_MESSAGES = 20;
export const MAX_STORED = 500;
export const STORAGE_PREFIX = "korvel.editRatings.";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const OUTCOMES: readonly string[] = ["pending", "accepted", "rejected"];
const NO_CONSENT: ConsentFlags = { original_sentence: false, rewritten_sentence: false, conversation: false };

export const isUuid = (text: unknown): text is string => typeof text === "string" && UUID.test(text);

const NOT_SENT = "Your note wasn't sent. It's back in the box to send again.";
const MAYBE_SENT = "Your note may not have been sent. It's back in the box: send it again, or remove it.";
const ATTACHMENTS_MAYBE_SENT = "Attachments may not have been sent. Select them again and press Send feedback to share them.";

export function ratingTargetOf(comment: ReviewComment): RatingTarget | null {
  if (comment.status !== "proposed" && comment.status !== "accepted" && comment.status !== "rejected") return null;
  if (!isUuid(comment.liveProposalId)) return null;
  let revision = 0;
  for (const message of comment.messages) {
    if (message.kind !== "proposal") continue;
    revision++;
    if (message.proposalId !== comment.liveProposalId) continue;
    const generation = message.generation;
    if (!generation || !isUuid(generation.id)) return null;
    const receipt = generation.receipt;
    const usable = typeof receipt === "string" && receipt.length >= 1 && receipt.length <= RECEIPT_LIMIT && /^[!-~]+$/.test(receipt);
    return {
      proposalId: comment.liveProposalId,
      generationId: generation.id,
      ...(usable ? { generationReceipt: receipt } : {}),
      ...(generation.receiptExpiresAt !== undefined ? { receiptExpiresAt: generation.receiptExpiresAt } : {}),
      proposalRevision: revision,
      outcome: comment.status === "proposed" ? "pending" : comment.status,
    };
  }
  return null;
}

/** FNV-1a 128 of the e-mail trimmed of ASCII blanks with A-Z lower-cased, as 32 hexadecimal digits. */
export function accountKeyOf(email: string): string {
  const trimmed = email.replace(/^[ \t\n\f\r]+|[ \t\n\f\r]+$/g, "").replace(/[A-Z]/g, (c) => c.toLowerCase());
  let hash = 0x6c62272e07bb014262b821756295c58dn;
  const prime = 0x0000000001000000000000000000013bn;
  const mask = (1n << 128n) - 1n;
  for (const byte of new TextEncoder().encode(trimmed)) hash = ((hash ^ BigInt(byte)) * prime) & mask;
  return hash.toString(16).padStart(32, "0");
}

export function freshEntry(target: RatingTarget, saved: SavedRating | null): RatingEntry {
  return {
    proposalId: target.proposalId,
    generationId: target.generationId,
    ...(target.generationReceipt !== undefined ? { generationReceipt: target.generationReceipt } : {}),
    proposalRevision: target.proposalRevision,
    saved,
    inflight: null,
    unsettled: null,
    queued: null,
    status: saved ? "saved" : "idle",
  };
}

const carriesText = (change: RatingChange) => typeof change.feedback === "string" || (change.attachments !== undefined && Object.keys(change.attachments).length > 0);

/** Attachments and the outcome-only mark belong to one submission only. */
export function mergeChange(queued: RatingChange | null, change: RatingChange): RatingChange {
  const { attachments: _attachments, updateKind: _updateKind, ...kept } = queued ?? {};
  const merged: RatingChange = { ...kept, ...change };
  if (merged.score !== undefined || merged.feedback !== undefined || merged.attachments !== undefined) delete merged.updateKind;
  return merged;
}

function difference(entry: RatingEntry): RatingChange {
  const queued = entry.queued ?? {};
  const saved = entry.saved;
  if (!saved) return { ...queued };
  const out: RatingChange = {};
  if (queued.score !== undefined && queued.score !== saved.score) out.score = queued.score;
  if (queued.outcome !== undefined && queued.outcome !== saved.outcome) out.outcome = queued.outcome;
  if (queued.feedback !== undefined && !(queued.feedback === null && !saved.hasFeedback && !entry.noteUncertain)) out.feedback = queued.feedback;
  if (queued.attachments !== undefined) out.attachments = queued.attachments;
  if (out.outcome !== undefined && out.score === undefined && out.feedback === undefined && out.attachments === undefined) out.updateKind = "outcome";
  return out;
}

/** The entry as it is once the next submission goes out, with that submission, or null when nothing goes now. */
export function nextSend(entry: RatingEntry, newId: () => string): { entry: RatingEntry; submission: RatingSubmission | null } {
  if (entry.inflight) return { entry, submission: null };
  if (entry.unsettled) {
    const submission = entry.unsettled;
    return { entry: { ...entry, inflight: submission, unsettled: null, status: "saving", message: undefined }, submission };
  }
  if (!entry.queued) return { entry, submission: null };
  const change = difference(entry);
  if (Object.keys(change).length === 0) return { entry: { ...entry, queued: null, status: entry.saved ? "saved" : "idle" }, submission: null };
  // A first rating waits until both the score and the outcome are known.
  if (!entry.saved && (change.score === undefined || change.outcome === undefined)) return { entry, submission: null };
  const submission: RatingSubmission = { submissionId: newId(), baseRevision: entry.saved?.revision ?? 0, change };
  return { entry: { ...entry, inflight: submission, queued: null, status: "saving", message: undefined }, submission };
}

export function buildRatingInput(entry: RatingEntry, submission: RatingSubmission): EditRatingInput {
  const { change } = submission;
  const input: EditRatingInput = {
    proposal_id: entry.proposalId,
    generation_id: entry.generationId,
    attachment_consent: { ...NO_CONSENT },
    proposal_revision: entry.proposalRevision,
    base_revision: submission.baseRevision,
    submission_id: submission.submissionId,
  };
  if (submission.baseRevision === 0 && entry.generationReceipt !== undefined) input.generation_receipt = entry.generationReceipt;
  if (change.score !== undefined) input.score = change.score;
  if (change.outcome !== undefined) input.outcome = change.outcome;
  if (change.feedback !== undefined) input.feedback = change.feedback;
  if (change.updateKind === "outcome") input.update_kind = "outcome";
  if (change.attachments) {
    const attached: RatingAttachments = {};
    for (const key of ["original_sentence", "rewritten_sentence"] as const) {
      const text = change.attachments[key];
      if (text !== undefined) {
        attached[key] = text;
        input.attachment_consent[key] = true;
      }
    }
    if (change.attachments.conversation) {
      attached.conversation = change.attachments.conversation.map(({ role, content }) => ({ role, content }));
      input.attachment_consent.conversation = true;
    }
    input.attachments = attached;
  }
  return input;
}

/** When new ratings open again: the service's time when it reads as one, else the next midnight UTC. */
export function reopenTime(resetsAt: unknown, now: number): string {
  if (typeof resetsAt === "string") {
    const at = Date.parse(resetsAt);
    if (!Number.isNaN(at)) return new Date(at).toISOString();
  }
  const date = new Date(now);
  return new Date(Date.UTC(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate() + 1)).toISOString();
}

const savedOf = (row: EditRatingRow): SavedRating => ({
  revision: row.revision,
  score: row.score,
  outcome: row.outcome,
  hasFeedback: row.has_feedback,
  ...(row.attachments ? { attachments: { ...row.attachments } } : {}),
});

/** The members of a change that carry no text. */
function textFree(change: RatingChange): RatingChange {
  const { feedback: _feedback, attachments: _attachments, ...rest } = change;
  if (change.feedback === null) return { ...rest, feedback: null };
  return rest;
}

const orNull = (change: RatingChange): RatingChange | null => (Object.keys(change).length === 0 ? null : change);

/** Takes a note back from the queue or the sent change; the queue keeps only what carries no text. */
function giveNoteBack(entry: RatingEntry, submission: RatingSubmission): { entry: RatingEntry; given: "queued" | "sent" | null } {
  const queued = entry.queued;
  let given: "queued" | "sent" | null = null;
  let note: string | undefined;
  if (typeof queued?.feedback === "string") {
    given = "queued";
    note = queued.feedback;
  } else if (queued?.feedback === undefined && typeof submission.change.feedback === "string") {
    given = "sent";
    note = submission.change.feedback;
  }
  const left = queued ? orNull(textFree(queued)) : null;
  return { entry: { ...entry, queued: left, ...(note !== undefined ? { returnedNote: note } : {}) }, given };
}

const matches = (entry: RatingEntry, row: EditRatingRow) => row.proposal_id === entry.proposalId && row.generation_id === entry.generationId;

export function settleRating(entry: RatingEntry, submissionId: string, result: RatingResult): RatingEntry {
  const submission = entry.inflight;
  if (!submission || submission.submissionId !== submissionId) return entry;
  const base: RatingEntry = { ...entry, inflight: null, retryable: undefined, blockedBy: undefined, noteSentence: undefined };
  if ((result.kind === "saved" || result.kind === "conflict") && !matches(entry, result.row)) {
    return settleRating(entry, submissionId, { kind: "error", code: "http" });
  }
  switch (result.kind) {
    case "saved":
      return {
        ...base,
        unsettled: null,
        saved: savedOf(result.row),
        noteUncertain: undefined,
        attachmentsUncertain: undefined,
        message: undefined,
        status: base.queued ? "saving" : "saved",
      };
    case "conflict": {
      const { entry: back, given } = giveNoteBack(base, submission);
      return {
        ...back,
        unsettled: null,
        queued: null,
        saved: savedOf(result.row),
        noteUncertain: undefined,
        attachmentsUncertain: undefined,
        status: "conflict",
        message: "This rating changed since this app last saw it. Showing the saved rating; choose again to change it.",
        noteSentence: given ? NOT_SENT : undefined,
      };
    }
    case "limited": {
      const { entry: back, given } = giveNoteBack(base, submission);
      return {
        ...back,
        unsettled: null,
        queued: null,
        status: "limited",
        message: "You've rated the most edits allowed today.",
        noteSentence: given ? "Your note wasn't sent; it's kept in the box until then." : undefined,
        reopensAt: result.reopensAt,
      };
    }
    case "refused": {
      const { entry: back, given } = giveNoteBack(base, submission);
      return { ...back, unsettled: null, queued: null, status: "failed", retryable: false, message: result.message, noteSentence: given ? NOT_SENT : undefined };
    }
    case "error":
      return settleError(base, submission, result.code);
  }
}

const BLOCKS: Record<string, { status: RatingStatus; blockedBy?: RatingEntry["blockedBy"]; message: string }> = {
  forbidden: { status: "blocked", blockedBy: "forbidden", message: "Ratings aren't enabled for this account." },
  notFound: { status: "blocked", blockedBy: "notFound", message: "This edit can't be rated from this account." },
  conflict: { status: "blocked", blockedBy: "conflict", message: "This edit can't take this rating." },
  revisionConflict: { status: "conflict", message: "This rating changed somewhere else. Reopen the document to see it." },
};

function settleError(base: RatingEntry, submission: RatingSubmission, code: string): RatingEntry {
  const { entry: back, given } = giveNoteBack(base, submission);
  const block = BLOCKS[code];
  if (block) {
    return { ...back, unsettled: null, queued: null, status: block.status, blockedBy: block.blockedBy, message: block.message, noteSentence: given ? NOT_SENT : undefined };
  }
  if (code === "parse" || code === "payloadTooLarge") {
    return {
      ...back,
      unsettled: null,
      queued: orNull({ ...textFree(submission.change), ...(back.queued ?? {}) }),
      status: "failed",
      retryable: false,
      message: "This rating couldn't be saved.",
      noteSentence: given ? NOT_SENT : undefined,
    };
  }
  // A passing failure: a text-free submission is resent unchanged; one with text goes again as a new one without it.
  const sentNote = typeof submission.change.feedback === "string";
  const sentAttachments = submission.change.attachments !== undefined && Object.keys(submission.change.attachments).length > 0;
  const next: RatingEntry = { ...back, status: "failed" };
  if (carriesText(submission.change)) {
    next.unsettled = null;
    next.queued = orNull({ ...textFree(submission.change), ...(back.queued ?? {}) });
  } else {
    next.unsettled = submission;
  }
  next.retryable = next.unsettled !== null || next.queued !== null;
  if (sentNote) next.noteUncertain = true;
  if (sentAttachments) next.attachmentsUncertain = true;
  if (code === "unauthorized") next.message = "Sign in again to save ratings.";
  else if (code === "cancelled") next.message = "The account changed while this was saving. Retry to send it again.";
  else if (next.retryable) next.message = code === "rateLimited" ? "Too many ratings at once. Retry in a minute." : "Not saved. Check your connection and retry.";
  else next.message = undefined;
  const sentences = [given === "sent" ? MAYBE_SENT : null, given === "queued" ? NOT_SENT : null, sentAttachments ? ATTACHMENTS_MAYBE_SENT : null].filter(
    (s): s is string => s !== null,
  );
  next.noteSentence = sentences.length > 0 ? sentences.join(" ") : undefined;
  return next;
}

export interface RatingView {
  score: number | null;
  hasFeedback: boolean;
  status: RatingStatus;
  message?: string;
  reopensAt?: string;
  canRetry: boolean;
  feedbackPending: boolean;
  noteUncertain: boolean;
  attachments?: ConsentFlags;
  attachmentsUncertain: boolean;
}

export function ratingView(entry: RatingEntry | null | undefined): RatingView {
  if (!entry) return { score: null, hasFeedback: false, status: "idle", canRetry: false, feedbackPending: false, noteUncertain: false, attachmentsUncertain: false };
  const changes = [entry.queued, entry.inflight?.change, entry.unsettled?.change].filter((c): c is RatingChange => c !== null && c !== undefined);
  const score = changes.find((c) => c.score !== undefined)?.score ?? entry.saved?.score ?? null;
  const withNote = changes.find((c) => c.feedback !== undefined);
  const message = [entry.message, entry.noteSentence].filter((s): s is string => Boolean(s)).join(" ");
  return {
    score,
    hasFeedback: withNote ? withNote.feedback !== null : (entry.saved?.hasFeedback ?? false),
    status: entry.status,
    ...(message ? { message } : {}),
    ...(entry.reopensAt ? { reopensAt: entry.reopensAt } : {}),
    canRetry: entry.status === "failed" && entry.retryable === true,
    feedbackPending: changes.some((c) => c.feedback !== undefined && c.feedback !== null),
    noteUncertain: entry.noteUncertain === true,
    ...(entry.saved?.attachments ? { attachments: entry.saved.attachments } : {}),
    attachmentsUncertain: entry.attachmentsUncertain === true,
  };
}

// Characters below U+0020 other than tab, line feed and carriage return.
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/;
const CONTROL_ALL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F]/g;

export function cleanNote(text: string): string {
  return text.replace(CONTROL_ALL, "").trim();
}

function oneSentence(text: string): boolean {
  const segmenter = new Intl.Segmenter(undefined, { granularity: "sentence" });
  return [...segmenter.segment(text)].filter((s) => s.segment.trim() !== "").length === 1;
}

export function shareableSentence(text: string | null | undefined): string | null {
  if (typeof text !== "string" || text.trim() === "" || text.length > SENTENCE_LIMIT) return null;
  if (CONTROL.test(text) || /[\n\r]/.test(text)) return null;
  return oneSentence(text.trim()) ? text : null;
}

export interface ShareableContext {
  original_sentence: string | null;
  rewritten_sentence: string | null;
  conversation: ConversationMessage[] | null;
}

export function shareableContext(comment: ReviewComment): ShareableContext | null {
  const live = comment.messages.findIndex((m) => m.kind === "proposal" && m.proposalId === comment.liveProposalId);
  if (live < 0) return null;
  const first = comment.messages.findIndex((m) => m.kind === "proposal");
  const content = (m: CommentMessage) => (m.kind === "proposal" ? (m.rendered ?? "") : m.text);
  const conversation: ConversationMessage[] = comment.messages
    .slice(first + 1, live + 1)
    .filter((m) => m.kind !== "tools")
    .map((m) => ({ role: m.role === "user" ? "user" : "assistant", content: content(m) }));
  const total = conversation.reduce((sum, m) => sum + m.content.length, 0);
  const usable =
    conversation.length >= 1 &&
    conversation.length <= MAX_MESSAGES &&
    total <= CONVERSATION_LIMIT &&
    conversation.every((m) => m.content.trim() !== "" && m.content.length <= MESSAGE_LIMIT && !CONTROL.test(m.content));
  return {
    original_sentence: shareableSentence(comment.spanTextAsSent),
    rewritten_sentence: shareableSentence(comment.messages[live]!.rendered ?? null),
    conversation: usable ? conversation : null,
  };
}

export type ContextSelection = Partial<Record<keyof ShareableContext, boolean>>;

export function selectedContext(comment: ReviewComment, selection: ContextSelection): RatingAttachments {
  const available = shareableContext(comment);
  const out: RatingAttachments = {};
  for (const key of ["original_sentence", "rewritten_sentence", "conversation"] as const) {
    if (!selection[key]) continue;
    const item = available?.[key];
    if (item === null || item === undefined) throw new Error("Selected rating context is unavailable.");
    (out as Record<string, unknown>)[key] = item;
  }
  return out;
}

export interface StoredRating {
  generationId: string;
  proposalRevision: number;
  revision: number;
  score: number;
  outcome: Outcome;
  hasFeedback: boolean;
  noteUncertain?: true;
  attachmentsUncertain?: true;
  attachments?: ConsentFlags;
}

const positive = (value: unknown) => Number.isInteger(value) && (value as number) >= 1;

export function readStoredRatings(text: string | null): Map<string, StoredRating> {
  const out = new Map<string, StoredRating>();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? "");
  } catch {
    return out;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return out;
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (!isUuid(key) || typeof value !== "object" || value === null || Array.isArray(value)) continue;
    const v = value as Record<string, unknown>;
    if (!isUuid(v.generationId) || !positive(v.proposalRevision) || !positive(v.revision)) continue;
    if (!Number.isInteger(v.score) || (v.score as number) < 1 || (v.score as number) > 5) continue;
    if (typeof v.outcome !== "string" || !OUTCOMES.includes(v.outcome) || typeof v.hasFeedback !== "boolean") continue;
    const stored: StoredRating = {
      generationId: v.generationId,
      proposalRevision: v.proposalRevision as number,
      revision: v.revision as number,
      score: v.score as number,
      outcome: v.outcome as Outcome,
      hasFeedback: v.hasFeedback,
    };
    if (v.noteUncertain === true) stored.noteUncertain = true;
    if (v.attachmentsUncertain === true) stored.attachmentsUncertain = true;
    if (typeof v.attachments === "object" && v.attachments !== null) {
      const a = v.attachments as Record<string, unknown>;
      stored.attachments = { original_sentence: a.original_sentence === true, rewritten_sentence: a.rewritten_sentence === true, conversation: a.conversation === true };
    }
    out.set(key, stored);
  }
  return out;
}

export function writeStoredRatings(ratings: Map<string, StoredRating>): string {
  return JSON.stringify(Object.fromEntries([...ratings].slice(-MAX_STORED)));
}
