// Runs the formats bench page in headless Chromium and checks the goals:
// reading and writing a 20 MB .mdann with 2,000 comments each under 1 s, and
// time growing linearly with size from 2 to 20 MB.
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { runBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const runs = await runBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelFormatsBench", evaluate: () => window.runFormatsBench() });
for (const run of runs) {
  console.log(`${(run.bytes / 1e6).toFixed(1)} MB, ${run.comments} comments: write ${run.writeMs.toFixed(0)} ms, read ${run.readMs.toFixed(0)} ms`);
}
// Linear: the time per MB at the largest size is at most twice that at the smallest.
const perMb = (run, key) => run[key] / (run.bytes / 1e6);
const [small, large] = [runs[0], runs[runs.length - 1]];
const goals = [
  [`write 20 MB in ${large.writeMs.toFixed(0)} ms < 1000 ms`, large.writeMs < 1000],
  [`read 20 MB in ${large.readMs.toFixed(0)} ms < 1000 ms`, large.readMs < 1000],
  ...[["write", "writeMs"], ["read", "readMs"]].map(([label, key]) => {
    const ratio = perMb(large, key) / perMb(small, key);
    return [`${label} grows linearly (ms per MB at 20 MB / at 2 MB = ${ratio.toFixed(2)} <= 2)`, ratio <= 2];
  }),
];
reportGoals(goals);
