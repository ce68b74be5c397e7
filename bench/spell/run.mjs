// Checks a 50,000-word document in headless Chromium from cold, then after
// single edits, and prints the results (goal: an edit re-checks only what
// changed, under 20 ms).
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const aff = readFileSync("/usr/share/hunspell/en_US.aff", "utf8");
const dic = readFileSync("/usr/share/hunspell/en_US.dic", "utf8");

const results = await withBenchPage({ entry: join(here, "benchPage.ts"), name: "korvelSpellBench" }, (page) =>
  page.evaluate(([a, d]) => window.runSpellBench(a, d), [aff, dic]),
);
console.log(JSON.stringify(results, null, 2));
const met = results.editMaxMs < 20;
console.log(`dictionary built in ${results.dictionaryMs.toFixed(0)} ms; ${results.words} words checked from cold in ${results.coldMs.toFixed(0)} ms`);
reportGoals([[`check after one edit ${results.editMedianMs.toFixed(2)} ms median, ${results.editMaxMs.toFixed(2)} ms max < 20 ms`, met]]);
