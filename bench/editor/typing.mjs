// What the keystroke benches share: the count of keystrokes (`--keystrokes N`,
// 300 by default), the percentile, and typing them into a mounted page.
export const KEYSTROKES = (() => {
  const at = process.argv.indexOf("--keystrokes");
  return at >= 0 ? Number(process.argv[at + 1]) : 300;
})();

export function percentile(samples, p) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/** Presses "a" KEYSTROKES times, a frame apart, and answers the timed samples. */
export async function typeAndTime(page) {
  for (let i = 0; i < KEYSTROKES; i++) {
    await page.keyboard.press("a");
    await page.evaluate(() => window.nextFrame());
  }
  const { samples } = await page.evaluate(() => window.keystrokeSamples());
  if (samples.length !== KEYSTROKES) throw new Error(`${samples.length} of ${KEYSTROKES} keystrokes were timed`);
  return samples;
}
