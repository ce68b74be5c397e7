// Korvel's import and export of the corpus bench's two made-up texts of 1.1 MB
// alone, in a fresh bench page: the least and the median of N round trips of
// each, per MB, without the corpus before them.
//   node bench/corpus/madeUp.mjs [--runs N] [--profile FILE]
// --profile writes a CPU profile of N more round trips of the dense text (the
// bench page built unminified, so the profile names its functions).
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { profiled, withBenchPage } from "../chromium.mjs";
import { denseHtml, plainText } from "./files.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const option = (name) => {
  const at = process.argv.indexOf(name);
  return at < 0 ? undefined : process.argv[at + 1];
};
const RUNS = Number(option("--runs") ?? 7);
const PROFILE = option("--profile");

await withBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelCorpusBench", minify: PROFILE === undefined }, async (page) => {
  for (const [label, make] of [["dense inline HTML", denseHtml], ["plain text", plainText]]) {
    const text = make(1_120_000);
    await page.evaluate((source) => (window.korvelMadeUp = source), text);
    const perMb = [];
    for (let i = 0; i < RUNS; i++) {
      const [trip] = await page.evaluate(() => window.korvelCorpus.markdown([window.korvelMadeUp]));
      if (trip.error) throw new Error(`${label}: ${trip.error}`);
      perMb.push(trip.ms / (text.length / 1e6));
    }
    perMb.sort((a, b) => a - b);
    console.log(`${label}, ${(text.length / 1000).toFixed(0)} KB: least ${perMb[0].toFixed(0)} ms per MB, median ${perMb[perMb.length >> 1].toFixed(0)} (${RUNS} runs)`);
    if (PROFILE && label === "dense inline HTML") {
      const { top } = await profiled(page, PROFILE, () => page.evaluate((runs) => {
        for (let i = 0; i < runs; i++) window.korvelCorpus.markdown([window.korvelMadeUp]);
      }, RUNS));
      console.log(`profile of ${RUNS} more round trips written to ${PROFILE}; most time of its own:`);
      for (const { at, ms } of top.slice(0, 15)) console.log(`  ${String(ms).padStart(5)} ms  ${at}`);
    }
  }
});
