import { describe, expect, it } from "vitest";
import { PrivacyStateCell, isPrivacyPaused, loadPrivacyState } from "./privacyState";

describe("the page's privacy state at start-up", () => {
  it.each([
    ["privacy mode off", async () => ({ privacy_mode_enabled: false }), "off", false],
    ["privacy mode on", async () => ({ privacy_mode_enabled: true }), "on", true],
    ["a failed read", async () => Promise.reject({ code: "io", message: "unreadable" }), "unknown", true],
    ["no such member", async () => ({}), "unknown", true],
    ["a member that is not a boolean", async () => ({ privacy_mode_enabled: "false" }), "unknown", true],
  ])("after %s the state is %s", async (_, read, expected, paused) => {
    const state = new PrivacyStateCell();
    let told = 0;
    state.subscribe(() => told++);
    await loadPrivacyState(read, state);
    expect(state.get()).toBe(expected);
    expect(isPrivacyPaused(state)).toBe(paused);
    // The diagram and image views hear of a change, and only of a change.
    expect(told).toBe(expected === "unknown" ? 0 : 1);
  });
});
