import { describe, expect, it } from "vitest";
import { storageAssent } from "../privacy/release/assentStore";
import { PrivacyController } from "../privacy/privacyController";
import { publishPolicyTo, readPrivacyPreference } from "../privacy/privacyInstance";
import { PrivacyStateCell, isPrivacyPaused } from "./privacyState";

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
    const controller = new PrivacyController({
      preference: { read: () => readPrivacyPreference(read), write: async () => null },
      model: { status: () => new Promise(() => {}), download: () => new Promise(() => {}), cancelDownload: async () => false },
      startDetector: () => new Promise(() => {}),
      assent: storageAssent(() => null),
      revision: "0".repeat(40),
      totalBytes: 1,
      now: () => 0,
      signal: () => {},
      report: () => {},
      publishPolicy: publishPolicyTo(state),
    });
    controller.start();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(state.get()).toBe(expected);
    expect(isPrivacyPaused(state)).toBe(paused);
    // The diagram and image views hear of a change, and only of a change.
    expect(told).toBe(expected === "unknown" ? 0 : 1);
  });
});
