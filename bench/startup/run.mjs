// Start-up benchmark: Korvel against a bare Qt web view with the same flags,
// the two alternating, medians of several runs. Each start is split into its
// phases, in milliseconds from process start: the host's setup done, the
// window shown (both from the host's "korvel.startup" marks), the page's first
// script (the document parsed, its scripts about to run), the first paint (of
// the welcome screen for Korvel) and the page idle (the last long task or
// fetch before a quiet second). Korvel also starts with a settings file that
// does not load, with a recovery record waiting and with 50 recent documents.
// Goals: start to first paint and start to idle (the editor ready) at most 1.3
// times the bare web view, in each case. With --against, an older build's
// korvel (a folder holding a copy of its executable) starts beside this one,
// the two alternating start by start in each case, so that a change is
// measured against the build before it in the same minutes.
//   node bench/startup/run.mjs [runs] [--against FOLDER]     (build first: ninja -C build)
import { cpSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { buildDir, startDisplay } from "../../tests/e2e/app.mjs";
import { launch, median, sleep } from "../desktop.mjs";
import { writeDocument } from "../documents.mjs";
import { reportGoals } from "../goals.mjs";

const args = process.argv.slice(2);
const againstAt = args.indexOf("--against");
// The older build's executable, named from the build folder as launch() names its own.
const before = againstAt >= 0 ? relative(buildDir, resolve(args.splice(againstAt, 2)[1], "korvel")) : null;
const runs = Number(args[0] ?? 7);
const PHASES = ["setup", "shown", "first script", "first paint", "idle"];
const dataOf = (home) => join(home, "data", "com.harrowfields.korvel");

/** The page's own time stamps, in wall-clock milliseconds, once it has been quiet for a second. */
async function pageTimes(page) {
  return page.evaluate(
    () =>
      new Promise((done) => {
        const ends = [];
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) ends.push(entry.entryType === "resource" ? entry.responseEnd : entry.startTime + entry.duration);
          quiet();
        });
        let timer;
        const quiet = () => {
          clearTimeout(timer);
          timer = setTimeout(finish, 1000);
        };
        const finish = () => {
          // Painting can lag behind a busy machine's script work: the page is not idle before it.
          if (!performance.getEntriesByName("first-contentful-paint")[0] && performance.now() < 60000) return quiet();
          observer.disconnect();
          const timing = performance.timing;
          const paint = performance.getEntriesByName("first-contentful-paint")[0];
          const origin = performance.timeOrigin;
          done({
            firstScript: timing.domInteractive,
            firstPaint: paint ? origin + paint.startTime : null,
            idle: origin + Math.max(timing.loadEventEnd - origin, paint?.startTime ?? 0, ...ends),
            welcome: document.querySelector(".welcome") !== null,
          });
        };
        const start = () => {
          for (const type of ["longtask", "resource"]) observer.observe({ type, buffered: true });
          quiet();
        };
        if (performance.timing.loadEventEnd > 0) start();
        else addEventListener("load", () => setTimeout(start));
      }),
  );
}

async function startOnce(executable, display, home) {
  const korvel = executable !== "bare-webview";
  const app = await launch(executable, { display, home, urlPrefix: korvel ? "app://localhost/" : "" });
  try {
    let times;
    for (let attempt = 0; !times; attempt++) {
      try {
        times = await pageTimes(app.page);
      } catch (error) {
        // Reached the page before its navigation committed: ask the new document.
        if (attempt > 50) throw error;
        await sleep(20);
      }
    }
    if (korvel && !times.welcome) throw new Error("korvel did not show its welcome screen");
    if (!times.firstPaint) throw new Error(`${executable} reported no first paint`);
    const at = (stamp) => stamp - app.startedAt;
    return {
      setup: at(app.marks.setup),
      shown: at(app.marks.shown),
      "first script": at(times.firstScript),
      "first paint": at(times.firstPaint),
      idle: at(times.idle),
    };
  } finally {
    await app.stop();
  }
}

// ---- the start-up cases ----

const fixtures = mkdtempSync(join(tmpdir(), "korvel-startup-"));

function homeFor(name) {
  const home = mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const data = dataOf(home);
  mkdirSync(data, { recursive: true });
  if (name === "settings unreadable") writeFileSync(join(data, "settings.json"), "{ not json");
  if (name === "recovery waiting") cpSync(join(dataOf(recoveryHome), "recovery"), join(data, "recovery"), { recursive: true });
  if (name === "50 recent") {
    const list = Array.from({ length: 50 }, (_, i) => {
      const { md } = writeDocument(fixtures, `recent-${i}`, 2048);
      return { id: `recent-${i}`, path: md, openedAt: Date.now() - i * 1000, missing: false };
    });
    writeFileSync(join(data, "recent-documents.json"), JSON.stringify(list));
  }
  return home;
}

/** A data folder holding the recovery record of an unsaved document whose window was killed. */
async function makeRecoveryHome(display) {
  const home = mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const { md } = writeDocument(fixtures, "unsaved", 100 * 1024);
  mkdirSync(dataOf(home), { recursive: true });
  writeFileSync(join(dataOf(home), "recent-documents.json"), JSON.stringify([{ id: "unsaved", path: md, openedAt: Date.now(), missing: false }]));
  const app = await launch("korvel", { display, home, urlPrefix: "app://localhost/" });
  try {
    const { page } = app;
    await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome") !== null, null, { timeout: 60000 });
    await page.evaluate(() => document.querySelector('button[aria-label="Open Recent"]').click());
    const item = `[role="menu"][aria-label="Open Recent"] [title="${md}"]`;
    await page.waitForFunction((s) => document.querySelector(s) !== null, item, { timeout: 30000 });
    await page.evaluate((s) => document.querySelector(s).click(), item);
    // A Markdown file opens unsaved; its checkpoint is written at once.
    await page.waitForFunction(() => document.querySelector(".recovery-saved") !== null, null, { timeout: 60000 });
  } finally {
    await app.stop();
  }
  return home;
}

let recoveryHome;
const CASES = ["clean", "settings unreadable", "recovery waiting", "50 recent"];

const display = await startDisplay();
try {
  recoveryHome = await makeRecoveryHome(display.display);
  const results = Object.fromEntries(CASES.map((name) => [name, []]));
  const older = Object.fromEntries(CASES.map((name) => [name, []]));
  const bare = [];
  for (let i = 0; i < runs; i++) {
    for (const name of CASES) {
      // Each build goes first in every other run.
      const order = before && i % 2 === 1 ? [before, "korvel"] : ["korvel", before];
      for (const executable of order) if (executable) (executable === before ? older : results)[name].push(await startOnce(executable, display.display, homeFor(name)));
      bare.push(await startOnce("bare-webview", display.display, homeFor("clean")));
    }
  }
  const medians = (list) => Object.fromEntries(PHASES.map((phase) => [phase, median(list.map((run) => run[phase]))]));
  const baseline = medians(bare);
  const row = (label, figures, against) =>
    `${label.padEnd(20)}${PHASES.map((phase) => `${String(Math.round(figures[phase])).padStart(6)}${against ? ` (${(figures[phase] / against[phase]).toFixed(2)})` : "       "}`).join("  ")}`;
  console.log(`${"ms from start".padEnd(20)}${PHASES.map((phase) => phase.padStart(13)).join("  ")}`);
  console.log(row("bare web view", baseline));
  const goals = [];
  for (const name of CASES) {
    const figures = medians(results[name]);
    if (before) {
      console.log(row(`before, ${name}`, medians(older[name]), baseline));
      // The part a change of the page moves: the other phases wait on the host and the engine.
      const afterPaint = (list) => Math.round(median(list.map((run) => run.idle - run["first paint"])));
      console.log(`  first paint to idle: ${afterPaint(older[name])} ms before, ${afterPaint(results[name])} ms now`);
    }
    console.log(row(`korvel, ${name}`, figures, baseline));
    for (const phase of ["first paint", "idle"]) {
      const ratio = figures[phase] / baseline[phase];
      goals.push([`start to ${phase === "idle" ? "idle (the editor ready)" : "first paint"}, ${name}: ${ratio.toFixed(2)}× the bare web view <= 1.30×`, ratio <= 1.3]);
    }
  }
  console.log(`(${runs} runs each${before ? ", this build and the one before alternating" : ""}; bare web view runs alternate with every case: ${bare.length} in all)`);
  reportGoals(goals);
} finally {
  display.stop();
}
