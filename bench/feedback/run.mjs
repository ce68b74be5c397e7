// Runs the feedback bench page in headless Chromium and checks the goal:
// locating 20 planned sites (exact, loose and lower-case quotes) in a
// document near the node limit costs at most four times one plain reading of
// the document's text plus 20 searches in it, measured in the same run.
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { runBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const run = await runBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelFeedbackBench", evaluate: () => window.runFeedbackBench() });
console.log(`${run.paragraphs} paragraphs, ${run.placed} of 20 sites placed: locate ${run.locateMs.toFixed(1)} ms, floor ${run.floorMs.toFixed(1)} ms`);
const ratio = run.locateMs / run.floorMs;
const goals = [
  [`all 20 sites found`, run.placed === 20],
  [`locating is ${ratio.toFixed(2)}× the floor <= 4×`, ratio <= 4],
];
reportGoals(goals);
