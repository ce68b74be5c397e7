import { describe, expect, it } from "vitest";
import {
  PrivacyDetectorError, PrivacyKeyCollisionError, PrivacyLeakError, PrivacyReleaseError, PrivacySwitchedOnError, PrivacyUnavailableError,
} from "../privacy/masking/privacyErrors";
import { feedbackPassPrivacy } from "./feedbackPrivacy";

describe("a review pass stopped by privacy mode", () => {
  it.each([
    [new PrivacyLeakError(), "leak"],
    [new PrivacyReleaseError("conflict"), "release"],
    [new PrivacyDetectorError(), "unavailable"],
    [new PrivacySwitchedOnError(), "unavailable"],
    [new PrivacyKeyCollisionError(), "unavailable"],
    [new PrivacyUnavailableError({ kind: "checking" }), "unavailable"],
  ])("records %s with one of the review's three reason words: %s", (error, reason) => {
    const signals: unknown[] = [];
    const off = { policy: () => false, detector: () => null, getState: () => ({ kind: "off" as const }) };
    const privacy = feedbackPassPrivacy(null as never, null as never, off, new AbortController().signal, (type, payload) => signals.push({ type, payload }));
    expect(privacy.blocked(error)).toBe("privacy");
    expect(signals).toEqual([{ type: "Privacy.blocked", payload: { path: "review", reason } }]);
  });
});
