import { describe, expect, it, vi } from "vitest";
import { practiceChat, practiceReply, PRACTICE_EDIT_REFUSAL } from "./practiceAgent";

describe("practice agent", () => {
  it.each([
    ["edit", "The launch date is April 2.", "The launch date is April 2, provided testing finishes by March 20."],
    ["refine", "The launch date is April 2.", "REPLACEMENT:\nWe plan to launch on April 2 if testing finishes by March 20."],
    ["edit", "We really need to try to make the plan clear.", "We need to make the plan clear."],
    ["refine", "Korvel.", "REPLY:\nThe practice agent can't revise this one. In your own documents, ask for any change here and the proposal updates in place."],
    ["thread", "Spring launch plan", "The title is fine. Adding the product name would make it easier to find later."],
  ] as const)("%s of %j", (mode, spanText, reply) => {
    expect(practiceReply({ mode, spanText })).toBe(reply);
  });

  it("refuses an edit it has no answer for", () => {
    expect(() => practiceReply({ mode: "edit", spanText: "Korvel." })).toThrow(expect.objectContaining({ code: "unavailable", message: PRACTICE_EDIT_REFUSAL }));
    expect(practiceReply({ mode: "thread", spanText: "Other" })).toMatch(/^In the practice document my replies are pre-written\./);
  });

  it("answers after 1,400 ms, and a cancel during the wait ends it at once", async () => {
    vi.useFakeTimers();
    try {
      const answer = practiceChat({ mode: "edit", spanText: "The launch date is April 2." })();
      await vi.advanceTimersByTimeAsync(1399);
      let settled = false;
      void answer.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect((await answer).content).toBe("The launch date is April 2, provided testing finishes by March 20.");

      const controller = new AbortController();
      const cancelled = practiceChat({ mode: "edit", spanText: "The launch date is April 2." }, controller.signal)();
      controller.abort();
      await expect(cancelled).rejects.toThrow("cancelled");
    } finally {
      vi.useRealTimers();
    }
  });
});
