// Bundles the bench page, runs it in headless Chromium and checks the goals:
// keystroke p99 under 16 ms; our word difference no slower than the reference.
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
  build: {
    outDir: out,
    target: "chrome102",
    minify: true,
    lib: { entry: join(here, "benchPage.ts"), formats: ["iife"], name: "korvelBench", fileName: () => "bench.js" },
  },
});

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
    const editorStyle = readFileSync(join(here, "../../interface/editor/editor.css"), "utf8");
  await page.setContent(`<!doctype html><html><head><style>${editorStyle}</style></head><body></body></html>`);
  await page.addScriptTag({ content: readFileSync(join(out, "bench.js"), "utf8") });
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
} finally {
  await context.close();
  rmSync(out, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
