// Starts the real window under Xvfb and attaches to its page over CDP.
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import { deploymentFile } from "../harness/fake_service.mjs";

const run = promisify(execFile);
export const buildDir = resolve(process.env.KORVEL_BUILD_DIR ?? "build");
export const resultsDir = resolve("test-results", "e2e");
mkdirSync(resultsDir, { recursive: true });

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/**
 * Settles as `promise` does, or with `late` once `ms` have passed. The timer goes
 * with the outcome: a pending one would hold the test file's process open.
 */
export function within(promise, ms, late = "still running") {
  let timer;
  const expiry = new Promise((done) => (timer = setTimeout(() => done(late), ms)));
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

/** Resolves once the app has exited, with its code; fails naming `what` if it has not within `ms`. */
export async function exitOf(app, ms, what = "the window did not end") {
  const late = Symbol("late");
  const outcome = await within(app.exited, ms, late);
  if (outcome === late) throw new Error(what);
  return outcome;
}

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// The test files run in parallel: displays and ports are the system's free
// ones, so two tests never share a window's display or debugging port.
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const number = await new Promise((done) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) done(text.trim());
    });
    xvfb.on("exit", () => done(null));
  });
  if (number === null) throw new Error("Xvfb did not start");
  const display = `:${number}`;
  for (let i = 0; i < 50; i++) {
    try {
      await run("xdpyinfo", ["-display", display]);
      return { display, stop: () => xvfb.kill() };
    } catch {
      await sleep(100);
    }
  }
  xvfb.kill();
  throw new Error("Xvfb did not start");
}

export function appEnv(display, home) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_RUNTIME_DIR: join(home, "run"),
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  // The web view's own sandbox cannot run as root.
  if (process.getuid?.() === 0) env.QTWEBENGINE_CHROMIUM_FLAGS = "--no-sandbox";
  return env;
}

/**
 * The app under its own session bus with an unlocked keyring, so the credential
 * vault has a secret service; the launcher gets the executable as its last argument.
 */
export const withKeyring = [
  "dbus-run-session", "--", "sh", "-c",
  'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$0"',
];

/**
 * Starts `korvel` (or `korvel-dev`) and resolves once its page has the host object.
 * With a `launcher` the app runs inside it, in a process group of its own that stop() ends;
 * `ownGroup` gives the app itself a process group of its own, as a desktop session does.
 */
export async function startApp({ executable = "korvel", display, home, env = {}, launcher, ownGroup = false }) {
  home ??= mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const port = await freePort();
  const program = join(buildDir, executable);
  const [command, ...args] = launcher ? [...launcher, program] : [program];
  const child = spawn(command, args, {
    env: { ...appEnv(display, home), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: Boolean(launcher) || ownGroup,
  });
  const signal = (name) => {
    try {
      if (launcher || ownGroup) process.kill(-child.pid, name);
      else child.kill(name);
    } catch {
      // already gone
    }
  };
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((done) => child.on("exit", (code) => done(code)));

  let browser;
  for (let i = 0; i < 150 && !browser; i++) {
    try {
      browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout: 2000 });
    } catch {
      await sleep(100);
    }
  }
  if (!browser) {
    signal("SIGKILL");
    throw new Error(`the window's page did not come up:\n${output}`);
  }
  let page;
  for (let i = 0; i < 100 && !page; i++) {
    page = browser.contexts()[0]?.pages().find((p) => p.url().startsWith("app://localhost/"));
    if (!page) await sleep(100);
  }
  if (!page) throw new Error("no app page");
  await page.waitForFunction(() => typeof window.korvelHost === "object" && document.querySelector(".app"));
  livePages.add(page);
  exited.then(() => livePages.delete(page));
  return {
    child,
    executable,
    page,
    browser,
    /** The web engine's debugging address, for a caller that detaches and attaches again. */
    debuggingUrl: `http://127.0.0.1:${port}`,
    home,
    exited,
    /** Sends `name` to the app's whole process group (its web engine's processes too), which `ownGroup` gave it. */
    signalGroup(name) {
      process.kill(-child.pid, name);
    },
    get output() {
      return output;
    },
    async stop() {
      livePages.delete(page);
      await browser.close().catch(() => {});
      // A terminated window shuts its web profile down first, which a loaded machine takes a while over.
      signal("SIGTERM");
      await within(exited, 15000);
      signal("SIGKILL");
    },
  };
}

/** Clicks, with the page's mouse, the centre of the first enabled element matching `selector` whose text is `text` (when given). */
export async function press(page, selector, text) {
  const handle = await page.waitForFunction(
    ([selector, text]) => [...document.querySelectorAll(selector)].find((e) => (text === undefined || e.textContent === text) && !e.disabled),
    [selector, text],
    { timeout: 30000 },
  );
  const box = await handle.evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.click(box.x, box.y);
}

/** Saves a picture of the whole display (the native window with its menu bar) into the results; answers its file. */
export async function captureDisplay(display, name) {
  const file = join(resultsDir, name);
  await run("sh", ["-c", `xwd -root -silent -display ${display} | convert xwd:- ${file}`]);
  return file;
}

// Pictures are for people reading a run and no check looks at them: they are
// taken only when KORVEL_E2E_SCREENSHOTS is set, so a plain run spends nothing on them.
export const picturesWanted = Boolean(process.env.KORVEL_E2E_SCREENSHOTS);

/** The pages of the windows running now, whose next frames a picture waits for. */
const livePages = new Set();

/** Resolves once the page has drawn two more frames (the window shows what the page last changed); a page gone or hidden is not waited for. */
function nextFrames(page) {
  const drawn = page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
  return within(drawn.catch(() => {}), 2000);
}

/** When pictures are asked for, saves one of the whole display once every running window has drawn what its page shows. */
export async function screenshot(display, name) {
  if (!picturesWanted) return null;
  await Promise.all([...livePages].map(nextFrames));
  return captureDisplay(display, name);
}

export async function xdotool(display, ...args) {
  return run("xdotool", args, { env: { ...process.env, DISPLAY: display } });
}

/** How many windows the display shows; an open native menu is one more. Its popup is found by its map state, which a name search misses. */
async function shownWindows(display) {
  const script = `for w in $(xwininfo -display ${display} -root -children | grep -o '^ *0x[0-9a-f]*'); do xwininfo -display ${display} -id $w | grep -q IsViewable && echo $w; done; true`;
  const { stdout } = await run("sh", ["-c", script]);
  return stdout.split("\n").filter(Boolean).length;
}

async function untilShown(display, check, what) {
  for (const end = Date.now() + 15000; Date.now() < end; await sleep(25)) {
    if (check(await shownWindows(display))) return;
  }
  throw new Error(`timed out waiting for ${what}`);
}

/**
 * Runs `open` (the keys or the click that open a native menu) and waits for the
 * menu's popup to show, so that the keys sent next reach the menu; answers a
 * wait for every menu opened here to have closed again.
 */
export async function openMenu(display, open) {
  const before = await shownWindows(display);
  await open();
  await untilShown(display, (shown) => shown > before, "the menu to open");
  return () => untilShown(display, (shown) => shown <= before, "the menu to close");
}

/** The X window of one running app, for displays with more than one Korvel window. */
export async function appWindow(display, app) {
  const { stdout: pid } = await run("pgrep", ["-g", String(app.child.pid), "-x", app.executable]);
  const { stdout: ids } = await xdotool(display, "search", "--all", "--onlyvisible", "--pid", pid.trim().split("\n")[0], "--name", "^Korvel$");
  return ids.trim().split("\n")[0];
}

/** Top-left corner of the Korvel window on the display (the given one, or the first). */
export async function windowOrigin(display, windowId) {
  const { stdout: ids } = windowId ? { stdout: windowId } : await xdotool(display, "search", "--onlyvisible", "--name", "^Korvel$");
  const id = ids.trim().split("\n")[0];
  const { stdout } = await xdotool(display, "getwindowgeometry", "--shell", id);
  const value = (key) => Number(stdout.match(new RegExp(`${key}=(\\d+)`))[1]);
  return { id, x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

/** Clicks into the document with the real mouse, so typed keys reach it; answers the window's origin. */
export async function focusEditor(display, page, windowId) {
  const origin = await windowOrigin(display, windowId);
  // Windows of several apps open on one spot: the one meant comes to the top first.
  if (windowId) await xdotool(display, "windowraise", origin.id);
  // The page sits below the native menu bar, whose height comes with the fonts.
  const box = await page.evaluate(() => {
    const rect = document.querySelector(".doc-editor").getBoundingClientRect();
    return { x: rect.left + 40, y: rect.top + 20, innerHeight: window.innerHeight };
  });
  const menuBar = origin.height - box.innerHeight;
  // A click the busy window has not taken yet is tried again rather than waited out.
  for (let attempt = 1; ; attempt++) {
    await xdotool(display, "mousemove", String(origin.x + Math.round(box.x)), String(origin.y + Math.round(box.y) + menuBar), "click", "1");
    await xdotool(display, "windowfocus", "--sync", origin.id);
    try {
      await page.waitForFunction(() => document.activeElement?.classList.contains("doc-editor"), null, { timeout: 5000, polling: 100 });
      return origin;
    } catch (error) {
      if (attempt === 6) throw error;
    }
  }
}

/** korvel-dev with a keyring; `env` (its deployment file among it) adds to its environment. */
export function startDevAppInKeyring({ display, home, env }) {
  return startApp({ executable: "korvel-dev", display, home, launcher: withKeyring, env });
}

/** korvel-dev with a keyring, its services the fake, its file dialogs answered from `dialogs`; `env` adds to its environment. */
export function startDevApp({ display, home, fake, dialogs = [], env = {} }) {
  const script = join(home, `dialogs-${Date.now()}.json`);
  writeFileSync(script, JSON.stringify(dialogs));
  return startDevAppInKeyring({
    display,
    home,
    env: { KORVEL_DIALOG_SCRIPT: script, KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth` }), ...env },
  });
}

/** korvel-dev with the tiny screening model's pins, its services the fake (the model hub too), its file dialogs answered from `dialogs`. */
export function startScreenedApp({ display, home, fake, tiny, dialogs = [] }) {
  const script = join(home, `dialogs-${Date.now()}.json`);
  writeFileSync(script, JSON.stringify(dialogs));
  return startDevAppInKeyring({
    display,
    home,
    env: {
      KORVEL_DIALOG_SCRIPT: script,
      KORVEL_DEPLOYMENT_FILE: deploymentFile({ product: fake.url, auth: `${fake.url}/auth`, hub: fake.url }),
      KORVEL_PRIVACY_PINS_FILE: tiny.pinsFile,
    },
  });
}

/** A new home folder whose device already holds the tiny model's files. */
export function homeWithModel(tiny, prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const folder = join(home, "data", "com.harrowfields.korvel", "privacy-model");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, "model"), tiny.modelBytes, { mode: 0o600 });
  writeFileSync(join(folder, "tokenizer"), tiny.tokenizerBytes, { mode: 0o600 });
  return home;
}

/**
 * Resolves once the window has read its privacy setting: until then the page
 * refuses every agent request ("hasn't been read yet"), which a loaded machine
 * can stretch past the first request a test types.
 */
export function privacySettingRead(page) {
  return page.waitForFunction(() => document.querySelector('.app[data-privacy]:not([data-privacy="unknown"])'), null, { timeout: 30000 });
}

/** From the welcome screen, starts a new document and waits for its editor. */
export async function newDocumentFromWelcome(page) {
  await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
  await page.evaluate(() => document.querySelector(".welcome .button.primary").click());
  await page.waitForFunction(() => document.querySelector(".doc-editor"), null, { timeout: 30000 });
}

/** From the welcome screen, opens the recent document whose path ends with `name` through Ctrl+Shift+O. */
export async function openRecent(display, page, name) {
  await page.waitForFunction(() => document.querySelector(".app:not([data-starting]) .welcome"), null, { timeout: 30000 });
  const origin = await windowOrigin(display);
  await xdotool(display, "mousemove", String(origin.x + 600), String(origin.y + 500), "click", "1");
  await xdotool(display, "key", "--clearmodifiers", "ctrl+shift+o");
  const item = `[role="menu"][aria-label="Open Recent"] [title$="${name}"]`;
  await page.waitForFunction((s) => document.querySelector(s), item, { timeout: 15000 });
  await page.evaluate((s) => document.querySelector(s).click(), item);
}

export { sleep };
