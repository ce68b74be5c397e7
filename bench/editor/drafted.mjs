// Keystrokes in a document drafted from a template (64 sections, 256 open
// questions in the review panel) against the floor measured in the same run:
// the same document without its template record. Goal: p99 at most 1.25 times
// the floor's. `--keystrokes N` times N keystrokes per case (300 by default).
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const count = process.argv.indexOf("--keystrokes");
const KEYSTROKES = count >= 0 ? Number(process.argv[count + 1]) : 300;
const entry = join(here, "benchPage.tsx");

function percentile(samples, p) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const runs = {};
for (const withRecord of [false, true]) {
  const name = withRecord ? "drafted" : "floor";
  runs[name] = await withBenchPage({ entry, name: "korvelBench" }, async (page) => {
    const { nodes, questions } = await page.evaluate((w) => window.mountDrafted(w), withRecord);
    for (let i = 0; i < KEYSTROKES; i++) {
      await page.keyboard.press("a");
      await page.evaluate(() => window.nextFrame());
    }
    const { samples } = await page.evaluate(() => window.keystrokeSamples());
    if (samples.length !== KEYSTROKES) throw new Error(`${samples.length} of ${KEYSTROKES} keystrokes were timed`);
    const run = { nodes, questions, p50: percentile(samples, 50), p99: percentile(samples, 99) };
    console.error(`${name}: ${nodes} nodes, ${questions} questions; p50 ${run.p50.toFixed(2)} ms, p99 ${run.p99.toFixed(2)} ms`);
    return run;
  });
}
console.log(JSON.stringify(runs, null, 2));
const ratio = runs.drafted.p99 / runs.floor.p99;
const met = ratio <= 1.25;
console.log(`${met ? "met" : "MISSED"}: drafted keystroke p99 ${runs.drafted.p99.toFixed(2)} ms is ${ratio.toFixed(2)} times the floor's ${runs.floor.p99.toFixed(2)} ms (<= 1.25)`);
process.exitCode = met ? 0 : 1;
