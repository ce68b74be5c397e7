import { afterEach, describe, expect, it, vi } from "vitest";
import { settleTimer } from "./settleTimer";

afterEach(() => void vi.useRealTimers());

describe("a settle timer", () => {
  // Each step: at a time (ms from the start), start with a delay or cancel; then the times it fired at.
  const cases: [string, [number, number | "cancel"][], number[]][] = [
    ["runs once its delay has passed", [[0, 100]], [100]],
    ["moves its deadline when started again", [[0, 100], [60, 100], [150, 100]], [250]],
    ["comes sooner for a shorter delay", [[0, 300], [10, 0]], [10]],
    ["runs again when started after it ran", [[0, 50], [80, 50]], [50, 130]],
    ["does not run once cancelled", [[0, 100], [40, "cancel"]], []],
    ["runs when started after a cancel", [[0, 100], [40, "cancel"], [50, 100]], [150]],
  ];
  it.each(cases)("%s", (_name, steps, fired) => {
    vi.useFakeTimers();
    const start = Date.now();
    const at: number[] = [];
    const timer = settleTimer(() => at.push(Date.now() - start));
    for (const [time, step] of steps) {
      vi.advanceTimersByTime(time - (Date.now() - start));
      if (step === "cancel") timer.cancel();
      else timer.start(step);
    }
    vi.advanceTimersByTime(1000);
    expect(at).toEqual(fired);
  });

  it("sets no new timeout when started again before the pending one is due", () => {
    vi.useFakeTimers();
    const set = vi.spyOn(globalThis, "setTimeout");
    const fire = vi.fn();
    const timer = settleTimer(fire);
    // Nine keys 30 ms apart, within the first timeout's 300 ms.
    for (let key = 0; key < 9; key++) {
      timer.start(300);
      vi.advanceTimersByTime(30);
    }
    expect(set).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(300);
    expect(fire).toHaveBeenCalledTimes(1);
    // The first timeout came early and waited out the rest once.
    expect(set).toHaveBeenCalledTimes(2);
  });
});
