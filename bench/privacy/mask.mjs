// Privacy mode's masking of a whole request, in headless Chromium: a document
// of 50,000 words holding 200 detected values of 10 copies each and 20 manual
// terms, screened by a detector answering from a table. Goals, against the
// floor measured in the same run (writing the document as Markdown plus one
// search for the 220 values over it): masking the document's Markdown at most
// 4x, the guard over the built request at most 8x. Each ratio is the median of
// the runs' own ratios, the steps of a run measured a moment apart (see
// maskPage.ts for the warm-up, the turns and the collections between steps).
// `--profile FILE` also writes a CPU profile of the whole run to FILE
// (unminified build) and prints the functions with most self time.
//   node bench/privacy/mask.mjs [--profile FILE]
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runProfiledBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const run = await runProfiledBenchPage({ entry: join(here, "maskPage.ts"), name: "korvelMaskBench", evaluate: () => window.runMaskBench(), args: ["--js-flags=--expose-gc"] });
console.log(`${run.words} words, ${run.found} occurrences of the 220 values: floor ${run.floorMs.toFixed(0)} ms, mask ${run.maskMs.toFixed(0)} ms, guard ${run.guardMs.toFixed(0)} ms (medians)${run.gc ? "" : ", no collection between steps"}`);
const goals = [
  [`masking is ${run.maskRatio.toFixed(2)}× the floor <= 4×`, run.maskRatio <= 4],
  [`the guard is ${run.guardRatio.toFixed(2)}× the floor <= 8×`, run.guardRatio <= 8],
];
reportGoals(goals);
