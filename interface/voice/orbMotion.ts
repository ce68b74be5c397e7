import type { ButtonVisual } from "./labels";

// When the voice button's picture changes. Drawing it is the costly part, and
// a window that redraws it on every frame starves the bridge and the voice
// session's own steps, so the button draws only when what it shows moved:
// the state tweens run at the display's rate, a changing level at a few
// frames a second, and a steady level (silence, a muted microphone) not at all.

const BLOOM_S = 0.4;
/** The level is drawn in steps this fine; closer readings look the same. */
const LEVEL_STEPS = 50;
/** While the level moves: a new reading and picture this often. */
export const LEVEL_FRAME_MS = 50;
/** While listening with nothing moving: how often the level is read. */
export const LEVEL_POLL_MS = 100;

export interface OrbMotion {
  shown: number;
  bloom: number;
  /** What the last drawing showed, or "" before the first. */
  drawn: string;
}

export interface OrbTick {
  /** Draw now with `shown` and `bloom`. */
  draw: boolean;
  /** When to look again: on the next display frame, after a delay, or only when the state changes. */
  next: { frame: true } | { afterMs: number } | null;
}

export const initialMotion = (visual: ButtonVisual): OrbMotion => ({ shown: 0, bloom: bloomTarget(visual), drawn: "" });

function bloomTarget(visual: ButtonVisual): number {
  return visual === "listening" || visual === "processing" ? 1 : 0;
}

/**
 * Advances the displayed level and the colour bloom by `step` seconds (capped
 * at 0.05) towards `reading` and the state's target, and says whether the
 * picture changed and when to come back.
 */
export function advanceOrb(motion: OrbMotion, input: { visual: ButtonVisual; reading: number; step: number; reduced: boolean; theme: string }): OrbTick {
  const { visual, reduced } = input;
  const step = Math.max(0, Math.min(0.05, input.step));
  const listening = visual === "listening";
  const reading = listening ? input.reading : 0;
  if (reduced) motion.shown = listening ? 0.55 : 0;
  else {
    const tau = reading > motion.shown ? 0.05 : 0.2;
    motion.shown += (reading - motion.shown) * (1 - Math.exp(-step / tau));
    if (Math.abs(reading - motion.shown) * LEVEL_STEPS < 0.5) motion.shown = reading;
  }
  const target = bloomTarget(visual);
  motion.bloom = reduced ? target : motion.bloom + Math.sign(target - motion.bloom) * Math.min(Math.abs(target - motion.bloom), step / BLOOM_S);
  const picture = `${visual} ${input.theme} ${Math.round(motion.shown * LEVEL_STEPS)} ${motion.bloom.toFixed(3)}`;
  const draw = picture !== motion.drawn;
  motion.drawn = picture;
  const next: OrbTick["next"] =
    motion.bloom !== target ? { frame: true } : !reduced && motion.shown !== reading ? { afterMs: LEVEL_FRAME_MS } : listening && !reduced ? { afterMs: LEVEL_POLL_MS } : null;
  return { draw, next };
}
