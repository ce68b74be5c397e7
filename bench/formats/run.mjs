// Bundles the bench page, runs it in headless Chromium and checks the goals:
// reading and writing a 20 MB .mdann with 2,000 comments each under 1 s, and
// time growing linearly with size from 2 to 20 MB.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "korvel-bench-"));
const profile = mkdtempSync(join(tmpdir(), "korvel-bench-profile-"));

await build({
  configFile: false,
  logLevel: "warn",
  define: { __KORVEL_CLOUD_SYNC_ENABLED__: "false" },
  build: {
    outDir: out,
    target: "chrome102",
    minify: true,
    lib: { entry: join(here, "benchPage.ts"), formats: ["iife"], name: "korvelFormatsBench", fileName: () => "bench.js" },
  },
});

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent("<!doctype html><html><head></head><body></body></html>");
  await page.addScriptTag({ content: readFileSync(join(out, "bench.js"), "utf8") });
  const runs = await page.evaluate(() => window.runFormatsBench());
  for (const run of runs) {
    console.log(`${(run.bytes / 1e6).toFixed(1)} MB, ${run.comments} comments: write ${run.writeMs.toFixed(0)} ms, read ${run.readMs.toFixed(0)} ms`);
  }
  // Linear: time per MB at the largest size within twice that at the smallest.
  const perMb = (run, key) => run[key] / (run.bytes / 1e6);
  const [small, large] = [runs[0], runs[runs.length - 1]];
  const goals = [
    [`write 20 MB in ${large.writeMs.toFixed(0)} ms < 1000 ms`, large.writeMs < 1000],
    [`read 20 MB in ${large.readMs.toFixed(0)} ms < 1000 ms`, large.readMs < 1000],
    ...["writeMs", "readMs"].map((key) => {
      const ratio = perMb(large, key) / perMb(small, key);
      return [`${key === "writeMs" ? "write" : "read"} grows linearly (ms per MB at 20 MB / at 2 MB = ${ratio.toFixed(2)} <= 2)`, ratio <= 2];
    }),
  ];
  for (const [text, met] of goals) console.log(`${met ? "met" : "MISSED"}: ${text}`);
  process.exitCode = goals.every(([, met]) => met) ? 0 : 1;
} finally {
  await context.close();
  rmSync(out, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
