import { describe, expect, it } from "vitest";
import type { ButtonVisual } from "./labels";
import { advanceOrb, initialMotion, LEVEL_FRAME_MS, LEVEL_POLL_MS } from "./orbMotion";

/** Runs `ticks` ticks of 50 ms with the readings given (the last repeats) and answers how many drew. */
function run(visual: ButtonVisual, readings: number[], ticks: number, motion = initialMotion(visual), reduced = false) {
  let draws = 0;
  let last: ReturnType<typeof advanceOrb> | undefined;
  for (let i = 0; i < ticks; i++) {
    last = advanceOrb(motion, { visual, reading: readings[Math.min(i, readings.length - 1)]!, step: 0.05, reduced, theme: "light" });
    if (last.draw) draws++;
  }
  return { draws, last: last!, motion };
}

describe("when the voice button draws", () => {
  it("draws once for a steady level and then only reads the level, without drawing", () => {
    for (const level of [0, 0.4, 1]) {
      const { motion } = run("listening", [level], 40);
      const after = run("listening", [level], 100, motion);
      expect(after.draws).toBe(0);
      expect(after.last.next).toEqual({ afterMs: LEVEL_POLL_MS });
    }
  });

  it("follows a changing level at a few frames a second and settles on it", () => {
    const { motion } = run("listening", [0], 10);
    const rising = run("listening", [0.8], 1, motion);
    expect(rising.last).toEqual({ draw: true, next: { afterMs: LEVEL_FRAME_MS } });
    const settled = run("listening", [0.8], 60, motion);
    expect(motion.shown).toBe(0.8);
    expect(settled.last.next).toEqual({ afterMs: LEVEL_POLL_MS });
  });

  it("ignores readings too close to tell apart", () => {
    const { motion } = run("listening", [0.5], 60);
    expect(run("listening", [0.5, 0.505, 0.498, 0.503], 20, motion).draws).toBe(0);
  });

  it("runs a state change's bloom on display frames, then stops altogether when idle", () => {
    const motion = initialMotion("listening");
    const first = advanceOrb(motion, { visual: "idle", reading: 0.9, step: 0.05, reduced: false, theme: "light" });
    expect(first).toEqual({ draw: true, next: { frame: true } });
    const { last, draws } = run("idle", [0.9], 20, motion);
    expect(motion.bloom).toBe(0);
    expect(motion.shown).toBe(0);
    expect(draws).toBeGreaterThan(1);
    expect(last.next).toBeNull();
  });

  it("with reduced motion switches at once, shows the fixed level and never comes back", () => {
    const tick = run("listening", [0.1, 0.9, 0.3], 3, initialMotion("idle"), true);
    expect(tick.draws).toBe(1);
    expect(tick.motion).toMatchObject({ shown: 0.55, bloom: 1 });
    expect(tick.last.next).toBeNull();
  });

  it("draws again for a new theme", () => {
    const motion = run("listening", [0.3], 40).motion;
    expect(advanceOrb(motion, { visual: "listening", reading: 0.3, step: 0.05, reduced: false, theme: "dark" }).draw).toBe(true);
  });
});
