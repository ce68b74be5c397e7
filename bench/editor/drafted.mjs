// Keystrokes in a document drafted from a template (64 sections, 256 open
// questions in the review panel) against the floor measured in the same run:
// the same document without its template record. Goal: p99 at most 1.25 times
// the floor's. `--keystrokes N` times N keystrokes per case (300 by default).
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";
import { percentile, typeAndTime } from "./typing.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const entry = join(here, "benchPage.tsx");

const runs = {};
for (const withRecord of [false, true]) {
  const name = withRecord ? "drafted" : "floor";
  runs[name] = await withBenchPage({ entry, name: "korvelBench" }, async (page) => {
    const { nodes, questions } = await page.evaluate((w) => window.mountDrafted(w), withRecord);
    const samples = await typeAndTime(page);
    const run = { nodes, questions, p50: percentile(samples, 50), p99: percentile(samples, 99) };
    console.error(`${name}: ${nodes} nodes, ${questions} questions; p50 ${run.p50.toFixed(2)} ms, p99 ${run.p99.toFixed(2)} ms`);
    return run;
  });
}
console.log(JSON.stringify(runs, null, 2));
const ratio = runs.drafted.p99 / runs.floor.p99;
reportGoals([[`drafted keystroke p99 ${runs.drafted.p99.toFixed(2)} ms is ${ratio.toFixed(2)} times the floor's ${runs.floor.p99.toFixed(2)} ms (<= 1.25)`, ratio <= 1.25]]);
