// Bundles a bench page, loads it in headless Chromium and hands the page to the
// caller; everything is cleaned up afterwards.
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

// Pages that need files of their own (dictionaries, say) are served from this
// origin through the browser's request routing, so relative addresses work;
// https, so the page is a secure context as the window's is.
const ORIGIN = "https://bench.korvel.invalid";

// `args`: more Chromium switches, such as "--js-flags=--expose-gc" for a page that collects garbage between its measured steps.
export async function withBenchPage({ entry, name, html = "<!doctype html><html><body></body></html>", assets = {}, minify = true, args = [] }, run) {
  const out = mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const profile = mkdtempSync(join(tmpdir(), "korvel-bench-profile-"));
  try {
    await build({
      configFile: false,
      logLevel: "warn",
      // The page's build-time constants, as vite.config.ts defines them.
      define: {
        __KORVEL_HELP_LINKS__: readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../config/help-links.json"), "utf8"),
        "process.env.NODE_ENV": JSON.stringify("production"),
      },
      build: {
        outDir: out,
        emptyOutDir: true,
        target: "chrome102",
        minify,
        lib: { entry, formats: ["iife"], name, fileName: () => "bench.js" },
      },
    });
    // The style sheets the page's modules import, as the page build emits them.
    const css = readdirSync(out).filter((file) => file.endsWith(".css")).map((file) => readFileSync(join(out, file), "utf8")).join("\n");
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      viewport: { width: 1200, height: 800 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...args],
    });
    try {
      const page = context.pages()[0] ?? (await context.newPage());
      const files = { "/": html, ...Object.fromEntries(Object.entries(assets).map(([path, file]) => [path, readFileSync(file)])) };
      await page.route(`${ORIGIN}/**`, (route) => {
        const body = files[new URL(route.request().url()).pathname];
        return body === undefined ? route.fulfill({ status: 404, body: "" }) : route.fulfill({ status: 200, body });
      });
      await page.goto(`${ORIGIN}/`);
      if (css) await page.addStyleTag({ content: css });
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
export function runBenchPage({ entry, name, style = "", evaluate, args = [] }) {
  const html = `<!doctype html><html><head><style>${style}</style></head><body></body></html>`;
  return withBenchPage({ entry, name, html, args }, (page) => page.evaluate(evaluate));
}

/**
 * Runs one function of the bench page, as `runBenchPage` does; with `--profile
 * FILE` on the command line, from an unminified build, with a CPU profile of
 * the run written to FILE and the functions with most self time printed.
 */
export function runProfiledBenchPage({ entry, name, evaluate, args = [] }) {
  const flag = process.argv.indexOf("--profile");
  const file = flag >= 0 ? process.argv[flag + 1] : null;
  const html = "<!doctype html><html><head><style></style></head><body></body></html>";
  return withBenchPage({ entry, name, html, minify: !file, args }, async (page) => {
    if (!file) return page.evaluate(evaluate);
    const { result, top } = await profiled(page, file, () => page.evaluate(evaluate));
    console.log("-- most self time");
    for (const { at, ms } of top) console.log(`${String(ms).padStart(7)} ms  ${at}`);
    return result;
  });
}

/**
 * Records a CPU profile of the page while `work` runs and writes it to `file`
 * (open it in DevTools' Performance panel); answers what `work` answers and the
 * functions with the most self time.
 */
export async function profiled(page, file, work) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  const result = await work();
  const { profile } = await cdp.send("Profiler.stop");
  await cdp.detach();
  writeFileSync(file, JSON.stringify(profile));
  return { result, top: selfTimes(profile).slice(0, 25) };
}

function selfTimes(profile) {
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const { functionName, url, lineNumber, columnNumber } = node.callFrame;
    const key = `${functionName || "(anonymous)"} ${url ? `${url.split("/").pop()}:${lineNumber + 1}:${columnNumber + 1}` : ""}`.trim();
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  }
  return [...self].sort((a, b) => b[1] - a[1]).map(([at, ms]) => ({ at, ms: Math.round(ms) }));
}

/**
 * Records a Chromium trace of the page while `work` runs and writes it to
 * `file`; answers what `work` answers and the renderer's main-thread events
 * (style, layout, paint, script) with their total time, so native work the CPU
 * profile shows only as "(program)" can be told apart.
 */
export async function traced(page, file, work) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,blink.user_timing", transferMode: "ReportEvents" });
  const result = await work();
  await cdp.send("Tracing.end");
  await done;
  await cdp.detach();
  writeFileSync(file, JSON.stringify({ traceEvents: events }));
  const totals = new Map();
  for (const event of events) {
    if (event.ph !== "X" || typeof event.dur !== "number") continue;
    const entry = totals.get(event.name) ?? { ms: 0, count: 0 };
    entry.ms += event.dur / 1000;
    entry.count++;
    totals.set(event.name, entry);
  }
  const top = [...totals].sort((a, b) => b[1].ms - a[1].ms).slice(0, 20).map(([name, { ms, count }]) => ({ name, ms: Math.round(ms), count }));
  return { result, top };
}
