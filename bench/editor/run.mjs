// Bundles the bench page, runs it in headless Chromium and checks the goals:
// keystroke p99 under 16 ms; our word difference no slower than the reference.
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../headlessPage.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const editorStyle = readFileSync(join(here, "../../interface/editor/editor.css"), "utf8");
const html = `<!doctype html><html><head><style>${editorStyle}</style></head><body></body></html>`;

await withBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelBench", html }, async (page) => {
  const results = await page.evaluate(() => window.runEditorBench());
  const { keystroke, proposal, wordDiff } = results;
  console.log(JSON.stringify(results, null, 2));
  const goals = [
    ...keystroke.map((run) => [`keystroke p99 ${run.p99.toFixed(2)} ms, ${run.shape}, ${run.nodes} nodes < 16 ms`, run.p99 < 16]),
    [`diffBlockText ${wordDiff.ours.toFixed(1)} ms <= diffWords ${wordDiff.reference.toFixed(1)} ms`, wordDiff.ours <= wordDiff.reference],
  ];
  console.log(`proposal over ${proposal.bytes} bytes applied in ${proposal.ms.toFixed(0)} ms`);
  for (const [text, met] of goals) console.log(`${met ? "met" : "MISSED"}: ${text}`);
  process.exitCode = goals.every(([, met]) => met) ? 0 : 1;
});
