// Keystrokes in a 50,000-word document with privacy mode ready (2,000
// highlights, 50 Not private spans) against the same document with privacy
// mode off, in the same run; and the scan after the typing screens only the
// block typed into. Goal: p99 at most 1.25 times privacy off's.
// `--keystrokes N` times N keystrokes per case (300 by default).
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { withBenchPage } from "../chromium.mjs";
import { percentile, typeAndTime } from "./typing.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const entry = join(here, "benchPage.tsx");

const runs = {};
for (const on of [false, true]) {
  const name = on ? "privacy" : "off";
  runs[name] = await withBenchPage({ entry, name: "korvelBench" }, async (page) => {
    const shape = await page.evaluate((o) => window.mountPrivacy(o), on);
    const samples = await typeAndTime(page);
    const scan = await page.evaluate(() => window.privacyScanAfterTyping());
    // A pause in the typing longer than the scan's delay (a slow keystroke, a
    // busy machine) lets a scan run before the last key: it screens the block
    // as it was then. So each text asked about is the typed block after one
    // key or more (the keys go to the block's end), not another block's.
    const typedInto = (text) => text.length > scan.before.length && text.startsWith(scan.before) && scan.typedBlock.startsWith(text);
    const run = { ...shape, p50: percentile(samples, 50), p99: percentile(samples, 99), screened: scan.asked.length, onlyTypedBlock: scan.asked.every(typedInto) };
    console.error(`${name}: ${shape.words} words, ${shape.highlights} highlights, ${shape.spans} Not private spans; p50 ${run.p50.toFixed(2)} ms, p99 ${run.p99.toFixed(2)} ms; ${run.screened} texts screened after the typing`);
    return run;
  });
}
console.log(JSON.stringify(runs, null, 2));
const ratio = runs.privacy.p99 / runs.off.p99;
const goals = [
  [`privacy keystroke p99 ${runs.privacy.p99.toFixed(2)} ms is ${ratio.toFixed(2)} times privacy off's ${runs.off.p99.toFixed(2)} ms (<= 1.25)`, ratio <= 1.25],
  [`${runs.privacy.highlights} highlights and ${runs.privacy.spans} Not private spans (2000, 50)`, runs.privacy.highlights === 2000 && runs.privacy.spans === 50],
  [`the scan after the typing screened only the block typed into (${runs.privacy.screened} texts)`, runs.privacy.screened > 0 && runs.privacy.onlyTypedBlock],
];
reportGoals(goals);
