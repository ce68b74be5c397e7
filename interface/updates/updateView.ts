import { pageStorage } from "../ui/storage";
import type { UpdateOffer, UpdateState } from "./commands";

export type UpdateView =
  | { kind: "idle" }
  | { kind: "unavailable"; reason: string }
  | { kind: "checking" }
  | { kind: "upToDate"; checkedAt: number }
  | { kind: "notPublished"; checkedAt: number }
  | { kind: "available"; generation: number; offer: UpdateOffer }
  | { kind: "downloading"; generation: number; offer: UpdateOffer; received: number; total: number | null }
  | { kind: "ready"; generation: number; offer: UpdateOffer }
  | { kind: "installing"; generation: number; offer: UpdateOffer }
  | { kind: "restartPending"; version: string };

export type UpdateStage = "check" | "download" | "install" | "restart";

export interface UpdateFailure {
  stage: UpdateStage;
  code: string;
  message: string;
}

export interface UpdateControllerState {
  currentVersion: string | null;
  channel: "stable" | "staging";
  exitsToInstall: boolean;
  view: UpdateView;
  failure: UpdateFailure | null;
}

export const OUTSIDE_HOST_STATE: UpdateControllerState = {
  currentVersion: null,
  channel: "stable",
  exitsToInstall: false,
  view: { kind: "unavailable", reason: "Updates are only available in the desktop app." },
  failure: null,
};

export function updateViewFromState(state: UpdateState, now: number): UpdateView {
  switch (state.phase) {
    case "idle":
      return { kind: "upToDate", checkedAt: now };
    case "checking":
      return { kind: "checking" };
    case "available":
    case "ready":
    case "installing":
      return { kind: state.phase, generation: state.generation, offer: state.offer };
    case "downloading":
      return { kind: "downloading", generation: state.generation, offer: state.offer, received: 0, total: null };
    case "installed":
      return { kind: "restartPending", version: state.version };
  }
}

/** The heading the dialog shows before a failure's own message. */
export function describeUpdateFailure(failure: Pick<UpdateFailure, "code" | "stage">): string {
  const { code, stage } = failure;
  if (code === "updateRejected") return "The download did not pass signature verification, so it was discarded and nothing was installed.";
  if (code === "http" || code === "timeout") {
    return stage === "check"
      ? "Couldn't get an answer from the update service. You can keep working and try again later."
      : "The download was interrupted or stopped receiving data. Nothing was installed; try again.";
  }
  if (code === "parse") return "The update service answered with something this version can't read. Nothing was installed.";
  if (code === "conflict") return "The update changed while this was open. Check again to continue.";
  if (stage === "install") return "The update couldn't be installed. Your document has not changed; the details below say what happened.";
  if (stage === "restart") return "Korvel couldn't restart itself. Quit and reopen it to finish updating.";
  return "Something went wrong while updating.";
}

const REJECTED_PREFIX = "The downloaded update failed verification and was not installed: ";

/** The failure's own message as the dialog shows it after the heading: for a refused package only the reason, which the heading does not already say. */
export function failureDetail(failure: Pick<UpdateFailure, "code" | "message">): string {
  if (failure.code !== "updateRejected" || !failure.message.startsWith(REJECTED_PREFIX)) return failure.message;
  const reason = failure.message.slice(REJECTED_PREFIX.length).trim();
  if (!reason) return "";
  const sentence = reason[0].toUpperCase() + reason.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

export function downloadPercent(received: number, total: number | null): number | null {
  if (total === null || total === 0) return null;
  return Math.min(100, Math.floor((received / total) * 100));
}

export function formatMegabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export const LAST_CHECK_KEY = "korvel.update-last-check";

/** The time of the last check that reached the feed. */
export const lastUpdateCheck = {
  get(): number | null {
    try {
      const text = pageStorage()?.getItem(LAST_CHECK_KEY);
      if (text === null || text === undefined || text.trim() === "") return null;
      const value = Number(text);
      return Number.isFinite(value) ? value : null;
    } catch {
      return null;
    }
  },
  set(at: number): void {
    try {
      pageStorage()?.setItem(LAST_CHECK_KEY, String(at));
    } catch {
      // A check time that cannot be kept only makes the next check come sooner.
    }
  },
};

export type LastCheck = typeof lastUpdateCheck;
