// Start-up benchmark: time from process start to the page's first load, for
// korvel and for a bare Qt web view, median of several runs, and their ratio.
// Goal: korvel takes at most 1.3 times the bare web view.
//   node bench/startup/run.mjs [runs]     (build first: ninja -C build)
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, sleep, startDisplay } from "../../tests/e2e/app.mjs";

const runs = Number(process.argv[2] ?? 7);

async function firstLoad(executable, display) {
  const home = mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const port = 9900 + Math.floor(Math.random() * 90);
  const startedAt = Date.now();
  const child = spawn(join(buildDir, executable), [], {
    env: { ...appEnv(display, home), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    stdio: "ignore",
  });
  try {
    for (let i = 0; i < 300; i++) {
      try {
        const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout: 2000 });
        const page = browser.contexts()[0]?.pages()[0];
        if (page) {
          // The load's own time stamp, so polling adds nothing to the figure.
          const loadedAt = await page.evaluate(async () => {
            while (performance.timing.loadEventEnd === 0) await new Promise((r) => setTimeout(r, 10));
            return performance.timing.loadEventEnd;
          });
          await browser.close();
          return loadedAt - startedAt;
        }
        await browser.close();
      } catch {
        // not up yet
      }
      await sleep(20);
    }
    throw new Error(`${executable} never loaded its page`);
  } finally {
    child.kill("SIGKILL");
    await new Promise((done) => child.on("exit", done));
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const display = await startDisplay();
try {
  const times = { korvel: [], "bare-webview": [] };
  for (let i = 0; i < runs; i++) {
    for (const executable of Object.keys(times)) times[executable].push(await firstLoad(executable, display.display));
  }
  for (const [executable, values] of Object.entries(times)) {
    console.log(`${executable.padEnd(13)} median ${median(values)} ms  (runs: ${values.join(", ")})`);
  }
  const ratio = median(times.korvel) / median(times["bare-webview"]);
  console.log(`ratio ${ratio.toFixed(2)} (goal: at most 1.30) ${ratio <= 1.3 ? "met" : "NOT met"}`);
} finally {
  display.stop();
}
