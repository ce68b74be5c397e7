// Bundles a bench page for the web view's engine and runs one of its functions
// in headless Chromium, answering what the function returns.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { chromium } from "playwright-core";

export async function runBenchPage({ entry, name, style = "", evaluate }) {
  const out = mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const profile = mkdtempSync(join(tmpdir(), "korvel-bench-profile-"));
  try {
    await build({
      configFile: false,
      logLevel: "warn",
      define: { __KORVEL_CLOUD_SYNC_ENABLED__: "false" },
      build: {
        outDir: out,
        emptyOutDir: true,
        target: "chrome102",
        minify: true,
        lib: { entry, formats: ["iife"], name, fileName: () => "bench.js" },
      },
    });
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    try {
      const page = context.pages()[0] ?? (await context.newPage());
      await page.setContent(`<!doctype html><html><head><style>${style}</style></head><body></body></html>`);
      await page.addScriptTag({ content: readFileSync(join(out, "bench.js"), "utf8") });
      return await page.evaluate(evaluate);
    } finally {
      await context.close();
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
}
