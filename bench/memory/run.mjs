// Memory benchmark: PSS summed over Korvel's process and its web engine's
// processes (shared pages split among those processes only, so other programs
// on the machine do not move the figure; the system's own PSS ratio is printed
// beside it), on the welcome screen and with documents of 100 KB, 1 MB and 5 MB
// open, against the bare Qt web view showing the same text as plain HTML; the
// two alternate, each figure the median of several runs after full garbage
// collections in the page. Then the same 1 MB document opened and closed ten
// times in one window.
// Goals: welcome screen at most 1.15x, 1 MB document at most 1.25x the bare web
// view; at most 5% growth over the ten openings.
//   node bench/memory/run.mjs [runs] [sizes|rounds]     (build first: ninja -C build)
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDisplay } from "../../tests/e2e/app.mjs";
import { collectGarbage, launch, median, settledMemory, sleep } from "../desktop.mjs";
import { LAST_LINE, writeDocument } from "../documents.mjs";
import { reportGoals } from "../goals.mjs";

const runs = Number(process.argv[2] ?? 3);
const part = process.argv[3] ?? "all";
const SIZES = [
  ["welcome", 0],
  ["100 KB", 100 * 1024],
  ["1 MB", 1024 * 1024],
  ["5 MB", 5 * 1024 * 1024],
];
const ROUNDS = 10;
// How long a window has been showing before it is measured. The compositor
// keeps the tiles a repaint replaced for a few seconds (the welcome screen
// paints twice at start), and the figure is of the window at rest.
const SHOWN_MS = 8000;

const dir = mkdtempSync(join(tmpdir(), "korvel-memory-"));
const documents = Object.fromEntries(SIZES.filter(([, bytes]) => bytes > 0).map(([label, bytes]) => [label, writeDocument(dir, `doc-${bytes}`, bytes)]));

/** A fresh data folder whose recent list holds `paths`, so the welcome screen can open them. */
function homeWithRecent(paths) {
  const home = mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const data = join(home, "data", "com.harrowfields.korvel");
  mkdirSync(data, { recursive: true });
  const list = paths.map((path, i) => ({ id: `bench-${i}`, path, openedAt: Date.now() - i, missing: false }));
  writeFileSync(join(data, "recent-documents.json"), JSON.stringify(list));
  return home;
}

// Every wait answers a boolean: a wait that answers an element leaves DevTools
// holding it, and with it the detached menu and what its handlers reach.
async function openRecent(page, path) {
  for (let attempt = 1; ; attempt++) {
    await page.evaluate(() => document.querySelector('button[aria-label="Open Recent"]').click());
    const item = `[role="menu"][aria-label="Open Recent"] [title="${path}"]`;
    await page.waitForFunction((s) => document.querySelector(s) !== null, item, { timeout: 30000 });
    await page.evaluate((s) => document.querySelector(s).click(), item);
    try {
      await page.waitForFunction(
        (last) => {
          let block = document.querySelector(".doc-editor");
          while (block?.lastElementChild) block = block.lastElementChild;
          return block?.textContent === last && !document.querySelector(".welcome");
        },
        LAST_LINE,
        { timeout: 60000, polling: 200 },
      );
      return;
    } catch (error) {
      // A choice made while the window was still busy with the last one is not taken.
      if (attempt === 3) throw error;
    }
  }
}

// A Markdown file opens as an unsaved document: the guard's "Discard changes" closes it.
async function newDocument(page) {
  const emptied = () => (document.querySelector(".doc-editor")?.textContent ?? "x") === "";
  for (let attempt = 1; ; attempt++) {
    // The New menu, then its "New document" entry.
    await page.evaluate(() => {
      if (!document.querySelector('[role="menu"][aria-label="New"]')) document.querySelector('.file-group button[aria-haspopup="menu"][title^="New document"]').click();
    });
    const entry = '[role="menu"][aria-label="New"] [role="menuitem"]';
    await page.waitForFunction((s) => [...document.querySelectorAll(s)].some((b) => b.textContent.startsWith("New document")), entry, { timeout: 10000 });
    await page.evaluate((s) => [...document.querySelectorAll(s)].find((b) => b.textContent.startsWith("New document")).click(), entry);
    try {
      await page.waitForFunction(
        () => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Discard changes") || (document.querySelector(".doc-editor")?.textContent ?? "x") === "",
        null,
        { timeout: 10000, polling: 200 },
      );
      await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Discard changes")?.click());
      await page.waitForFunction(emptied, null, { timeout: 30000, polling: 200 });
      return;
    } catch (error) {
      // Pressed while the window was still busy: pressed again.
      if (attempt === 12) throw error;
    }
  }
}

async function korvelPss(display, label) {
  const path = documents[label]?.md;
  const app = await launch("korvel", { display, home: homeWithRecent(path ? [path] : []), urlPrefix: "app://localhost/" });
  try {
    await app.page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome") !== null, null, { timeout: 60000 });
    if (path) await openRecent(app.page, path);
    await sleep(SHOWN_MS);
    await collectGarbage(app.page);
    return await settledMemory(app.child.pid);
  } finally {
    await app.stop();
  }
}

async function barePss(display, label) {
  const path = documents[label]?.html;
  const app = await launch("bare-webview", { display, args: path ? [path] : [] });
  try {
    await app.page.waitForFunction(() => document.readyState === "complete", null, { timeout: 60000 });
    await sleep(SHOWN_MS);
    await collectGarbage(app.page);
    return await settledMemory(app.child.pid);
  } finally {
    await app.stop();
  }
}

const mib = (value) => `${value.toFixed(1)} MiB`;

const display = await startDisplay();
const goals = [];
try {
  const figures = {};
  for (const [label] of part === "rounds" ? [] : SIZES) {
    const korvel = [];
    const bare = [];
    for (let i = 0; i < runs; i++) {
      korvel.push(await korvelPss(display.display, label));
      bare.push(await barePss(display.display, label));
    }
    figures[label] = { korvel: median(korvel.map((m) => m.own)), bare: median(bare.map((m) => m.own)) };
    const ratio = figures[label].korvel / figures[label].bare;
    const systemRatio = median(korvel.map((m) => m.pss)) / median(bare.map((m) => m.pss));
    console.log(
      `${label.padEnd(8)} korvel ${mib(figures[label].korvel).padStart(10)}  bare web view ${mib(figures[label].bare).padStart(10)}  ratio ${ratio.toFixed(2)}` +
        `  (runs: korvel ${korvel.map((m) => m.own.toFixed(0)).join(", ")}; bare ${bare.map((m) => m.own.toFixed(0)).join(", ")}; system PSS ratio ${systemRatio.toFixed(2)})`,
    );
  }
  if (part !== "rounds") {
    // The cost of a megabyte of document: the slope between 1 MB and 5 MB.
    const slope = (who) => (figures["5 MB"][who] - figures["1 MB"][who]) / 4;
    console.log(`per document MiB: korvel ${mib(slope("korvel"))}, bare web view ${mib(slope("bare"))}`);
    const welcome = figures.welcome.korvel / figures.welcome.bare;
    const oneMb = figures["1 MB"].korvel / figures["1 MB"].bare;
    goals.push([`memory on the welcome screen ${welcome.toFixed(2)}× the bare web view <= 1.15×`, welcome <= 1.15]);
    goals.push([`memory with 1 MB open ${oneMb.toFixed(2)}× the bare web view <= 1.25×`, oneMb <= 1.25]);
  }
  if (part !== "sizes") {
    // Opening and closing the same document: what the first opening left behind
    // against what ten left behind.
    const path = documents["1 MB"].md;
    const app = await launch("korvel", { display: display.display, home: homeWithRecent([path]), urlPrefix: "app://localhost/" });
    try {
      await app.page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome") !== null, null, { timeout: 60000 });
      const after = [];
      for (let round = 1; round <= ROUNDS; round++) {
        await openRecent(app.page, path);
        // Read for a moment, so the spelling check has looked at it.
        await sleep(1500);
        await newDocument(app.page);
        if (round === 1 || round === ROUNDS) {
          // At rest, as the windows above: the tiles the new document's repaint
          // replaced are let go about five seconds later, 7 MiB measured or not.
          await sleep(SHOWN_MS);
          await collectGarbage(app.page);
          after.push((await settledMemory(app.child.pid)).own);
        }
      }
      const growth = after[1] / after[0] - 1;
      console.log(`open and close 1 MB x${ROUNDS}: after the first ${mib(after[0])}, after the last ${mib(after[1])}`);
      goals.push([`memory growth over ${ROUNDS} openings of 1 MB ${(growth * 100).toFixed(1)}% <= 5%`, growth <= 0.05]);
    } finally {
      await app.stop();
    }
  }
  reportGoals(goals);
} finally {
  display.stop();
}
