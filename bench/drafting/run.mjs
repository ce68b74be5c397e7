// Runs the drafting bench page in headless Chromium and checks the goal:
// placing a 64-section draft of about 16 KiB a section costs at most 1.5 times
// reading every body as a section body plus one setContent of the final
// document, measured in the same run.
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { runBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const run = await runBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelDraftingBench", evaluate: () => window.runDraftingBench() });
console.log(`${run.sections} sections, ${run.characters} characters placed: placing ${run.placeMs.toFixed(1)} ms, floor ${run.floorMs.toFixed(1)} ms`);
const ratio = run.placeMs / run.floorMs;
const goals = [[`placing is ${ratio.toFixed(2)}× the floor <= 1.5×`, ratio <= 1.5]];
reportGoals(goals);
