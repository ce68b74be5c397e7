import { afterEach, describe, expect, it, vi } from "vitest";
import {
  AUTH_REQUIRED_EVENT, errorText, friendlyErrorMessage, isAppError, readVoiceEvidence,
  toAppError, withAuthRequiredEvent,
} from "./errors";

describe("toAppError and errorText", () => {
  it.each([
    ["plain rejection text", "invalid args `word` for command `add_custom_word`: x", "invalid args `word` for command `add_custom_word`: x"],
    ["object without message", { a: 1 }, '{"a":1}'],
    ["empty object", {}, "[object Object]"],
    ["error instance", new Error("boom"), "boom"],
    ["object with empty message", { message: "" }, '{"message":""}'],
  ])("%s becomes code http", (_label, value, message) => {
    expect(toAppError(value)).toEqual({ code: "http", message });
  });

  it("keeps an AppError as it is, even with an unknown code", () => {
    const value = { code: "somethingNew", message: "x" };
    expect(isAppError(value)).toBe(true);
    expect(toAppError(value)).toBe(value);
    expect(friendlyErrorMessage(value)).toBe("x");
  });

  it("errorText of null and numbers", () => {
    expect(errorText(null)).toBe("null");
    expect(errorText(5)).toBe("5");
  });
});

describe("friendlyErrorMessage", () => {
  it("puts the page hint before the host message, even when they repeat", () => {
    const error = { code: "locked", message: "Another device is editing this document" };
    expect(friendlyErrorMessage(error)).toBe(
      "Another device is editing this document — take over to edit it here. Another device is editing this document",
    );
    expect(friendlyErrorMessage(error, { locked: "Take over?" })).toBe(
      "Take over? Another device is editing this document",
    );
  });

  it("has no hint for codes outside the nine", () => {
    expect(friendlyErrorMessage({ code: "io", message: "disk full" })).toBe("disk full");
  });
});

describe("readVoiceEvidence", () => {
  const good = { sessionId: "0F8FAD5B-D9CB-469F-A165-70867728950E", user: "ab", backend: "cd" };
  const wrap = (evidence: unknown) => ({ code: "forbidden", message: "no", evidence });

  it("accepts canonical evidence and keeps only its members", () => {
    expect(readVoiceEvidence(wrap({ ...good, refusal: "forbidden", attempt: 2, extra: 1 }))).toEqual({
      ...good, refusal: "forbidden", attempt: 2,
    });
    expect(readVoiceEvidence(wrap(good))).toEqual(good);
  });

  it.each([
    ["attempt 0", { ...good, attempt: 0 }],
    ["attempt 3", { ...good, attempt: 3 }],
    ["empty user", { ...good, user: "" }],
    ["empty refusal", { ...good, refusal: "" }],
    ["non-canonical id", { ...good, sessionId: "0f8fad5bd9cb469fa16570867728950e" }],
    ["null evidence", null],
  ])("rejects %s", (_label, evidence) => {
    expect(readVoiceEvidence(wrap(evidence))).toBeUndefined();
  });
});

describe("withAuthRequiredEvent", () => {
  afterEach(() => vi.restoreAllMocks());

  it("raises the event once for unauthorized and rethrows the same value", async () => {
    const seen = vi.fn();
    window.addEventListener(AUTH_REQUIRED_EVENT, seen);
    const failure = { code: "unauthorized", message: "Sign in to use AI" };
    await expect(withAuthRequiredEvent(Promise.reject(failure))).rejects.toBe(failure);
    await expect(withAuthRequiredEvent(Promise.reject({ code: "forbidden", message: "x" }))).rejects.toBeTruthy();
    expect(seen).toHaveBeenCalledTimes(1);
    window.removeEventListener(AUTH_REQUIRED_EVENT, seen);
  });
});
