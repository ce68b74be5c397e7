// Runs the template bench page in headless Chromium and checks the goal:
// deriving a template from a document near the node limit (its JSON read from
// the editor, then both variants made and compiled) costs at most three times
// reading the JSON and walking every block's text once, measured in the same run.
// The ratio is the median of each round's two steps, measured a moment apart
// (see benchPage.ts for the warm-up, the turns and the collections between steps).
// `--profile FILE` also writes a CPU profile of the whole run to FILE
// (unminified build) and prints the functions with most self time.
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { runProfiledBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const run = await runProfiledBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelTemplateBench", evaluate: () => window.runTemplateBench(), args: ["--js-flags=--expose-gc"] });
console.log(`${run.nodes} nodes, ${run.headings} headings: derive ${run.deriveMs.toFixed(1)} ms, floor ${run.floorMs.toFixed(1)} ms (medians)${run.gc ? "" : ", no collection between steps"}`);
const ratio = run.ratio;
const goals = [
  ["every heading is in the outline", run.headings === 60],
  [`deriving is ${ratio.toFixed(2)}× the floor <= 3×`, ratio <= 3],
];
reportGoals(goals);
