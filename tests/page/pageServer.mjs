// Builds the page harness with the project's Vite settings, serves it on
// 127.0.0.1 and opens Debian's Chromium with a scripted host object.
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { build } from "vite";
import { chromium } from "playwright-core";

export const screenshotDir = resolve("test-results", "page");
mkdirSync(screenshotDir, { recursive: true });

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

export async function buildHarness() {
  const outDir = mkdtempSync(join(tmpdir(), "korvel-page-"));
  await build({
    configFile: resolve("vite.config.ts"),
    root: resolve("tests/page/harness"),
    logLevel: "warn",
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

export function serve(dir) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const file = join(dir, path === "/" ? "index.html" : path);
    if (!file.startsWith(dir) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() })));
}

export async function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

/** The scripted host: records every call; the opener refuses what the real host refuses. */
export function fakeHostScript() {
  window.korvelHostCalls = [];
  window.korvelHost = {
    async invoke(name, argsJson) {
      const args = JSON.parse(argsJson);
      window.korvelHostCalls.push({ name, args });
      if (name === "plugin:opener|open_url") {
        if (!/^https?:/.test(args.url)) throw { code: "blocked", message: "Korvel only opens http and https links." };
        return "null";
      }
      if (name === "cancel_run" || name === "checkpoint_recovery" || name === "discard_recovery") return "null";
      if (name === "list_recovery") return "[]";
      throw `Command ${name} not found`;
    },
    listen: () => () => {},
    channel: () => ({ id: 1, close() {} }),
  };
}

export async function startPage() {
  const dir = await buildHarness();
  const server = await serve(dir);
  const browser = await launch();
  return {
    url: server.url,
    browser,
    async newPage({ width = 1200, height = 800, storage = {}, theme } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme ?? "light" });
      await context.addInitScript(fakeHostScript);
      await context.addInitScript((entries) => {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(error));
      await page.goto(server.url);
      // The window starts on the welcome screen; these tests work in a new document.
      await page.click(".welcome .button.primary");
      await page.waitForSelector(".doc-editor");
      return { page, errors, context };
    },
    async stop() {
      await browser.close();
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export const shot = (page, name) => page.screenshot({ path: join(screenshotDir, name) });
