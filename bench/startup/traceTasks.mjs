// The renderer main thread's tasks in a Chromium trace, for bench/startup/trace.mjs.

// Work inside a task worth naming, with the script it ran when the trace says.
const INSIDE = new Set(["ParseHTML", "v8.compileModule", "v8.compile", "v8.evaluateModule", "EvaluateScript", "FunctionCall", "TimerFire", "FireAnimationFrame", "UpdateLayoutTree", "Layout", "Paint", "MinorGC", "MajorGC"]);
const MARKS = new Set(["navigationStart", "firstContentfulPaint", "domInteractive", "MarkLoad"]);

/**
 * The marks and the tasks of at least `minTask` ms of the renderer's main
 * thread, from its last navigation on, in ms since it; each task lists the work
 * of at least `minInside` ms inside it.
 */
export function mainThreadTasks(events, { minTask = 8, minInside = 3 } = {}) {
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const onMain = events.filter((e) => main.has(`${e.pid}:${e.tid}`));
  const starts = onMain.filter((e) => e.name === "navigationStart").map((e) => e.ts);
  if (starts.length === 0) return { marks: [], tasks: [] };
  const origin = Math.max(...starts);
  const ms = (ts) => (ts - origin) / 1000;
  const marks = onMain.filter((e) => MARKS.has(e.name) && e.ts >= origin).map((e) => [e.name, ms(e.ts)]).sort((a, b) => a[1] - b[1]);
  const spans = onMain.filter((e) => e.ph === "X" && e.ts >= origin).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tasks = [];
  for (const task of spans) {
    if (task.name !== "ThreadControllerImpl::RunTask" || task.dur < minTask * 1000) continue;
    // A task nested in one already listed is part of it.
    if (tasks.some((listed) => task.ts < listed.end)) continue;
    const end = task.ts + task.dur;
    const inside = spans
      .filter((e) => INSIDE.has(e.name) && e.ts >= task.ts && e.ts + e.dur <= end && e.dur >= minInside * 1000)
      .map((e) => {
        const url = (e.args?.data?.url ?? "").split("/").pop();
        return `${e.name}${url ? ` ${url}` : ""} ${(e.dur / 1000).toFixed(0)}`;
      });
    tasks.push({ start: ms(task.ts), duration: task.dur / 1000, end, inside });
  }
  return { marks, tasks: tasks.map(({ start, duration, inside }) => ({ start, duration, inside })) };
}
