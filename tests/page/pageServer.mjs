// Builds the page harness with the project's Vite settings, serves it on
// 127.0.0.1 and opens Debian's Chromium with a scripted host object.
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { build } from "vite";
import { chromium } from "playwright-core";

export const screenshotDir = resolve("test-results", "page");
mkdirSync(screenshotDir, { recursive: true });

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

// The test command names one folder for the harness's build (KORVEL_PAGE_BUILD_DIR):
// the first file builds it and the others serve it. Run alone, a file builds its own.
const sharedBuild = process.env.KORVEL_PAGE_BUILD_DIR ? resolve(process.env.KORVEL_PAGE_BUILD_DIR) : null;

/** The harness built, in the shared folder when there is one; answers its folder and whether it is this file's own. */
async function harnessBuild() {
  if (!sharedBuild) return { dir: await buildHarness(), own: true };
  if (existsSync(join(sharedBuild, "index.html"))) return { dir: sharedBuild, own: false };
  // Files started together may each build; the first one moved into place is served.
  mkdirSync(dirname(sharedBuild), { recursive: true });
  const part = await buildHarness(mkdtempSync(`${sharedBuild}-part-`));
  try {
    renameSync(part, sharedBuild);
  } catch (error) {
    rmSync(part, { recursive: true, force: true });
    if (!existsSync(join(sharedBuild, "index.html"))) throw error;
  }
  return { dir: sharedBuild, own: false };
}

export async function buildHarness(outDir = mkdtempSync(join(tmpdir(), "korvel-page-"))) {
  await build({
    configFile: resolve("vite.config.ts"),
    root: resolve("tests/page/harness"),
    logLevel: "warn",
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: {
        input: {
          index: resolve("tests/page/harness/index.html"),
          practice: resolve("tests/page/harness/practice.html"),
          // The window's own entry, as the host serves it.
          start: resolve("tests/page/harness/start.html"),
        },
      },
    },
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

/**
 * The scripted host: records every call; the opener refuses what the real host
 * refuses. `llm_chat` answers from window.korvelAgentScript ({kind "proposal",
 * "reply" or "fail"}, written with the refine marker when the turn asks for
 * one) and waits while window.korvelAgentHold is true; `cancel_run` ends it.
 */
export function fakeHostScript() {
  window.korvelHostCalls = [];
  const cancelled = new Set();
  const chat = async ({ messages, runId }) => {
    while (window.korvelAgentHold && !cancelled.has(runId)) await new Promise((resolve) => setTimeout(resolve, 20));
    if (cancelled.has(runId)) throw { code: "cancelled", message: "cancelled" };
    const answer = window.korvelAgentScript?.shift() ?? { kind: "fail", message: "The agent has no scripted answer." };
    if (answer.kind === "fail") throw { code: "http", message: answer.message };
    const refine = messages[0].content.includes('"REPLACEMENT:"');
    const marker = refine ? (answer.kind === "proposal" ? "REPLACEMENT:\n" : "REPLY:\n") : "";
    return JSON.stringify({ content: marker + answer.text, tool_calls: [], tools_unsupported: false, generation: null });
  };
  window.korvelHost = {
    async invoke(name, argsJson) {
      const args = JSON.parse(argsJson);
      window.korvelHostCalls.push({ name, args });
      if (name === "llm_chat") return chat(args);
      if (name === "get_search_availability") return "false";
      // Privacy mode reads its switch at start-up; until it is known to be off, agent requests wait.
      if (name === "get_settings") return JSON.stringify({ privacy_mode_enabled: false });
      if (name === "plugin:opener|open_url") {
        if (!/^https?:/.test(args.url)) throw { code: "blocked", message: "Korvel only opens http and https links." };
        return "null";
      }
      if (name === "cancel_run") {
        cancelled.add(args.runId);
        return "null";
      }
      if (name === "checkpoint_recovery" || name === "discard_recovery") return "null";
      if (name === "list_recovery") return "[]";
      throw `Command ${name} not found`;
    },
    listen: () => () => {},
    channel: () => ({ id: 1, close() {} }),
  };
}

export async function startPage() {
  const { dir, own } = await harnessBuild();
  const server = await serve(dir);
  const browser = await launch();
  return {
    url: server.url,
    browser,
    /** `host`: an init script [fn, arg] run after the scripted host is in place, to extend it. */
    async newPage({ width = 1200, height = 800, storage = {}, theme, host, path = "" } = {}) {
      const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme ?? "light" });
      await context.addInitScript(fakeHostScript);
      if (host) await context.addInitScript(...host);
      await context.addInitScript((entries) => {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (error) => errors.push(error));
      // The dev server builds a page on its first request, which a loaded machine takes a while over.
      await page.goto(server.url + path, { timeout: 120_000 });
      // The window starts on the welcome screen; these tests work in a new document.
      if (!path) await page.click(".welcome .button.primary");
      await page.waitForSelector(path ? ".app, .doc-editor" : ".doc-editor");
      return { page, errors, context };
    },
    async stop() {
      await browser.close();
      server.close();
      if (own) rmSync(dir, { recursive: true, force: true });
    },
  };
}

export const shot = (page, name) => page.screenshot({ path: join(screenshotDir, name) });
