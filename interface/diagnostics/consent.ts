// The page's side of the one consent choice behind usage data and crash
// reports: what the host said, the page session's epoch, and a generation that
// rises with every change, so that a late answer never overwrites a newer one.

import { invoke } from "../host/invoke";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const STATE_READ_CAP_MS = 1500;

function randomEpoch(): string {
  const bytes = new Uint8Array(16);
  try {
    crypto.getRandomValues(bytes);
  } catch {
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

let enabled = false;
let known = false;
let anonymousId: string | null = null;
let generation = 0;
const epoch = randomEpoch();
const listeners = new Set<() => void>();

export const crashConsentEnabled = (): boolean => enabled;
export const crashConsentKnown = (): boolean => known;
export const crashRendererEpoch = (): string => epoch;
export const crashAnonymousId = (): string | null => anonymousId;

export function onCrashConsentChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

function setConsent(value: boolean): void {
  enabled = value;
  known = true;
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch {
      // One listener's failure must not keep the others from hearing.
    }
  }
}

function raised(next: number): number {
  if (!Number.isSafeInteger(next)) throw new Error("Privacy setting generation is out of range");
  return next;
}

/** A change of the user's own: the page follows the new value at once. */
export function beginConsentChange(value: boolean): number {
  generation = raised(generation + 1);
  setConsent(value);
  return generation;
}

/** After an answer that the host already had this generation: one past both. */
export function advanceConsentGeneration(reported: number): number {
  generation = raised(Math.max(generation, reported) + 1);
  return generation;
}

export const isCurrentConsentGeneration = (candidate: number): boolean => candidate === generation;

interface CrashReportingState {
  consented: boolean;
  anonymous_id: string | null;
}

/**
 * Asks the host for the stored choice. Resolves when it answered or after the
 * cap, whichever is first; a later answer is still applied, unless the user
 * changed the choice meanwhile.
 */
export function loadCrashConsent(capMs = STATE_READ_CAP_MS): Promise<void> {
  const noted = generation;
  const read = invoke<CrashReportingState>("get_crash_reporting_state", { rendererEpoch: epoch }).then((reply) => {
    anonymousId = typeof reply?.anonymous_id === "string" && UUID.test(reply.anonymous_id) ? reply.anonymous_id : null;
    setConsent(generation === noted ? reply?.consented === true : enabled);
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cap = new Promise<void>((_, reject) => {
    timer = setTimeout(() => reject(new Error("Crash reporting state timed out")), capMs);
  });
  return Promise.race([read, cap])
    .catch(() => {})
    .finally(() => clearTimeout(timer));
}

let startupRead: Promise<void> | null = null;

/**
 * The start-up read of the stored choice, asked once: the entry asks first of
 * all (interface/app/hostReads.ts), so the host answers while the page's code
 * is still evaluating, and the crash reporting's start awaits that same read.
 */
export function startupCrashConsent(): Promise<void> {
  startupRead ??= loadCrashConsent();
  return startupRead;
}

interface ConsentResult {
  applied: boolean;
  generation: number;
}

/**
 * Sends one change of the user's and follows it to its end: a stale answer
 * is sent again one generation up; a failure restores the previous value
 * under a new generation and rejects. Resolves false when a newer change took over.
 */
export async function changeCrashConsent(value: boolean): Promise<boolean> {
  const previous = enabled;
  let mine = beginConsentChange(value);
  try {
    for (;;) {
      const reply = await invoke<ConsentResult>("set_telemetry_enabled", { enabled: value, generation: mine, rendererEpoch: epoch });
      if (!isCurrentConsentGeneration(mine)) return false;
      if (reply.applied) return true;
      mine = advanceConsentGeneration(reply.generation);
    }
  } catch (error) {
    if (isCurrentConsentGeneration(mine)) beginConsentChange(previous);
    throw error;
  }
}

/** Test hook: back to the state of a fresh page load. */
export function resetCrashConsentForTesting(): void {
  enabled = false;
  known = false;
  anonymousId = null;
  generation = 0;
  startupRead = null;
  listeners.clear();
}
