// Bundles the bench page, runs it in headless Chromium and checks the goals:
// keystroke p99 under 16 ms in the window at the node limit, and at most 1.3
// times the browser alone's p99 on the same DOM; a proposal's
// apply time growing linearly with the section's size; our word difference no
// slower than the reference.
// `--keystrokes N` times N keystrokes per case (300 by default);
// `--without-numbers` leaves out the cases with block numbers shown.
// `node bench/editor/run.mjs --profile DIR` also writes a CPU profile of each
// case to DIR (unminified build) and prints the functions with most self time;
// `--trace DIR` writes a Chromium trace of each case instead and prints the
// main-thread events (style, layout, paint) with their time.
import { mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { profiled, traced, withBenchPage } from "../chromium.mjs";
import { reportGoals } from "../goals.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const flag = process.argv.indexOf("--profile");
const profileDir = flag >= 0 ? process.argv[flag + 1] : null;
if (profileDir) mkdirSync(profileDir, { recursive: true });
const traceFlag = process.argv.indexOf("--trace");
const traceDir = traceFlag >= 0 ? process.argv[traceFlag + 1] : null;
if (traceDir) mkdirSync(traceDir, { recursive: true });
const count = process.argv.indexOf("--keystrokes");
const KEYSTROKES = count >= 0 ? Number(process.argv[count + 1]) : 300;
const assets = { "/dictionaries/en_US.aff": "/usr/share/hunspell/en_US.aff", "/dictionaries/en_US.dic": "/usr/share/hunspell/en_US.dic" };
const entry = join(here, "benchPage.tsx");
const minify = !profileDir;

function percentile(samples, p) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function maybeProfiled(page, name, work) {
  if (traceDir) {
    const { result, top } = await traced(page, join(traceDir, `${name}.json`), work);
    console.log(`-- ${name}: main-thread events`);
    for (const { name: event, ms, count } of top) console.log(`${String(ms).padStart(7)} ms  ${String(count).padStart(6)}x  ${event}`);
    return result;
  }
  if (!profileDir) return work();
  const { result, top } = await profiled(page, join(profileDir, `${name}.cpuprofile`), work);
  console.log(`-- ${name}: most self time`);
  for (const { at, ms } of top) console.log(`${String(ms).padStart(7)} ms  ${at}`);
  return result;
}

// One page per window case, so one document's leftovers do not weigh on the next.
const keystroke = [];
const cases = [["flat", false], ["formatted", false], ["flat", true], ["formatted", true]];
for (const [shape, numbered] of process.argv.includes("--without-numbers") ? cases.filter(([, n]) => !n) : cases) {
  const name = `keystroke-${shape}${numbered ? "-numbered" : ""}`;
  keystroke.push(
    await withBenchPage({ entry, name: "korvelBench", assets, minify }, async (page) => {
      const { nodes, numbers } = await page.evaluate(([s, n]) => window.mountWindow(s, n), [shape, numbered]);
      if (numbered !== numbers > 0) throw new Error(`${name}: ${numbers} block numbers shown`);
      await maybeProfiled(page, name, async () => {
        for (let i = 0; i < KEYSTROKES; i++) {
          await page.keyboard.press("a");
          await page.evaluate(() => window.nextFrame());
        }
      });
      // A pause after the typing, so the work that follows it shows in the longest task.
      await page.waitForTimeout(1000);
      const { samples, frameSamples, longestTask } = await page.evaluate(() => window.keystrokeSamples());
      if (samples.length !== KEYSTROKES) throw new Error(`${samples.length} of ${KEYSTROKES} keystrokes were timed`);
      // Where the time goes: the browser's own part (keydown to the input
      // event: key handlers, the native text insertion, its selection update;
      // or keydown to the keypress where the editor inserts the character
      // itself) and the editor's work after it.
      const native = await page.evaluate(() => window.nativeSamples());
      const editor = samples.map((ms, i) => ms - native[i]);
      const run = {
        shape, numbered, nodes, samples: samples.length, p50: percentile(samples, 50), p99: percentile(samples, 99),
        toNextTask: { p50: percentile(frameSamples, 50), p99: percentile(frameSamples, 99) }, longestTask,
        browserEdit: { p50: percentile(native, 50), p99: percentile(native, 99) },
        editorWork: { p50: percentile(editor, 50), p99: percentile(editor, 99) },
      };
      console.error(
        `${name}: p50 ${run.p50.toFixed(2)} ms, p99 ${run.p99.toFixed(2)} ms; to the next task p50 ${run.toNextTask.p50.toFixed(2)} ms, ` +
          `p99 ${run.toNextTask.p99.toFixed(2)} ms; longest task ${longestTask.toFixed(0)} ms; of it the browser's edit p50 ${run.browserEdit.p50.toFixed(2)} ms, ` +
          `p99 ${run.browserEdit.p99.toFixed(2)} ms, the editor's work after it p50 ${run.editorWork.p50.toFixed(2)} ms, p99 ${run.editorWork.p99.toFixed(2)} ms`,
      );
      return run;
    }),
  );
}

// The browser alone on the same DOM (no editor), for reference: what the
// browser's own text insertion costs there (the editor inserts typed
// characters itself, so it can cost less). Each case of the window has its
// own, block numbers included where the window shows them.
const browserAlone = [];
for (const [shape, numbered] of keystroke.map((run) => [run.shape, run.numbered])) {
  browserAlone.push(
    await withBenchPage({ entry, name: "korvelBench", minify }, async (page) => {
      const { nodes, numbers } = await page.evaluate(([s, n]) => window.mountBare(s, n), [shape, numbered]);
      if (numbered !== numbers > 0) throw new Error(`the plain contenteditable, ${shape}: ${numbers} block numbers shown`);
      for (let i = 0; i < KEYSTROKES; i++) {
        await page.keyboard.press("a");
        await page.evaluate(() => window.nextFrame());
      }
      const { samples } = await page.evaluate(() => window.keystrokeSamples());
      if (samples.length !== KEYSTROKES) throw new Error(`${samples.length} of ${KEYSTROKES} keystrokes were timed in the plain contenteditable`);
      const run = { shape, numbered, nodes, p50: percentile(samples, 50), p99: percentile(samples, 99) };
      console.error(
        `the browser alone (a plain contenteditable, same DOM), ${shape}${numbered ? " with block numbers" : ""}: p50 ${run.p50.toFixed(2)} ms, p99 ${run.p99.toFixed(2)} ms`,
      );
      return run;
    }),
  );
}

const { proposal, wordDiff } = await withBenchPage({ entry, name: "korvelBench", minify }, (page) =>
  maybeProfiled(page, "proposal-and-diff", () => page.evaluate(() => window.runEditorBench())),
);
console.log(JSON.stringify({ keystroke, browserAlone, proposal, wordDiff }, null, 2));
for (const run of proposal) console.log(`proposal over ${run.bytes} bytes (${run.paragraphs} paragraphs) applied in ${run.ms.toFixed(0)} ms`);

// Linear: doubling the section from the second largest size to the largest at
// most 2.5 times the time (a quadratic apply takes about 4 times).
const [half, largest] = proposal.slice(-2);
const growth = largest.ms / half.ms;
const goals = [
  ...keystroke.map((run) => [
    `keystroke p99 ${run.p99.toFixed(2)} ms (p50 ${run.p50.toFixed(2)} ms), ${run.shape}${run.numbered ? " with block numbers" : ""}, ${run.nodes} nodes < 16 ms`,
    run.p99 < 16,
  ]),
  ...keystroke.map((run) => {
    const alone = browserAlone.find((reference) => reference.shape === run.shape && reference.numbered === run.numbered);
    const ratio = run.p99 / alone.p99;
    return [
      `keystroke p99 ${run.p99.toFixed(2)} ms, ${run.shape}${run.numbered ? " with block numbers" : ""}, is ${ratio.toFixed(2)} times the browser alone's ${alone.p99.toFixed(2)} ms on the same DOM (<= 1.3)`,
      ratio <= 1.3,
    ];
  }),
  [`proposal apply grows linearly (${largest.bytes} bytes take ${growth.toFixed(2)} times the time of ${half.bytes} <= 2.5)`, growth <= 2.5],
  [`diffBlockText ${wordDiff.ours.toFixed(1)} ms <= diffWords ${wordDiff.reference.toFixed(1)} ms`, wordDiff.ours <= wordDiff.reference],
];
reportGoals(goals);
