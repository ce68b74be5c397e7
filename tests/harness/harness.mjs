// Drives korvel-harness: one JSON request per line in, one JSON line per answer out.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

export const buildDir = resolve(process.env.KORVEL_BUILD_DIR ?? "build");

export function tempHome() {
  const home = mkdtempSync(join(tmpdir(), "korvel-harness-"));
  return { HOME: home, XDG_DATA_HOME: join(home, "data") };
}

export function startHarness({ args = [], env = {} } = {}) {
  const child = spawn(join(buildDir, "korvel-harness"), args, {
    env: { ...process.env, ...tempHome(), ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const lines = [];
  const waiters = [];
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  // A killed process's closed input is no fault of the test.
  child.stdin.on("error", () => {});
  createInterface({ input: child.stdout }).on("line", (text) => {
    const line = JSON.parse(text);
    lines.push(line);
    for (const waiter of [...waiters]) {
      if (waiter.match(line)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(line);
      }
    }
  });
  const exited = new Promise((done) => child.on("exit", (code) => done(code)));
  let nextId = 1;

  function waitFor(match, timeoutMs = 10000) {
    const seen = lines.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolvePromise, reject) => {
      const timer = setTimeout(() => reject(new Error(`no matching line; got ${JSON.stringify(lines)} ${stderr}`)), timeoutMs);
      waiters.push({ match, resolve: (line) => (clearTimeout(timer), resolvePromise(line)) });
    });
  }

  return {
    lines,
    exited,
    get stderr() {
      return stderr;
    },
    send(value) {
      child.stdin.write(JSON.stringify(value) + "\n");
    },
    /** Sends one line exactly as given. */
    sendLine(text) {
      child.stdin.write(text + "\n");
    },
    /** Sends a command and resolves with its answer line. */
    call(cmd, args = {}) {
      const id = nextId++;
      child.stdin.write(JSON.stringify({ cmd, args, id }) + "\n");
      return waitFor((line) => line.id === id);
    },
    waitFor,
    /** Ends the process at once, as a crash or a power cut would. */
    kill() {
      child.kill("SIGKILL");
      return exited;
    },
    async close() {
      child.stdin.end();
      return exited;
    },
  };
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** Polls `check` until it answers something truthy, and resolves with that. */
export async function until(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
