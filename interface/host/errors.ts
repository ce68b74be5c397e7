// Failures of host commands and of the page's own code share one shape.

export type ErrorCode =
  | "notConfigured" | "timeout" | "http" | "io" | "parse" | "blocked" | "cancelled"
  | "unauthorized" | "forbidden" | "syncDisabled" | "conflict" | "rateLimited"
  | "dailyLimitReached" | "notFound" | "secretStore" | "locked" | "revisionConflict"
  | "quotaExceeded" | "payloadTooLarge" | "providerRateLimited" | "updateRejected"
  | "voiceDisabled";

export interface AppError {
  code: ErrorCode | string;
  message: string;
  evidence?: unknown;
}

export interface VoiceEvidence {
  sessionId: string;
  user: string;
  backend: string;
  refusal?: string;
  attempt?: number;
}

const PAGE_HINTS: Partial<Record<string, string>> = {
  unauthorized: "Sign in again to continue.",
  forbidden: "Check your membership or ask an organization admin for access.",
  rateLimited: "Wait a moment, then try again.",
  dailyLimitReached: "Your daily AI allowance is used up. Try again after it resets.",
  locked: "Another device is editing this document — take over to edit it here.",
  revisionConflict: "This document changed on another device. Sync to get that version, then try again.",
  quotaExceeded: "Your Library is full — free some storage, then choose Sync now.",
  payloadTooLarge:
    "This document is too long to send — remove a large embedded image, or split it up, and try again.",
  providerRateLimited: "Wait a moment, then try again.",
};

export const AUTH_REQUIRED_EVENT = "korvel:auth-required";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function isAppError(value: unknown): value is AppError {
  return isObject(value) && typeof value.code === "string" && typeof value.message === "string";
}

export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (isObject(value)) {
    if (typeof value.message === "string" && value.message !== "") return value.message;
    const json = JSON.stringify(value);
    if (json !== undefined && json !== "{}") return json;
  }
  return String(value);
}

export function toAppError(value: unknown): AppError {
  if (isAppError(value)) return value;
  return { code: "http", message: errorText(value) };
}

/** The reason a failed agent request gives in its usage signal. */
export function failureSignalReason(value: unknown): "unconfigured" | "timeout" | "dailyLimit" | "http" {
  switch (toAppError(value).code) {
    case "notConfigured":
      return "unconfigured";
    case "timeout":
      return "timeout";
    case "dailyLimitReached":
      return "dailyLimit";
    default:
      return "http";
  }
}

export function errorMessage(value: unknown): string {
  return toAppError(value).message;
}

export function friendlyErrorMessage(value: unknown, hints?: Partial<Record<string, string>>): string {
  const error = toAppError(value);
  const hint = hints?.[error.code] ?? PAGE_HINTS[error.code];
  return hint ? `${hint} ${error.message}` : error.message;
}

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

export function readVoiceEvidence(value: unknown): VoiceEvidence | undefined {
  if (!isAppError(value)) return undefined;
  const evidence = value.evidence;
  if (!isObject(evidence)) return undefined;
  const { sessionId, user, backend, refusal, attempt } = evidence;
  if (typeof sessionId !== "string" || !UUID.test(sessionId)) return undefined;
  if (!nonEmptyText(user) || !nonEmptyText(backend)) return undefined;
  if (refusal !== undefined && !nonEmptyText(refusal)) return undefined;
  if (attempt !== undefined && attempt !== 1 && attempt !== 2) return undefined;
  const result: VoiceEvidence = { sessionId, user, backend };
  if (refusal !== undefined) result.refusal = refusal;
  if (attempt !== undefined) result.attempt = attempt;
  return result;
}

/** Rejections with code "unauthorized" tell the account screens to offer sign-in. */
export function withAuthRequiredEvent<T>(call: Promise<T>): Promise<T> {
  return call.catch((reason: unknown) => {
    if (isObject(reason) && reason.code === "unauthorized") {
      window.dispatchEvent(new Event(AUTH_REQUIRED_EVENT));
    }
    throw reason;
  });
}
