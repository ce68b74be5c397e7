// Bundles the bench page, runs it in headless Chromium and prints the results:
// checking a 50,000-word document from cold, and the check after one edit
// (goal: an edit re-checks only what changed, under 20 ms).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "korvel-bench-spell-"));
const profile = mkdtempSync(join(tmpdir(), "korvel-bench-profile-"));

await build({
  configFile: false,
  logLevel: "warn",
  define: { __KORVEL_CLOUD_SYNC_ENABLED__: "false" },
  build: {
    outDir: out,
    emptyOutDir: true,
    target: "chrome102",
    minify: true,
    lib: { entry: join(here, "benchPage.ts"), formats: ["iife"], name: "korvelSpellBench", fileName: () => "bench.js" },
  },
});

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: readFileSync(join(out, "bench.js"), "utf8") });
  const aff = readFileSync("/usr/share/hunspell/en_US.aff", "utf8");
  const dic = readFileSync("/usr/share/hunspell/en_US.dic", "utf8");
  const results = await page.evaluate(([a, d]) => window.runSpellBench(a, d), [aff, dic]);
  console.log(JSON.stringify(results, null, 2));
  const met = results.editMaxMs < 20;
  console.log(`dictionary built in ${results.dictionaryMs.toFixed(0)} ms; ${results.words} words checked from cold in ${results.coldMs.toFixed(0)} ms`);
  console.log(`${met ? "met" : "MISSED"}: check after one edit ${results.editMedianMs.toFixed(2)} ms median, ${results.editMaxMs.toFixed(2)} ms max < 20 ms`);
  process.exitCode = met ? 0 : 1;
} finally {
  await context.close();
  rmSync(out, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
