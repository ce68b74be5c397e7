// Runs every bench under bench/, one after another, and prints one line per
// goal: "met" or "MISSED", the bench and the goal with its figure and limit.
// A bench that cannot run here (something it needs is missing) or that ends
// without reporting its goals gets a "NOT RUN" line saying why. Each bench's
// whole output goes to DIR/<name>.log (a temporary folder unless `--logs DIR`).
//   node bench/run_all.mjs [--only name,name] [--logs DIR]
// Build first (ninja -C build): several benches start the program.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { cpus, hostname, loadavg, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { GOALS_LINE } from "./goals.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = process.env.KORVEL_BUILD_DIR ?? join(root, "build");
const chromium = "/usr/bin/chromium";

// Each bench: its name, its command, and what it needs on this machine.
const node = (script, ...args) => [process.execPath, join(root, "bench", script), ...args];
const BENCHES = [
  { name: "editor", command: node("editor/run.mjs"), needs: [chromium] },
  { name: "editor-privacy", command: node("editor/privacy.mjs"), needs: [chromium] },
  { name: "editor-drafted", command: node("editor/drafted.mjs"), needs: [chromium] },
  { name: "spell", command: node("spell/run.mjs"), needs: [chromium] },
  { name: "formats", command: node("formats/run.mjs"), needs: [chromium] },
  { name: "feedback", command: node("feedback/run.mjs"), needs: [chromium] },
  { name: "drafting", command: node("drafting/run.mjs"), needs: [chromium] },
  { name: "templates", command: node("templates/run.mjs"), needs: [chromium] },
  { name: "privacy-mask", command: node("privacy/mask.mjs"), needs: [chromium] },
  { name: "privacy-release", command: node("privacy/release.mjs"), needs: [chromium] },
  { name: "corpus", command: node("corpus/run.mjs"), needs: [chromium] },
  { name: "startup", command: node("startup/run.mjs", "5"), needs: [join(build, "korvel"), join(build, "bare-webview"), "/usr/bin/Xvfb"] },
  { name: "memory", command: node("memory/run.mjs", "3"), needs: [join(build, "korvel"), join(build, "bare-webview"), "/usr/bin/Xvfb"] },
  { name: "privacy-detect", command: node("privacy/detect.mjs", "5"), needs: [join(build, "korvel-dev"), "/usr/bin/Xvfb"] },
  { name: "privacy-model-read", command: node("privacy/model_read.mjs"), needs: [join(build, "korvel-dev"), "/usr/bin/Xvfb"] },
  { name: "voice", command: node("voice/run.mjs"), needs: [join(build, "korvel-dev"), "/usr/bin/Xvfb"] },
  { name: "sync", command: [join(build, "bench-sync")], needs: [join(build, "bench-sync")] },
  // Figures only (granted reads and writes against cp and sha256sum): it sets no goal.
  { name: "files", command: [join(build, "bench-files")], needs: [join(build, "bench-files")], noGoal: true },
];

const arg = (flag) => {
  const at = process.argv.indexOf(flag);
  return at >= 0 ? process.argv[at + 1] : null;
};
const only = arg("--only")?.split(",") ?? null;
const logs = arg("--logs") ?? mkdtempSync(join(tmpdir(), "korvel-benches-"));
mkdirSync(logs, { recursive: true });

function run(command) {
  return new Promise((done) => {
    const child = spawn(command[0], command.slice(1), { cwd: root, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.stderr.on("data", (chunk) => (err += chunk));
    child.on("error", (error) => done({ out, err: `${err}${error.message}\n`, code: -1 }));
    child.on("close", (code) => done({ out, err, code }));
  });
}

const lines = [];
const say = (line) => {
  lines.push(line);
  console.log(line);
};
const started = new Date();
console.log(`${started.toISOString()} on ${hostname()}, ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(1)).join(" ")}; logs in ${logs}`);
for (const bench of BENCHES) {
  if (only && !only.includes(bench.name)) continue;
  const missing = bench.needs.filter((path) => !existsSync(path));
  if (missing.length > 0) {
    say(`NOT RUN  ${bench.name}: needs ${missing.join(", ")}${missing.some((p) => p.startsWith(build)) ? " (build first: ninja -C build)" : ""}`);
    continue;
  }
  console.error(`-- ${bench.name}: ${bench.command.slice(1).join(" ") || bench.command[0]}`);
  const begun = Date.now();
  const { out, err, code } = await run(bench.command);
  writeFileSync(join(logs, `${bench.name}.log`), `${out}\n--- stderr ---\n${err}`);
  const seconds = ((Date.now() - begun) / 1000).toFixed(0);
  if (bench.noGoal) {
    say(`${code === 0 ? "ran    " : "FAILED "}  ${bench.name}: sets no goal (figures in its log)${code === 0 ? "" : `, exit code ${code}`}`);
    continue;
  }
  const reported = out.split("\n").filter((line) => line.startsWith(GOALS_LINE));
  if (reported.length === 0) {
    const last = `${out}\n${err}`.trim().split("\n").filter((line) => line.trim() !== "").at(-1) ?? "no output";
    say(`NOT RUN  ${bench.name}: ended (exit code ${code}, ${seconds} s) without reporting its goals: ${last.trim().slice(0, 200)}`);
    continue;
  }
  for (const line of reported)
    for (const { goal, met } of JSON.parse(line.slice(GOALS_LINE.length))) say(`${met ? "met    " : "MISSED "}  ${bench.name}: ${goal}`);
}
const missed = lines.filter((line) => !line.startsWith("met") && !line.startsWith("ran")).length;
console.log(`${lines.length} lines, ${missed} not met or not run; load at the end ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
process.exitCode = missed === 0 ? 0 : 1;
