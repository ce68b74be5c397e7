// Helpers of the desktop benches: start an executable of the build under a
// display with its web engine's debugging port, reach its page over CDP, and
// sum the memory of the whole process tree.
import { spawn } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, freePort, sleep } from "../tests/e2e/app.mjs";

/**
 * Starts `executable` from the build with `args`; answers its page (the first
 * whose address starts with `urlPrefix`), the start time and the host's
 * "korvel.startup" marks as they arrive on standard error.
 */
export async function launch(executable, { display, args = [], env = {}, urlPrefix = "", home } = {}) {
  home ??= mkdtempSync(join(tmpdir(), "korvel-bench-"));
  const port = await freePort();
  const startedAt = Date.now();
  const child = spawn(join(buildDir, executable), args, {
    env: {
      ...appEnv(display, home),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QT_LOGGING_RULES: "korvel.startup.debug=true",
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const marks = {};
  let errors = "";
  child.stderr.on("data", (chunk) => {
    errors += chunk;
    for (const match of String(chunk).matchAll(/korvel\.startup: (\S+) (\d+(?:\.\d+)?)/g)) marks[match[1]] ??= Number(match[2]);
  });
  const exited = new Promise((done) => child.on("exit", done));
  const stop = async () => {
    child.kill("SIGKILL");
    await exited;
  };
  try {
    for (let i = 0; i < 600; i++) {
      try {
        const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true, timeout: 2000 });
        const page = browser.contexts()[0]?.pages().find((p) => p.url().startsWith(urlPrefix));
        if (page) return { child, browser, page, startedAt, marks, home, stop: async () => (await browser.close().catch(() => {}), await stop()) };
        await browser.close();
      } catch {
        // not up yet
      }
      if (child.exitCode !== null) break;
      await sleep(20);
    }
  } catch (error) {
    await stop();
    throw error;
  }
  await stop();
  throw new Error(`${executable} never showed its page:\n${errors}`);
}

/** Every process under `root`, itself included (the web engine's zygotes, renderers and GPU process). */
export function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree;
}

/** Proportional set size of the whole tree as the system counts it, in MiB. */
export function treePss(root) {
  let kib = 0;
  for (const pid of processTree(root)) {
    try {
      const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (match) kib += Number(match[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

/**
 * The tree's PSS with shared pages split only among the tree's own processes,
 * in MiB: every resident page any of them maps, counted once (the page frames
 * from /proc/PID/pagemap; needs root). Unlike the system's PSS it does not
 * shrink when another program on the machine maps the same libraries, so two
 * programs measured a minute apart on a shared machine compare fairly.
 */
export function treeOwnPss(root) {
  const frames = new Set();
  let swapped = 0;
  for (const pid of processTree(root)) {
    let smaps;
    let fd;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch {
      continue;
    }
    try {
      let range = null;
      for (const line of smaps.split("\n")) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) {
          range = [parseInt(head[1], 16), parseInt(head[2], 16)];
          continue;
        }
        if (!range || !line.startsWith("Rss:") || /^Rss:\s+0 kB/.test(line)) continue;
        const pages = (range[1] - range[0]) / PAGE;
        const buffer = Buffer.alloc(pages * 8);
        readSync(fd, buffer, 0, buffer.length, (range[0] / PAGE) * 8);
        for (let i = 0; i < pages; i++) {
          const entry = buffer.readBigUInt64LE(i * 8);
          if (entry & PRESENT) frames.add(Number(entry & FRAME));
          else if (entry & SWAPPED) swapped++;
        }
      }
    } catch {
      // gone meanwhile
    } finally {
      closeSync(fd);
    }
  }
  return ((frames.size + swapped) * PAGE) / (1024 * 1024);
}

const PAGE = 4096;
const PRESENT = 1n << 63n;
const SWAPPED = 1n << 62n;
const FRAME = (1n << 55n) - 1n;

/** Full garbage collections in the page, so the figure is what stays alive. */
export async function collectGarbage(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
  } finally {
    await cdp.detach().catch(() => {});
  }
}

/** Waits until the tree's memory has stopped moving (within 1 MiB over a second), then answers both figures. */
export async function settledMemory(root) {
  let last = treeOwnPss(root);
  for (let i = 0; i < 20; i++) {
    await sleep(1000);
    const now = treeOwnPss(root);
    if (Math.abs(now - last) < 1) break;
    last = now;
  }
  return { own: treeOwnPss(root), pss: treePss(root) };
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

export { sleep };
