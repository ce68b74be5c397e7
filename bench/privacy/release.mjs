// Preparing the release of text marked Not private for one request, in
// headless Chromium: a document of 60,000 characters with 100 Not private
// spans, screened by a detector answering from a pattern. Goal: at most 2x
// masking the same document's Markdown (`maskDocumentMarkdown`) in the same run:
// medians of 21 rounds, after 4 dropped, each round running both in
// alternating order. `--profile FILE` also writes a CPU profile of the whole
// run to FILE (unminified build) and prints the functions with most self time.
//   node bench/privacy/release.mjs [--profile FILE]
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runProfiledBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const run = await runProfiledBenchPage({ entry: join(here, "releasePage.ts"), name: "korvelReleaseBench", evaluate: () => window.runReleaseBench() });
console.log(`${run.characters} characters, ${run.spans} Not private spans, ${run.fills} fills: masking ${run.maskMs.toFixed(0)} ms, preparing the release ${run.releaseMs.toFixed(0)} ms`);
const ratio = run.releaseMs / run.maskMs;
const goals = [
  [`preparing the release is ${ratio.toFixed(2)}× masking the document <= 2×`, ratio <= 2],
  [`${run.spans} Not private spans (100)`, run.spans === 100],
];
reportGoals(goals);
