import { codePointPrefix } from "./draftPlan";
import type { DraftQuestion } from "./draftLedger";

// What a person does with the drafting agent's questions: answer, dismiss and
// reopen, resolve and undo it, waive a place and restore it. Each operation
// answers the new question, or the same object when the change does not apply.

export const ANSWER_LIMIT = 20_000;
export const ANSWERS_PER_QUESTION = 256;
const NOTE_LIMIT = 20_000;

export type ResolutionKind = "manual" | "waived";

/** Whether a comment's proposal still waits for a decision. */
export type PendingProposal = (commentId: string) => boolean;

const unresolved = (question: DraftQuestion) => question.resolution === undefined && question.status !== "resolved";

/** The status a question without a resolution has: waiting on a proposal of its latest answer, answered, or open. */
export function settledStatus(question: DraftQuestion, pending: PendingProposal): DraftQuestion["status"] {
  const latest = question.answers.at(-1)?.revision;
  if (latest !== undefined && question.proposals.some((proposal) => proposal.answerRevision === latest && pending(proposal.commentId))) return "updatePending";
  return question.answers.length > 0 ? "answered" : "open";
}

export function answerQuestion(question: DraftQuestion, text: string, at: number): DraftQuestion {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed.length > ANSWER_LIMIT || !unresolved(question) || question.answers.length >= ANSWERS_PER_QUESTION) return question;
  const revision = (question.answers.at(-1)?.revision ?? 0) + 1;
  return {
    ...question,
    answers: [...question.answers, { revision, text: trimmed, at }],
    status: "answered",
    locations: question.locations.map((location) => (location.state === "addressed" ? { ...location, state: "open" } : location)),
  };
}

export function dismissQuestion(question: DraftQuestion, at: number): DraftQuestion {
  return question.dismissedAt === undefined ? { ...question, dismissedAt: at } : question;
}

/** Reopening takes back a dismissal only; a resolution is undone with `unresolveQuestion`. */
export function reopenQuestion(question: DraftQuestion): DraftQuestion {
  if (question.dismissedAt === undefined) return question;
  const { dismissedAt: _dismissed, ...rest } = question;
  return rest;
}

export function resolveQuestion(question: DraftQuestion, kind: ResolutionKind, note: string | undefined, at: number): DraftQuestion {
  if (!unresolved(question)) return question;
  const trimmed = note?.trim() ?? "";
  const resolution: NonNullable<DraftQuestion["resolution"]> = { kind, at };
  if (trimmed !== "") resolution.note = codePointPrefix(trimmed, NOTE_LIMIT);
  return { ...question, status: "resolved", resolution };
}

const allWaived = (question: DraftQuestion) => question.locations.length > 0 && question.locations.every((location) => location.state === "waived");

export function unresolveQuestion(question: DraftQuestion, pending: PendingProposal): DraftQuestion {
  const resolution = question.resolution;
  if (!resolution || resolution.kind === "applied" || (resolution.kind === "waived" && allWaived(question))) return question;
  const { resolution: _resolution, ...rest } = question;
  return { ...rest, status: settledStatus(rest, pending) };
}

export function waiveLocation(question: DraftQuestion, locationId: string, at: number): DraftQuestion {
  if (!unresolved(question)) return question;
  const target = question.locations.find((location) => location.id === locationId);
  if (!target || target.state !== "open") return question;
  const locations = question.locations.map((location) => (location.id === locationId ? { ...location, state: "waived" as const } : location));
  const waived = { ...question, locations };
  if (locations.some((location) => location.state === "open")) return waived;
  return { ...waived, status: "resolved", resolution: { kind: allWaived(waived) ? "waived" : "applied", at } };
}

export function restoreLocation(question: DraftQuestion, locationId: string, pending: PendingProposal): DraftQuestion {
  const target = question.locations.find((location) => location.id === locationId);
  if (!target || target.state !== "waived") return question;
  const everyWaived = allWaived(question);
  const locations = question.locations.map((location) => (location.id === locationId ? { ...location, state: "open" as const } : location));
  const restored = { ...question, locations };
  const resolution = question.resolution;
  const keeps = resolution && (resolution.kind === "manual" || resolution.kind === "waived") && !everyWaived;
  if (keeps) return restored;
  const { resolution: _resolution, ...rest } = restored;
  return { ...rest, status: settledStatus(rest, pending) };
}
