import assert from "node:assert/strict";
import { test } from "node:test";
import { mainThreadTasks } from "./traceTasks.mjs";

// Times in microseconds, as Chromium writes them; the renderer's main thread is 1:10.
const thread = (pid, tid, name) => ({ ph: "M", name: "thread_name", pid, tid, args: { name } });
const span = (name, ts, dur, extra = {}) => ({ ph: "X", pid: 1, tid: 10, name, ts, dur, ...extra });
const TRACE = [
  thread(1, 10, "CrRendererMain"),
  thread(1, 11, "Compositor"),
  // The page before the reload: left out.
  { ph: "I", pid: 1, tid: 10, name: "navigationStart", ts: 1000 },
  span("ThreadControllerImpl::RunTask", 2000, 50000),
  { ph: "I", pid: 1, tid: 10, name: "navigationStart", ts: 100000 },
  { ph: "I", pid: 1, tid: 10, name: "firstContentfulPaint", ts: 150000 },
  span("ThreadControllerImpl::RunTask", 110000, 30000),
  span("ThreadControllerImpl::RunTask", 110000, 29000), // the same task, nested
  span("ParseHTML", 110500, 29000),
  span("v8.compileModule", 111000, 20000, { args: { data: { url: "app://localhost/assets/App-x.js" } } }),
  span("Layout", 135000, 1000), // under 3 ms
  span("ThreadControllerImpl::RunTask", 160000, 5000), // under 8 ms
  span("ThreadControllerImpl::RunTask", 170000, 40000),
  span("v8.evaluateModule", 170100, 39000),
  // Another thread's work: left out.
  { ph: "X", pid: 1, tid: 11, name: "ThreadControllerImpl::RunTask", ts: 120000, dur: 90000 },
];

test("the main thread's long tasks after the last navigation, each once, with what ran inside", () => {
  assert.deepEqual(mainThreadTasks(TRACE), {
    marks: [["navigationStart", 0], ["firstContentfulPaint", 50]],
    tasks: [
      { start: 10, duration: 30, inside: ["ParseHTML 29", "v8.compileModule App-x.js 20"] },
      { start: 70, duration: 40, inside: ["v8.evaluateModule 39"] },
    ],
  });
});

test("a trace without the page's navigation has no tasks", () => {
  assert.deepEqual(mainThreadTasks(TRACE.filter((e) => e.name !== "navigationStart")), { marks: [], tasks: [] });
});
