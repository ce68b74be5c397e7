// Privacy mode's masking of a whole request, in headless Chromium: a document
// of 50,000 words holding 200 detected values of 10 copies each and 20 manual
// terms, screened by a detector answering from a table. Goals, against the
// floor measured in the same run (writing the document as Markdown plus one
// search for the 220 values over it): masking the document's Markdown at most
// 4x, the guard over the built request at most 8x.
//   node bench/privacy/mask.mjs
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const run = await runBenchPage({ entry: join(here, "maskPage.ts"), name: "korvelMaskBench", evaluate: () => window.runMaskBench() });
console.log(`${run.words} words, ${run.found} occurrences of the 220 values: floor ${run.floorMs.toFixed(0)} ms, mask ${run.maskMs.toFixed(0)} ms, guard ${run.guardMs.toFixed(0)} ms`);
const goals = [
  [`masking is ${(run.maskMs / run.floorMs).toFixed(2)}× the floor <= 4×`, run.maskMs <= 4 * run.floorMs],
  [`the guard is ${(run.guardMs / run.floorMs).toFixed(2)}× the floor <= 8×`, run.guardMs <= 8 * run.floorMs],
];
reportGoals(goals);
