// Bundles a bench page, loads it in headless Chromium and hands the page to the
// caller; everything is cleaned up afterwards.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { chromium } from "playwright-core";

export async function withBenchPage({ entry, name, html = "<!doctype html><html><body></body></html>" }, run) {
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
      await page.setContent(html);
      await page.addScriptTag({ content: readFileSync(join(out, "bench.js"), "utf8") });
      return await run(page);
    } finally {
      await context.close();
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
}

/** Runs one function of the bench page and answers what it returns. */
export function runBenchPage({ entry, name, style = "", evaluate }) {
  const html = `<!doctype html><html><head><style>${style}</style></head><body></body></html>`;
  return withBenchPage({ entry, name, html }, (page) => page.evaluate(evaluate));
}
