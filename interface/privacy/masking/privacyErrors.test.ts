import { describe, expect, it } from "vitest";
import {
  isPrivacyError,
  PrivacyDetectorError,
  PrivacyKeyCollisionError,
  PrivacyLeakError,
  PrivacyReleaseError,
  PrivacySwitchedOnError,
  PrivacyUnavailableError,
  privacyBlockReason,
  privacyUnavailableMessage,
  type PrivacyControllerState,
} from "./privacyErrors";

describe("privacy errors", () => {
  it.each([
    [new PrivacyLeakError(), "privacyLeak", "leak"],
    [new PrivacyReleaseError("stale"), "privacyRelease", "release"],
    [new PrivacySwitchedOnError(), "privacySwitchedOn", "switchedOn"],
    [new PrivacyDetectorError(), "privacyDetector", "detector"],
    [new PrivacyKeyCollisionError(), "privacyKeyCollision", "shape"],
    [new PrivacyUnavailableError({ kind: "checking" }), "privacyUnavailable", "unavailable"],
  ])("%s has code %s and block reason %s", (error, code, reason) => {
    expect(error).toBeInstanceOf(Error);
    expect(error.code).toBe(code);
    expect(error.name).toBe(error.constructor.name);
    expect(isPrivacyError(error)).toBe(true);
    expect(privacyBlockReason(error)).toBe(reason);
  });

  it("does not count other errors as privacy errors", () => {
    const lookalike = Object.assign(new Error("x"), { code: "privacyLeak", name: "PrivacyLeakError" });
    for (const error of [lookalike, new TypeError("t"), "privacyLeak", null]) {
      expect(isPrivacyError(error)).toBe(false);
      expect(privacyBlockReason(error)).toBe("unavailable");
    }
  });

  it("carries the release reason and its message", () => {
    const error = new PrivacyReleaseError("cancelled");
    expect(error.reason).toBe("cancelled");
    expect(error.message).toBe("Request cancelled. Nothing was sent.");
  });
});

describe("privacyUnavailableMessage", () => {
  const hint = "Open Settings → Privacy to continue, or turn privacy mode off.";
  it.each<[PrivacyControllerState, string]>([
    [{ kind: "unknown" }, "Privacy mode's setting hasn't been read yet. Try again in a moment."],
    [{ kind: "unknown", message: "Disk full." }, `Privacy mode's setting could not be read, so nothing is sent until it can be: Disk full. ${hint}`],
    [{ kind: "needsDownload", totalBytes: 10 }, `Privacy mode is on, but the on-device screening model hasn't been downloaded. ${hint}`],
    [
      { kind: "downloading", file: "model", index: 0, count: 2, received: 0, total: 0 },
      "Privacy mode is on, and the screening model is still downloading (0%). Try again once it is ready.",
    ],
    [
      { kind: "downloading", file: "model", index: 0, count: 2, received: 2, total: 3 },
      "Privacy mode is on, and the screening model is still downloading (67%). Try again once it is ready.",
    ],
    [
      { kind: "error", stage: "detector", message: "It stopped.", code: "detectorLost" },
      `Privacy mode is on, but screening isn't available: It stopped. ${hint}`,
    ],
  ])("%j", (state, message) => {
    expect(privacyUnavailableMessage(state)).toBe(message);
    expect(new PrivacyUnavailableError(state)).toMatchObject({ message, state });
  });
});
