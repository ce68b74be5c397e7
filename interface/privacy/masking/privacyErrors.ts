// The privacy errors: every one stops a request before anything is sent, and
// each is shown to the user by its message.

/** The privacy controller's state, as requests read it. */
export type PrivacyControllerState =
  | { kind: "unknown"; message?: string }
  | { kind: "off" }
  | { kind: "needsAssent" }
  | { kind: "checking" }
  | { kind: "needsDownload"; totalBytes: number }
  | { kind: "downloading"; file: string; index: number; count: number; received: number; total: number }
  | { kind: "loading"; received: number; total: number }
  | { kind: "ready"; loadMs: number }
  | { kind: "error"; stage: "preference" | "status" | "download" | "load" | "detector"; message: string; code: string };

const HINT = "Open Settings → Privacy to continue, or turn privacy mode off.";

export function privacyUnavailableMessage(state: PrivacyControllerState): string {
  switch (state.kind) {
    case "unknown":
      return state.message !== undefined
        ? `Privacy mode's setting could not be read, so nothing is sent until it can be: ${state.message} ${HINT}`
        : "Privacy mode's setting hasn't been read yet. Try again in a moment.";
    case "needsAssent":
      return `Privacy mode is on, but the screening model's terms haven't been accepted on this device, so it isn't downloaded or loaded. ${HINT}`;
    case "needsDownload":
      return `Privacy mode is on, but the on-device screening model hasn't been downloaded. ${HINT}`;
    case "downloading": {
      const percent = state.total > 0 ? Math.round((state.received / state.total) * 100) : 0;
      return `Privacy mode is on, and the screening model is still downloading (${percent}%). Try again once it is ready.`;
    }
    case "loading":
      return "Privacy mode is on, and the screening model is still loading. Try again in a moment.";
    case "checking":
      return "Privacy mode is on, and screening is still starting. Try again in a moment.";
    case "error":
      return `Privacy mode is on, but screening isn't available: ${state.message} ${HINT}`;
    case "off":
      return "Privacy mode is off.";
    case "ready":
      return "Screening is ready.";
  }
}

abstract class PrivacyError extends Error {
  // Names are given, not taken from the class: the build renames classes.
  constructor(
    readonly code: string,
    name: string,
    message: string,
  ) {
    super(message);
    this.name = name;
  }
}

export class PrivacyDetectorError extends PrivacyError {
  constructor() {
    super("privacyDetector", "PrivacyDetectorError", "The screening model returned an unusable result, so nothing was sent. Try again, or turn privacy mode off.");
  }
}

export class PrivacyUnavailableError extends PrivacyError {
  /** `message`: a screen's own words for the state, where it has them. */
  constructor(
    readonly state: PrivacyControllerState,
    message = privacyUnavailableMessage(state),
  ) {
    super("privacyUnavailable", "PrivacyUnavailableError", message);
  }
}

export class PrivacySwitchedOnError extends PrivacyError {
  constructor() {
    super(
      "privacySwitchedOn",
      "PrivacySwitchedOnError",
      "Privacy mode was switched on while the agent was working, so the run was stopped before anything more was sent. Retry to run it screened.",
    );
  }
}

export class PrivacyKeyCollisionError extends PrivacyError {
  constructor() {
    super("privacyKeyCollision", "PrivacyKeyCollisionError", "Privacy mode could not screen a tool's data without merging two of its fields, so nothing was sent.");
  }
}

export class PrivacyLeakError extends PrivacyError {
  constructor() {
    super("privacyLeak", "PrivacyLeakError", "Privacy mode stopped this request: private text was about to leave the device unmasked.");
  }
}

const RELEASE_MESSAGES = {
  cancelled: "Request cancelled. Nothing was sent.",
  scanning:
    "Privacy mode stopped this request: the privacy scan is pending or incomplete. Wait for scanning to finish, or retry the privacy scan, then try again.",
  busy: "Resolve or cancel the other pending privacy choice, then try this request again.",
  stale:
    "Privacy mode stopped this request: the document, its private terms or the screening model changed while the request was being prepared. Try again.",
  conflict:
    "Privacy mode stopped this request: text you marked Not private also appears where it is kept private without an approved occurrence choice. This may involve hidden attributes, your instruction or the conversation. Make that text private again, or start a new conversation, then try again. Nothing was sent.",
  unsupported:
    "Privacy mode stopped this request: it could not carry text marked Not private safely, so nothing was sent. Make that text private again to continue.",
  tooLong:
    "Privacy mode stopped this request: text marked Not private can only be sent with a document short enough to send whole, and this one is too long. Make that text private again to continue.",
} as const;

export type PrivacyReleaseReason = keyof typeof RELEASE_MESSAGES;

export class PrivacyReleaseError extends PrivacyError {
  /** `message`: a screen's own words for the reason, where it has them. */
  constructor(
    readonly reason: PrivacyReleaseReason,
    message: string = RELEASE_MESSAGES[reason],
  ) {
    super("privacyRelease", "PrivacyReleaseError", message);
  }
}

export function isPrivacyError(error: unknown): error is PrivacyError {
  return error instanceof PrivacyError;
}

/**
 * Whether privacy mode stopped the request. The user pressing Cancel in the
 * privacy choice also ends it with a privacy error, but that is their own
 * decision, not a request privacy mode refused.
 */
export function isPrivacyBlock(error: unknown): error is PrivacyError {
  return isPrivacyError(error) && !(error instanceof PrivacyReleaseError && error.reason === "cancelled");
}

export type PrivacyBlockReason = "leak" | "release" | "switchedOn" | "detector" | "shape" | "unavailable";

/** The reason word recorded when a privacy error stops a request. */
export function privacyBlockReason(error: unknown): PrivacyBlockReason {
  if (error instanceof PrivacyLeakError) return "leak";
  if (error instanceof PrivacyReleaseError) return "release";
  if (error instanceof PrivacySwitchedOnError) return "switchedOn";
  if (error instanceof PrivacyDetectorError) return "detector";
  if (error instanceof PrivacyKeyCollisionError) return "shape";
  return "unavailable";
}

/** A review pass records only whether a leak, a release or anything else stopped it. */
export function reviewBlockReason(error: unknown): "leak" | "release" | "unavailable" {
  const reason = privacyBlockReason(error);
  return reason === "leak" || reason === "release" ? reason : "unavailable";
}
